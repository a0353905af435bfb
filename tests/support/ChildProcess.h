#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace corvane::test {

// A program run with its standard input fed from a string and its standard output and error captured.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& args, const std::string& workDir,
                 const std::string& input = {});
    // Kills a child that is still running and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Exit status once the program ended within the limit (a death by signal gives 128 + signal); the
    // output is then complete.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
    void signal(int sig) const;
    std::string out() const;
    std::string err() const;

private:
    void pump(int outFd, int errFd);

    pid_t mPid = -1;
    std::optional<int> mExit;
    mutable std::mutex mMutex;
    std::string mOut;
    std::string mErr;
    std::thread mReader;
};

} // namespace corvane::test
