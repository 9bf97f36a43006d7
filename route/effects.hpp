// effects.hpp - the route pass's one way to the world, and what it tells a
// watcher.
//
// RouteEffects is everything a route pass does outside its own state: write
// the working copy, deliver it into a user's mailbox, drop it into a spool
// directory, run a program, post an event semaphore and report a delivery
// error. quillpost hands the pass the real effects (realRouteEffects);
// quillpost-trace hands it effects that only record and print, and the unit
// tests hand it effects that record. The rule decisions themselves live in
// the pass and exist once.
//
// RouteObserver is told, as the pass goes, what it read and decided: the
// section, every line of it, the address tests, the rewrites, the size tests,
// the translation chosen, each TARGET word's resolution, the end of the pass
// and its log record. quillpost has none; quillpost-trace prints from it.
// Every notification has an empty default, so a watcher implements only what
// it needs.
//
// Return conventions are those of the operations the real effects stand for:
// runProgram answers as support/system.hpp's runProgram, the others end the
// run on failure (log/log.hpp) or report through reportDeliveryError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codepage/codepage.hpp"
#include "message/address.hpp"
#include "message/message_context.hpp"
#include "delivery/mailbox.hpp"
#include "delivery/outcome.hpp"
#include "support/str255.hpp"

namespace qp {

struct RoutePass;

// The keys of a route file, in the order they are looked up.
enum class RouteKey : std::uint8_t { CONFIG, FROM, TO, ACTION, TARGET, STOP, MASQUERADE, ALIAS, XLAT, SIZE };

// The key as written in a route file ("CONFIG", "FROM", ...).
std::string_view routeKeyName(RouteKey key);

// What the working copy of a rule is for: actions that only read it (a
// mailbox, a spool drop), which may be given the message file itself when
// the copy would equal it, or a program, which gets a file of its own that
// it may change or delete.
enum class CopyUse : std::uint8_t { readOnly, program };

class RouteEffects {
public:
    // Makes the working copy (compose/working_copy.hpp: readOnlyWorkingCopy
    // or writeWorkingCopy, as `use` allows) and returns its name; sets
    // context.size to the copy's size.
    virtual Str255 writeWorkingCopy(MessageContext& context, TableNumber translation, CodePage targetPage,
                                    CopyUse use) = 0;
    // Delivers the working copy into the mailbox of `user`, a name the POP3
    // target resolved to (delivery/mailbox.hpp, writeToMailbox).
    virtual void deliverToMailbox(const Str255& user, const Delivery& delivery) = 0;
    // The spool drop; `dir` ends in a separator, `indexKind` is 1, 2 or 3.
    virtual void spoolToDirectory(const Str255& dir, int indexKind, const Delivery& delivery) = 0;
    // Runs `program` with the argument words; the result of runProgram.
    virtual std::uint32_t runProgram(const Str255& program, const std::vector<std::string>& words) = 0;
    // Posts the event semaphore `name` ("\SEM32\..."); failures are ignored.
    virtual void postSemaphore(const Str255& name) = 0;
    // Marks the pass failed and reports the text (error mail, or the report
    // hook of delivery/outcome.hpp).
    virtual void reportDeliveryError(MessageContext& context, const Str255& text, FailureKind kind) = 0;

protected:
    ~RouteEffects() = default;
};

// The effects of a real run: the delivery, compose and platform operations.
RouteEffects& realRouteEffects();

// Why a decided rule did not apply, or how it applied.
enum class RuleOutcome : std::uint8_t {
    senderFailed,      // no FROM pattern matched a sender
    recipientFailed,   // no TO pattern matched a recipient of the pass
    tooBig,            // the size test before the copy failed
    copyTooBig,        // the working copy is larger than the limit
    appliedNoCopy,     // POP3 with the target NULL: applies, nothing is written
    applied,
};

class RouteObserver {
public:
    // A pass starts (its state is fresh) and is about to read `routeFile`.
    virtual void passStarted(const RoutePass&, const MessageContext&, const Str255& /*routeFile*/) {}
    // The CONFIG line of the selected section.
    virtual void sectionFound(const Str255& /*label*/, std::int32_t /*line*/) {}
    // A CONFIG line after the selected section ends the pass.
    virtual void sectionEnded(std::int32_t /*line*/) {}
    // The line loop is over and the route file closed (pass.sectionFound
    // says whether the section was there); what follows belongs to the end
    // of the pass.
    virtual void routeFileDone(const RoutePass&, const MessageContext&) {}
    // A line of the selected section other than TARGET, after it was handled
    // (the pass and the context show what it set).
    virtual void lineHandled(RouteKey, const RoutePass&, const MessageContext&, std::int32_t /*line*/) {}
    // A TARGET line, before it is decided or carried out.
    virtual void targetLine(const RoutePass&, const MessageContext&, std::int32_t /*line*/) {}
    // The FROM (senders true) or TO test of a decided rule: the pattern and
    // the record that matched, or both null.
    virtual void addressTest(bool /*senders*/, const std::string* /*pattern*/, const AddressRecord* /*matched*/) {}
    // A rule effect ("alias", "masquerade") changed an address; `where` is
    // "sender", "recipient" or the name of the header slot ("To:", ...).
    virtual void addressRewritten(std::string_view /*cause*/, std::string_view /*where*/, const Str255& /*before*/,
                                  const Str255& /*after*/)
    {
    }
    // A rule effect ran and changed nothing.
    virtual void nothingRewritten(std::string_view /*cause*/) {}
    // A size test: before the copy (afterCopy false) or after it.
    virtual void sizeTest(std::int64_t /*size*/, std::int64_t /*limit*/, bool /*afterCopy*/, bool /*passed*/) {}
    // The translation chosen for the working copy, with what it was chosen from.
    virtual void translationChosen(const Translation&, CodePage /*charset*/, XlatCode /*mainXlat*/,
                                   XlatCode /*routeXlat*/, XlatCode /*encoding*/)
    {
    }
    // The rule decided at a TARGET line; `pass` holds currentFrom/currentTo.
    virtual void ruleDecided(RuleOutcome, const RoutePass&) {}
    // A POP3 target word and what it names.
    virtual void targetWord(const Str255& /*word*/, const UserTargets&) {}
    // The pass ends; `record` is its log record, `written` whether the log
    // gets it (logging may be off for the cycle).
    virtual void passEnded(const RoutePass&, const MessageContext&, const Str255& /*record*/, bool /*written*/) {}

protected:
    ~RouteObserver() = default;
};

// The effects and the watcher of every route pass from now on (routeMessage
// without them); null effects restore the real ones, a null observer none.
void setRouteEffects(RouteEffects* effects, RouteObserver* observer);

}  // namespace qp
