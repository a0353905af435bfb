/*
 * Tests the Log facility and the Logger prefix wrapper through what reaches standard error.
 * StderrCapture points fd 2 at an unlinked temporary file for one check. Each LogTest opens the
 * log with the standard-error mirror on, and TearDown resets the level and format and closes the
 * log. Cases that depend on state kept once per process run as death tests in a fresh child, and
 * SyslogSocket binds a datagram socket that Log can be pointed at as its syslog daemon.
 */
#include "Log.h"
#include "Logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Log::open with stdErr makes syslog mirror every line to fd 2; redirect it into a file.
class StderrCapture {
public:
    StderrCapture() {
        char path[] = "/tmp/corvane-log-XXXXXX";
        // The file is unlinked right after mkstemp opens it, so only the descriptor remains and
        // nothing is left in /tmp.
        mFd = mkstemp(path);
        unlink(path);
        // Flushing first keeps earlier buffered text out of the capture.
        std::fflush(stderr);
        mSaved = dup(STDERR_FILENO);
        dup2(mFd, STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }

    // Restores fd 2 before reading, which ends the capture: later writes go to the real standard
    // error. The read starts at offset 0 because the writes left the file offset at the end.
    std::string text() {
        restore();
        std::string result;
        lseek(mFd, 0, SEEK_SET);
        char buffer[4096];
        ssize_t n;
        while ((n = read(mFd, buffer, sizeof(buffer))) > 0)
            result.append(buffer, static_cast<std::size_t>(n));
        return result;
    }

private:
    void restore() {
        // mSaved goes back to -1, so the destructor after text() does not restore a second time.
        if (mSaved >= 0) {
            dup2(mSaved, STDERR_FILENO);
            close(mSaved);
            mSaved = -1;
        }
    }
    int mFd = -1;
    int mSaved = -1;
};

const std::string kEsc = "\x1b";

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts with the standard-error mirror on, which StdErrMirrorCanBeSwitchedOff
        // checks.
        Log::open("logtest", true, false);
        Log::setLogfmt(false);
        Log::setLevel(Log::Debug);
    }
    void TearDown() override {
        Log::setLevel(Log::Debug);
        Log::setLogfmt(false);
        Log::close();
    }
};

TEST_F(LogTest, LineCarriesIdentityAndElapsedSecondsPrefix) {
    StderrCapture capture;
    Log::info("hello %d", 42);
    const std::string out = capture.text();
    // The identity comes first, then the elapsed seconds in brackets: exactly five characters
    // before the point, padded with blanks, and three digits after it, for example "logtest: [
    // 1.234] hello 42".
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(logtest: \[[ 0-9]{4}[0-9]\.[0-9]{3}\] hello 42\n)")))
        << out;
}

TEST_F(LogTest, LevelMasksFilterSyslogAndStandardError) {
    struct Case {
        Log::Level level;
        bool error, warning, info, debug;
    };
    // Each level lets itself and every more severe level through. The value 7, beyond Debug,
    // passes everything just as Debug does.
    for (const Case& c :
         {Case{Log::Error, true, false, false, false}, Case{Log::Warning, true, true, false, false},
          Case{Log::Info, true, true, true, false}, Case{Log::Debug, true, true, true, true},
          Case{static_cast<Log::Level>(7), true, true, true, true}}) {
        Log::setLevel(c.level);
        EXPECT_EQ(Log::level(), c.level);
        EXPECT_EQ(Log::enabled(Log::Info), c.info) << c.level;
        EXPECT_EQ(Log::enabled(Log::Debug), c.debug) << c.level;
        // The capture starts after setLevel, so only the four lines below are judged.
        StderrCapture capture;
        Log::error("E-line");
        Log::warning("W-line");
        Log::info("I-line");
        Log::debug("D-line");
        const std::string out = capture.text();
        EXPECT_EQ(out.find("E-line") != std::string::npos, c.error) << c.level;
        EXPECT_EQ(out.find("W-line") != std::string::npos, c.warning) << c.level;
        EXPECT_EQ(out.find("I-line") != std::string::npos, c.info) << c.level;
        EXPECT_EQ(out.find("D-line") != std::string::npos, c.debug) << c.level;
    }
}

TEST_F(LogTest, PrintWithLevelUsesThatLevel) {
    Log::setLevel(Log::Warning);
    StderrCapture capture;
    // print with an explicit level is filtered by the same mask as the named functions.
    Log::print(Log::Info, "hidden %d", 1);
    Log::print(Log::Error, "shown %d", 2);
    Log::print(Log::Debug, std::string("hidden text"));
    Log::print(Log::Warning, std::string("shown text"));
    const std::string out = capture.text();
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
    EXPECT_NE(out.find("shown 2"), std::string::npos) << out;
    EXPECT_NE(out.find("shown text"), std::string::npos) << out;
}

TEST_F(LogTest, ColourEscapesWrapMessage) {
    Log::setColor(true);
    EXPECT_TRUE(Log::color());
    StderrCapture capture;
    Log::error("err");
    Log::warning("warn");
    Log::info("inf");
    Log::debug("dbg");
    // A level without a colour of its own gets no opening escape, but the trailing [39m reset is
    // still added.
    Log::print(static_cast<Log::Level>(9), "odd");
    const std::string out = capture.text();
    EXPECT_NE(out.find("] " + kEsc + "[31merr" + kEsc + "[39m\n"), std::string::npos) << out;
    EXPECT_NE(out.find("] " + kEsc + "[33mwarn" + kEsc + "[39m\n"), std::string::npos) << out;
    EXPECT_NE(out.find("] " + kEsc + "[39minf" + kEsc + "[39m\n"), std::string::npos) << out;
    EXPECT_NE(out.find("] " + kEsc + "[35mdbg" + kEsc + "[39m\n"), std::string::npos) << out;
    EXPECT_NE(out.find("] odd" + kEsc + "[39m\n"), std::string::npos) << out;
}

TEST_F(LogTest, NoEscapeBytesWithColourOff) {
    Log::setColor(false);
    StderrCapture capture;
    Log::error("err");
    Log::debug("dbg");
    EXPECT_EQ(capture.text().find('\x1b'), std::string::npos);
}

TEST_F(LogTest, TextFormIsNotAFormat) {
    StderrCapture capture;
    // The std::string overload writes the text as it is, so none of the percent sequences, %n
    // included, is interpreted.
    Log::print(Log::Info, std::string("100% done %s %d %n"));
    EXPECT_NE(capture.text().find("] 100% done %s %d %n\n"), std::string::npos);
}

TEST_F(LogTest, LoggerPrefixKeepsArguments) {
    Log::setColor(true);
    const Logger engine("Engine");
    EXPECT_EQ(engine.name(), "Engine");
    StderrCapture capture;
    // The bracketed logger name goes after the colour escape and before the message, and the
    // printf-style arguments are still applied.
    engine.log(Log::Info, "Reading config file: '%s' (%d)", "/etc/corvane.json", 7);
    const std::string out = capture.text();
    EXPECT_NE(out.find(kEsc + "[39m[Engine] Reading config file: '/etc/corvane.json' (7)" + kEsc + "[39m"),
              std::string::npos)
        << out;
}

TEST_F(LogTest, LogfmtPrefix) {
    Log::setLogfmt(true);
    EXPECT_TRUE(Log::logFmt());
    StderrCapture capture;
    Log::warning("careful");
    const std::string out = capture.text();
    // In logfmt form, the elapsed-seconds bracket gives way to ts= with the date and time to the
    // second, and level= with the short name from levelToStr.
    EXPECT_TRUE(std::regex_match(
        out, std::regex(R"(logtest: ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d level=warn careful\n)")))
        << out;
}

TEST_F(LogTest, StdErrMirrorCanBeSwitchedOff) {
    EXPECT_TRUE(Log::stdErr());
    Log::setStdErr(false);
    EXPECT_FALSE(Log::stdErr());
    {
        StderrCapture capture;
        Log::error("only syslog");
        // With the mirror off, nothing reaches fd 2.
        EXPECT_EQ(capture.text(), "");
    }
    Log::setStdErr(true);
    StderrCapture capture;
    Log::error("both");
    EXPECT_NE(capture.text().find("both"), std::string::npos);
}

TEST_F(LogTest, IdentityChanges) {
    EXPECT_EQ(Log::id(), "logtest");
    Log::setId("renamed");
    EXPECT_EQ(Log::id(), "renamed");
    StderrCapture capture;
    Log::info("after rename");
    // rfind at position 0 checks that the line begins with the new identity.
    EXPECT_EQ(capture.text().rfind("renamed: ", 0), 0u);
}

TEST_F(LogTest, CloseClearsIdentity) {
    Log::close();
    EXPECT_EQ(Log::id(), "");
}

TEST(LogLevelNames, ToAndFromText) {
    EXPECT_EQ(Log::levelToStr(Log::Error), "error");
    EXPECT_EQ(Log::levelToStr(Log::Warning), "warn");
    EXPECT_EQ(Log::levelToStr(Log::Info), "info");
    EXPECT_EQ(Log::levelToStr(Log::Debug), "debug");
    // An out-of-range level is named with its number instead of being rejected.
    EXPECT_EQ(Log::levelToStr(static_cast<Log::Level>(7)), "<unknown-level(7)>");
    struct Case {
        const char* text;
        Log::Level level;
    };
    // Matching is case-sensitive. "warning" is also accepted as Warning, and anything unknown,
    // including empty text and "ERROR", falls back to Info.
    for (const Case& c : {Case{"error", Log::Error}, Case{"warn", Log::Warning},
                          Case{"warning", Log::Warning}, Case{"debug", Log::Debug}, Case{"info", Log::Info},
                          Case{"verbose", Log::Info}, Case{"", Log::Info}, Case{"ERROR", Log::Info}})
        EXPECT_EQ(Log::levelFromStr(c.text), c.level) << c.text;
}

TEST(LogFormatColor, WrapsTextInEscapes) {
    EXPECT_EQ(Log_formatColor(Log::Error, "x"), kEsc + "[31mx" + kEsc + "[39m");
    EXPECT_EQ(Log_formatColor(Log::Warning, "x"), kEsc + "[33mx" + kEsc + "[39m");
    EXPECT_EQ(Log_formatColor(Log::Info, "x"), kEsc + "[39mx" + kEsc + "[39m");
    EXPECT_EQ(Log_formatColor(Log::Debug, "x"), kEsc + "[35mx" + kEsc + "[39m");
    // Levels 4 and -1 get no opening escape, only the trailing reset, so empty text yields just
    // the reset.
    EXPECT_EQ(Log_formatColor(static_cast<Log::Level>(4), "x"), "x" + kEsc + "[39m");
    EXPECT_EQ(Log_formatColor(static_cast<Log::Level>(-1), ""), kEsc + "[39m");
}

// Runs in a freshly started process so no earlier setLevel has narrowed the mask.
TEST(LogDeathTest, BeforeSetLevelEveryPriorityPasses) {
    // The threadsafe style re-executes the test binary for the child, so the child starts with no
    // Log state from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is matched against the child's standard error, so the debug line must be
    // mirrored there even though setLevel was never called. _Exit ends the child without running
    // static destructors.
    EXPECT_EXIT(
        {
            Log::open("fresh", true, false);
            Log::debug("debug-before-setlevel");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "debug-before-setlevel");
}

// A syslog daemon's socket, owned by the test.
class SyslogSocket {
public:
    SyslogSocket() {
        // The socket sits in its own mkdtemp directory, so its path is unique and cleanup is an
        // unlink followed by rmdir.
        char dir[] = "/tmp/corvane-syslog-XXXXXX";
        mDir = mkdtemp(dir);
        mPath = mDir + "/log";
        mFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // copy adds no terminator. addr was zero-initialised, so sun_path stays terminated as long
        // as the path is shorter than the field.
        mPath.copy(addr.sun_path, mPath.size());
        EXPECT_EQ(bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~SyslogSocket() {
        close(mFd);
        unlink(mPath.c_str());
        rmdir(mDir.c_str());
    }
    const std::string& path() const { return mPath; }

private:
    std::string mDir;
    std::string mPath;
    int mFd = -1;
};

TEST(LogSyslogSocket, PresentSocketKeepsSyslogAndItsConsoleFallback) {
    SyslogSocket daemon;
    // The socket is set before open, and /dev/log is put back before close, since the setting
    // outlives this test.
    Log::setSyslogSocket(daemon.path());
    Log::open("with-syslog", false, false);
    EXPECT_TRUE(Log::syslogAvailable());
    EXPECT_NE(Log::syslogOptions() & LOG_CONS, 0);
    EXPECT_TRUE(Log::enabled(Log::Error));
    Log::setSyslogSocket("/dev/log");
    Log::close();
}

// Without a syslog daemon glibc would write each line to the console: one warning goes there instead
// (never to standard error), then lines go to standard error with -e and nowhere without. Runs in a
// fresh process, since the warning comes once per process.
TEST(LogDeathTest, MissingSyslogSocketWarnsOnceAndNeverFallsBackToTheConsole) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Inside the child, open runs twice, before and after setLevel, and every condition is checked
    // by the child itself. It exits 0 only when all of them hold and prints the capture otherwise,
    // so the empty pattern accepts any output.
    EXPECT_EXIT(
        {
            Log::setSyslogSocket("/nonexistent-corvane-dir/log");
            std::string out;
            bool ok = false;
            {
                StderrCapture capture;
                Log::open("no-syslog", true, false);
                Log::setLevel(Log::Debug);
                Log::open("no-syslog", true, false);
                Log::info("mirrored-line %d", 1);
                const bool consoleOff = (Log::syslogOptions() & LOG_CONS) == 0;
                Log::setStdErr(false);
                const bool quiet = !Log::enabled(Log::Error);
                Log::error("dropped-line %d", 2);
                out = capture.text();
                const bool warningKeptOffStderr = out.find("No syslog daemon") == std::string::npos;
                ok = quiet && consoleOff && warningKeptOffStderr && !Log::syslogAvailable() &&
                     out.find("dropped-line") == std::string::npos &&
                     out.find("mirrored-line 1") != std::string::npos;
            }
            if (!ok)
                std::fprintf(stderr, "captured: %s\n", out.c_str());
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
