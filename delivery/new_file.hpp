// new_file.hpp - what the one-file kinds (message files, Maildir) share.
//
// The directory is opened once and checked on its descriptor (a link only
// when root or the running account made it; a mailbox directory must be
// theirs too, and is created when missing); every file in it is then made,
// renamed, removed and flushed through descriptors. The message is written
// under a name no reader takes for a message and renamed, never replacing
// anything, to its final name when complete; a rename that finds the name
// taken draws another. Temporaries of the kind's own naming left by a
// killed writer are swept. A kind says where the file is written and
// published, and how its names are made.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.hpp"
#include "delivery/backend.hpp"

namespace qp {

class NewFileBackend : public MailboxBackend {
public:
    explicit NewFileBackend(const Destination& destination) : to_(destination), out_(file_, *this) {}
    ~NewFileBackend() override;

    bool open(Str255& refusal) final;
    Str255 commit() final;
    void rollBack() final;

    ErrorCode useDirectory(const platform::Directory& directory) final { return directory.duplicate(home_); }
    const platform::Directory& directory() const final { return publishedIn(); }
    const std::string& fileNameInDirectory() const final { return finalLeaf_; }

protected:
    // Inside the checked home directory: what the kind needs there.
    virtual bool prepare(Str255& /*refusal*/) { return true; }
    // Where the file is written, and where it gets its final name.
    virtual const platform::Directory& writtenIn() const { return home_; }
    virtual const platform::Directory& publishedIn() const { return home_; }
    // The sweep of stale temporaries in writtenIn().
    virtual void sweep() = 0;
    // A new name to write the file under (its leaf in writtenIn()).
    virtual std::string temporaryLeaf() = 0;
    // The final name for the rename attempt `attempt` (0, 1, ...).
    virtual std::string finalLeaf(int attempt) = 0;
    // The system paths of writtenIn() and publishedIn(), with their
    // separators, for the texts.
    virtual std::string writtenInPath() const { return directory_; }
    virtual std::string publishedInPath() const { return directory_; }
    virtual bool durable() const { return to_.durable; }
    // A kind whose files a batch may flush together (delivery/group_flush.hpp)
    // gives the function that draws a new final name; nullptr: none.
    using LeafMaker = std::string (*)();
    virtual LeafMaker groupLeaf() const { return nullptr; }
    // Once the file is made: the bytes in front of the message.
    virtual void begin() {}
    // Before the close: what the kind's filters still hold.
    virtual void end() {}

    // The home directory as a system path, ending in its separator.
    const std::string& home() const { return directory_; }

    Destination to_;
    platform::File file_;
    FileOutput out_;
    platform::Directory home_;

private:
    bool openHome(Str255& refusal);
    bool createFile();
    bool handedToGroup();

    bool open_ = false;
    std::string directory_;
    std::string tempLeaf_;
    std::string finalLeaf_;
    int tempRemovalSlot_ = -1;
};

// The stale age of a temporary: the 36 hours Maildir readers allow for tmp/.
inline constexpr std::int64_t kStaleTempSeconds = 36 * 60 * 60;

// Distinguishes the files one process writes in the same second.
std::uint32_t nextNameCounter();

}  // namespace qp
