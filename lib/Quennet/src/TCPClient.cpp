/*
 * Wraps one IPv4 TCP descriptor, mSocket, which is -1 while closed. Each setter stores its value
 * and applies it at once only when a socket is open, and connect applies the stored timeouts and
 * keep-alive to every new socket. Reads and writes retry on EINTR and return a short count on
 * EAGAIN. On any other error or end of stream they close the socket, so every later call returns
 * -1 until connect succeeds. readSome and writeAll wait with poll and also watch a caller-supplied
 * descriptor that can cut the wait short.
 */
#include "TCPClient.h"

#include "SocketEndpoint.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

void TCPClient::close() {
    if (mSocket != -1)
        ::close(mSocket);
    mSocket = -1;
}

// The milliseconds are split into seconds and microseconds, so 2500 becomes 2 s plus 500000 µs. A
// zero timeout means the socket call blocks without limit.
void TCPClient::applyTimeout(int option, int ms) {
    if (mSocket == -1)
        return;
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(mSocket, SOL_SOCKET, option, &tv, sizeof tv);
}

// An unchanged value is skipped. Before connect the value is only stored and is applied when a
// connection is made.
void TCPClient::setReadTimeout(int ms) {
    if (ms == mReadTimeout)
        return;
    mReadTimeout = ms;
    applyTimeout(SO_RCVTIMEO, ms);
}

void TCPClient::setWriteTimeout(int ms) {
    if (ms == mWriteTimeout)
        return;
    mWriteTimeout = ms;
    applyTimeout(SO_SNDTIMEO, ms);
}

// The timing options are set even when keep-alive is being turned off. The setsockopt results are
// not checked.
void TCPClient::applyKeepAlive() {
    if (mSocket == -1)
        return;
    const int on = mKeepAlive ? 1 : 0;
    setsockopt(mSocket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(mSocket, IPPROTO_TCP, TCP_KEEPIDLE, &mKeepAliveTime, sizeof mKeepAliveTime);
    setsockopt(mSocket, IPPROTO_TCP, TCP_KEEPINTVL, &mKeepAliveInterval, sizeof mKeepAliveInterval);
    setsockopt(mSocket, IPPROTO_TCP, TCP_KEEPCNT, &mKeepAliveProbes, sizeof mKeepAliveProbes);
}

void TCPClient::setKeepAlive(bool on) {
    if (on != mKeepAlive) {
        mKeepAlive = on;
        applyKeepAlive();
    }
}

void TCPClient::setKeepAliveTime(int seconds) {
    if (seconds != mKeepAliveTime) {
        mKeepAliveTime = seconds;
        applyKeepAlive();
    }
}

void TCPClient::setKeepAliveInterval(int seconds) {
    if (seconds != mKeepAliveInterval) {
        mKeepAliveInterval = seconds;
        applyKeepAlive();
    }
}

void TCPClient::setKeepAliveProbes(int count) {
    if (count != mKeepAliveProbes) {
        mKeepAliveProbes = count;
        applyKeepAlive();
    }
}

// Returns a byte from 0 to 255 or -1. A receive timeout also gives -1 but leaves the socket open,
// while end of stream (recv returning 0) closes it.
int TCPClient::read() {
    unsigned char byte = 0;
    if (mSocket == -1)
        return -1;
    while (true) {
        const ssize_t n = ::recv(mSocket, &byte, 1, 0);
        if (n == 1)
            return byte;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return -1;
        close();
        return -1;
    }
}

// Keeps reading until len bytes have arrived. A timeout returns the count so far, possibly 0. End
// of stream or an error returns -1, even when some bytes are already in buf.
int TCPClient::read(unsigned char* buf, std::size_t len) {
    if (mSocket == -1)
        return -1;
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = ::recv(mSocket, buf + got, len - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return static_cast<int>(got);
        close();
        return -1;
    }
    return static_cast<int>(got);
}

// Reads into a temporary buffer and appends only on a positive count, so out is unchanged on 0 or
// -1.
int TCPClient::read(std::vector<unsigned char>& out, std::size_t len) {
    std::vector<unsigned char> buf(len);
    const int n = read(buf.data(), len);
    if (n > 0)
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    return n;
}

// Returns 0 when poll times out or another descriptor fires first, and otherwise returns the size
// of the first chunk received, which may be less than len. MSG_DONTWAIT keeps recv from blocking
// after poll reports the socket readable.
int TCPClient::readSome(unsigned char* buf, std::size_t len, int ms, int wakeFd, int otherFd) {
    if (mSocket == -1)
        return -1;
    // -1 entries are skipped by poll.
    pollfd fds[3] = {{mSocket, POLLIN, 0}, {wakeFd, POLLIN, 0}, {otherFd, POLLIN, 0}};
    int ready = 0;
    do {
        ready = ::poll(fds, 3, ms < 0 ? -1 : ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        close();
        return -1;
    }
    // The wake descriptor counts only when readable, but any event on otherFd, including an error
    // or hang-up, stops the read. Either one takes priority over data already waiting on the
    // socket.
    if (ready == 0 || (fds[1].revents & POLLIN) || fds[2].revents)
        return 0;
    while (true) {
        const ssize_t n = ::recv(mSocket, buf, len, MSG_DONTWAIT);
        if (n > 0)
            return static_cast<int>(n);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        close();
        return -1;
    }
}

// MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of SIGPIPE, and the
// socket is then closed. A send timeout returns the bytes sent so far.
int TCPClient::write(const unsigned char* data, std::size_t len) {
    if (mSocket == -1)
        return -1;
    std::size_t sent = 0;
    while (sent < len) {
        const ssize_t n = ::send(mSocket, data + sent, len - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return static_cast<int>(sent);
        close();
        return -1;
    }
    return static_cast<int>(sent);
}

// Returns len or -1. Anything short of the full buffer closes the socket, whether the cause is a
// timeout, the wake descriptor or an error. A negative ms waits without a deadline.
int TCPClient::writeAll(const unsigned char* data, std::size_t len, int ms, int wakeFd) {
    if (mSocket == -1)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::size_t sent = 0;
    while (sent < len) {
        const ssize_t n = ::send(mSocket, data + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int wait = -1;
            if (ms >= 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    break;
                wait = static_cast<int>(left.count());
            }
            pollfd fds[2] = {{mSocket, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
            const int ready = ::poll(fds, wakeFd == -1 ? 1 : 2, wait);
            // A poll error other than EINTR, or a readable wake descriptor, ends the loop. A poll
            // timeout loops back, and the deadline check then breaks out.
            if ((ready < 0 && errno != EINTR) || (ready > 0 && (fds[1].revents & POLLIN)))
                break;
            continue;
        }
        // Reached when send returns 0 or fails with an error other than EINTR or EAGAIN.
        break;
    }
    if (sent == len)
        return static_cast<int>(sent);
    close();
    return -1;
}

// An empty vector sends nothing and returns 0 if the socket is open, or -1 if it is closed.
int TCPClient::write(const std::vector<unsigned char>& bytes) {
    if (bytes.empty())
        return mSocket == -1 ? -1 : 0;
    return write(bytes.data(), bytes.size());
}

int TCPClient::write(unsigned char byte) {
    return write(&byte, 1);
}

// Poll reports a socket readable also when the peer has closed, so true does not promise data. A
// negative ms waits without limit, and a poll failure closes the socket before throwing.
bool TCPClient::available(int ms) {
    if (mSocket == -1)
        return false;
    pollfd fd{mSocket, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&fd, 1, ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        const std::string text = std::strerror(errno);
        close();
        throw std::runtime_error(text);
    }
    return ready > 0;
}

// Asks the kernel on each call, so a closed client returns an empty address and port 0.
std::string TCPClient::address() const {
    return peerEndpoint(mSocket).address;
}

unsigned short TCPClient::port() const {
    return peerEndpoint(mSocket).port;
}

// Any open socket is closed first, and only the first address that getaddrinfo returns is tried.
// With a positive mConnectTimeout the connect runs non-blocking and is bounded by poll, and
// SO_ERROR tells whether it actually succeeded. On failure mSocket stays -1.
bool TCPClient::connect(const std::string& host, unsigned short port) {
    close();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        return false;
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) {
        freeaddrinfo(found);
        return false;
    }
    bool ok = false;
    if (mConnectTimeout <= 0) {
        ok = ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    } else {
        const int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t elen = sizeof error;
            ok = ::poll(&p, 1, mConnectTimeout) == 1 &&
                 getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &elen) == 0 && error == 0;
        }
        // The original flags are restored, so later reads and writes block and are bounded only by
        // the socket timeouts.
        fcntl(fd, F_SETFL, flags);
    }
    freeaddrinfo(found);
    if (!ok) {
        ::close(fd);
        return false;
    }
    mSocket = fd;
    // A fresh descriptor carries none of the earlier options, so the stored timeouts are applied
    // here.
    applyTimeout(SO_RCVTIMEO, mReadTimeout);
    applyTimeout(SO_SNDTIMEO, mWriteTimeout);
    if (mKeepAlive)
        applyKeepAlive();
    return true;
}
