// append_file.hpp - what the append kinds (POP3D, MBOX) share.
//
// The mailbox file is opened by its name with the retries of
// delivery/open_retry.hpp (never through a link, never a file of another
// user), its end found under the lock is the size the message is cut back
// to, and that cut is registered for an early end (a mailbox this writer
// created is removed instead). Commit flushes when durable and closes the
// file through a second hold, so that a failed close still cuts it back.
// A kind adds what it writes around the message through the hooks.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ownership.hpp"
#include "platform/platform.hpp"
#include "delivery/backend.hpp"

namespace qp {

class AppendBackend : public MailboxBackend {
public:
    explicit AppendBackend(const Destination& destination) : to_(destination), out_(file_, *this) {}
    ~AppendBackend() override;

    bool open(Str255& refusal) final;
    Str255 commit() final;
    void rollBack() final;
    std::string destinationShown() const final { return to_.path.str(); }

protected:
    // Before the mailbox is opened and locked: what the kind can make
    // ready outside the lock, so that other writers wait less.
    virtual void beforeOpen() {}
    // Whether the kind reads the end of the mailbox before it writes.
    virtual bool readsTail() const { return false; }
    // Once the file is open and its end known: locks, then the bytes in
    // front of the message.
    virtual void begin() = 0;
    // Before the flush of commit: the bytes after the message.
    virtual void end() {}
    // When the message is committed or rolled back: the kind's own locks.
    virtual void release() {}

    // Up to the last three bytes in front of the message ("" for an empty
    // mailbox); only when readsTail.
    std::string tail();

    Destination to_;
    platform::File file_;
    FileOutput out_;
    std::uint64_t startSize_ = 0;

private:
    bool openFile(Str255& refusal);
    bool refusedOwner(Str255& refusal);
    void failClose(ErrorCode rc, platform::FileHold& hold);

    bool open_ = false;
    bool createdMailbox_ = false;
    int truncationSlot_ = -1;
    int mailboxRemovalSlot_ = -1;
};

}  // namespace qp
