/*
 * Runs the built daemon as a child process through Process and checks its command line from
 * outside: help and version output, parse errors, verbosity, device and configuration arguments,
 * and the stop sequence on SIGTERM and SIGINT. Each test starts a fresh process and, where it
 * needs the log, passes -e so that log lines also reach stderr. It then waits for a known line,
 * signals the process and checks the exit status and the order of the logged lines. The banner
 * pattern and the help texts must match the strings main() builds and registers.
 */
#include "Process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// argv[0] for every run; CORVANE_BINARY_DIR comes from the build, so the tests run the daemon just
// built.
const std::string kBinary = std::string(CORVANE_BINARY_DIR) + "/corvane";
// The banner is description, version, build date and build time; the date part is a three-letter
// month, a day padded with a space below 10 (hence "[ 0-9]") and a four-digit year.
const std::regex
    kBanner(R"(Corvane v1\.0\.34 \([A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}, [0-9]{2}:[0-9]{2}:[0-9]{2}\))");

// The binary goes first and the given arguments follow in order, so each case lists only what a
// user would type.
std::vector<std::string> args(std::initializer_list<std::string> rest) {
    std::vector<std::string> all{kBinary};
    all.insert(all.end(), rest);
    return all;
}

// With no newline, find returns npos and substr clamps, so the whole text comes back.
std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// The search resumes one character after each hit, so overlapping occurrences are counted too.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++count;
    return count;
}

// The descriptions main() registers, with the default device and configuration file this build
// reports. The last entry is the text CLI11 gives its own -h/--help flag.
const char* const kHelpTexts[] = {
    "Device. Default is '/dev/paperTicketDispenser'.",
    "Print version and exit.",
    "Print messages to stderr as well as syslog.",
    "Configuration file. Default is './corvane.json'.",
    "Increases verbosity level of log messages by 1 for each v.",
    "Sets verbosity level of log messages.",
    "Print this help message and exit",
};

// -V prints app.help() and returns before Log::open(), so even with -e nothing may reach stderr;
// both spellings are checked in one loop.
TEST(CommandLine, VersionPrintsHelpWithBannerAndExitsWithoutLogging) {
    for (const char* flag : {"-V", "--version"}) {
        Process corvane(args({flag, "-e"}));
        EXPECT_EQ(corvane.wait(), 0) << flag;
        EXPECT_TRUE(std::regex_match(firstLine(corvane.out()), kBanner)) << corvane.out();
        for (const char* help : kHelpTexts)
            EXPECT_NE(corvane.out().find(help), std::string::npos) << help;
        EXPECT_EQ(corvane.err(), "") << "the log must not be opened";
    }
}

// main() answers -V with app.help(), so its output must be byte for byte what CLI11 prints for
// --help and -h.
TEST(CommandLine, HelpAndVersionPrintTheSameText) {
    Process version(args({"-V"}));
    Process help(args({"--help"}));
    Process shortHelp(args({"-h"}));
    EXPECT_EQ(version.wait(), 0);
    EXPECT_EQ(help.wait(), 0);
    EXPECT_EQ(shortHelp.wait(), 0);
    EXPECT_EQ(help.out(), version.out());
    EXPECT_EQ(shortHelp.out(), version.out());
}

// The help lists options in the order main() adds them, so each position must be past the previous
// one. The trailing space in "-v " keeps it from matching the "-v" inside "--version" or
// "--verbose".
TEST(CommandLine, OptionsAreListedInRegistrationOrder) {
    Process help(args({"--help"}));
    ASSERT_EQ(help.wait(), 0);
    const std::string out = help.out();
    std::size_t last = 0;
    for (const char* option :
         {"-d,--device", "-V,--version", "-e,--stderr", "-f,--conf", "-v ", "--verbose"}) {
        const std::size_t pos = out.find(option);
        ASSERT_NE(pos, std::string::npos) << option;
        EXPECT_GT(pos, last) << option;
        last = pos;
    }
}

// The four cases are an unknown option, a non-numeric --verbose value, -f with no value (the
// message names its long form), and a second positional argument where only "device" is declared.
// app.exit() prints to stderr and returns non-zero, and main() returns before Log::open(), so
// "started" must be absent.
TEST(CommandLine, ParseErrorsExitNonZeroWithMessageOnStderr) {
    struct Case {
        std::vector<std::string> argv;
        const char* message;
    };
    for (const Case& c : {Case{args({"--bogus"}), "--bogus"}, Case{args({"--verbose", "loud"}), "loud"},
                          Case{args({"-f"}), "--conf"}, Case{args({"a", "b"}), "b"}}) {
        Process corvane(c.argv);
        const int status = corvane.wait();
        EXPECT_NE(status, 0) << c.message;
        EXPECT_NE(status, -1) << c.message;
        EXPECT_NE(corvane.err().find(c.message), std::string::npos) << corvane.err();
        EXPECT_EQ(corvane.err().find("started"), std::string::npos) << "log opened despite error";
    }
}

// -vvv sets verbosity 3, which maps to Debug, so "Main blocks here!" is logged just before main()
// enters sigwait().
TEST(CommandLine, DebugRunLogsStartupBlocksAndStopsOnSigterm) {
    Process corvane(args({"-e", "-vvv"}));
    ASSERT_TRUE(corvane.waitForErr("Main blocks here!")) << corvane.err();
    const std::string startup = corvane.err();
    // The pattern expects the \x1b[39m escape both before the message and before the newline, as
    // Log writes it to stderr.
    EXPECT_TRUE(std::regex_search(
        startup,
        std::regex("\\] \x1b\\[39m" + std::string("Corvane v1\\.0\\.34 \\(") + ".*\\) started\x1b\\[39m\n")))
        << startup;
    EXPECT_NE(startup.find("Log level is 3."), std::string::npos);
    EXPECT_NE(startup.find("Starting"), std::string::npos);
    // These checks follow main(): the banner line is logged first, then the level, then "Starting"
    // after activation.
    EXPECT_LT(startup.find("started"), startup.find("Log level is 3."));
    EXPECT_LT(startup.find("Log level is 3."), startup.find("Starting"));
    // While main() sits in sigwait(), no stop sequence may have begun.
    EXPECT_EQ(corvane.err().find("Signal caught"), std::string::npos) << "still blocked";

    // sigwait() returns SIGTERM, signalHandler() runs on the main thread, and main() returns 0
    // after the engine is stopped.
    corvane.signal(SIGTERM);
    EXPECT_EQ(corvane.wait(), 0);
    const std::string all = corvane.err();
    // strsignal() names signal 15 "Terminated", and the handler logs the name and the number.
    EXPECT_NE(all.find("Signal caught: Terminated [15]"), std::string::npos) << all;
    std::size_t last = 0;
    // The handler's lines must appear in this order: the signal, then the MQTT stop, then the
    // engine stop.
    for (const char* line : {"Signal caught", "Stopping mqtt...", "Stopping engine...", "Handler ended!"}) {
        const std::size_t pos = all.find(line);
        ASSERT_NE(pos, std::string::npos) << line;
        EXPECT_GT(pos, last) << line;
        last = pos;
    }
}

// "--verbose 3" gives the same Debug level as -vvv; SIGINT is logged as "Interrupt [2]".
TEST(CommandLine, SigintStopsToo) {
    Process corvane(args({"--stderr", "--verbose", "3"}));
    ASSERT_TRUE(corvane.waitForErr("Main blocks here!")) << corvane.err();
    corvane.signal(SIGINT);
    EXPECT_EQ(corvane.wait(), 0);
    EXPECT_NE(corvane.err().find("Signal caught: Interrupt [2]"), std::string::npos) << corvane.err();
    EXPECT_NE(corvane.err().find("Handler ended!"), std::string::npos);
}

// main() calls sigwait() only once, and the static flag lets signalHandler() run its sequence only
// once. Later signals stay pending under the blocked mask until the process exits, so every case
// ends with status 0 and one of each line.
TEST(CommandLine, SecondSignalDuringShutdownChangesNothing) {
    for (int second : {SIGTERM, SIGINT}) {
        Process corvane(args({"-e", "-vvv"}));
        ASSERT_TRUE(corvane.waitForErr("Main blocks here!")) << corvane.err();
        corvane.signal(SIGTERM);
        corvane.signal(second);
        corvane.signal(second);
        EXPECT_EQ(corvane.wait(), 0);
        EXPECT_EQ(occurrences(corvane.err(), "Signal caught"), 1u) << corvane.err();
        EXPECT_EQ(occurrences(corvane.err(), "Handler ended!"), 1u) << corvane.err();
    }
}

// "started" is logged right after Log::open(), well before sigwait(). The stop signals are blocked
// from main()'s first lines, so a SIGTERM sent now stays pending and sigwait() takes it later.
TEST(CommandLine, SignalDuringStartupIsNotLost) {
    // The signal may arrive before the wait begins; the daemon must still stop.
    Process corvane(args({"-e", "-vvv"}));
    ASSERT_TRUE(corvane.waitForErr("started"));
    corvane.signal(SIGTERM);
    EXPECT_EQ(corvane.wait(), 0) << corvane.err();
    EXPECT_EQ(occurrences(corvane.err(), "Signal caught: Terminated [15]"), 1u) << corvane.err();
}

// Any -v overrides --verbose: "--verbose 0 -vvv" gives 3 and "-v --verbose 3" gives 1. Counts
// above 3 are clamped by std::min, so -vvvvv gives 3, but --verbose 9 is logged unclamped and maps
// to Debug. "started" and the level line are logged before Log::setLevel(), so they appear at
// every level. "Starting" and "Signal caught" are info lines, so they are missing at levels 0 and
// 1.
TEST(CommandLine, VerbosityChoosesLogLevelAfterStartLines) {
    struct Case {
        std::vector<std::string> argv;
        const char* levelLine;
        bool info;  // "Starting" is logged at info
        bool debug; // "Main blocks here!" is logged at debug
    };
    for (const Case& c : {
             Case{args({"-e", "-v"}), "Log level is 1.", false, false},
             Case{args({"-e", "-vv"}), "Log level is 2.", true, false},
             Case{args({"-e"}), "Log level is 2.", true, false},
             Case{args({"-e", "-vvvvv"}), "Log level is 3.", true, true},
             Case{args({"-e", "-v", "-v", "-v", "-v"}), "Log level is 3.", true, true},
             Case{args({"-e", "--verbose", "0"}), "Log level is 0.", false, false},
             Case{args({"-e", "--verbose", "9"}), "Log level is 9.", true, true},
             Case{args({"-e", "--verbose", "0", "-vvv"}), "Log level is 3.", true, true},
             Case{args({"-e", "-v", "--verbose", "3"}), "Log level is 1.", false, false},
         }) {
        Process corvane(c.argv);
        ASSERT_TRUE(corvane.waitForErr(c.levelLine)) << c.levelLine << ": " << corvane.err();
        if (c.info) {
            ASSERT_TRUE(corvane.waitForErr("Starting")) << c.levelLine;
        }
        if (c.debug) {
            ASSERT_TRUE(corvane.waitForErr("Main blocks here!")) << c.levelLine;
        }
        corvane.signal(SIGTERM);
        EXPECT_EQ(corvane.wait(), 0) << c.levelLine;
        const std::string err = corvane.err();
        // The banner line always ends in " started" because it is logged before the level is set.
        EXPECT_NE(err.find(" started"), std::string::npos) << c.levelLine;
        EXPECT_EQ(err.find("Starting") != std::string::npos, c.info) << c.levelLine << "\n" << err;
        EXPECT_EQ(err.find("Main blocks here!") != std::string::npos, c.debug) << c.levelLine << "\n" << err;
        EXPECT_EQ(err.find("Signal caught") != std::string::npos, c.info) << c.levelLine << "\n" << err;
    }
}

// Without -e the log goes only to syslog, so the test cannot wait for a log line before it sends
// the signal.
TEST(CommandLine, WithoutStderrFlagNothingReachesStderr) {
    Process corvane(args({"-vvv"}));
    // Nothing is printed; a signal during start-up is handled once the daemon waits.
    ASSERT_TRUE(corvane.waitCatches(SIGTERM));
    ASSERT_TRUE(corvane.waitCatches(SIGINT));
    corvane.signal(SIGTERM);
    EXPECT_EQ(corvane.wait(), 0);
    // Nothing is printed to stdout either, since the help is printed only for -V and -h.
    EXPECT_EQ(corvane.err(), "");
    EXPECT_EQ(corvane.out(), "");
}

// A device path that does not exist still lets activation succeed and the daemon reach "Starting".
// The cases cover the positional form, -d, --device=, -f and --conf, alone and mixed.
TEST(CommandLine, DeviceAndConfigurationArgumentsAreAccepted) {
    for (const auto& argv : {args({"/nonexistent/ttyUSB7", "-e"}), args({"-e", "-d", "/nonexistent/ttyS1"}),
                             args({"-e", "--device=/nonexistent/ttyS1"}), args({"-e", "-f", "corvane.json"}),
                             args({"-e", "--conf", "./corvane.json", "/nonexistent/ttyS2"})}) {
        Process corvane(argv);
        // argv[1], the first argument a user would type, labels the failing case.
        ASSERT_TRUE(corvane.waitForErr("Starting")) << argv[1] << ": " << corvane.err();
        corvane.signal(SIGTERM);
        EXPECT_EQ(corvane.wait(), 0) << argv[1];
    }
}

// Not only accepted: the device and the configuration file given are the ones the daemon opens and
// writes, in every spelling.
TEST(CommandLine, TheGivenDeviceAndConfigurationFileAreTheOnesUsed) {
    // The process id in the directory name keeps test runs that happen at the same time apart.
    const auto dir = std::filesystem::temp_directory_path() / ("corvane-cli-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        std::vector<std::string> argv;
        std::string device;
        std::string conf;
    };
    const std::string a = (dir / "a.json").string(), b = (dir / "b.json").string(),
                      c = (dir / "c.json").string();
    const Case cases[] = {
        {args({"/nonexistent/ttyUSB7", "-e", "-f", a}), "/nonexistent/ttyUSB7", a},
        {args({"-e", "-d", "/nonexistent/ttyS1", "--conf", b}), "/nonexistent/ttyS1", b},
        {args({"-e", "--device=/nonexistent/ttyS3", "--conf=" + c}), "/nonexistent/ttyS3", c},
    };
    for (const auto& test : cases) {
        // Each configuration file starts with only statusPeriod. The daemon must read that file
        // and later write back its full configuration, including the "mqtt" section, while keeping
        // 250.
        std::ofstream(test.conf) << R"({"statusPeriod": 250})";
        Process corvane(test.argv);
        // The device named in the "Could not open" line proves which path the daemon used.
        ASSERT_TRUE(corvane.waitForErr("Could not open device '" + test.device + "'")) << corvane.err();
        EXPECT_NE(corvane.err().find("Reading config file: '" + test.conf + "'"), std::string::npos)
            << corvane.err();
        corvane.signal(SIGTERM);
        EXPECT_EQ(corvane.wait(), 0);
        // The daemon wrote its whole configuration back into that file, keeping the value it was given.
        std::ifstream in(test.conf);
        const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(written.find("\"mqtt\""), std::string::npos) << written;
        EXPECT_NE(written.find("\"statusPeriod\": 250"), std::string::npos) << written;
    }
    // This is skipped when an ASSERT above fails, because gtest's ASSERT returns from the test
    // body.
    std::filesystem::remove_all(dir);
}

} // namespace
