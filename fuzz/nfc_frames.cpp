// Bytes as an NFC server client sends them on its connection, fed through a socket pair into the
// frame receiver until the stream is used up.
#include "PeerLine.h"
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
    PeerLine line;
    if (!line.open(data, size))
        return 0;

    Protocol protocol(TCPClient(line.near()), DdmHoptSchuler::ParkingTicketDispenser::Antena::External);
    // Every receive consumes at least one byte, so this ends after at most size + 1 turns.
    for (std::size_t turn = 0; turn <= size && protocol.hasClient(); ++turn) {
        Message m;
        if (protocol.receive(m, 0)) {
            (void)m.popInt(1);
            (void)m.serialize();
        }
    }
    protocol.client().close();
    close(line.far());
    return 0;
}
