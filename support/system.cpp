// system.cpp - the program's own directory, system error texts, uniquely
// named files, external programs and the pseudo-random generator.
#include "support/system.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "platform/test_seams.hpp"
#include "support/str255.hpp"
#include "support/text.hpp"

namespace qp {

namespace {

constexpr std::uint32_t kUniqueNameRange = 100000000;  // names of 1 to 8 digits
constexpr int kUniqueFileAttempts = 256;
constexpr std::uint32_t kRetryPauseMs = 1;
constexpr std::uint32_t kChildFailedBit = 65536;
constexpr std::string_view kDefaultInterpreter = "CMD.EXE";

// The extensions of files the system starts without the command interpreter.
constexpr std::string_view kDirectExtensions[] = {".EXE", ".COM"};

// One generator for the whole run (xorshift64*: small, plain state, good
// enough for names and pauses). State 0 means "not seeded yet".
std::uint64_t& generatorState()
{
    static std::uint64_t state = 0;
    return state;
}

// splitmix64 spreads a weak seed (a counter and a process id) over all bits,
// so that neighbouring seeds start far apart.
std::uint64_t mixSeed(std::uint64_t seed)
{
    seed += 0x9E3779B97F4A7C15ull;
    seed = (seed ^ (seed >> 30)) * 0xBF58476D1CE4E5B9ull;
    seed = (seed ^ (seed >> 27)) * 0x94D049BB133111EBull;
    return seed ^ (seed >> 31);
}

std::uint64_t nextRandom()
{
    std::uint64_t& state = generatorState();
    if (state == 0) seedRandom();
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
}

bool startsDirectly(std::string_view program)
{
    const std::string_view tail = program.size() > 4 ? program.substr(program.size() - 4) : program;
    for (const std::string_view extension : kDirectExtensions) {
        if (equalsUpper(tail, extension)) return true;
    }
    return false;
}

}  // namespace

Str255 programDirectory()
{
    const std::string path = platform::executablePath();
    const std::size_t last = path.find_last_of("\\/");
    if (last == std::string::npos) return Str255();
    return Str255(std::string_view(path).substr(0, last + 1));
}

Str255 systemMessageText(ErrorCode code)
{
    const std::string_view text = platform::errorText(code);
    if (!text.empty()) return Str255(text);
    Str255 fallback(" <!!!> Error = ");
    fallback += intToStr(platform::errorNumber(code)).view();
    fallback += "\r\n\r\nNo help is available for the message ID number requested.\r\n";
    return fallback;
}

void seedRandom()
{
    const std::uint64_t seed =
        (static_cast<std::uint64_t>(platform::processId()) << 32) ^ platform::millisecondCounter();
    seedRandomWith(seed);
}

void seedRandomWith(std::uint64_t seed)
{
    std::uint64_t state = mixSeed(seed);
    generatorState() = state != 0 ? state : 1;
}

std::uint32_t randomBelow(std::uint32_t limit)
{
    if (limit <= 1) return 0;
    // Reject the top slice that would make small values more likely.
    const std::uint64_t range = std::uint64_t{1} << 32;
    const std::uint64_t usable = range - range % limit;
    for (;;) {
        const std::uint64_t draw = nextRandom() >> 32;
        if (draw < usable) return static_cast<std::uint32_t>(draw % limit);
    }
}

void setUniqueFileSeam(UniqueFileSeam seam)
{
    testSeams().uniqueFileCreated = seam;
}

ErrorCode makeUniqueFileIn(const Str255& dir, std::string_view ext, Str255& name, platform::File& file,
                           platform::OpenMode mode)
{
    Str255 candidate;
    ErrorCode lastFailure = platform::kNoError;
    for (int attempt = 0; attempt < kUniqueFileAttempts; ++attempt) {
        candidate = dir;
        candidate += intToStr(randomBelow(kUniqueNameRange)).view();
        candidate += ext;

        // Create-only-if-new is what makes the name ours: an existing file is
        // never opened, whoever created it.
        // The name is made up here, so it is created as spelled: no search of
        // the directory for a name that differs only in case.
        platform::OpenMode asSpelled = mode;
        asSpelled.nameAsSpelled = true;
        platform::File created;
        platform::clearTrustRefusal();
        const ErrorCode code =
            platform::openFile(candidate.view(), platform::OpenAction::createNew, asSpelled, created);
        if (code == platform::kNoError) {
            if (testSeams().uniqueFileCreated != nullptr) testSeams().uniqueFileCreated(candidate);
            file = std::move(created);
            name = candidate;
            return platform::kNoError;
        }
        if (code == platform::kPathNotFound) return code;
        // A directory the trusted walk refused stays refused: no retry.
        platform::TrustRefusal refusal;
        if (code == platform::kAccessDenied && platform::lastTrustRefusal(refusal)) {
            name = candidate;
            return code;
        }
        lastFailure = code;
        platform::sleepMilliseconds(kRetryPauseMs);
    }
    // No name could be reserved. The last candidate is named in the report,
    // but it is not handed out as ours: it may be another process's file.
    name = candidate;
    return lastFailure;
}

std::uint32_t runProgram(const Str255& program, const std::vector<std::string>& words)
{
    std::uint32_t exitCode = 0;
    ErrorCode code = platform::kNoError;
    if (startsDirectly(program.view())) {
        code = platform::startProgram(program.view(), words, exitCode);
    } else {
        std::string interpreter;
        if (!platform::environmentValue("COMSPEC", interpreter) || interpreter.empty()) {
            interpreter = std::string(kDefaultInterpreter);
        }
        // The program and its words stay separate arguments of the
        // interpreter: nothing is joined into one command text to be re-split.
        std::vector<std::string> interpreterWords;
        interpreterWords.reserve(words.size() + 2);
        interpreterWords.emplace_back("/C");
        interpreterWords.emplace_back(program.view());
        interpreterWords.insert(interpreterWords.end(), words.begin(), words.end());
        code = platform::startProgram(interpreter, interpreterWords, exitCode);
    }
    if (code != platform::kNoError) return platform::errorNumber(code);
    if (exitCode == 0) return 0;
    return kChildFailedBit + exitCode;
}

}  // namespace qp
