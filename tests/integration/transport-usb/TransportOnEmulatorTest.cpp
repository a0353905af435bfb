// The USB transport and command layer over real libusb against the emulated dispenser: the device is
// found, requests go round, events arrive, a lost device is found again, and stop never waits for the
// polling thread's long read.

#include "DdmEmulator.h"
#include "LogCapture.h"
#include "WaitFor.h"

#include "ddm/Parser.h"
#include "ddm/Transport.h"
#include "ddm/UsbDev.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/resource.h>

using namespace DdmHoptSchuler::ParkingTicketDispenser;
using corvane::test::DdmEmulator;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

std::size_t entries(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

std::chrono::microseconds cpuTime() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The production waits, but a short reconnect pause so that a replug is found by the polling thread, and
// a single reopen so that a device that stays away ends the run soon.
Transport::Timing timing() {
    Transport::Timing t;
    t.reconnectDelay = 100ms;
    t.reconnectMaxDelay = 100ms;
    t.reconnectWindow = 100ms;
    return t;
}

class TransportOnEmulator : public testing::Test {
protected:
    TransportOnEmulator() : transport(std::make_unique<UsbDev>(), timing()), parser(transport) {}
    ~TransportOnEmulator() override { transport.stop(); }

    DdmEmulator emulator;
    Transport transport;
    Parser parser;
};

} // namespace

TEST_F(TransportOnEmulator, ARequestGoesRoundAndIsSeenOnTheWire) {
    ASSERT_FALSE(transport.start());
    const auto info = parser.getInfo();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->serial, "000012345678");
    EXPECT_EQ(info->firmware, "1.1.0");
    EXPECT_EQ(info->model, "PTD900");

    emulator.clear();
    ASSERT_FALSE(parser.configSet(ConfigOption::TolerancePositive, 258));
    const auto frames = emulator.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].toDevice);
    EXPECT_EQ(frames[0].bytes,
              (Transport::Bytes{0x01, 0x01, 0x00, 0x06, 0xE3, 0x0B, 0x00, 0x00, 0x01, 0x02, 0xED}));
    EXPECT_FALSE(frames[1].toDevice);
    EXPECT_EQ(*parser.configGet(ConfigOption::TolerancePositive), 258u);
}

TEST_F(TransportOnEmulator, EventsReachTheCommandLayer) {
    std::mutex mutex;
    std::vector<Tag> tags;
    parser.nfcDetected.connect([&](const Tag& tag) {
        std::lock_guard lock(mutex);
        tags.push_back(tag);
    });
    ASSERT_FALSE(transport.start());
    emulator.command("tag 1 04a1b2c3d4e5f6 classic");
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return !tags.empty();
    }));
    EXPECT_TRUE(parser.getHasCard());
    std::lock_guard lock(mutex);
    EXPECT_EQ(tags[0].antenna, 1);
    EXPECT_EQ(tags[0].uid, (Transport::Bytes{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
}

// The polling thread sits in a 20 s read between frames; the emulator keeps its node quiet meanwhile.
TEST_F(TransportOnEmulator, AnIdleLinkCostsNoMeasurableCpu) {
    ASSERT_FALSE(transport.start());
    ASSERT_FALSE(parser.ping());
    const auto before = cpuTime();
    std::this_thread::sleep_for(2s);
    const auto used = cpuTime() - before;
    EXPECT_LT(used, 100ms) << "CPU time over 2 s of an idle link: " << used.count() << " us";
}

TEST_F(TransportOnEmulator, StopDoesNotWaitForTheBlockedRead) {
    ASSERT_FALSE(transport.start());
    ASSERT_FALSE(parser.ping());
    std::this_thread::sleep_for(100ms); // the polling thread is back in its read
    const auto start = std::chrono::steady_clock::now();
    transport.stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 1s);
    EXPECT_FALSE(transport.isRunning());
}

TEST_F(TransportOnEmulator, AReplugDuringTheBlockedReadIsFoundAgain) {
    LogCapture log;
    ASSERT_FALSE(transport.start());
    ASSERT_FALSE(parser.ping());
    emulator.command("unplug");
    emulator.command("replug");
    // The polling thread's read fails, and after its pause it opens the device anew and claims it.
    ASSERT_TRUE(waitFor([&] {
        return emulator.command("status").back().find("claimed yes") != std::string::npos;
    })) << log.text();
    EXPECT_FALSE(parser.ping()) << log.text();
    EXPECT_TRUE(transport.isRunning());
}

TEST_F(TransportOnEmulator, ADeviceThatStaysAwayEndsTheRunAndANewStartFindsItAgain) {
    LogCapture log;
    ASSERT_FALSE(transport.start());
    emulator.command("unplug");
    ASSERT_TRUE(waitFor([&] { return !transport.isRunning(); }));
    EXPECT_EQ(parser.ping(), std::error_code(ENOTCONN, std::generic_category()));
    emulator.command("replug");
    ASSERT_TRUE(waitFor([&] {
        transport.stop();
        return !transport.start();
    }));
    EXPECT_FALSE(parser.ping());
    EXPECT_THAT(log.text(), HasSubstr("[DDM::Transport] Failed to open USB: "));
}

// Handles, transfers and threads of one run are all given back, whatever way the run ended.
TEST_F(TransportOnEmulator, FiftyUnplugCyclesLeakNothing) {
    LogCapture log;
    ASSERT_FALSE(transport.start());
    ASSERT_FALSE(parser.ping());
    const std::size_t fds = entries("/proc/self/fd");
    const std::size_t threads = entries("/proc/self/task");
    for (int cycle = 0; cycle < 50; ++cycle) {
        emulator.command("unplug");
        ASSERT_TRUE(waitFor([&] { return !transport.isRunning(); })) << cycle << "\n" << log.text();
        emulator.command("replug");
        ASSERT_TRUE(waitFor([&] {
            transport.stop();
            return !transport.start();
        })) << cycle
            << "\n"
            << emulator.command("status").back() << "\n"
            << log.text();
        ASSERT_FALSE(parser.ping()) << cycle;
    }
    EXPECT_LE(entries("/proc/self/fd"), fds);
    EXPECT_LE(entries("/proc/self/task"), threads);
}

// The emulated device checks frames as the real one does: each OUT transfer is one frame, and a frame
// with other leading bytes, a length that lies or a wrong BCC is answered with status 22. The old
// leniency (bytes joined across transfers, nothing but the length checked) stays as a fault mode.
TEST(EmulatorFraming, ABadOrSplitFrameIsAnsweredWithStatus22UnlessLenient) {
    using Bytes = Transport::Bytes;
    struct Case {
        const char* name;
        bool lenient;
        std::vector<Bytes> transfers;
        std::vector<uint8_t> answerCodes; // one answer per entry, in order
    };
    Bytes badBcc = Transport::serialize({0x28});
    badBcc.back() ^= 0x55;
    Bytes badHeader = Transport::serialize({0x28});
    badHeader[0] = 0x02;
    badHeader.back() ^= 0x03; // a BCC that matches the changed byte
    Bytes badLength = Transport::serialize({0x27, 0x03});
    badLength[3] = 0x03;
    const Bytes whole = Transport::serialize({0x27, 0x03});
    const Bytes head(whole.begin(), whole.begin() + 3);
    const Bytes tail(whole.begin() + 3, whole.end());
    Bytes twoFrames = whole;
    twoFrames.insert(twoFrames.end(), whole.begin(), whole.end());
    const Case cases[] = {
        {"a wrong BCC", false, {badBcc}, {22}},
        {"other leading bytes", false, {badHeader}, {22}},
        {"a length that lies", false, {badLength}, {22}},
        {"a frame split over two transfers", false, {head, tail}, {22, 22}},
        {"two frames in one transfer", false, {twoFrames}, {22}},
        {"lenient: a wrong BCC passes", true, {badBcc}, {0}},
        {"lenient: a split frame is joined", true, {head, tail}, {0}},
        {"a good frame", false, {whole}, {0}},
    };
    DdmEmulator emulator;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emulator.command("normal");
        if (c.lenient)
            emulator.command("lenient");
        UsbDev usb;
        ASSERT_TRUE(usb.open(Transport::vendorId, Transport::productId, Transport::outEndpoint,
                             Transport::inEndpoint))
            << usb.errorStr();
        for (const auto& transfer : c.transfers)
            ASSERT_EQ(usb.writeBytes(transfer), static_cast<int>(transfer.size()));
        for (const uint8_t code : c.answerCodes) {
            Bytes answer;
            ASSERT_TRUE(usb.readBytes(answer, 5000)) << usb.errorStr();
            const auto message = Transport::parse(answer);
            ASSERT_TRUE(message);
            EXPECT_EQ(message->code, code);
            EXPECT_EQ(answer.back(), Transport::bcc(Bytes(answer.begin(), answer.end() - 1)));
        }
        Bytes more;
        EXPECT_FALSE(usb.readBytes(more, 200)) << "an answer too many";
        usb.close();
    }
}
