// Bytes as an NFC server client sends them on its connection, fed through a socket pair into the
// frame receiver until the stream is used up.
#include "nfc/Protocol.h"

#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setlogmask(LOG_MASK(LOG_EMERG));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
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

    Protocol protocol(TCPClient(fds[0]), DdmHoptSchuler::ParkingTicketDispenser::Antena::External);
    // Every receive consumes at least one byte, so this ends after at most size + 1 turns.
    for (std::size_t turn = 0; turn <= size && protocol.hasClient(); ++turn) {
        Message m;
        if (protocol.receive(m, 0)) {
            (void)m.popInt(1);
            (void)m.serialize();
        }
    }
    protocol.client().close();
    close(fds[1]);
    return 0;
}
