// route_fixture.hpp - a temporary tree, a main configuration and a message
// context for driving route passes, with an EXEC recorder that shows which
// TARGET lines acted and what they were handed, and recording effects that
// note what a pass would do instead of doing it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/scoped_config.hpp"
#include "tests/common/test_util.hpp"
#include "log/log.hpp"
#include "config/main_config.hpp"
#include "message/header_scan.hpp"
#include "message/message_context.hpp"
#include "message/recipients.hpp"
#include "compose/working_copy.hpp"
#include "route/route.hpp"

namespace qp::test {

// Effects that record every call as one line. The working copy is written
// for real (its size feeds the SIZE tests); nothing else touches the disk.
// Program runs answer with `programResult`.
class RecordingEffects final : public RouteEffects {
public:
    Str255 writeWorkingCopy(MessageContext& context, TableNumber translation, CodePage targetPage,
                            CopyUse /*use*/) override
    {
        const Str255 name = qp::writeWorkingCopy(context, translation, targetPage);
        calls.push_back("copy " + std::to_string(context.size));
        return name;
    }
    void deliverToMailbox(const Str255& user, const Delivery& delivery) override
    {
        calls.push_back("mailbox " + user.str() + " " + delivery.currentFrom.str() + " " + delivery.currentTo.str());
    }
    void spoolToDirectory(const Str255& dir, int indexKind, const Delivery& delivery) override
    {
        calls.push_back("spool " + dir.str() + " " + std::to_string(indexKind) + " " + delivery.currentFrom.str() +
                        " " + delivery.currentTo.str());
    }
    std::uint32_t runProgram(const Str255& program, const std::vector<std::string>& words) override
    {
        std::string line;
        for (const std::string& word : words) line += word + "|";
        execs.push_back(line);
        calls.push_back("exec " + program.str() + " " + line);
        return programResult;
    }
    void postSemaphore(const Str255& name) override { calls.push_back("sem " + name.str()); }
    void reportDeliveryError(MessageContext& context, const Str255& text, FailureKind kind) override
    {
        context.errorRaised = true;
        calls.push_back(std::string(kind == FailureKind::unknownUser ? "unknown " : "error ") + text.str());
    }

    std::vector<std::string> calls;
    // The argument words of each program run, as the EXEC recorder writes them.
    std::vector<std::string> execs;
    std::uint32_t programResult = 0;
};

class RouteFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        MainConfig& config = *config_;
        config.mailDir = Str255(dir / "mail/");
        config.spoolDir = Str255(dir / "spool/");
        config.routeFile = Str255(dir / "route.cfg");
        listAddString(config.locals, "host2");
        listAddString(config.locals, "*.corp.example");
        makeDirectory(dir / "mail");
        makeDirectory(dir / "spool");
        setLogFileName(Str255(dir / "route.log"));
        writeFile(recorder(), "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + (dir / "acted.txt") + "'\necho >> '" +
                                  (dir / "acted.txt") + "'\n");
        chmod(recorder().c_str(), 0755);
    }
    void TearDown() override { setLogFileName(Str255()); }

    std::string recorder() const { return dir / "rec.sh"; }
    // An EXEC target that records `tag` and the further words.
    std::string record(const std::string& tag, const std::string& more = "%FROM %TO") const
    {
        return "TARGET = " + recorder() + " " + tag + " " + more + "\n";
    }

    // Lines the recorder wrote, one per EXEC run: "word|word|...|".
    std::vector<std::string> acted() const
    {
        std::vector<std::string> lines;
        if (!fileExists(dir / "acted.txt")) return lines;
        const std::string text = readFile(dir / "acted.txt");
        std::size_t start = 0;
        for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    // The log records of the run, without their date and time.
    std::vector<std::string> logRecords() const { return test::logRecords(dir / "route.log"); }

    void writeRoute(const std::string& text) const { writeFile(dir / "route.cfg", text); }

    // Analyses a message into `context` as the processing cycle does, with
    // all recipients in one pass.
    void analyse(MessageContext& context, const std::string& headers, const std::string& body = "Hello.\r\n",
                 const std::string& section = "inbound")
    {
        writeFile(dir / "message.txt", headers + "\r\n" + body);
        context.config = Str255(section);
        context.messageFile = Str255(dir / "message.txt");
        scanHeaders(context);
        buildSenderAndRecipients(context);
        qualifyFirstAddresses(context);
        context.passRecipients.clear();
        for (AddressRecord& recipient : context.recipients) context.passRecipients.push_back(&recipient);
    }

    // Routes a message from joe@host1 to anna@host2 and bob@else.where.
    void route(const std::string& section = "inbound",
               const std::string& headers = "From: joe@host1\r\nTo: anna@host2, bob@else.where\r\n",
               const std::string& sender = "")
    {
        MessageContext context;
        analyse(context, headers, "Hello.\r\n", section);
        if (!sender.empty()) context.senders.front().address = Str255(sender);
        routeMessage(context);
        errorRaised = context.errorRaised;
        size = context.size;
    }

    // As route(), through the recording effects.
    void routeRecorded(const std::string& section = "inbound",
                       const std::string& headers = "From: joe@host1\r\nTo: anna@host2, bob@else.where\r\n")
    {
        MessageContext context;
        analyse(context, headers, "Hello.\r\n", section);
        routeMessage(context, recording, nullptr);
        errorRaised = context.errorRaised;
        size = context.size;
    }

    TempDir dir;
    // A fresh configuration with programDir() in `dir`, put back afterwards.
    ScopedMainConfig config_{dir.path() + "/"};
    RecordingEffects recording;
    bool errorRaised = false;
    std::int64_t size = 0;
};

}  // namespace qp::test
