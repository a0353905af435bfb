#pragma once

// A stream socket pair whose far end has already said everything the fuzz input holds: the code under
// test reads from near(), and reads past the input see the end of the line instead of waiting.
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

struct PeerLine {
    // False when no socket pair could be made; near() and far() are then -1.
    bool open(const uint8_t* data, std::size_t size) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            fds[0] = fds[1] = -1;
            return false;
        }
        // The whole input fits the buffers, so it is written before anything reads.
        int buffer = 1 << 20;
        setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        std::size_t written = 0;
        while (written < size) {
            const ssize_t n = write(fds[1], data + written, size - written);
            if (n <= 0)
                break;
            written += static_cast<std::size_t>(n);
        }
        shutdown(fds[1], SHUT_WR);
        return true;
    }
    int near() const { return fds[0]; }
    int far() const { return fds[1]; }

    int fds[2] = {-1, -1};
};
