#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

// The service manager's side of sd_notify: an AF_UNIX datagram socket bound to a path, to be named in
// NOTIFY_SOCKET. Every datagram is one notification ("READY=1", "WATCHDOG=1", ...).
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return mPath; }
    // The next notification, or nothing when none arrives within limit.
    std::optional<std::string> receive(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Every notification already queued, without waiting.
    std::vector<std::string> drain();
    // Reads until a notification equal to message arrives; false after limit. Those read on the way
    // are kept in received().
    bool waitFor(const std::string& message, std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::vector<std::string> received() const;

private:
    std::string mPath;
    int mFd = -1;
    mutable std::mutex mMutex;
    std::vector<std::string> mReceived;
};

} // namespace corvane::test
