// An NFC antenna server over the real USB stack (libusb against the emulated dispenser), driven over a
// real loopback TCP connection as an integrator's program drives it.

#include "DdmEmulator.h"
#include "NfcClient.h"
#include "RecordingRunner.h"
#include "WaitFor.h"
#include "WorkDir.h"

#include "ddm/Parser.h"
#include "ddm/Transport.h"
#include "ddm/UsbDev.h"
#include "nfc/Server.h"

#include <gmock/gmock.h>

#include <fstream>

using DdmHoptSchuler::ParkingTicketDispenser::Antena;
using DdmHoptSchuler::ParkingTicketDispenser::Parser;
using DdmHoptSchuler::ParkingTicketDispenser::Transport;
using DdmHoptSchuler::ParkingTicketDispenser::UsbDev;
using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

// Only the reconnect delay is shortened; every other wait keeps its default.
Transport::Timing timing() {
    Transport::Timing t;
    t.reconnectDelay = 100ms;
    return t;
}

// Takes the message by value and returns the copy with one more integer field, so requests can be
// built in one expression and nested for several tags.
Message with(Message m, int tag, int size, int value) {
    m.pushInt(tag, size, value);
    return m;
}

class ServerOnEmulator : public testing::Test {
protected:
    void SetUp() override {
        // start returns an error code, so a false value means the transport found and opened the
        // emulated device.
        ASSERT_FALSE(transport.start());
        NfcServer::Engine::Options options;
        options.samAccess = true;
        options.storeDirectory = work.path();
        // The extraction root lies inside the work directory; the ZModem test checks that tar is
        // pointed at exactly this path.
        options.extractRoot = (work.path() / "root").string();
        server = std::make_unique<NfcServer::Engine>(
            parser, Antena::Internal, 0,
            NfcServer::Config::pathBeside((work.path() / "corvane.json").string(), Antena::Internal), runner,
            options);
        // Set before start so the server listens on loopback only.
        server->config().setInterface("127.0.0.1");
        ASSERT_TRUE(server->start());
        client = std::make_unique<NfcClient>(server->port());
        ASSERT_TRUE(client->connected());
    }
    // The client disconnects first, then the server stops, then the transport; the server is
    // checked because a failed SetUp can leave it unset.
    void TearDown() override {
        client.reset();
        if (server)
            server->stop();
        transport.stop();
    }

    // Declaration order matters: the emulator exists before the transport opens the USB device and
    // is destroyed last, and the parser is built after the transport it is given.
    DdmEmulator emulator;
    WorkDir work;
    RecordingRunner runner;
    Transport transport{std::make_unique<UsbDev>(), timing()};
    Parser parser{transport};
    std::unique_ptr<NfcServer::Engine> server;
    std::unique_ptr<NfcClient> client;
};

} // namespace

TEST_F(ServerOnEmulator, AnswersTheCommandTable) {
    struct Case {
        const char* what;
        Message request;
        int result;
    };
    // Carries tags 23 and 25 to 28 but no tag 30, so the request is incomplete.
    Message apduWithoutLc = NfcClient::command(54);
    for (const int tag : {23, 25, 26, 27, 28})
        apduWithoutLc.pushInt(tag, 1, 0);
    const Case cases[] = {
        {"unknown command", NfcClient::command(99), 3},
        {"slot out of range", with(NfcClient::command(48), 23, 1, 5), 5},
        {"slot missing", NfcClient::command(48), 4},
        {"slot status", with(NfcClient::command(48), 23, 1, 0), 0},
        {"APDU without tag 30", apduWithoutLc, 4},
        {"clock index 7", with(with(NfcClient::command(51), 23, 1, 0), 14, 1, 7), 5},
        {"search that times out", with(NfcClient::command(19), 16, 2, 50), 11},
        {"no card present", NfcClient::command(32), 11},
        {"beep", NfcClient::command(5), 0},
    };
    // Each request's result is read from tag 2 of the answer and compared with the table.
    for (const auto& c : cases)
        EXPECT_EQ(client->call(c.request).popInt(2), c.result) << c.what;

    Message ping = NfcClient::command(9);
    // Payload edge values 0x00, 0x7f and 0xff must come back unchanged in the echo's tag 21.
    ping.pushVec(21, {0x00, 0x7f, 0xff});
    auto echo = client->call(ping);
    EXPECT_EQ(echo.popInt(2), 0);
    EXPECT_EQ(echo.popVec(21), (std::vector<uint8_t>{0x00, 0x7f, 0xff}));
}

TEST_F(ServerOnEmulator, GetInfoDescribesTheEmulatedDispenser) {
    auto info = client->call(NfcClient::command(1));
    EXPECT_EQ(info.popInt(2), 0);
    EXPECT_EQ(info.popInt(3), 2);         // SAM slots
    EXPECT_EQ(info.popStr(5), "1.1.0");   // firmware
    EXPECT_EQ(info.popStr(6), "PTD900");  // model
    EXPECT_FALSE(info.popStr(7).empty()); // manufacturer
}

TEST_F(ServerOnEmulator, FindsTheTagTheDispenserPresentsAndLosesItWhenItLeaves) {
    emulator.command("tag 0 04a1b2c3d4e5f6 classic");
    // The search waits up to the value in tag 16 for a tag; here the emulator already presents one
    // on antenna 0.
    auto found = client->call(with(NfcClient::command(19), 16, 2, 2000));
    ASSERT_EQ(found.popInt(2), 0);
    EXPECT_EQ(found.popVec(19), (std::vector<uint8_t>{0x04, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6}));
    EXPECT_NE(found.popInt(18), 0); // a known card class
    EXPECT_EQ(client->call(NfcClient::command(32)).popInt(2), 0);

    emulator.command("untag 0");
    // The removal is not seen at once, so presence is polled until it reports result 11.
    EXPECT_TRUE(waitFor([&] { return client->call(NfcClient::command(32)).popInt(2) == 11; }));
}

TEST_F(ServerOnEmulator, ATagOnTheOtherAntennaIsNotThisServersTag) {
    emulator.command("tag 1 04a1b2c3d4e5f6 classic");
    // The server was built for antenna 0 in SetUp, so a tag on antenna 1 gives the same result as
    // the search that times out.
    EXPECT_EQ(client->call(with(NfcClient::command(19), 16, 2, 300)).popInt(2), 11);
}

TEST_F(ServerOnEmulator, ANewcomerTakesOverAndTheFirstClientIsClosed) {
    // A second connection is answered at once, and the first client then receives nothing within
    // 2000 and is found closed.
    NfcClient second(server->port());
    ASSERT_TRUE(second.connected());
    EXPECT_EQ(second.call(NfcClient::command(9)).popInt(2), 0);
    Message none;
    EXPECT_FALSE(client->link().receive(none, 2000));
    EXPECT_FALSE(client->connected());
}

TEST_F(ServerOnEmulator, AZModemUploadEndsInTheTarCommandAndAReset) {
    const auto upload = work.path() / "upload" / "update.tar.gz";
    std::filesystem::create_directories(upload.parent_path());
    {
        std::ofstream out(upload, std::ios::binary);
        // 20000 bytes of varying content give the ZModem transfer several blocks.
        for (int i = 0; i < 20000; ++i)
            out.put(static_cast<char>(i * 7));
    }
    emulator.clear();
    // The recorded runner returns this listing for the first call, as if the archive held a single
    // file.
    runner.setOutput("-rw-r--r-- 0/0 3 2026-01-01 00:00 \"./opt/corvane/update.bin\"\n");
    ASSERT_EQ(client->sendWithZModem(upload), 0);
    auto answer = client->responseAfterUpload();
    // The answer after the upload must carry result 0 and the value 1 in tag 17.
    EXPECT_EQ(answer.popInt(2), 0);
    EXPECT_EQ(answer.popInt(17), 1);
    const auto calls = runner.recorded();
    ASSERT_EQ(calls.size(), 2u); // listed, then extracted
    EXPECT_THAT(calls[1], testing::ElementsAre("/bin/tar", "-xzvf", testing::EndsWith("/update.tar.gz"), "-C",
                                               (work.path() / "root").string()));
    // The automatic reset reaches the dispenser (request 33).
    EXPECT_TRUE(waitFor([&] {
        // Only frames towards the device with more than four bytes are looked at; the reset
        // request is identified by its byte at index 4.
        for (const auto& frame : emulator.frames())
            if (frame.toDevice && frame.bytes.size() > 4 && frame.bytes[4] == 0x33)
                return true;
        return false;
    }));
}
