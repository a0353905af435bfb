// Round-trip time of a Ping through an NFC antenna server against a bare TCP echo of the same bytes,
// both on loopback in one run.
//
// Usage: bench_nfc_ping [round trips (default 5000)] [payload bytes (default 32)]
// The server runs over a dispenser link that is never started: Ping does not reach the device.

#include "CommandRunner.h"
#include "TCPClient.h"
#include "TCPServer.h"
#include "WorkDir.h"
#include "ddm/Parser.h"
#include "ddm/Transport.h"
#include "nfc/Protocol.h"
#include "nfc/Server.h"

#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;
// Warm-up round trips run untimed, and their results, failures included, are ignored.
constexpr int kWarmup = 200;

struct Figures {
    double p50 = 0;
    double p99 = 0;
};

// The p50 is element n/2 and the p99 is element min(n − 1, n·99/100); with 5000 samples these are
// indices 2500 and 4950.
Figures figures(std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]};
}

template <typename RoundTrip> std::vector<double> measure(int count, RoundTrip roundTrip) {
    for (int i = 0; i < kWarmup; ++i)
        roundTrip();
    std::vector<double> micros;
    micros.reserve(count);
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!roundTrip()) {
            std::fprintf(stderr, "round trip %d failed\n", i);
            std::exit(1);
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return micros;
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
    const std::size_t payload = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 32;
    // Lets only emergency-priority syslog messages through, so log lines from the server stay out
    // of the timings.
    setlogmask(LOG_MASK(LOG_EMERG));
    corvane::test::WorkDir work;

    using DdmHoptSchuler::ParkingTicketDispenser::Antena;
    DdmHoptSchuler::ParkingTicketDispenser::Transport transport;
    DdmHoptSchuler::ParkingTicketDispenser::Parser parser(transport);
    CommandRunner runner;
    // Asks for port 0; the port the server actually listens on is read back through server.port()
    // when the client connects.
    NfcServer::Engine server(parser, Antena::Internal, 0, (work.path() / "nfc-internal.json").string(),
                             runner);
    server.config().setInterface("127.0.0.1");
    if (!server.start())
        return 1;

    Message ping;
    ping.pushInt(1, 1, 9);
    // The payload is filled with 0x5A bytes, and its size comes from the second argument.
    ping.pushVec(21, Bytes(payload, 0x5A));
    TCPClient nfcClient;
    if (!nfcClient.connect("127.0.0.1", server.port()))
        return 1;
    Protocol protocol(nfcClient, Antena::Internal);
    const auto nfc = measure(count, [&] {
        Message response;
        // Success needs a response within 2000 ms and a zero from popInt(2).
        return protocol.transceive(ping, response, 2000) && response.popInt(2) == 0;
    });

    // The bare echo: the same frame bytes, returned unchanged by a thread.
    TCPServer echoServer;
    echoServer.listen(0, "127.0.0.1");
    std::thread echo([&] {
        TCPClient peer = echoServer.accept();
        unsigned char buffer[4096];
        int n = 0;
        // The echo loop ends only when readSome returns zero or less, which is why echoClient is
        // closed before echo is joined.
        while ((n = peer.readSome(buffer, sizeof buffer, -1)) > 0)
            if (peer.write(buffer, static_cast<std::size_t>(n)) != n)
                break;
        peer.close();
    });
    TCPClient echoClient;
    if (!echoClient.connect("127.0.0.1", echoServer.port()))
        return 1;
    // The echo carries exactly the bytes Protocol sends for the same Ping, so both paths move
    // identical frames.
    const Bytes frame = Protocol::frame(ping);
    Bytes back(frame.size());
    const auto bare = measure(count, [&] {
        return echoClient.write(frame) == static_cast<int>(frame.size()) &&
               echoClient.read(back.data(), back.size()) == static_cast<int>(back.size());
    });
    echoClient.close();
    echo.join();
    // Closes the protocol's client connection before stopping the server.
    protocol.client().close();
    server.stop();

    const auto n = figures(nfc);
    const auto b = figures(bare);
    std::printf("round trips: %d, payload: %zu bytes\n", count, payload);
    std::printf("NFC server Ping : p50 %8.1f us  p99 %8.1f us\n", n.p50, n.p99);
    std::printf("bare TCP echo   : p50 %8.1f us  p99 %8.1f us\n", b.p50, b.p99);
    // Ratios above 1 mean the NFC path is slower than a plain TCP echo of the same frame.
    std::printf("ratio           : p50 %8.2f     p99 %8.2f\n", n.p50 / b.p50, n.p99 / b.p99);
    return 0;
}
