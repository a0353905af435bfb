/*
 * Speaks a line protocol over a Unix stream socket: command() connects on first use, sends one
 * line, then collects answer lines from a receive buffer until "ok" ends the reply or a line
 * starting with "error" becomes an exception.
 */
#include "ControlConnection.h"

#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvane::test {

ControlConnection::~ControlConnection() {
    if (mSocket >= 0)
        close(mSocket);
}

// Reconnecting drops the old socket together with any unread bytes, so a half-read reply cannot
// leak into the next command.
void ControlConnection::connect() {
    if (mSocket >= 0) {
        close(mSocket);
        mSocket = -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, mPath.c_str(), sizeof(addr.sun_path) - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("cannot connect to " + mPath);
    }
    mSocket = fd;
    mPending.clear();
}

std::vector<std::string> ControlConnection::command(const std::string& line) {
    if (mSocket < 0)
        connect();
    const std::string request = line + "\n";
    // MSG_NOSIGNAL makes a vanished peer show up as a failed send instead of a SIGPIPE that would
    // end the test process.
    if (send(mSocket, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("control connection broken");
    std::vector<std::string> lines;
    for (;;) {
        // One recv can bring several lines, so complete lines are taken from mPending before
        // reading more.
        const auto end = mPending.find('\n');
        if (end == std::string::npos) {
            char buffer[4096];
            const ssize_t n = recv(mSocket, buffer, sizeof(buffer), 0);
            if (n <= 0)
                throw std::runtime_error("control connection broken");
            mPending.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        std::string answer = mPending.substr(0, end);
        mPending.erase(0, end + 1);
        if (answer == "ok")
            return lines;
        if (answer.rfind("error", 0) == 0)
            throw std::runtime_error(line + ": " + answer);
        lines.push_back(answer);
    }
}

} // namespace corvane::test
