/*
 * Exercises TCPServer and TCPClient over loopback. A server listens on port 0 so the system picks
 * a free port, a client connects to it, and accept hands back a second TCPClient for the server
 * side. The Connection fixture does this in that order and closes both ends on destruction. The
 * tests check byte reads and writes, read time-outs that keep the socket, peer closes that end it,
 * a write to a vanished peer that fails without ending the process, listen errors carrying the
 * system's text, and rebinding a closed port at once.
 */
#include "TCPClient.h"
#include "TCPServer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace {

// A listening server on an ephemeral loopback port and one accepted connection.
struct Connection {
    // The client connects before accept is called, so the connection is already pending.
    // setTimeout(5000) bounds accept, so a failed connect ends setup after five seconds instead of
    // hanging.
    Connection() {
        server.listen(0, "127.0.0.1");
        EXPECT_TRUE(client.connect("127.0.0.1", server.port()));
        server.setTimeout(5000);
        accepted = server.accept();
    }
    // Only the two client ends are closed here; the server is left to its own destructor.
    ~Connection() {
        client.close();
        accepted.close();
    }
    TCPServer server;
    TCPClient client;
    TCPClient accepted;
};

} // namespace

TEST(TcpSocketTest, AcceptWithATimeoutAndNobodyWaiting) {
    TCPServer server;
    server.listen(0, "127.0.0.1");
    EXPECT_TRUE(server.listening());
    EXPECT_NE(server.port(), 0);
    EXPECT_EQ(server.address(), "127.0.0.1");
    // Timeout 0 is a plain poll and 100 a short wait. In both cases accept returns a TCPClient
    // that is not connected, rather than blocking.
    for (const int ms : {0, 100}) {
        server.setTimeout(ms);
        EXPECT_FALSE(server.accept().connected()) << ms;
    }
}

TEST(TcpSocketTest, ReadsWritesAndTimesOut) {
    Connection c;
    ASSERT_TRUE(c.accepted.connected());
    // Three bytes go out in one call. The single-byte read returns the first byte's value, 1, and
    // the counted read fills rest with the other two.
    EXPECT_EQ(c.client.write(std::vector<unsigned char>{1, 2, 3}), 3);
    EXPECT_EQ(c.accepted.read(), 1);
    std::vector<unsigned char> rest;
    EXPECT_EQ(c.accepted.read(rest, 2), 2);
    EXPECT_EQ(rest, (std::vector<unsigned char>{2, 3}));
    // With nothing left to read and a 50 ms limit, read() returns -1, the same value a closed peer
    // gives. Only connected() tells the two cases apart.
    c.accepted.setReadTimeout(50);
    EXPECT_EQ(c.accepted.read(), -1);
    EXPECT_TRUE(c.accepted.connected()); // a time-out keeps the socket
    unsigned char buffer[8];
    // readSome with its own 20 ms wait returns 0 bytes on time-out, unlike read(), which returns
    // -1.
    EXPECT_EQ(c.accepted.readSome(buffer, sizeof buffer, 20), 0);
    // An empty write reports 0 and sends nothing, so available(10) still finds no data.
    EXPECT_EQ(c.client.write(std::vector<unsigned char>{}), 0);
    EXPECT_FALSE(c.accepted.available(10));
    EXPECT_EQ(c.accepted.address(), "127.0.0.1");
}

TEST(TcpSocketTest, APeerThatClosedEndsTheConnection) {
    Connection c;
    // The first read after the peer closed sees end of stream. It returns -1 and marks the socket
    // not connected, and later reads and writes keep returning -1.
    c.client.close();
    EXPECT_EQ(c.accepted.read(), -1);
    EXPECT_FALSE(c.accepted.connected());
    EXPECT_EQ(c.accepted.read(), -1);
    EXPECT_EQ(c.accepted.write(std::vector<unsigned char>{1}), -1);
}

TEST(TcpSocketTest, WritingToAClosedPeerDoesNotRaiseSigpipe) {
    Connection c;
    c.accepted.close();
    // Early writes can still land in socket buffers after the peer closed, so up to 100 blocks of
    // 64 KiB are sent until one fails. A SIGPIPE would end the test process instead of letting
    // write return -1.
    const std::vector<unsigned char> block(64 * 1024, 0x55);
    int result = 0;
    for (int i = 0; i < 100 && result >= 0; ++i)
        result = c.client.write(block);
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(c.client.connected());
}

TEST(TcpSocketTest, ListenFailuresThrowTheSystemsText) {
    TCPServer first;
    first.listen(0, "127.0.0.1");
    TCPServer second;
    try {
        second.listen(first.port(), "127.0.0.1");
        FAIL() << "bound a port in use";
    } catch (const std::runtime_error& e) {
        // The text is compared with strerror(EADDRINUSE) exactly, so listen must throw the system
        // message with no prefix added.
        EXPECT_STREQ(e.what(), std::strerror(EADDRINUSE));
    }
    EXPECT_FALSE(second.listening());
    // Neither a host name nor an octet above 255 is taken as a listen address; both throw
    // runtime_error.
    EXPECT_THROW(second.listen(0, "not-an-address"), std::runtime_error);
    EXPECT_THROW(second.listen(0, "300.1.1.1"), std::runtime_error);
}

TEST(TcpSocketTest, AClosedPortCanBeBoundAgainAtOnce) {
    Connection c; // a connection leaves the port in TIME_WAIT after closing
    const auto port = c.server.port();
    // Both server-side sockets are closed first, so the new server binds the same port while it is
    // in the state the comment above describes.
    c.accepted.close();
    c.server.close();
    TCPServer again;
    EXPECT_NO_THROW(again.listen(port, "127.0.0.1"));
}
