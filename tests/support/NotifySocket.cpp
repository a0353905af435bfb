/*
 * Plays the service manager's end of sd_notify: it binds an AF_UNIX datagram socket at a path and
 * reads one notification per datagram. receive() is the only reader, and it appends each message
 * it returns to a mutex-guarded list. drain() and waitFor() call receive() repeatedly, so
 * everything they read also appears in received().
 */
#include "NotifySocket.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvane::test {

NotifySocket::NotifySocket(const std::string& path) : mPath(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy below includes the terminating null, so a path exactly as long as sun_path is
    // rejected.
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("notify socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    mFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (mFd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    ::unlink(path.c_str());
    if (::bind(mFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved before close() can overwrite it.
        const int error = errno;
        ::close(mFd);
        throw std::runtime_error("bind " + path + ": " + std::strerror(error));
    }
}

NotifySocket::~NotifySocket() {
    ::close(mFd);
    ::unlink(mPath.c_str());
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds limit) {
    pollfd entry{mFd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
    // A time-out (0) and a poll error (-1) both return nothing.
    if (ready <= 0)
        return std::nullopt;
    char buffer[4096];
    // MSG_DONTWAIT keeps recv from blocking; a datagram longer than 4096 bytes is truncated.
    const ssize_t length = ::recv(mFd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (length < 0)
        return std::nullopt;
    std::string message(buffer, static_cast<std::size_t>(length));
    // sd_notify may send several assignments in one datagram, one per line; ours send one each.
    while (!message.empty() && message.back() == '\n')
        message.pop_back();
    std::lock_guard<std::mutex> lock(mMutex);
    mReceived.push_back(message);
    return message;
}

std::vector<std::string> NotifySocket::drain() {
    std::vector<std::string> messages;
    while (auto message = receive(std::chrono::milliseconds(0)))
        messages.push_back(*message);
    return messages;
}

bool NotifySocket::waitFor(const std::string& message, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A negative remainder ends the wait. A remainder of zero still gets one poll that does
        // not block.
        if (left.count() < 0)
            return false;
        const auto next = receive(left);
        // receive(left) waits out the rest of the time, so nothing here means the deadline passed
        // without a match.
        if (!next)
            return false;
        if (*next == message)
            return true;
    }
}

std::vector<std::string> NotifySocket::received() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceived;
}

} // namespace corvane::test
