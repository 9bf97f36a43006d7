#include "driver/mda_writing.hpp"

#include <string>
#include <vector>

#include "support/system.hpp"
#include "config/main_config.hpp"
#include "config/run_state.hpp"
#include "support/file_being_written.hpp"
#include "delivery/layout.hpp"
#include "delivery/mailbox.hpp"

namespace qp {

namespace {

// Where the run is writing now (a mailbox, the Maildir's tmp/, SPOOLDIR, a
// spool target), so that a failed write that ends the run names it: the
// fatal text of such a write is "File error:" alone. Empty: nothing known.
Str255& writingTo()
{
    static Str255 where;
    return where;
}

// Names the place for the duration of one step; the step may nest (error
// mail routed from inside a pass), so the place before it, and the file the
// outer step was writing, come back after. A file the step creates (noted
// by the delivery layer) names the write more exactly than the place.
class WritingTo {
public:
    explicit WritingTo(const Str255& where) : saved_(writingTo()), savedFile_(fileBeingWritten())
    {
        writingTo() = where;
        forgetFileBeingWritten();
    }
    ~WritingTo()
    {
        writingTo() = saved_;
        noteFileBeingWritten(savedFile_);
    }
    WritingTo(const WritingTo&) = delete;
    WritingTo& operator=(const WritingTo&) = delete;

private:
    Str255 saved_;
    std::string savedFile_;
};

// The folder that receives the files of the mailbox of `user`, or its file:
// a Maildir's tmp/, where the message is written before it is published
// (named while its file is not yet made, or when making it fails).
Str255 mailboxBeingWritten(const Str255& user, const Delivery& delivery)
{
    Destination destination;
    Str255 problem;
    if (!mailboxDestination(user, deliveryIsDurable(delivery.context), destination, problem)) return Str255();
    if (destination.storage != Storage::maildir) return destination.path;
    const char separator = destination.path.view().find('/') != std::string_view::npos ? '/' : '\\';
    return destination.path + "tmp" + separator;
}

// The real effects, each step naming the place it writes.
class NamingEffects final : public RouteEffects {
public:
    Str255 writeWorkingCopy(MessageContext& context, TableNumber translation, CodePage targetPage,
                            CopyUse use) override
    {
        const WritingTo step(spoolDir());
        return real().writeWorkingCopy(context, translation, targetPage, use);
    }
    void deliverToMailbox(const Str255& user, const Delivery& delivery) override
    {
        const WritingTo step(mailboxBeingWritten(user, delivery));
        real().deliverToMailbox(user, delivery);
    }
    void spoolToDirectory(const Str255& dir, int indexKind, const Delivery& delivery) override
    {
        const WritingTo step(dir);
        real().spoolToDirectory(dir, indexKind, delivery);
    }
    std::uint32_t runProgram(const Str255& program, const std::vector<std::string>& words) override
    {
        const WritingTo step{Str255()};
        return real().runProgram(program, words);
    }
    void postSemaphore(const Str255& name) override { real().postSemaphore(name); }
    void reportDeliveryError(MessageContext& context, const Str255& text, FailureKind kind) override
    {
        // Error mail is written into SPOOLDIR first.
        const WritingTo step(spoolDir());
        real().reportDeliveryError(context, text, kind);
    }

private:
    static RouteEffects& real() { return realRouteEffects(); }
};
}  // namespace

RouteEffects& namingRouteEffects()
{
    static NamingEffects effects;
    return effects;
}

void noteWritingTo(const Str255& place)
{
    writingTo() = place;
}

// A failed write says "File error:" and the system's text: the reason line
// says what was being written (the file itself where one was made, else the
// place), and a full disk in the words of the host.
std::string namedWriteFailure(std::string_view text)
{
    constexpr std::string_view kFileError = "File error:\r\n";
    const std::string where = fileBeingWritten().empty() ? writingTo().str() : fileBeingWritten();
    if (!text.starts_with(kFileError) || where.empty()) return std::string(text);
    const std::string_view system = text.substr(kFileError.size());
    if (system == systemMessageText(platform::kDiskFull).view()) {
        return "cannot write " + where + ": no space left on device";
    }
    return "cannot write " + where + ": " + std::string(system);
}

}  // namespace qp
