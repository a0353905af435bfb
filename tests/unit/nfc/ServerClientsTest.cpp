#include "Log.h"
#include "LogCapture.h"
#include "ServerFixture.h"
#include "TCPServer.h"
#include "WaitFor.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <sys/socket.h>
#include <thread>

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

// Clients that misbehave or are not entitled to everything, against a real server.
class ServerClientsTest : public ServerFixture {
protected:
    void TearDown() override {
        if (server)
            server->stop();
        Log::setLevel(level);
    }
    void startServer() {
        server = makeServer(Antena::Internal, true);
        ASSERT_TRUE(server->start());
    }
    static Message with(Message m, int tag, int size, int value) {
        m.pushInt(tag, size, value);
        return m;
    }
    // A client with a small receive buffer that sends pings with large payloads and never reads the
    // answers, until its writes stall for half a second: the server is then stuck sending it an answer.
    Protocol flood() {
        Protocol client = connectFrom("127.0.0.1", server->port(), 8192);
        EXPECT_EQ(call(client, command(9)).popInt(2), 0); // served: past its greeting
        client.client().setWriteTimeout(500);
        Message ping = command(9);
        ping.pushVec(21, std::vector<uint8_t>(15000, 0x55));
        const auto bytes = Protocol::frame(ping);
        for (int i = 0; i < 5000; ++i)
            if (client.client().write(bytes) != static_cast<int>(bytes.size()))
                break;
        return client;
    }

    std::unique_ptr<Engine> server;
    const Log::Level level = Log::level();
};

} // namespace

// Reboot, SetConfig and UpdateFirmware (framed or as a bare "rz") change the machine: a client that is
// not listed gets UnknownCommand and nothing runs; the card commands stay open to it.
TEST_F(ServerClientsTest, MaintenanceCommandsOnlyForListedClients) {
    tune = [](Engine::Options& options) {
        options.maintenanceClients = AddressList();
        options.maintenanceClients.add("127.0.0.1/32");
    };
    startServer();
    LogCapture capture;
    Protocol outsider = connectFrom("127.0.0.2", server->port());
    Message setConfig = command(4);
    setConfig.pushStr(33, "0.0.0.0");
    for (const auto& request : {with(command(8), 16, 2, 0), setConfig, command(7)})
        EXPECT_EQ(call(outsider, request).popInt(2), 3);
    ASSERT_TRUE(outsider.writeBytes({'r', 'z', '\r'}));
    Message answer;
    ASSERT_TRUE(outsider.receive(answer, 5000));
    EXPECT_EQ(answer.popInt(2), 3);
    EXPECT_EQ(call(outsider, command(9)).popInt(2), 0); // a card command
    EXPECT_TRUE(runner.recorded().empty());
    EXPECT_EQ(call(outsider, command(3)).popStr(33), "127.0.0.1");
    const auto text = capture.text();
    EXPECT_THAT(text, HasSubstr("Reboot refused: client 127.0.0.2 may not use maintenance commands"));
    EXPECT_THAT(text, HasSubstr("SetConfig refused: client 127.0.0.2"));
    EXPECT_THAT(text, HasSubstr("UpdateFirmware refused: client 127.0.0.2"));
    outsider.client().close();

    Protocol local = connect(server->port());
    EXPECT_EQ(call(local, with(command(8), 16, 2, 0)).popInt(2), 0);
    EXPECT_EQ(runner.recorded().size(), 1u);
    local.client().close();
}

TEST_F(ServerClientsTest, AListedNetworkMayUseMaintenance) {
    tune = [](Engine::Options& options) {
        options.maintenanceClients = AddressList();
        options.maintenanceClients.add("127.0.0.1, 127.0.0.0/30");
    };
    startServer();
    Protocol listed = connectFrom("127.0.0.2", server->port());
    EXPECT_EQ(call(listed, with(command(8), 16, 2, 0)).popInt(2), 0);
    listed.client().close();
    Protocol unlisted = connectFrom("127.0.0.9", server->port());
    EXPECT_EQ(call(unlisted, with(command(8), 16, 2, 0)).popInt(2), 3);
    unlisted.client().close();
    EXPECT_EQ(runner.recorded().size(), 1u);
}

// A client that never reads its answers: the server closes it when an answer stalls, a newcomer is
// served, and stop() returns at once even while an answer is stuck.
TEST_F(ServerClientsTest, AClientThatNeverReadsIsClosedAndANewcomerServed) {
    tune = [](Engine::Options& options) { options.sendLimit = 300ms; };
    Log::setLevel(Log::Info); // not every frame of the flood in hex
    startServer();
    Protocol stuck = flood();
    Protocol newcomer = connect(server->port());
    EXPECT_EQ(call(newcomer, command(9), 5000).popInt(2), 0);
    newcomer.client().close();
    Message rest;
    while (stuck.receive(rest, 2000)) {
    }
    EXPECT_FALSE(stuck.hasClient()); // closed by the server
}

TEST_F(ServerClientsTest, StopIsPromptWhileAnAnswerIsStuck) {
    tune = [](Engine::Options& options) { options.sendLimit = 60s; };
    Log::setLevel(Log::Info);
    startServer();
    Protocol stuck = flood();
    auto stopped = std::async(std::launch::async, [&] { server->stop(); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready); // generous: stuck would be a minute
    stopped.wait();
    stuck.client().close();
}

// A long search from one client does not keep a newcomer waiting.
TEST_F(ServerClientsTest, ANewcomerTakesOverALongSearch) {
    startServer();
    Protocol searching = connect(server->port());
    ASSERT_TRUE(searching.transmit(with(command(19), 16, 4, 60000)));
    std::this_thread::sleep_for(50ms);
    Protocol newcomer = connect(server->port());
    EXPECT_EQ(call(newcomer, command(9), 5000).popInt(2), 0);
    newcomer.client().close();
    searching.client().close();
}

// Out of descriptors for a moment: the listening socket stays and the waiting client is served.
TEST_F(ServerClientsTest, ATransientAcceptFailureKeepsTheServer) {
    std::atomic<int> failures{3};
    tune = [&](Engine::Options& options) {
        options.acceptCall = [&](int fd) {
            if (failures > 0) {
                --failures;
                errno = EMFILE;
                return -1;
            }
            return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        };
    };
    startServer();
    LogCapture capture;
    Protocol client = connect(server->port());
    EXPECT_EQ(call(client, command(9)).popInt(2), 0);
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(server->running());
    client.client().close();
    const auto text = capture.text();
    EXPECT_THAT(text, HasSubstr("Cannot accept a client: Too many open files; trying again"));
    EXPECT_EQ(text.find("trying again"), text.rfind("trying again")); // once per streak
}

TEST_F(ServerClientsTest, AnOversizedFrameIsAnsweredBeforeTheConnectionCloses) {
    startServer();
    Protocol client = connect(server->port());
    const std::size_t length = Protocol::maxPayload + 1;
    ASSERT_TRUE(client.writeBytes({Protocol::startByte, static_cast<unsigned char>(length >> 8),
                                   static_cast<unsigned char>(length & 0xFF)}));
    Message answer;
    ASSERT_TRUE(client.receive(answer, 5000));
    EXPECT_EQ(answer.popInt(2), 5);
    EXPECT_FALSE(client.receive(answer, 5000)); // then closed
    EXPECT_FALSE(client.hasClient());
}
