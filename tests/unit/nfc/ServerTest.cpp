/*
 * Drives one NFC server engine over real loopback TCP connections and checks several behaviours:
 * its answers to single commands, its handover when a second client arrives, how it copes with
 * garbled input, SetConfig moving or keeping its listening socket, and a prompt stop. ServerTest
 * starts an Internal server with samAccess in SetUp and makes sure the first ping is answered
 * before any test body runs. The ServerFixture tests build their own servers with makeServer.
 * Requests are built with command() and with() and sent with call(). Every answer is read for its
 * result code under tag 2, where 0 means success.
 */
#include "LogCapture.h"
#include "ServerFixture.h"
#include "TCPServer.h"
#include "WaitFor.h"

#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

class ServerTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        // samAccess is true here; the ServerFixture tests below pass false, except for the
        // internal server in the starvation test.
        server = makeServer(Antena::Internal, true);
        ASSERT_TRUE(server->start());
        client = connect(server->port());
        // The server opens its reader before it serves anyone: after an answer, tag events reach it.
        ASSERT_EQ(call(client, command(9)).popInt(2), 0);
    }
    void TearDown() override {
        client.client().close();
        server->stop();
    }

    std::unique_ptr<Engine> server;
    Protocol client;
};

// Takes the message by value so calls can nest: with(with(command(51), 23, 1, 0), 14, 1, 7) gives
// a command 51 frame carrying tag 23 and then tag 14, each pushed as an int of the given size.
Message with(Message m, int tag, int size, int value) {
    m.pushInt(tag, size, value);
    return m;
}

} // namespace

TEST_F(ServerTest, AnswersTheCommandTable) {
    struct Case {
        const char* what;
        Message request;
        int result;
    };
    // The command 54 frame gets tags 23 and 25 to 28 but no Lc field, and the table expects result
    // 4, the same code as the other cases with a field left out.
    Message apduWithoutLc = command(54);
    for (const int tag : {23, 25, 26, 27, 28})
        apduWithoutLc.pushInt(tag, 1, 0);
    // Each row pairs a request with the result expected under tag 2: 3 for the unknown command, 5
    // for values out of range, 4 for missing fields, 11 where the search or card query finds
    // nothing, 1 for TPDU, and 0 where the request succeeds.
    const Case cases[] = {
        {"unknown command", command(99), 3},
        {"slot out of range", with(command(48), 23, 1, 5), 5},
        {"negative slot", with(command(48), 23, 4, -1), 5},
        {"slot missing", command(48), 4},
        {"power on without slot", command(49), 4},
        {"APDU without Lc", apduWithoutLc, 4},
        {"transceive without data", with(command(52), 23, 1, 0), 4},
        {"TPDU not offered",
         [] {
             // Built inline because it carries six tags, one more (tag 29) than the APDU frame
             // above.
             Message m = command(53);
             for (const int tag : {23, 25, 26, 27, 28, 29})
                 m.pushInt(tag, 1, 0);
             return m;
         }(),
         1},
        {"clock index too high", with(with(command(51), 23, 1, 0), 14, 1, 7), 5},
        {"search without a tag", with(command(19), 16, 2, 50), 11},
        {"no card present", command(32), 11},
        {"tag types without mask", command(16), 4},
        {"tag types", with(command(16), 18, 4, 1), 0},
        {"beep", command(5), 0},
        {"LEDs", with(command(6), 10, 1, 3), 0},
    };
    // All requests go over the same connection in turn, so a case that left the server unable to
    // answer also fails the rows after it.
    for (const auto& c : cases) {
        auto response = call(client, c.request);
        EXPECT_EQ(response.popInt(2), c.result) << c.what;
    }
}

TEST_F(ServerTest, PingEchoesItsBytes) {
    Message ping = command(9);
    ping.pushVec(21, {0x00, 0x01, 0x02});
    auto response = call(client, ping);
    EXPECT_EQ(response.popInt(2), 0);
    EXPECT_EQ(response.popVec(21), (std::vector<uint8_t>{0x00, 0x01, 0x02}));

    // A ping without tag 21 still gets tag 21 back, empty.
    response = call(client, command(9));
    EXPECT_EQ(response.popInt(2), 0);
    EXPECT_TRUE(response.contains(21));
    EXPECT_TRUE(response.popVec(21).empty());
}

TEST_F(ServerTest, SetComSettingsEchoesTheClockInUse) {
    // For clock index 3 on slot 1, tag 14 comes back as the two bytes 0x00 0x03.
    auto response = call(client, with(with(command(51), 23, 1, 1), 14, 1, 3));
    EXPECT_EQ(response.popInt(2), 0);
    EXPECT_EQ(response.findTVL(14)->value, (std::vector<uint8_t>{0x00, 0x03}));
    response = call(client, with(command(51), 23, 1, 1)); // keeps the slot's setting
    EXPECT_EQ(response.popInt(2), 0);
    EXPECT_EQ(response.popInt(14), 3);
    // Slot 0 was never set, so it reports 0: the clock setting is held per slot.
    response = call(client, with(command(51), 23, 1, 0));
    EXPECT_EQ(response.popInt(14), 0);
}

TEST_F(ServerTest, ReportsTheTagTheDevicePresents) {
    // answer() and detect() come from NfcFixture and prime the in-memory dispenser. The search
    // copies the detected bytes into tag 19 and the leading four bytes of the second primed answer
    // into tag 18.
    answer({0x29, 0x30, 0x01, 0x00, 0x00}, {0x00, 0x00, 0x01, 0x00, 0x44, 0x00, 0x01, 0x09});
    detect(0x05, Antena::Internal, {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    auto response = call(client, command(19));
    EXPECT_EQ(response.popInt(2), 0);
    EXPECT_EQ(response.findTVL(18)->value, (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x00}));
    EXPECT_EQ(response.popVec(19), (std::vector<uint8_t>{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_TRUE(response.contains(20));
    // Once a tag has been reported, command 32 succeeds where the table above gave 11.
    EXPECT_EQ(call(client, command(32)).popInt(2), 0);
}

TEST_F(ServerTest, GetInfoAndStatusDescribeTheReader) {
    auto response = call(client, command(1));
    EXPECT_EQ(response.popInt(2), 0);
    EXPECT_EQ(response.popInt(3), 2);
    EXPECT_EQ(response.popStr(7), ""); // the in-memory device does not answer the info requests
    response = call(client, command(2));
    EXPECT_EQ(response.popInt(2), 0);
    EXPECT_EQ(response.popInt(8), 0);
    response = call(client, command(3));
    // Command 3 reports the interface set in makeServer under tag 33 and the configured port, 0,
    // under tag 34, not the port the system bound.
    EXPECT_EQ(response.popStr(33), "127.0.0.1");
    EXPECT_EQ(response.popInt(34), 0);
}

TEST_F(ServerTest, ANewcomerTakesOverAndTheFirstClientIsClosed) {
    // The first ping proves the first client is served before the second one arrives. After the
    // second client's ping, the first sees its connection end within two seconds.
    EXPECT_EQ(call(client, command(9)).popInt(2), 0);
    Protocol second = connect(server->port());
    EXPECT_EQ(call(second, command(9)).popInt(2), 0);
    Message none;
    EXPECT_FALSE(client.receive(none, 2000)); // closed by the server
    EXPECT_FALSE(client.hasClient());
    second.client().close();
}

TEST_F(ServerTest, AGarblingClientIsReplacedByANewcomer) {
    std::atomic<bool> garbling{true};
    // Writes 512-byte bursts on the first connection until the second client has been answered. A
    // write() that returns 0 or less, once the server has dropped that connection, also ends the
    // loop.
    std::thread noise([&] {
        std::vector<unsigned char> junk(512, 0x1A);
        while (garbling && client.client().write(junk) > 0)
            std::this_thread::sleep_for(1ms);
    });
    Protocol second = connect(server->port());
    EXPECT_EQ(call(second, command(9)).popInt(2), 0);
    garbling = false;
    noise.join();
    second.client().close();
}

TEST_F(ServerTest, SetConfigSavesItsFileAndListensAgain) {
    server->stop();
    const auto path =
        NfcServer::Config::pathBeside((work.path() / "corvane.json").string(), Antena::Internal);
    // A free port for the new address: take one and give it back.
    TCPServer probe;
    probe.listen(0, "127.0.0.1");
    const unsigned short newPort = probe.port();
    probe.close();
    ASSERT_TRUE(server->start());
    client = connect(server->port());
    // Command 4 with tag 34 asks for the new port, and the answer echoes it. The server moves only
    // after answering, so the test polls port() rather than reading it once.
    auto response = call(client, with(command(4), 34, 2, newPort));
    EXPECT_EQ(response.popInt(2), 0);
    EXPECT_EQ(response.popInt(34), newPort);
    EXPECT_TRUE(waitFor([&] { return server->port() == newPort; }));
    // The saved file must contain the new port number as text.
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, HasSubstr(std::to_string(newPort)));
    EXPECT_EQ(call(client, command(9)).popInt(2), 0); // the client stays connected
}

TEST_F(ServerTest, RebootRunsTheProgramAfterItsDelay) {
    // With tag 16 set to 10 and the runner's default status, the reboot succeeds. With status 1,
    // the second request gets result 9. Both runs are recorded, the first as the bare /sbin/reboot
    // argument vector.
    EXPECT_EQ(call(client, with(command(8), 16, 2, 10)).popInt(2), 0);
    runner.status = 1;
    EXPECT_EQ(call(client, with(command(8), 16, 2, 0)).popInt(2), 9);
    const auto calls = runner.recorded();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/sbin/reboot"}));
}

TEST_F(ServerTest, StopIsPromptAndFreesThePort) {
    // A search that would wait a minute is ended by stop().
    std::thread searching([&] {
        Message response;
        // The 500 ms is the client's own wait; the thread returns whether or not an answer came.
        client.transceive(with(command(19), 16, 4, 60000), response, 500);
    });
    // Gives the server time to begin the search before stop() is called.
    std::this_thread::sleep_for(50ms);
    const unsigned short port = server->port();
    const auto began = std::chrono::steady_clock::now();
    server->stop();
    // Generous: a stop that waits for the search takes the full minute.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    searching.join();
    TCPServer again;
    // Listening again on the same port shows that stop() released the socket.
    EXPECT_NO_THROW(again.listen(port, "127.0.0.1"));
}

TEST_F(ServerFixture, AListenFailureEndsOnlyThatServer) {
    LogCapture capture;
    auto first = makeServer(Antena::Internal, false);
    ASSERT_TRUE(first->start());
    // The second server asks for the first server's port, so its start() fails. The first server
    // keeps answering, and the log names the external server's listen error.
    auto clash = makeServer(Antena::External, false, first->port());
    EXPECT_FALSE(clash->start());
    EXPECT_FALSE(clash->running());
    Protocol client = connect(first->port());
    EXPECT_EQ(call(client, command(9)).popInt(2), 0);
    client.client().close();
    first->stop();
    EXPECT_THAT(capture.text(), HasSubstr("[NFCServer::external] Cannot listen on 127.0.0.1:"));
}

TEST_F(ServerFixture, ASilentOrGarblingClientDoesNotStarveTheOtherServer) {
    auto internal = makeServer(Antena::Internal, true);
    auto external = makeServer(Antena::External, false);
    ASSERT_TRUE(internal->start());
    ASSERT_TRUE(external->start());
    // Both internal clients connect before the external one. The external server must answer
    // twenty pings in a row while one internal client sends nothing and the other floods 4096-byte
    // frames that start with 0x1A.
    Protocol silent = connect(internal->port());
    Protocol garbling = connect(internal->port());
    std::atomic<bool> running{true};
    std::thread noise([&] {
        std::vector<unsigned char> junk(4096, 0xFF);
        junk[0] = 0x1A;
        while (running && garbling.client().write(junk) > 0)
            std::this_thread::sleep_for(1ms);
    });
    Protocol other = connect(external->port());
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(call(other, command(9)).popInt(2), 0);
    running = false;
    noise.join();
    silent.client().close();
    garbling.client().close();
    other.client().close();
}

TEST_F(ServerFixture, SetConfigThatCannotBeSavedKeepsListening) {
    const auto path =
        NfcServer::Config::pathBeside((work.path() / "corvane.json").string(), Antena::Internal);
    // Putting a directory where the file goes makes saving fail. The answer is 10, command 3 still
    // reports the new port from memory, and the server stays on its old port.
    std::filesystem::create_directory(path); // a directory where the file should go
    TCPServer probe;
    probe.listen(0, "127.0.0.1");
    const unsigned short newPort = probe.port();
    probe.close();
    auto server = makeServer(Antena::Internal, false);
    ASSERT_TRUE(server->start());
    const auto port = server->port();
    Protocol client = connect(port);
    auto response = call(client, with(command(4), 34, 2, newPort));
    EXPECT_EQ(response.popInt(2), 10);
    response = call(client, command(3));
    EXPECT_EQ(response.popInt(34), newPort); // kept in memory
    EXPECT_EQ(server->port(), port);
    client.client().close();
}

// An address the machine does not have, a port another program holds, a text that is no address:
// the server answers with an error, stores nothing and goes on where it was.
TEST_F(ServerFixture, SetConfigToAnAddressThatCannotBeBoundKeepsTheOldOne) {
    TCPServer taken;
    taken.listen(0, "127.0.0.1");
    const struct {
        std::string address;
        unsigned short port;
    } cases[] = {{"192.0.2.1", 0}, {"127.0.0.1", taken.port()}, {"no-address", 0}};
    const auto path =
        NfcServer::Config::pathBeside((work.path() / "corvane.json").string(), Antena::Internal);
    auto server = makeServer(Antena::Internal, false);
    ASSERT_TRUE(server->start());
    const auto port = server->port();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        Protocol client = connect(port);
        Message request = command(4);
        request.pushStr(33, c.address);
        // A zero port leaves tag 34 out, so only the address changes.
        if (c.port)
            request.pushInt(34, 2, c.port);
        EXPECT_EQ(call(client, request).popInt(2), 10);
        auto config = call(client, command(3));
        EXPECT_EQ(config.popStr(33), "127.0.0.1");
        EXPECT_TRUE(server->running());
        EXPECT_EQ(server->port(), port);
        EXPECT_EQ(call(client, command(9)).popInt(2), 0);
        client.client().close();
    }
    // No case wrote the configuration file.
    EXPECT_FALSE(std::filesystem::exists(path));
    server->stop();
}

// Another address on the same port: only free once the server lets go of its old socket.
TEST_F(ServerFixture, SetConfigMovesToAnotherAddressOnTheSamePort) {
    auto server = makeServer(Antena::Internal, false);
    ASSERT_TRUE(server->start());
    const auto port = server->port();
    server->stop();
    // Writing the bound port into the config fixes the configured port, so a SetConfig that gives
    // only an address keeps that port instead of taking 0.
    server->config().setPort(port);
    ASSERT_TRUE(server->start());
    Protocol client = connect(port);
    Message request = command(4);
    request.pushStr(33, "0.0.0.0");
    EXPECT_EQ(call(client, request).popInt(2), 0);
    EXPECT_EQ(server->port(), port);
    // A fresh connection from another source address is served on the same port after the move.
    Protocol again = connectFrom("127.0.0.3", port);
    EXPECT_EQ(call(again, command(9)).popInt(2), 0);
    again.client().close();
    client.client().close();
    server->stop();
}

// Values SetConfig could not save stay in memory, but the server never moves to them.
TEST_F(ServerFixture, SetConfigThatCannotBeSavedNeverMovesTheServer) {
    const auto path =
        NfcServer::Config::pathBeside((work.path() / "corvane.json").string(), Antena::Internal);
    std::filesystem::create_directory(path); // a directory where the file should go
    TCPServer probe;
    probe.listen(0, "127.0.0.1");
    const unsigned short other = probe.port();
    probe.close();
    auto server = makeServer(Antena::Internal, false);
    ASSERT_TRUE(server->start());
    const auto port = server->port();
    server->stop();
    server->config().setPort(port);
    ASSERT_TRUE(server->start());
    Protocol client = connect(port);
    Message elsewhere = command(4);
    elsewhere.pushStr(33, "127.0.0.2");
    elsewhere.pushInt(34, 2, other);
    // The file cannot be written, so this move to another address and port gets 10 and the server
    // stays where it is.
    EXPECT_EQ(call(client, elsewhere).popInt(2), 10);
    Message samePort = command(4); // needs the server's own socket given up first
    samePort.pushStr(33, "0.0.0.0");
    samePort.pushInt(34, 2, port);
    EXPECT_EQ(call(client, samePort).popInt(2), 10);
    // The server is still running on the original port, and a new client is served there after the
    // old one closes.
    EXPECT_TRUE(server->running());
    EXPECT_EQ(server->port(), port);
    client.client().close();
    Protocol again = connect(port);
    EXPECT_EQ(call(again, command(9)).popInt(2), 0);
    again.client().close();
    server->stop();
}
