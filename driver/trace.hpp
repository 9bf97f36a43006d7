// trace.hpp - quillpost-trace: what a message would do, and a check of the
// route file, without delivering anything.
//
// runTrace takes quillpost's command line and runs the same engine, the same
// analysis and the same route passes, but hands the passes effects that
// only print (TracePrinter): no mailbox, spool file, program or semaphore is
// touched, no error mail is written, no log line is written, no message is
// deleted (-k is only reported). The working copy is written as a real run
// writes it (its size feeds the SIZE tests and the log record), into a
// private directory made for the run and removed at its end, also when the
// run ends early. "--check [-c cfgname]" instead reads the main configuration
// and the whole route file with its list files, and stops at the first error
// with quillpost's text.
//
// Return convention: runTrace returns the exit code; usage (1) and fatal
// errors (3) end the process as in quillpost. Called by driver/trace_main.cpp
// only.
//
// The output: one line per event, LF-terminated, in printable ASCII only.
// Each line is an optional indentation (two blanks per level), a keyword and
// fields separated by single blanks. A field is a bare word or key=value,
// where the word or value is shown bare when it is one or more bytes from
// 0x21 to 0x7E without a double quote, and otherwise in double quotes with
// \\ for a backslash, \" for a double quote and \xHH (upper-case hex) for
// every byte outside 0x20..0x7E. So no text from a message can start a line
// of its own or look like a field it is not. Names that differ from run to
// run are fixed placeholders: <working-copy> (the working copy's full
// name), <standard-input> (the copy of standard input), <spool> (the private
// directory) and <unique> (the random part of a new mailbox, spool or index
// file name). docs/trace-format.md lists every keyword.
//
// The first sample message (samples/), traced:
//
//   trace format=1
//   message file=MESSAGES/1001.msg size=215
//     sender joe@remote.net header=From: name="Joe Sender"
//     recipient anna@example.org header=To:
//     charset none
//   pass 1/1 recipients=1
//     route-file QUILLPS2.CFG
//     section inbound line=5
//     line 6 FROM * patterns=1
//     line 7 TO LOCALS patterns=1
//     line 8 ACTION POP3
//     line 9 TARGET * action=POP3 rule=6-9
//       from matched pattern=* address=joe@remote.net
//       to matched pattern=LOCALS address=anna@example.org
//       size 215 limit=none
//       xlat none charset=none main=ALT route=absent encoding=absent
//       copy <working-copy> size=215
//       applied from=joe@remote.net to=anna@example.org
//       pop3 word=* user=ANNA mailbox=mail/ANNA/<unique>.MSG
//     line 10 STOP yes ends-pass
//     log "Cfg=inbound From=joe@remote.net To=anna@example.org Size=215 Stat=Ok"
//   end file=MESSAGES/1001.msg
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "route/effects.hpp"
#include "support/str255.hpp"

namespace qp {

int runTrace(int argc, char** argv);

// A field value as the trace shows it (the quoting rule above).
std::string traceValue(std::string_view text);

// The recording effects and the observer of a dry run: every notification
// and every effect becomes trace lines on standard output. A message whose
// file -k would delete (RunSettings::killRequested) gets a "keep" line. The working copy
// is written for real (in whatever SPOOLDIR is set); delivery errors still
// mark the pass (reportDeliveryError, whose hook the caller sets to take
// them); nothing else is done.
class TracePrinter final : public RouteEffects, public RouteObserver {
public:
    // The private directory, shown as <spool>; a message file in it is the
    // copy of standard input, shown as <standard-input>.
    void setPlaceholders(const Str255& privateSpool) { privateSpool_ = privateSpool; }
    // Where the lines go; null: standard output.
    void setSink(std::vector<std::string>* lines) { sink_ = lines; }

    // One trace line: `level` indentation steps, then the text.
    void line(int level, std::string_view text);

    // RouteEffects
    Str255 writeWorkingCopy(MessageContext& context, TableNumber translation, CodePage targetPage,
                            CopyUse use) override;
    void deliverToMailbox(const Str255& user, const Delivery& delivery) override;
    void spoolToDirectory(const Str255& dir, int indexKind, const Delivery& delivery) override;
    std::uint32_t runProgram(const Str255& program, const std::vector<std::string>& words) override;
    void postSemaphore(const Str255& name) override;
    void reportDeliveryError(MessageContext& context, const Str255& text, FailureKind kind) override;

    // RouteObserver
    void passStarted(const RoutePass& pass, const MessageContext& context, const Str255& routeFile) override;
    void sectionFound(const Str255& label, std::int32_t line) override;
    void sectionEnded(std::int32_t line) override;
    void routeFileDone(const RoutePass& pass, const MessageContext& context) override;
    void lineHandled(RouteKey key, const RoutePass& pass, const MessageContext& context, std::int32_t line) override;
    void targetLine(const RoutePass& pass, const MessageContext& context, std::int32_t line) override;
    void addressTest(bool senders, const std::string* pattern, const AddressRecord* matched) override;
    void addressRewritten(std::string_view cause, std::string_view where, const Str255& before,
                          const Str255& after) override;
    void nothingRewritten(std::string_view cause) override;
    void sizeTest(std::int64_t size, std::int64_t limit, bool afterCopy, bool passed) override;
    void translationChosen(const Translation& chosen, CodePage charset, XlatCode mainXlat, XlatCode routeXlat,
                           XlatCode encoding) override;
    void ruleDecided(RuleOutcome outcome, const RoutePass& pass) override;
    void targetWord(const Str255& word, const UserTargets& targets) override;
    void passEnded(const RoutePass& pass, const MessageContext& context, const Str255& record,
                   bool written) override;

private:
    // A text with the run's own names replaced by their placeholders, then
    // quoted as a field value.
    std::string shown(std::string_view text) const;
    void describeMessage(const MessageContext& context);

    std::vector<std::string>* sink_ = nullptr;
    Str255 privateSpool_;
    Str255 standardInput_;
    Str255 workingCopy_;
    Str255 lastWord_;
    int effectLevel_ = 1;   // the indentation of effects: under a TARGET line, or at the end of a pass
};

}  // namespace qp
