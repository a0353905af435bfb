#pragma once

#include <string>
#include <vector>

namespace corvane::test {

// Client of a simulator's control socket: one command a line, answered by lines and then "ok" (or one
// line "error <text>").
class ControlConnection {
public:
    explicit ControlConnection(std::string path) : mPath(std::move(path)) {}
    ~ControlConnection();
    ControlConnection(const ControlConnection&) = delete;
    ControlConnection& operator=(const ControlConnection&) = delete;

    // Throws std::runtime_error when nothing listens.
    void connect();
    // The answer lines without the final "ok". Throws std::runtime_error on "error" or a broken
    // connection.
    std::vector<std::string> command(const std::string& line);

private:
    std::string mPath;
    int mSocket = -1;
    std::string mPending;
};

} // namespace corvane::test
