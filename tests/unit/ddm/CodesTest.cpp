/*
 * Checks the texts that ddm/Codes.h gives for the device's code types, the two std::error_category
 * objects behind Status and PrintStatus, and how Sensors maps a 16-bit status word to named flags.
 * Each toStr returns a fixed name for a known value and a bracketed hex fallback for any other.
 * The tables compare whole strings, so any change to a text, however small, fails here.
 */
#include "ddm/Codes.h"
#include "ddm/Sensors.h"

#include <gtest/gtest.h>

using namespace DdmHoptSchuler::ParkingTicketDispenser;

TEST(DdmCodes, TextsAndFallbacks) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The fallbacks use two upper-case hex digits for byte-sized codes and four for NfcProtocol,
    // as in 0x0003. SamVoltage is the exception: its fallback is the bare hex "0x12", with no
    // angle brackets. 0x31 and 0x40 both give "event", so that text covers more than one status
    // value.
    const Case cases[] = {
        {toStr(Status(0x31)), "event"},
        {toStr(Status(0x40)), "event"},
        {toStr(Status(0x1A)), "<unknown-status(0x1A)>"},
        {toStr(Status(0x09)), "This command is not supported"},
        {toStr(Status(10)), "UnkownError"},
        {toStr(Command(0x90)), "Move"},
        {toStr(Command(0x26)), "<unknown-command(0x26)>"},
        {toStr(Event(0x45)), "<unknown-event(0x45)>"},
        {toStr(Event(0x3F)), "contactless tag is detected and SelectPPSE is performed"},
        {toStr(NfcProtocol(0x0003)), "<unknown-protocol(0x0003)>"},
        {toStr(NfcProtocol(0x0040)), "Cts"},
        {toStr(SamVoltage(0x12)), "0x12"},
        {toStr(SamVoltage(0x33)), "3.3V"},
        {toStr(PrintStatus(5)), "Parked"},
        {toStr(PrintStatus(10)), "<unknown-print-status(0x0A)>"},
        {toStr(ConfigOption(11)), "TolerancePositive"},
        {toStr(ConfigOption(4)), "<unknown-configoption(0x04)>"},
        {toStr(Antena(1)), "external"},
        {toStr(Antena(2)), "<unknown-antena(0x02)>"},
        {toStr(NfcApp(2)), "<unknown-application(0x02)>"},
        {toStr(NfcSubApp(19)), "Ntag4xx"},
        {toStr(NfcSubApp(20)), "<unknown-subapp(0x14)>"},
        {toStr(SamState(6)), "Deinit"},
        {toStr(SamState(7)), "<unknown-samstate(0x07)>"},
        {toStr(DeviceActivity(2)), "<unknown-activitystatus(0x02)>"},
        {toStr(MainPathStatus(3)), "TicketInAntennaField"},
        {toStr(MainPathStatus(6)), "<unknown-pathstatus(0x06)>"},
        {toStr(FeederStatus(3)), "<unknown-feederstatus(0x03)>"},
        {toStr(FeederStatus(4)), "Moving"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, c.expected);
}

// The strings are compared byte for byte: the UTF-8 typographic apostrophe and the double spaces
// after some full stops are part of the expected texts.
TEST(DdmCodes, StatusTextsKeepTheirDoubleSpacesAndTypographicApostrophes) {
    const std::string timeout = toStr(Status(6));
    EXPECT_EQ(timeout,
              "Timeout error will be reported when the tag doesn\xE2\x80\x99t answer to the APDU.  In this "
              "case the tag should be reactivated");
    EXPECT_EQ(toStr(Status(16)), "User firmware doesn\xE2\x80\x99t exists");
    EXPECT_NE(toStr(Status(5)).find("bit count error.  This error"), std::string::npos);
    EXPECT_NE(toStr(Status(5)).find("operating field.  While polling"), std::string::npos);
    EXPECT_NE(toStr(Status(5)).find("distance. In this case"), std::string::npos);
}

// The two codes with value 1 compare unequal because their categories differ, and the Ok of either
// converts to false. message(0x107) gives the same name as PrintStatus 7.
TEST(DdmCodes, ErrorCategories) {
    EXPECT_EQ(make_error_code(PrintStatus(2)).message(), "JamDetected");
    EXPECT_EQ(make_error_code(Status(12)).message(), "USB connection or communication error");
    EXPECT_STREQ(make_error_code(Status(12)).category().name(), "ddm hopt+schuler");
    EXPECT_STREQ(make_error_code(PrintStatus(0)).category().name(), "ddm hopt+schuler printer status");
    EXPECT_FALSE(make_error_code(PrintStatus::Ok));
    EXPECT_FALSE(make_error_code(Status::Ok));
    EXPECT_EQ(printStatusCategory().message(0x107), "PaperSlippage");
    EXPECT_NE(make_error_code(Status(1)), make_error_code(PrintStatus(1)));
}

// From these cases: bit 15 sets front, bit 14 front_inside, bit 3 ticket_position and bit 1
// external_j4, while bit 0 sets no field. toJson writes 15 keys, one for each flag.
TEST(DdmSensors, WordBitsMapToFields) {
    EXPECT_EQ(Sensors::fromWord(0x8000), (Sensors{.front = true}));
    EXPECT_EQ(Sensors::fromWord(0x0002), (Sensors{.external_j4 = true}));
    EXPECT_EQ(Sensors::fromWord(0x0001), Sensors{});
    EXPECT_EQ(Sensors::fromWord(0x4002), (Sensors{.front_inside = true, .external_j4 = true}));
    EXPECT_NE(Sensors{}, (Sensors{.ticket_position = true}));
    const auto json = Sensors::fromWord(0x0008).toJson();
    EXPECT_EQ(json.size(), 15u);
    EXPECT_EQ(json["ticket_position"], true);
    EXPECT_EQ(json["front"], false);
    EXPECT_TRUE(json.contains("main_rear_before_reel"));
}
