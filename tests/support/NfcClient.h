#pragma once

#include "nfc/Message.h"
#include "nfc/Protocol.h"

#include <filesystem>

namespace corvane::test {

// A client of an NFC antenna server over loopback TCP, as an integrator's program would be.
class NfcClient {
public:
    // Not connected when nothing listens on the port (connected() tells).
    explicit NfcClient(unsigned short port);

    bool connected() { return protocol.hasClient(); }
    Protocol& link() { return protocol; }

    // Sends the request and returns the response (an empty, invalid message when none came).
    Message call(const Message& request, int timeoutMs = 5000);

    // Runs lrzsz's sz over this connection, as a field engineer's tool would; its exit status.
    int sendWithZModem(const std::filesystem::path& file);
    // The response that follows an upload; what the receiver left behind is skipped.
    Message responseAfterUpload();

    // A request of the given command code (tag 1).
    static Message command(int code);

private:
    Protocol protocol;
};

} // namespace corvane::test
