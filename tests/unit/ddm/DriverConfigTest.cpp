/*
 * Checks how Driver::setConfig reads the firmware version and programs the device's registers to
 * match. The fixture answers register reads with word(), and write() builds the payload a register
 * write is expected to have. registerWrites() picks those writes out of everything sent. The
 * cutter offset becomes 65500 below firmware 1.1.0 and 22000 from 1.1.0 on. The tolerance
 * registers are used only above 0.5.2. SemanticVersion's strict parsing and ordering are checked
 * at the end.
 */
#include "DriverFixture.h"
#include "LogCapture.h"

#include "ErrorCode.h"
#include "dispensers/ddm/SemanticVersion.h"

#include <gmock/gmock.h>

#include <fstream>

using corvane::test::Bytes;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using zelmo::Corvane::ErrorCode;
using zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser::SemanticVersion;

namespace {

// A read answer: the Ok status byte, then the value in big-endian order, so 22000 (0x55F0) becomes
// 00 00 00 55 F0.
Bytes word(uint32_t value) {
    return {0x00, static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// The expected write payload: option byte, then the big-endian value. write(0x05, 65500) is E3 05
// 00 00 FF DC.
Bytes write(uint8_t option, uint32_t value) {
    return {0xE3,
            option,
            static_cast<uint8_t>(value >> 24),
            static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

class DriverConfigTest : public DriverFixture {
protected:
    std::vector<Bytes> registerWrites() const {
        std::vector<Bytes> out;
        for (const auto& p : sent())
            if (p[0] == 0xE3)
                out.push_back(p);
        return out;
    }

    // Registers as the device holds them: cutter offset 1, tolerances at their configured defaults.
    void registers(uint32_t cutter) {
        answer({0xE2, 0x05}, {word(cutter)});
        answer({0xE2, 0x0A}, {word(10000)});
        answer({0xE2, 0x0B}, {word(30000)});
    }
};

} // namespace

TEST_F(DriverConfigTest, TheCutterOffsetFollowsTheFirmwareGeneration) {
    struct Case {
        std::string version; // the answer's text bytes
        std::vector<Bytes> writes;
    };
    using namespace std::string_literals;
    // Versions are compared numerically part by part: "1.10.0" is above 1.1.0 because 10 > 1,
    // while "0.10.12" is still below it. The version text ends at a NUL, CR or LF byte.
    const Case cases[] = {
        {"1.0.9", {write(0x05, 65500)}},
        {"1.1.0", {write(0x05, 22000)}},
        {"2.0.0", {write(0x05, 22000)}},
        {"0.5.2", {write(0x05, 65500)}},
        // A part of two digits is more than five bytes; the text ends at a NUL or a control byte.
        {"1.10.0", {write(0x05, 22000)}},
        {"0.10.12", {write(0x05, 65500)}},
        {"1.0.9\0\x07"s, {write(0x05, 65500)}},
        {"1.12.3\r\n", {write(0x05, 22000)}},
    };
    for (const auto& c : cases) {
        // rebuild keeps the answer table, so firmware() replaces the previous version answer.
        // start() is needed because SetUp ran only for the first driver.
        rebuild();
        ASSERT_FALSE(driver->start());
        firmware(c.version);
        registers(1);
        // Even an empty section reads the version and brings the registers in line with the
        // configuration.
        EXPECT_FALSE(driver->setConfig(nlohmann::json::object())) << c.version;
        EXPECT_EQ(registerWrites(), c.writes) << c.version;
        EXPECT_EQ(driver->getFirmwareVersion().value_or("?"),
                  c.version.substr(0, c.version.find_first_of("\0\r"s)));
    }
}

// With firmware 1.1.0 the wanted cutter offset is 22000, which the register already holds, so
// nothing is written.
TEST_F(DriverConfigTest, RegistersAreWrittenOnlyWhenTheyDiffer) {
    firmware("1.1.0");
    registers(22000);
    EXPECT_FALSE(driver->setConfig(nlohmann::json::object()));
    EXPECT_THAT(registerWrites(), IsEmpty());
    // The other registers are read and logged.
    for (const uint8_t option : {0x06, 0x07, 0x08, 0x09})
        EXPECT_EQ(count({0xE2, option}), 1u);
}

// For 0.5.2 the tolerance registers are not even read. 0.5.3-rc.1 is above 0.5.2 despite its
// pre-release tag. The table from the first part still answers the cutter with 65500, which is
// right below 1.1.0, so the only write is toleranceNegative 12345; tolerancePositive 30000 already
// matches.
TEST_F(DriverConfigTest, TolerancesNeedFirmwareNewerThan052) {
    firmware("0.5.2");
    registers(65500);
    EXPECT_FALSE(driver->setConfig({{"toleranceNegative", 12345}}));
    EXPECT_THAT(registerWrites(), IsEmpty());
    EXPECT_EQ(count({0xE2, 0x0A}), 0u);

    rebuild();
    ASSERT_FALSE(driver->start());
    firmware("0.5.3-rc.1");
    EXPECT_FALSE(driver->setConfig({{"toleranceNegative", 12345}, {"tolerancePositive", 30000}}));
    EXPECT_THAT(registerWrites(), ElementsAre(write(0x0A, 12345)));
}

// A change that touches no register sends nothing at all, yet getConfig still shows the new value.
TEST_F(DriverConfigTest, AFolderOnlySectionTouchesNoRegister) {
    EXPECT_FALSE(driver->setConfig({{"folder", 2}}));
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_EQ(driver->getConfig()["folder"], 2);
}

TEST_F(DriverConfigTest, MetricsThresholdsFollowTheSection) {
    // The registers cannot be read here (no version); the thresholds are taken all the same.
    EXPECT_EQ(driver->setConfig({{"metrics", {{"offlineAfterFailures", 1}}}}), ErrorCode::Timeout);
    answer({0x90, 0x11, 0x01}, {{0x00, 0x02}});
    driver->print(nlohmann::json());
    EXPECT_TRUE(driver->getMetrics().getPrintFailure());
}

// Each text breaks the strict form (a prefix, a non-numeric part, a leading zero, an empty
// pre-release), so setConfig fails with MalformedResponse before any register write.
TEST_F(DriverConfigTest, AVersionThatIsNotStrictFailsWithoutTouchingRegisters) {
    for (const char* version : {"v1.10", "1.1.x", "01.10", "1.1.-"}) {
        rebuild();
        ASSERT_FALSE(driver->start());
        firmware(version);
        registers(1);
        LogCapture log;
        EXPECT_EQ(driver->setConfig(nlohmann::json::object()), ErrorCode::MalformedResponse) << version;
        EXPECT_THAT(registerWrites(), IsEmpty());
        EXPECT_THAT(log.text(), HasSubstr("Invalid version: "));
    }
}

TEST_F(DriverConfigTest, AnUnreadableVersionIsATimeout) {
    answer({0x72, 0x04}, {{0x0B}});
    EXPECT_EQ(driver->setConfig(nlohmann::json::object()), ErrorCode::Timeout);
    EXPECT_EQ(driver->getFirmwareVersion().error(), ErrorCode::Timeout);
}

TEST(SemanticVersion, StrictFormAndPrecedence) {
    // Rejected: fewer than three parts, a prefix, leading zeros, an empty pre-release or build,
    // numeric pre-release parts with leading zeros, an empty part, trailing text, and a number too
    // large for 64 bits.
    for (const char* bad : {"1.1", "v1.1.0", "01.1.0", "1.01.0", "1.1.0-", "1.1.0+", "1.1.0-01", "1..0", "",
                            "1.1.0 ", "99999999999999999999.0.0"})
        EXPECT_FALSE(SemanticVersion::parse(bad)) << bad;
    // Dereferences without checking, so it is used only on texts known to parse.
    const auto v = [](const char* text) { return *SemanticVersion::parse(text); };
    EXPECT_LT(v("1.0.9"), v("1.1.0"));
    EXPECT_LT(v("1.1.0-rc.1"), v("1.1.0"));
    // Build metadata takes no part in precedence, and a pre-release ranks below its release.
    EXPECT_EQ(v("1.1.0+build.5"), v("1.1.0"));
    EXPECT_GT(v("0.5.3-alpha"), v("0.5.2"));
    // The ordering example of Semantic Versioning 2.0.0.
    const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "2.0.0",
                             "2.1.0",       "2.1.1",         "10.0.0"};
    for (std::size_t i = 1; i < std::size(ordered); ++i)
        EXPECT_LT(v(ordered[i - 1]), v(ordered[i])) << ordered[i - 1] << " < " << ordered[i];
}

// Across 1.1.0 the cutter offset changes meaning: after an upgrade the version is read again and the
// registers get the values for the firmware now running.
TEST_F(DriverConfigTest, AFirmwareUpgradeProgramsTheRegistersForTheNewFirmware) {
    // The first version read gets 1.0.9; every later read gets 1.10.0, because the last answer in
    // the queue repeats.
    answer({0x72, 0x02}, {Bytes{0x00, '1', '.', '0', '.', '9'}, Bytes{0x00, '1', '.', '1', '0', '.', '0'}});
    registers(1);
    EXPECT_FALSE(driver->setConfig(nlohmann::json::object()));
    EXPECT_EQ(driver->getFirmwareVersion().value_or("?"), "1.0.9");
    EXPECT_THAT(registerWrites(), ElementsAre(write(0x05, 65500)));

    {
        // The scope closes the stream, so all 1500 bytes are on disk before the upgrade reads the
        // file.
        std::ofstream file(scratch.file("fw.bin"), std::ios::binary);
        file << std::string(1500, '\x5A');
    }
    // After the upgrade the driver reads the version a second time and writes the cutter value for
    // the new generation, 22000.
    EXPECT_FALSE(driver->firmwareUpgrade(scratch.file("fw.bin"), 0));
    EXPECT_EQ(driver->getFirmwareVersion().value_or("?"), "1.10.0");
    EXPECT_THAT(registerWrites(), ElementsAre(write(0x05, 65500), write(0x05, 22000)));
    EXPECT_EQ(count({0x72, 0x02}), 2u);
}
