/*
 * Shared fixture for the engine unit tests. EngineTest gives each test a fresh temporary directory
 * as its working directory, with a config path and an application folder inside it. Its Engine
 * options hold a driver factory that counts and records every call and builds FakeDriver objects
 * from the fixture's one FakeDevice pointer. Tests create the engine through makeEngine, which
 * keeps it in the fixture so TearDown destroys it before the old working directory comes back.
 * RecordingRunner stands in for the command runner, LogCapture redirects standard error to a file
 * so log lines can be counted, and waitUntil lets a test wait on the engine's background threads.
 */
#pragma once

#include "CommandRunner.h"
#include "Engine.h"
#include "ErrorCode.h"
#include "FakeDriver.h"
#include "Helpers.h"
#include "Log.h"
#include "Timer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace engine_test {

namespace fs = std::filesystem;
using nlohmann::json;
using zelmo::Corvane::Engine;
using zelmo::Corvane::ErrorCode;

// Polls until the condition holds; false after the limit.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // The deadline is fixed once from the steady clock, so a change to the wall clock cannot
    // stretch or cut the wait. The condition is tested before the deadline, so a condition that
    // already holds returns true at once.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Sleeping 2 ms between checks means a condition that becomes true is noticed within about
        // one sleep plus one condition call.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable
        // std::string passed through data(). The directory exists once the call returns.
        std::string pattern = (fs::temp_directory_path() / "engine-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        mPath = pattern;
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing, and a failed removal is
        // ignored.
        std::error_code ec;
        fs::remove_all(mPath, ec);
    }
    // Copies would each remove the same directory when destroyed.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return mPath; }

private:
    fs::path mPath;
};

inline void writeText(const fs::path& path, const std::string& text) {
    // Missing parent folders are created first, and the file is truncated so it holds exactly the
    // given text afterwards.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string readText(const fs::path& path) {
    // Binary mode, so the bytes come back untranslated. A file that cannot be opened yields an
    // empty string.
    std::ifstream file(path, std::ios::binary);
    std::stringstream buffer;
    buffer << file.rdbuf();
    return buffer.str();
}

// Collects the log lines: the log is mirrored to standard error, which goes to a file meanwhile.
class LogCapture {
public:
    // The name carries the process id, so separate test processes never share a capture file.
    // Standard error is flushed before fd 2 is swapped, so text buffered earlier does not land in
    // the capture.
    LogCapture() : mFile(fs::temp_directory_path() / ("engine-log-" + std::to_string(::getpid()) + ".txt")) {
        std::fflush(stderr);
        mSaved = ::dup(2);
        // O_APPEND keeps every write at the end of the file, and O_TRUNC clears anything left from
        // an earlier capture in the same process. Once dup2 has copied it into fd 2, the extra
        // descriptor is closed.
        const int fd = ::open(mFile.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
        ::dup2(fd, 2);
        ::close(fd);
        // The log mirror is switched on only after fd 2 points at the file.
        Log::setStdErr(true);
    }
    ~LogCapture() {
        // Reverse order of the constructor: the mirror stops before fd 2 is restored, so no log
        // line reaches the real standard error as a stray.
        Log::setStdErr(false);
        std::fflush(stderr);
        ::dup2(mSaved, 2);
        ::close(mSaved);
        std::error_code ec;
        fs::remove(mFile, ec);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return readText(mFile); }
    // Counts non-overlapping matches, because the search resumes after the whole match: "aa" in
    // "aaaa" counts 2, not 3. Each call rereads the whole file, so a count covers everything
    // logged since construction.
    int count(const std::string& needle) const {
        const std::string all = text();
        int n = 0;
        for (auto pos = all.find(needle); pos != std::string::npos;
             pos = all.find(needle, pos + needle.size()))
            ++n;
        return n;
    }
    bool contains(const std::string& needle) const { return count(needle) > 0; }

private:
    fs::path mFile;
    int mSaved = -1;
};

// Records the programs it is asked to run instead of running them.
class RecordingRunner : public CommandRunner {
public:
    using CommandRunner::run;
    // Each call is stored as the program followed by its arguments. The timeout and output pointer
    // are ignored, and 1 is returned every time, so the engine always sees a nonzero result.
    int run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds,
            std::string*) override {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> call{program};
        call.insert(call.end(), args.begin(), args.end());
        mCalls.push_back(call);
        return 1;
    }
    // Returns a copy taken under the lock, so a test can inspect it while run keeps appending.
    std::vector<std::vector<std::string>> calls() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }

private:
    // Mutable so that the const calls() can lock it.
    mutable std::mutex mMutex;
    std::vector<std::vector<std::string>> mCalls;
};

// Opens the engine's internals that the tests drive directly (one poll at a time, the factory).
class TestEngine : public Engine {
public:
    using Engine::driverFactory;
    using Engine::Engine;
    using Engine::statusFunction;
};

// Every test runs in a directory of its own (the metrics file is relative to it), with a fake device
// behind the factory and the application folders below it.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log::open("engine-test", false, false);
        Log::setLevel(Log::Debug);
        mOldCwd = fs::current_path();
        fs::current_path(dir.path());
        configFile = dir.path() / "corvane.json";
        appDir = dir.path() / "app";
        fs::create_directories(appDir);
    }
    void TearDown() override {
        // The engine goes first, so anything it does while being destroyed still happens inside
        // the temporary directory. dir is declared before engine, so the directory itself is
        // removed only after all of this.
        engine.reset();
        fs::current_path(mOldCwd);
    }

    Engine::Options options() {
        Engine::Options opts;
        // The lambda captures this, so it must not outlive the fixture. The count and path are
        // recorded before the switches are checked, so attempts that throw or return null are
        // counted too. factoryThrows wins over factoryFails.
        opts.driverFactory = [this](const std::string& path) -> std::unique_ptr<Dispensers::Driver> {
            ++factoryCalls;
            {
                // factoryPaths is a plain vector and the factory may run on an engine thread, so
                // the mutex guards it.
                std::lock_guard<std::mutex> lock(factoryMutex);
                factoryPaths.push_back(path);
            }
            if (factoryThrows)
                throw std::runtime_error("Could not open device");
            if (factoryFails)
                return nullptr;
            return std::make_unique<FakeDriver>(device);
        };
        opts.commandRunner = runner;
        opts.applicationDirectory = appDir.string();
        return opts;
    }

    TestEngine& makeEngine(const std::string& devicePath = "/dev/fakeDispenser") {
        // The new engine is constructed before the previous one is released by the assignment. The
        // returned reference stays valid until engine is reset or replaced.
        engine = std::make_unique<TestEngine>(devicePath, configFile.string(), options());
        return *engine;
    }

    // Configuration with a short poll period, so started engines tick quickly.
    void writeFastConfig(int period = 20) { writeText(configFile, json{{"statusPeriod", period}}.dump()); }

    json configOnDisk() const { return json::parse(readText(configFile)); }

    // Runs polls until the engine holds a driver (or the limit is reached).
    bool pollUntilDriver(int maxTicks = 10) {
        // Drives the status function by hand and stops at the first tick after which getModel is
        // set. With the default of 10 and a factory that keeps failing, it makes exactly ten ticks
        // and returns false.
        for (int i = 0; i < maxTicks; ++i) {
            engine->statusFunction();
            if (engine->getModel())
                return true;
        }
        return false;
    }

    TempDir dir;
    fs::path configFile;
    fs::path appDir;
    // One device behind every FakeDriver the factory creates, so a test can inspect and steer it
    // whichever driver is current.
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
    // These are atomic because the factory may run on an engine thread while the test sets and
    // reads them.
    std::atomic<int> factoryCalls{0};
    std::atomic<bool> factoryFails{false};
    std::atomic<bool> factoryThrows{false};
    std::mutex factoryMutex;
    std::vector<std::string> factoryPaths;
    std::unique_ptr<TestEngine> engine;

private:
    fs::path mOldCwd;
};

} // namespace engine_test
