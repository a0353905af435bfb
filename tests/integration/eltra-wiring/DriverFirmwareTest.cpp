#include "S19.h"
#include "SimulatedPrinter.h"

#include "ErrorCode.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace corvane::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using zelmo::Corvane::ErrorCode;
using zelmo::Corvane::Dispensers::EltraSistemi::ELG150191::Programming;

namespace {

// Boot-loader answers before the first record: binary mode (1) and erase (244 + 1).
constexpr long kAnswersBeforeRecords = 1 + 244 + 1;

// CRC16 of the 80 KiB flash window 0x7E8000-0x7FBFFF, worked out apart from the driver and
// the simulator: for the fixture's image, and for a window that holds nothing but 0xFF.
constexpr unsigned short kImageCrc = 0xC5D9;
constexpr unsigned short kEmptyImageCrc = 0x0870;

std::string reportedCrcLine(unsigned short crc) {
    char line[64];
    std::snprintf(line, sizeof(line), "Reported CRC16: %d [0x%04X]", crc, crc);
    return line;
}

class FirmwareUpgrade : public SimulatedPrinter {
protected:
    void SetUp() override {
        SimulatedPrinter::SetUp();
        image = (dir.path() / "image.s19").string();
        source.save(image);
        driver->firmwareUpgradeProgress.connect([this](float p) { progress.add(p); });
    }

    std::vector<std::string> packetsSent() {
        std::vector<std::string> packets;
        for (const auto& line : records("boot packet "))
            packets.push_back(line.substr(12));
        return packets;
    }

    // Page 0xE0 lies outside the checksummed window; S1 above 0x7FFF is not sent at all.
    S19 source = S19().realistic(40).s2(0xE00000, {1, 2, 3}).s1(0x8000, {9, 9});
    std::string image;
    Emissions progress;
};

TEST_F(FirmwareUpgrade, RunsThroughTheBootLoaderAndRestartsTheDriver) {
    captureLog();
    EXPECT_EQ(driver->firmwareUpgrade(image, 0), std::error_code(ErrorCode::Success));
    const std::string log = capturedLog();

    EXPECT_TRUE(driver->isRunning());
    EXPECT_TRUE(driver->getStatus());
    EXPECT_THAT(records("boot "), ::testing::Contains("boot erase"));
    EXPECT_EQ(packetsSent(), source.packets());
    EXPECT_EQ(packetsSent().size(), 41u); // the record above 0x7FFF is left out
    EXPECT_THAT(pauses.taken(), ElementsAre(3000, 500, 3000, 4000));

    // The simulator's flash, the driver's reading of the file and the value worked out apart agree.
    EXPECT_THAT(records("boot crc"), ElementsAre("boot crc c5d9"));
    EXPECT_THAT(log, HasSubstr(reportedCrcLine(kImageCrc)));
    EXPECT_THAT(log, Not(HasSubstr("does not match")));
    EXPECT_THAT(log, Not(HasSubstr("not in set")));
}

TEST_F(FirmwareUpgrade, ProgressRisesFromZeroThroughFiftyToHundred) {
    ASSERT_FALSE(driver->firmwareUpgrade(image, 0));
    const auto values = progress.values();
    ASSERT_EQ(values.size(), 244u + 1u + 41u + 1u);
    EXPECT_FLOAT_EQ(values.front(), 0.0f);
    EXPECT_FLOAT_EQ(values[244], 50.0f);
    EXPECT_FLOAT_EQ(values.back(), 100.0f);
    for (std::size_t i = 1; i < values.size(); ++i)
        EXPECT_GE(values[i], values[i - 1]) << i;
    EXPECT_LT(values[243], 50.0f);
    EXPECT_GE(values[245], 50.0f);
}

TEST_F(FirmwareUpgrade, SecondUpgradeStartsItsProgressAgain) {
    ASSERT_FALSE(driver->firmwareUpgrade(image, 0));
    const std::size_t first = progress.values().size();
    sim.clear();
    ASSERT_FALSE(driver->firmwareUpgrade(image, kImageCrc));
    const auto values = progress.values();
    ASSERT_EQ(values.size(), 2 * first);
    EXPECT_FLOAT_EQ(values[first], 0.0f);
    EXPECT_FLOAT_EQ(values.back(), 100.0f);
    EXPECT_EQ(packetsSent(), source.packets());
}

TEST_F(FirmwareUpgrade, ExpectedCrcMismatchIsRefusedBeforeTouchingThePrinter) {
    captureLog();
    const unsigned short wrong = static_cast<unsigned short>(kImageCrc ^ 0x1111);
    EXPECT_EQ(driver->firmwareUpgrade(image, wrong), ErrorCode::MalformedRequest);
    EXPECT_THAT(capturedLog(), HasSubstr("CRC16 does not match"));
    EXPECT_TRUE(sim.frames().empty());
    EXPECT_TRUE(progress.values().empty());
    EXPECT_TRUE(driver->isRunning());
}

TEST_F(FirmwareUpgrade, UnreadableOrMalformedFileIsRefused) {
    writeFile(dir.path() / "bad.s19", "S1130000ZZ\n");
    EXPECT_EQ(driver->firmwareUpgrade((dir.path() / "missing.s19").string(), 0), ErrorCode::MalformedRequest);
    EXPECT_EQ(driver->firmwareUpgrade((dir.path() / "bad.s19").string(), 0), ErrorCode::MalformedRequest);
    EXPECT_TRUE(sim.frames().empty());
    EXPECT_TRUE(driver->isRunning());
}

// Files that open but hold nothing to write: erasing the flash for them would leave a dead printer.
TEST_F(FirmwareUpgrade, ImageWithoutDataRecordsIsRefusedBeforeTouchingThePrinter) {
    const std::vector<std::pair<const char*, std::string>> files = {
        {"empty.s19", ""},
        {"text.s19", "This is not a firmware image.\nJust some words.\n"},
        {"header-only.s19", "S0030000FC\nS9030000FC\n"},
        {"above-window.s19", "S1058000090968\n"},
    };
    for (const auto& [name, text] : files) {
        writeFile(dir.path() / name, text);
        // The matching CRC (that of an untouched window) does not let such a file through either.
        for (const unsigned short expected : {static_cast<unsigned short>(0), kEmptyImageCrc})
            EXPECT_EQ(driver->firmwareUpgrade((dir.path() / name).string(), expected),
                      ErrorCode::MalformedRequest)
                << name << " " << expected;
    }
    EXPECT_TRUE(sim.frames().empty());
    EXPECT_TRUE(records("boot ").empty());
    EXPECT_TRUE(progress.values().empty());
    EXPECT_TRUE(driver->isRunning());
}

// The flash does not hold the image: the printer is brought back, but the upgrade is not done.
TEST_F(FirmwareUpgrade, ReportedCrcMismatchFailsTheUpgradeAndRestartsTheDriver) {
    for (const unsigned short expected : {static_cast<unsigned short>(0), kImageCrc}) {
        sim.command("crc 1234");
        captureLog();
        EXPECT_EQ(driver->firmwareUpgrade(image, expected), ErrorCode::MalformedResponse) << expected;
        EXPECT_THAT(capturedLog(), HasSubstr("Reported CRC16 does not match"));
        EXPECT_TRUE(driver->isRunning());
        EXPECT_TRUE(driver->getStatus());
    }
}

struct SilentCase {
    const char* name;
    long answers; // boot-loader bytes the printer still sends (after the mode switch acknowledge)
};

class BootLoaderGoesSilent : public FirmwareUpgrade, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(BootLoaderGoesSilent, UpgradeTimesOutAndTheDriverCanStartAgain) {
    Timing t = timing();
    t.bootLoaderReadLimit = std::chrono::milliseconds(2000);
    restart(t);
    driver->firmwareUpgradeProgress.connect([this](float p) { progress.add(p); });
    sim.command("die " + std::to_string(1 + GetParam().answers));
    EXPECT_EQ(driver->firmwareUpgrade(image, 0), ErrorCode::Timeout);

    // The command path is free again and the driver is stopped, not wedged.
    EXPECT_FALSE(driver->isRunning());
    EXPECT_EQ(driver->getStatus().error(), ErrorCode::Timeout);
    const auto values = progress.values();
    EXPECT_TRUE(values.empty() || values.back() < 100.0f);

    sim.command("reboot");
    ASSERT_FALSE(driver->start());
    EXPECT_TRUE(driver->getStatus());
    sim.clear();
    EXPECT_EQ(driver->firmwareUpgrade(image, 0), std::error_code(ErrorCode::Success));
    EXPECT_EQ(packetsSent(), source.packets());
}

INSTANTIATE_TEST_SUITE_P(Points, BootLoaderGoesSilent,
                         ::testing::Values(SilentCase{"BinaryMode", 0}, SilentCase{"MidErase", 100},
                                           SilentCase{"EraseEnd", 245},
                                           SilentCase{"MidWrite", kAnswersBeforeRecords + 5},
                                           SilentCase{"CrcReport", kAnswersBeforeRecords + 41 + 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Records of one to three data bytes: a two-byte one starts with 0x02, the binary-mode request.
struct ShortRecordCase {
    const char* name;
    S19 source;
    std::vector<std::string> lastPackets; // worked out by hand
    unsigned short crc;                   // worked out apart from the driver and the simulator
};

void PrintTo(const ShortRecordCase& c, std::ostream* out) {
    *out << c.name;
}

class ShortRecords : public FirmwareUpgrade, public ::testing::WithParamInterface<ShortRecordCase> {};

TEST_P(ShortRecords, GoThroughTheWholeUpgrade) {
    const ShortRecordCase& c = GetParam();
    const std::string path = (dir.path() / "short.s19").string();
    c.source.save(path);
    captureLog();
    EXPECT_EQ(driver->firmwareUpgrade(path, c.crc), std::error_code(ErrorCode::Success));
    const std::string log = capturedLog();

    const auto sent = packetsSent();
    ASSERT_GE(sent.size(), c.lastPackets.size());
    EXPECT_EQ(std::vector<std::string>(sent.end() - static_cast<long>(c.lastPackets.size()), sent.end()),
              c.lastPackets);
    EXPECT_EQ(sent, c.source.packets());
    const auto boot = records("boot ");
    ASSERT_GE(boot.size(), 5u);
    EXPECT_THAT(std::vector<std::string>(boot.begin(), boot.begin() + 3),
                ElementsAre("boot enter", "boot binary", "boot erase"));
    char crc[16];
    std::snprintf(crc, sizeof(crc), "boot crc %04x", c.crc);
    EXPECT_THAT(std::vector<std::string>(boot.end() - 2, boot.end()), ElementsAre(crc, "boot exit"));
    EXPECT_EQ(boot.size(), 3 + sent.size() + 2) << "nothing but the protocol reached the boot loader";
    EXPECT_THAT(log, HasSubstr(reportedCrcLine(c.crc)));
    EXPECT_THAT(log, Not(HasSubstr("does not match")));
    EXPECT_TRUE(driver->isRunning());
    EXPECT_TRUE(driver->getStatus());
}

INSTANTIATE_TEST_SUITE_P(
    Images, ShortRecords,
    ::testing::Values(
        ShortRecordCase{"OneTwoAndThreeBytes",
                        S19().s1(0x0000, {0x11}).s1(0x0008, {0x22, 0x33}).s2(0xFA0010, {0x44, 0x55, 0x66}),
                        {"01017f400011", "02017f40082233", "03017e8010445566"},
                        0xADC1},
        ShortRecordCase{"TwoByteTailAfterFullRecords",
                        S19().realistic(12).s2(0xFC0200, {0xA1, 0xA2}),
                        {"02017f0200a1a2"},
                        0x0AD5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FirmwareUpgrade, PrinterAlreadyInItsBootLoaderIsUpgraded) {
    ASSERT_FALSE(driver->setOperationalMode(Programming));
    driver.reset();
    driver = std::make_unique<Driver>(sim.link(), timing());
    driver->firmwareUpgradeProgress.connect([this](float p) { progress.add(p); });
    sim.clear();

    EXPECT_EQ(driver->firmwareUpgrade(image, 0), std::error_code(ErrorCode::Success));
    EXPECT_TRUE(driver->isRunning());
    EXPECT_TRUE(driver->getStatus());
    for (const auto& frame : sim.frames())
        EXPECT_NE(frame.letter, '|');
    EXPECT_EQ(packetsSent(), source.packets());
}

} // namespace

namespace {

// A stop() (the daemon shutting down) during an upgrade is not lost: the upgrade ends at a safe point
// and the driver stays stopped instead of starting its link again.
TEST_F(FirmwareUpgrade, StopBeforeTheEraseLeavesTheBootLoaderAndTheFirmwareUntouched) {
    Timing t = timing();
    bool stopped = false;
    t.sleep = [&](std::chrono::milliseconds) {
        if (!stopped) {
            stopped = true;
            driver->stop();
        }
    };
    restart(t);
    EXPECT_EQ(driver->firmwareUpgrade(image, 0), ErrorCode::UnknownError);
    EXPECT_FALSE(driver->isRunning());
    EXPECT_FALSE(driver->getStatus());
    EXPECT_THAT(records("boot "), Not(::testing::Contains("boot erase")));
    EXPECT_TRUE(packetsSent().empty());
    ASSERT_TRUE(sim.waitForMode("normal"));
    // The next start finds the printer with its old firmware.
    ASSERT_FALSE(driver->start());
    EXPECT_TRUE(driver->getStatus());
}

// Once the flash is erased the printer has no firmware until the last record: the write, the CRC check
// and the exit from the boot loader run to their end, then the driver stays stopped.
TEST_F(FirmwareUpgrade, StopDuringTheWriteFinishesTheFlashAndLeavesTheDriverStopped) {
    bool stopped = false;
    driver->firmwareUpgradeProgress.connect([&](float p) {
        if (p > 60 && !stopped) {
            stopped = true;
            driver->stop();
        }
    });
    EXPECT_EQ(driver->firmwareUpgrade(image, 0), std::error_code(ErrorCode::Success));
    EXPECT_TRUE(stopped);
    EXPECT_EQ(packetsSent(), source.packets());
    EXPECT_THAT(records("boot crc"), ElementsAre("boot crc c5d9"));
    EXPECT_FALSE(driver->isRunning());
    EXPECT_FALSE(driver->getStatus());
    // No pause for a restart that does not come.
    EXPECT_THAT(pauses.taken(), ElementsAre(3000, 500, 3000));
    ASSERT_FALSE(driver->start());
    EXPECT_TRUE(driver->getStatus());
}

TEST_F(FirmwareUpgrade, MissingRecordAnswerIsLoggedAsARejection) {
    Timing t = timing();
    t.bootLoaderReadLimit = std::chrono::milliseconds(500);
    restart(t);
    sim.command("die " + std::to_string(1 + kAnswersBeforeRecords + 3));
    captureLog();
    EXPECT_EQ(driver->firmwareUpgrade(image, 0), ErrorCode::Timeout);
    EXPECT_THAT(capturedLog(), HasSubstr("Device rejected firmware bytes: code -1"));
}

} // namespace
