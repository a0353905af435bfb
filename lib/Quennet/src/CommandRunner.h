#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

// Runs an external program with an argument vector and no shell, so no argument is ever re-parsed
// or expanded. Classes that run programs hold a runner they were given, so tests can replace it.
class CommandRunner {
public:
    explicit CommandRunner(std::chrono::milliseconds limit = std::chrono::seconds(10));
    virtual ~CommandRunner() = default;

    // Runs program (searched in PATH when it contains no '/') with args as argv[1..] and waits for it,
    // with default signal dispositions and no signal blocked. Returns its exit status, 128 + the
    // signal number when a signal ended it, or -1 with errno set when it could not be started, or
    // with ETIMEDOUT when it ran past the limit and was killed.
    int run(const std::string& program, const std::vector<std::string>& args);
    // The same with a limit of the caller's choice; output, when given, receives what the program
    // writes to its standard output (a program writing more than maxOutput is killed: -1, EMSGSIZE).
    virtual int run(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit, std::string* output);

    std::chrono::milliseconds limit() const { return mLimit; }

    static constexpr std::size_t maxOutput = 4 * 1024 * 1024;

private:
    std::chrono::milliseconds mLimit;
};
