/*
 * Drives the dispenser driver's status, metrics, identity, stop and firmware-upgrade paths through
 * DriverFixture, whose answer() sets the device reply to a request payload and whose count() and
 * sent() report what went out. getStatus is built from two exchanges, the sensors request and then
 * the status request, so each status test answers both. A failing answer to either request becomes
 * the status error. LogCapture collects the log text that some checks search.
 */
#include "DriverFixture.h"
#include "LogCapture.h"

#include "ErrorCode.h"
#include "dispensers/eltra/Resources.h"

#include <gmock/gmock.h>

#include <fstream>

using corvane::test::Bytes;
using testing::ElementsAre;
using testing::HasSubstr;
using zelmo::Corvane::ErrorCode;
using zelmo::Corvane::Status;

namespace {

const Bytes sensorsRequest{0x27, 0x03};
const Bytes statusRequest{0x28};

// Builds a status reply with the path state in its third byte and the feeder state in its fourth;
// the first two bytes stay zero.
Bytes deviceState(uint8_t path, uint8_t feeder) {
    return {0x00, 0x00, path, feeder};
}

class DriverStatusTest : public DriverFixture {};

} // namespace

TEST_F(DriverStatusTest, SensorsAndPathStatesMakeTheStatus) {
    struct Case {
        Bytes sensors;
        Bytes state;
        bool parked, jammed, empty;
        bool path1, path2, path3;
    };
    // Per the cases: bit 0x40 of the second sensor byte maps to PathSensor1, 0x20 to PathSensor2
    // and 0x08 to PathSensor3. Path state 4 or feeder state 2 make the status jammed, and path or
    // feeder state 5 make it parked. Feeder state 0 turns Reel1Paper off and the single reel level
    // to Empty.
    const Case cases[] = {
        {{0x00, 0x40, 0x00}, deviceState(0, 1), false, false, false, true, false, false},
        {{0x00, 0x20, 0x00}, deviceState(5, 1), true, false, false, false, true, false},
        {{0x00, 0x08, 0x00}, deviceState(0, 5), true, false, false, false, false, true},
        {{0x00, 0x00, 0x00}, deviceState(4, 1), false, true, false, false, false, false},
        {{0x00, 0x00, 0x00}, deviceState(0, 2), false, true, false, false, false, false},
        {{0x00, 0xFF, 0xFF}, deviceState(0, 0), false, false, true, true, true, true},
    };
    // The same driver serves every case, so each pass re-answers both requests before asking.
    for (const auto& c : cases) {
        answer(sensorsRequest, {c.sensors});
        answer(statusRequest, {c.state});
        const auto status = driver->getStatus();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->getIsActive());
        EXPECT_EQ(status->getIsParked(), c.parked);
        EXPECT_EQ(status->getIsJammed(), c.jammed);
        const auto sensors = status->getSensors();
        EXPECT_EQ(sensors.at(Status::PathSensor1), c.path1);
        EXPECT_EQ(sensors.at(Status::PathSensor2), c.path2);
        EXPECT_EQ(sensors.at(Status::PathSensor3), c.path3);
        // Reel2Paper stays false in each case, even with every sensor bit set in the last one.
        EXPECT_FALSE(sensors.at(Status::Reel2Paper));
        EXPECT_EQ(sensors.at(Status::Reel1Paper), !c.empty);
        EXPECT_THAT(status->getReelLevels(), ElementsAre(c.empty ? Status::Empty : Status::Normal));
    }
}

TEST_F(DriverStatusTest, DeviceFailuresBecomeStatusErrors) {
    // A lone 0x09 to the sensors request fails getStatus as CommandNotSupported before the status
    // request is asked.
    answer(sensorsRequest, {{0x09}});
    EXPECT_EQ(driver->getStatus().error(), ErrorCode::CommandNotSupported);
    answer(sensorsRequest, {{0x00, 0x00, 0x00}});
    answer(statusRequest, {{0x09}});
    EXPECT_EQ(driver->getStatus().error(), ErrorCode::CommandNotSupported);
    // The 0x0B answer is checked by its message text rather than by its code.
    answer(statusRequest, {{0x0B}});
    EXPECT_EQ(driver->getStatus().error().message(), "Communication timeout");
}

TEST_F(DriverStatusTest, AReelLoadedAfterAnEmptyFeederClearsTheMetrics) {
    LogCapture log;
    answer(sensorsRequest, {{0x00, 0x00, 0x00}});
    // The first status already reports a loaded reel: nothing to clear.
    answer(statusRequest, {deviceState(0, 1)});
    ASSERT_TRUE(driver->getStatus());
    // After a print answered with data 0x06 (LastTicket, per ParserTest), the metrics are marked
    // empty.
    answer({0x90, 0x11, 0x01}, {{0x00, 0x06}});
    ASSERT_FALSE(driver->print(nlohmann::json()));
    ASSERT_TRUE(driver->getMetrics().getMarkedEmpty());
    // A loaded-reel status with no unloaded status before it leaves the empty mark in place.
    ASSERT_TRUE(driver->getStatus());
    EXPECT_TRUE(driver->getMetrics().getMarkedEmpty());

    // Feeder states 0 and 4 both count as not loaded, so the loaded status that follows each one
    // must clear the metrics.
    for (const uint8_t before : {uint8_t{0}, uint8_t{4}}) {
        answer(statusRequest, {deviceState(0, before)});
        ASSERT_TRUE(driver->getStatus());
        EXPECT_TRUE(driver->getMetrics().getMarkedEmpty());
        answer(statusRequest, {deviceState(0, 1)});
        const auto status = driver->getStatus();
        ASSERT_TRUE(status);
        EXPECT_FALSE(driver->getMetrics().getMarkedEmpty());
        EXPECT_TRUE(status->getSensors().at(Status::Reel1Paper));
        driver->print(nlohmann::json()); // marks the reel empty again
    }
    const std::string text = log.text();
    const std::string line = "[DDM::Driver] Reel loaded, clearing metrics...";
    const auto first = text.find(line);
    ASSERT_NE(first, std::string::npos);
    // Searching again from just past the first hit requires the clearing line at least twice, once
    // per loop pass.
    EXPECT_NE(text.find(line, first + 1), std::string::npos);
}

// While a tag is in the field and the link is alive, the status poll leaves the device to the NFC
// traffic and the last status stands. Before any status was built there is none to keep: the device is
// asked, since a default (inactive) answer would make the engine tear the driver down.
TEST_F(DriverStatusTest, ATagInTheFieldKeepsTheLastStatus) {
    answer(sensorsRequest, {{0x00, 0x40, 0x00}});
    answer(statusRequest, {deviceState(1, 1)});
    // A tag detection event with one uid byte, so the parser now holds a card.
    usb->inject(corvane::test::deviceFrame({0x31, 0x01, 0x00, 0x00, 0x00, 0x00, 0xAB}));
    ASSERT_FALSE(driver->ping()); // answered after the event was handled
    const auto first = driver->getStatus();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->getIsActive());
    // With no status built yet, the tag in the field does not stop this first poll from sending
    // each request once.
    EXPECT_EQ(count(sensorsRequest), 1u);
    EXPECT_EQ(count(statusRequest), 1u);

    const auto sentBefore = sent().size();
    const auto kept = driver->getStatus();
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, *first);
    EXPECT_EQ(sent().size(), sentBefore) << "the device is left to the NFC traffic";
}

TEST_F(DriverStatusTest, IdentityAndConnection) {
    EXPECT_EQ(*driver->getManufacturer(), "ddm hopt+schuler");
    EXPECT_EQ(*driver->getModel(), "900 Parking Ticket Dispenser");
    EXPECT_EQ(*driver->getConnectionType(), zelmo::Corvane::Dispensers::Usb);
    // A no-error return means the Eltra resources are accepted.
    EXPECT_FALSE(driver->loadResources(zelmo::Corvane::Dispensers::EltraSistemi::Resources()));
    EXPECT_EQ(driver->getConfig()["rfid"]["internal"]["port"], 1973);
}

TEST_F(DriverStatusTest, StoppingANeverStartedDriverIsSkipped) {
    LogCapture log;
    driver->stop();
    // The second stop checks that a repeated call is skipped as well.
    driver->stop();
    EXPECT_THAT(log.text(), HasSubstr("[DDM::Driver] stop: skipped"));
}

TEST_F(DriverStatusTest, FirmwareUpgradeStreamsTheFileWithProgress) {
    LogCapture log;
    std::vector<float> progress;
    driver->firmwareUpgradeProgress.connect([&](float p) { progress.push_back(p); });
    // A missing file fails before anything is sent, and the path is logged after "Could not open
    // file".
    EXPECT_EQ(driver->firmwareUpgrade(scratch.file("missing.bin"), 0), ErrorCode::MalformedRequest);
    {
        std::ofstream file(scratch.file("fw.bin"), std::ios::binary);
        file << std::string(1500, '\x5A');
    }
    EXPECT_FALSE(driver->firmwareUpgrade(scratch.file("fw.bin"), 0x1234));
    // Only the start and end progress values are reported for this 1500-byte image, and the erase
    // (0x36) and reset (0x33) payloads each go out once.
    EXPECT_EQ(progress, (std::vector<float>{0.0f, 100.0f}));
    EXPECT_EQ(count({0x36}), 1u);
    EXPECT_EQ(count({0x33}), 1u);
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr(" - Could not open file: " + scratch.file("missing.bin")));
    EXPECT_THAT(text, HasSubstr("firmware_update=Success"));
}
