/*
 * Support for tests of the printer driver against the simulator: thread-safe recorders for pauses
 * and emitted values, file helpers, timing presets, a thread counter and a fixture that builds a
 * Driver on the simulator's link. SetUp opens the log at debug level, forgets remembered reel
 * levels and starts the driver. restart() replaces the driver, and TearDown ends any stderr
 * capture before it destroys the driver.
 */
#include "SimulatedPrinter.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvane::test {

std::function<void(std::chrono::milliseconds)> PauseLog::sleeper() {
    // The lambda captures this, so the PauseLog must outlive any driver that holds it. It records
    // the duration instead of sleeping.
    return [this](std::chrono::milliseconds duration) {
        std::lock_guard<std::mutex> lock(mMutex);
        mTaken.push_back(static_cast<long>(duration.count()));
    };
}

std::vector<long> PauseLog::taken() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTaken;
}

void Emissions::add(float value) {
    std::lock_guard<std::mutex> lock(mMutex);
    mValues.push_back(value);
}

std::vector<float> Emissions::values() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mValues;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

Timing fastTiming() {
    Timing t;
    t.pollIntervalMs = 10;
    t.readTimeoutMs = 200;
    return t;
}

int threadCount() {
    // A sanitizer runtime starts its own helper thread with the first thread the process creates;
    // create one first so that helper is already counted and only the driver's threads make a difference.
    std::thread([] {}).join();
    int count = 0;
    // Each entry in /proc/self/task is one thread of this process.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

Timing SimulatedPrinter::timing() {
    Timing t = fastTiming();
    // Generous: only the tests of a silent printer wait them out, and they shorten them.
    t.bootLoaderReadLimit = std::chrono::milliseconds(5000);
    t.fontAckLimit = std::chrono::milliseconds(10000);
    // Sends the driver's pauses to `pauses`, so tests do not wait and can check taken().
    t.sleep = pauses.sleeper();
    return t;
}

void SimulatedPrinter::SetUp() {
    Log::open("simulated-printer-tests", true, false);
    Log::setLevel(Log::Debug);
    Driver::forgetReelLevels();
    restart();
}

void SimulatedPrinter::TearDown() {
    // Ends a capture that is still open, discarding its text, so the next test can start its own.
    if (mCapturing)
        capturedLog();
    driver.reset();
}

void SimulatedPrinter::restart() {
    restart(timing());
}

void SimulatedPrinter::restart(const Timing& t) {
    // Destroys the old driver before the new one is built, so two drivers never use the simulator
    // link at the same time.
    driver.reset();
    driver = std::make_unique<Driver>(sim.link(), t);
    // The fixture expects start() to return false. A failed ASSERT returns only from restart, and
    // the test is marked failed.
    ASSERT_FALSE(driver->start());
}

void SimulatedPrinter::captureLog() {
    ::testing::internal::CaptureStderr();
    mCapturing = true;
}

std::string SimulatedPrinter::capturedLog() {
    mCapturing = false;
    return ::testing::internal::GetCapturedStderr();
}

std::vector<std::string> SimulatedPrinter::records(const std::string& prefix) {
    std::vector<std::string> lines;
    // rfind at position 0 tests for a prefix, so an empty prefix matches every line.
    for (const auto& line : sim.records())
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line);
    return lines;
}

} // namespace corvane::test
