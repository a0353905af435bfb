/*
 * Creates the listening IPv4 socket, waits for and accepts connections one at a time, and hands
 * each accepted descriptor out as a TCPClient. listen() must run before accept(): accept() throws
 * EBADF on a closed server. Every failure that concerns the listening socket itself closes it and
 * throws std::runtime_error with the system's text. Failures that concern only one pending
 * connection leave the socket open and are reported through mLastError.
 */
#include "TCPServer.h"

#include "SocketEndpoint.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

// The default of listen(): every local IPv4 interface.
const std::string TCPServer::ANY_ADDRESS = "0.0.0.0";

namespace {
[[noreturn]] void fail(int error) {
    throw std::runtime_error(std::strerror(error));
}

// Failures that say nothing about the listening socket itself (accept(2) lists the network errors
// of a connection still in the backlog among them).
bool isTransient(int error) {
    switch (error) {
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}
} // namespace

void TCPServer::listen(unsigned short port, const std::string& address) {
    // Listening again drops any socket listened on before, so a failed call leaves the server
    // closed.
    close();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST; // a listening address, never a name to look up
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0 || !found) {
        if (found)
            freeaddrinfo(found);
        // EAI_SYSTEM means the cause is in errno; every other code has its own text from
        // gai_strerror.
        throw std::runtime_error(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    }
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) {
        const int error = errno;
        freeaddrinfo(found);
        // errno is saved before freeaddrinfo, which may change it.
        fail(error);
    }
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
        const int error = errno;
        ::close(fd);
        freeaddrinfo(found);
        fail(error);
    }
    freeaddrinfo(found);
    mSocket = fd;
}

TCPClient TCPServer::accept(int wakeFd) {
    mLastError = 0;
    if (mSocket < 0)
        throw std::runtime_error(std::strerror(EBADF));
    // Without a timeout or a wake descriptor, accept4 blocks; the poll runs only when either one
    // can end the wait.
    if (mTimeout >= 0 || wakeFd != -1) {
        pollfd fds[2] = {{mSocket, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // A count of 1 keeps the unused second entry, holding -1, out of the poll.
        const nfds_t count = wakeFd == -1 ? 1 : 2;
        int ready = 0;
        do {
            ready = ::poll(fds, count, mTimeout);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) {
            const int error = errno;
            close();
            fail(error);
        }
        // A readable wake descriptor with no pending connection lands here, as does a time-out.
        if (ready == 0 || !(fds[0].revents & POLLIN))
            return TCPClient();
    }
    int fd = -1;
    do {
        fd = mAcceptCall ? mAcceptCall(mSocket) : ::accept4(mSocket, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        if (isTransient(error)) {
            // mLastError is reset at the top of each call, so a successful accept reports 0.
            mLastError = error == EAGAIN ? 0 : error; // EAGAIN: the connection went away meanwhile
            return TCPClient();
        }
        close();
        fail(error);
    }
    return TCPClient(fd);
}

void TCPServer::adopt(TCPServer& other) {
    if (&other == this)
        return;
    close();
    mSocket = other.mSocket;
    other.mSocket = -1;
}

void TCPServer::close() {
    if (mSocket >= 0)
        ::close(mSocket);
    mSocket = -1;
}

std::string TCPServer::address() const {
    return localEndpoint(mSocket).address;
}

unsigned short TCPServer::port() const {
    return localEndpoint(mSocket).port;
}
