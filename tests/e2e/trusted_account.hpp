// trusted_account.hpp - a second local account for the tests that play
// another user: made with useradd when the object is made, removed with
// userdel when it goes (root only; ok() tells whether it exists).
#pragma once

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qp::test {

class SecondAccount {
public:
    SecondAccount() : name_("qpt" + std::to_string(::getpid()))
    {
        if (::geteuid() != 0) return;
        const std::string make = "useradd -M -N -s /usr/sbin/nologin -d /nonexistent " + name_ + " >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) return;
        const passwd* entry = ::getpwnam(name_.c_str());
        if (entry == nullptr) return;
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
        made_ = true;
    }
    ~SecondAccount()
    {
        if (made_) (void)std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
    }
    SecondAccount(const SecondAccount&) = delete;
    SecondAccount& operator=(const SecondAccount&) = delete;

    bool ok() const { return made_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::string& name() const { return name_; }
    // The words that run a program as this account (setpriv, no groups).
    std::vector<std::string> asAccount() const
    {
        return {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups"};
    }

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool made_ = false;
};

}  // namespace qp::test
