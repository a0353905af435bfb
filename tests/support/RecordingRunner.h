#pragma once

#include "CommandRunner.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::test {

// Records the programs the code under test would run (tar, reboot) instead of running them, and
// answers with a chosen exit status and, to a caller that reads it, a chosen output.
class RecordingRunner : public CommandRunner {
public:
    using CommandRunner::run;
    int run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
            std::string* out) override {
        std::lock_guard lock(mutex);
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        calls.push_back(argv);
        limits.push_back(limit);
        if (out)
            *out = output;
        return status;
    }
    std::vector<std::vector<std::string>> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::vector<std::chrono::milliseconds> recordedLimits() {
        std::lock_guard lock(mutex);
        return limits;
    }
    void setOutput(std::string text) {
        std::lock_guard lock(mutex);
        output = std::move(text);
    }

    std::atomic<int> status{0};

private:
    std::mutex mutex;
    std::vector<std::vector<std::string>> calls;
    std::vector<std::chrono::milliseconds> limits;
    std::string output;
};

} // namespace corvane::test
