/*
 * Exercises the framing layer over a real socket pair. A frame is the start byte 0x1A, a two-byte
 * big-endian payload length, the message bytes and a CRC-16/CCITT-FALSE; the CRC runs from the
 * start byte through the payload and is sent high byte first. receive() returns false for each bad
 * frame or run of junk it skips, then resynchronises on the next start byte. An 'r' followed by
 * 'z' is turned into a message carrying tag 1 = 7, and the bytes after it stay buffered. Timeouts
 * keep the connection, while a closed peer drops it.
 */
#include "nfc/Protocol.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using Bytes = std::vector<unsigned char>;
using DdmHoptSchuler::ParkingTicketDispenser::Antena;

namespace {

// A protocol over one end of a socket pair; the test writes and reads the other end.
class ProtocolTest : public testing::Test {
protected:
    ProtocolTest() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The protocol owns fds[0] through its TCPClient, and the destructor closes it; the test
        // keeps fds[1] as the peer.
        protocol = Protocol(TCPClient(fds[0]), Antena::Internal);
        peer = fds[1];
    }
    ~ProtocolTest() override {
        protocol.client().close();
        if (peer >= 0)
            close(peer);
    }
    void send(const Bytes& bytes) {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    Bytes drain() {
        Bytes out(256);
        // MSG_DONTWAIT returns only what has already arrived; an error or no data reads as an
        // empty vector.
        const auto n = recv(peer, out.data(), out.size(), MSG_DONTWAIT);
        out.resize(n > 0 ? std::size_t(n) : 0);
        return out;
    }

    Protocol protocol;
    int peer = -1;
};

Message resultZero() {
    Message m;
    m.pushInt(2, 1, 0);
    return m;
}

} // namespace

TEST(ProtocolCrcTest, IsCcittFalse) {
    EXPECT_EQ(Protocol::crc16(0xFFFF, Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x29B1);
    // startCrc is the CRC register after the start byte alone.
    EXPECT_EQ(Protocol::crc16(0xFFFF, Bytes{0x1A}), Protocol::startCrc);
}

TEST_F(ProtocolTest, FramesAMessage) {
    // The payload 02 00 01 00 is four bytes, hence the length 00 04, and 62 A4 is the CRC from 1A
    // through the last payload byte.
    EXPECT_EQ(Protocol::frame(resultZero()), (Bytes{0x1A, 0x00, 0x04, 0x02, 0x00, 0x01, 0x00, 0x62, 0xA4}));
    ASSERT_TRUE(protocol.transmit(resultZero()));
    EXPECT_EQ(drain(), (Bytes{0x1A, 0x00, 0x04, 0x02, 0x00, 0x01, 0x00, 0x62, 0xA4}));
}

TEST_F(ProtocolTest, ReceivesFramesAndRefusesBadOnes) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::vector<bool> results; // one receive per entry
    };
    // The cases share one stream in order, so each must leave no bytes behind for the next. A
    // skipped stray byte costs one false receive before the good frame, and an 'r' followed by
    // anything but 'z' is skipped the same way.
    const Case cases[] = {
        {"valid", {0x1A, 0x00, 0x04, 0x02, 0x00, 0x01, 0x00, 0x62, 0xA4}, {true}},
        {"crc swapped", {0x1A, 0x00, 0x04, 0x02, 0x00, 0x01, 0x00, 0xA4, 0x62}, {false}},
        {"stray byte first", {0x00, 0x1A, 0x00, 0x04, 0x02, 0x00, 0x01, 0x00, 0x62, 0xA4}, {false, true}},
        {"r then not z", {'r', 'x', 0x1A, 0x00, 0x04, 0x02, 0x00, 0x01, 0x00, 0x62, 0xA4}, {false, true}},
    };
    for (const auto& c : cases) {
        send(c.bytes);
        for (const bool expected : c.results) {
            Message m;
            EXPECT_EQ(protocol.receive(m, 500), expected) << c.what;
            if (expected) {
                EXPECT_EQ(m.popInt(2), 0) << c.what;
            }
        }
    }
}

TEST_F(ProtocolTest, LogsACrcError) {
    LogCapture capture;
    send({0x1A, 0x00, 0x04, 0x02, 0x00, 0x01, 0x00, 0xA4, 0x62});
    Message m;
    EXPECT_FALSE(protocol.receive(m, 500));
    // exp is the CRC computed from the received bytes and recv is the two bytes as they arrived,
    // both in hex.
    EXPECT_NE(capture.text().find("[Protocol::internal] CRC Error (exp=62A4, recv=A462)"), std::string::npos);
}

TEST_F(ProtocolTest, AnEmptyFrameIsAnEmptyValidMessage) {
    send(Protocol::frame(Message()));
    Message m;
    ASSERT_TRUE(protocol.receive(m, 500));
    EXPECT_TRUE(m.valid());
    EXPECT_TRUE(m.tlvs().empty());
}

TEST_F(ProtocolTest, AnInvalidPayloadWithAGoodCrcIsStillDelivered) {
    // The payload holds a complete entry, tag 1 = 9, plus one stray byte 02, so the message parses
    // as invalid yet keeps the entry. The frame is still delivered because its CRC matches.
    Bytes frame{0x1A, 0x00, 0x05, 0x01, 0x00, 0x01, 0x09, 0x02};
    const auto crc = Protocol::crc16(0xFFFF, frame);
    frame.push_back(crc >> 8);
    frame.push_back(crc & 0xFF);
    send(frame);
    Message m;
    ASSERT_TRUE(protocol.receive(m, 500));
    EXPECT_FALSE(m.valid());
    EXPECT_EQ(m.popInt(1), 9);
}

TEST_F(ProtocolTest, RzStartsTheFirmwareUpdateAndKeepsTheStream) {
    send({'r', 'z', '\r', '*', '*'});
    Message m;
    ASSERT_TRUE(protocol.receive(m, 500));
    EXPECT_EQ(m.popInt(1), 7);
    EXPECT_TRUE(m.tlvs().empty());
    // The bytes after 'rz' are left unread in the protocol's buffer for whatever takes over the
    // stream.
    EXPECT_EQ(protocol.takeBuffered(), (Bytes{'\r', '*', '*'}));
}

TEST_F(ProtocolTest, RefusesAFrameLongerThanItHoldsAndResynchronises) {
    // Announces 0xFFFF bytes: refused at the header, nothing allocated for it.
    Bytes bytes{0x1A, 0xFF, 0xFF, 0x00};
    const auto good = Protocol::frame(resultZero());
    bytes.insert(bytes.end(), good.begin(), good.end());
    send(bytes);
    Message m;
    // The two FF length bytes are consumed with the refused header, leaving only the 00 before the
    // good frame.
    EXPECT_FALSE(protocol.receive(m, 500));
    EXPECT_FALSE(protocol.receive(m, 500)); // the stray 00
    ASSERT_TRUE(protocol.receive(m, 500));
    EXPECT_EQ(m.popInt(2), 0);
}

TEST_F(ProtocolTest, ALengthThatLiesEndsInATimeout) {
    send({0x1A, 0x00, 0x10, 0x02, 0x00});
    Message m;
    // The header announces 16 bytes but only 2 arrive, so receive waits out its 50 ms and fails
    // without dropping the connection.
    EXPECT_FALSE(protocol.receive(m, 50));
    EXPECT_TRUE(protocol.hasClient());
}

TEST_F(ProtocolTest, SilenceAndAClosedPeerGiveFalse) {
    Message m;
    EXPECT_FALSE(protocol.receive(m, 100));
    EXPECT_TRUE(protocol.hasClient());
    close(peer);
    peer = -1;
    // Reading end-of-stream from the closed peer drops the client, after which transmit fails too.
    EXPECT_FALSE(protocol.receive(m, 100));
    EXPECT_FALSE(protocol.hasClient());
    EXPECT_FALSE(protocol.transmit(resultZero()));
}

TEST_F(ProtocolTest, ReadsManyFramesFromOneBurst) {
    Bytes burst;
    // Each frame is 10 bytes, so the burst is 6000 bytes; values up to 599 fit the two-byte width.
    for (int i = 0; i < 600; ++i) {
        Message m;
        m.pushInt(21, 2, i);
        const auto f = Protocol::frame(m);
        burst.insert(burst.end(), f.begin(), f.end());
    }
    // The write runs on its own thread, so receiving starts while bytes are still arriving.
    std::thread writer([&] { send(burst); });
    for (int i = 0; i < 600; ++i) {
        Message m;
        ASSERT_TRUE(protocol.receive(m, 2000));
        EXPECT_EQ(m.popInt(21), i);
    }
    writer.join();
}

TEST_F(ProtocolTest, ReadThrowsTimeoutOnSilence) {
    protocol.setTimeout(20);
    // On silence, read() throws after the 20 ms timeout instead of returning a value; readBytes
    // returns raw bytes with no framing.
    EXPECT_THROW(protocol.read(), std::runtime_error);
    send({0x41, 0x42});
    EXPECT_EQ(protocol.readBytes(2), (Bytes{0x41, 0x42}));
}
