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

// The production waits, but a short reconnect pause so that a replug is found by the polling thread.
Transport::Timing timing() {
    Transport::Timing t;
    t.reconnectDelay = 100ms;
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
