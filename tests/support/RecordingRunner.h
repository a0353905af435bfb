#pragma once

#include "CommandRunner.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::test {

// Records the programs the code under test would run (tar, reboot) instead of running them, and
// answers with a chosen exit status.
class RecordingRunner : public CommandRunner {
public:
    int run(const std::string& program, const std::vector<std::string>& args) override {
        std::lock_guard lock(mutex);
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        calls.push_back(argv);
        return status;
    }
    std::vector<std::vector<std::string>> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }

    std::atomic<int> status{0};

private:
    std::mutex mutex;
    std::vector<std::vector<std::string>> calls;
};

} // namespace corvane::test
