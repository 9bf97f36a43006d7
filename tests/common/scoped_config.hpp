// scoped_config.hpp - the process-wide configuration patched for one test.
//
// While a ScopedMainConfig lives, mainConfig() holds a fresh MainConfig (the
// built-in defaults) for the test to patch through the object, and
// programDir() keeps its value or takes the directory given. When the object
// goes, both are put back exactly as they were, so no test hands its
// settings on to the next. setDeliveryDefaults patches a configuration
// (that one or mainConfig() itself) the way the delivery tests begin.
// Header-only: only test folders that link the configuration library
// include it.
#pragma once

#include <string>
#include <utility>

#include "support/str255.hpp"
#include "config/main_config.hpp"

namespace qp::test {

class ScopedMainConfig {
public:
    ScopedMainConfig()
        : savedProgramDir_(programDir())
    {
        std::swap(saved_, mainConfig());
    }
    // programDir() is `directory` (ending in a separator) while the object lives.
    explicit ScopedMainConfig(const std::string& directory)
        : ScopedMainConfig()
    {
        setProgramDir(Str255(directory));
    }
    ~ScopedMainConfig()
    {
        std::swap(saved_, mainConfig());
        setProgramDir(savedProgramDir_);
    }
    ScopedMainConfig(const ScopedMainConfig&) = delete;
    ScopedMainConfig& operator=(const ScopedMainConfig&) = delete;

    MainConfig& operator*() const { return mainConfig(); }
    MainConfig* operator->() const { return &mainConfig(); }

private:
    MainConfig saved_;
    Str255 savedProgramDir_;
};

// The settings the delivery tests start from: mailboxes in `mailDir` (ending
// in a separator) in the POP3D layout, no users, "postmaster" the only
// postmaster, and no error mail of any kind (the tests watch delivery
// reports through hooks instead).
inline void setDeliveryDefaults(MainConfig& config, const std::string& mailDir)
{
    config.mailDir = Str255(mailDir);
    config.pop3Type = Pop3Type::POP3D;
    config.users.clear();
    config.postmasters.clear();
    config.postmasters.add("postmaster");
    config.errCfg.clear();
    config.errUser = ErrorReport::NONE;
    config.errPostmaster = ErrorReport::NONE;
}

}  // namespace qp::test
