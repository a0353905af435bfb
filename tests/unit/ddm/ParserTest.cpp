/*
 * Tests the parser's request encoding and reply decoding against a fixture that records each sent
 * payload and answers by payload match. Replies start with a status byte. 0x00 lets the following
 * bytes be decoded, and other values become the call's error. Size checks log the expected count
 * and the actual count of bytes after that status byte, then return EMSGSIZE. The file also covers
 * info caching and its reset by restart events, the once-only status log, the Decode helpers and
 * the makePrintBufferText record builder.
 */
#include "DeviceFixture.h"
#include "LogCapture.h"
#include "WaitFor.h"
#include "ddm/Decode.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>

using namespace DdmHoptSchuler::ParkingTicketDispenser;
using corvane::test::Bytes;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// EMSGSIZE in the generic category is what every size check returns.
std::error_code emsgsize() {
    return {EMSGSIZE, std::generic_category()};
}

class ParserTest : public DeviceFixture {};

} // namespace

TEST_F(ParserTest, EachRequestSendsItsPayload) {
    struct Case {
        const char* name;
        std::function<void(Parser&)> call;
        Bytes payload;
    };
    // Multi-byte arguments go out big-endian: 258 becomes 00 00 01 02 and 0x0102 becomes 01 02.
    // samSelect sends only the low byte 0x02.
    const Case cases[] = {
        {"ping", [](Parser& p) { p.ping(); }, {0x72, 0x01}},
        {"reset", [](Parser& p) { p.reset(); }, {0x33}},
        {"print", [](Parser& p) { p.print(); }, {0x90, 0x11, 0x01}},
        {"front", [](Parser& p) { p.moveCaptureToFront(); }, {0x90, 0x08}},
        {"rear", [](Parser& p) { p.moveCaptureToRear(); }, {0x90, 0x0B}},
        {"inner", [](Parser& p) { p.moveCaptureToInner(); }, {0x90, 0xF0}},
        {"bufferClear", [](Parser& p) { p.printBufferClear(); }, {0xCD, 0x00}},
        {"bufferPush",
         [](Parser& p) {
             p.printBufferPushBlock({0xAA, 0xBB});
         },
         {0xCD, 0x01, 0xAA, 0xBB}},
        {"configGet", [](Parser& p) { (void)p.configGet(ConfigOption::CutterOffset); }, {0xE2, 0x05}},
        {"configSet",
         [](Parser& p) { p.configSet(ConfigOption::TolerancePositive, 258); },
         {0xE3, 0x0B, 0x00, 0x00, 0x01, 0x02}},
        {"configSetBig",
         [](Parser& p) { p.configSet(ConfigOption::CutterOffset, 0xA1B2C3D4); },
         {0xE3, 0x05, 0xA1, 0xB2, 0xC3, 0xD4}},
        {"status", [](Parser& p) { (void)p.getDeviceStatus(); }, {0x28}},
        {"sensors", [](Parser& p) { (void)p.getDeviceSensors(); }, {0x27, 0x03}},
        {"firmwareClear", [](Parser& p) { p.firmwareClear(); }, {0x36}},
        {"power", [](Parser& p) { p.nfcAntenaPower(3); }, {0x29, 0x10, 0x00, 0x00, 0x00, 0x03}},
        {"protocols",
         [](Parser& p) { p.nfcAntenaActivateProtocol(uint8_t{1}, uint8_t{2}); },
         {0x25, 0x00, 0x01, 0x00, 0x02}},
        {"tagQuery", [](Parser& p) { (void)p.nfcIoctl(1); }, {0x29, 0x30, 0x01, 0x00, 0x01}},
        {"blockExchange",
         [](Parser& p) {
             (void)p.nfcBlockExchange(7, {0x30, 0x04});
         },
         {0x2A, 0x07, 0x30, 0x04}},
        {"samSelect", [](Parser& p) { p.samSelect(0x0102); }, {0xBC, 0x02}},
        {"samEnable", [](Parser& p) { p.samEnable(0x0102); }, {0xBD, 0x10, 0x00, 0x01, 0x02}},
        {"samDisable", [](Parser& p) { p.samDisable(0x0102); }, {0xBD, 0x10, 0x01, 0x01, 0x02}},
        {"samIoctl", [](Parser& p) { (void)p.samIoctl(0x0102); }, {0xBD, 0x30, 0x02, 0x01, 0x02}},
        {"samTransfer",
         [](Parser& p) {
             (void)p.samTransfer({0x00, 0xA4});
         },
         {0xBB, 0x00, 0xA4}},
    };
    // Each call must add exactly one payload, so a request that sent a follow-up or retry would
    // fail here.
    for (const auto& c : cases) {
        const std::size_t before = sent().size();
        c.call(*parser);
        const auto payloads = sent();
        ASSERT_EQ(payloads.size(), before + 1) << c.name;
        EXPECT_EQ(payloads.back(), c.payload) << c.name;
    }
}

TEST_F(ParserTest, FirmwareBlocksCarryTheirAddressAndLength) {
    Bytes block(1024, 0x5A);
    // 0x012345 fills the three address bytes as 01 23 45, and the 1024-byte length goes out as 04
    // 00.
    ASSERT_FALSE(parser->firmwareWriteBlock(0x012345, block));
    const Bytes payload = sent().back();
    ASSERT_EQ(payload.size(), 1030u);
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 6), (Bytes{0x34, 0x01, 0x23, 0x45, 0x04, 0x00}));
}

TEST_F(ParserTest, ConfigGetReadsABigEndianWordAndRefusesShortAnswers) {
    // After the 0x00 status, 00 00 01 2C is read as 0x12C = 300.
    answer({0xE2, 0x0B}, {0x00, 0x00, 0x00, 0x01, 0x2C});
    const auto value = parser->configGet(ConfigOption::TolerancePositive);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 300u);

    LogCapture log;
    // Three value bytes fall short of the four the word needs.
    answer({0xE2, 0x0B}, {0x00, 0x00, 0x01, 0x2C});
    EXPECT_EQ(parser->configGet(ConfigOption::TolerancePositive).error(), emsgsize());
    EXPECT_THAT(log.text(),
                HasSubstr("[DDM::Parser] configGet: Malformed response size: expected_min=4 actual=3"));
}

// Answers too short for their record are refused instead of read past their end.
TEST_F(ParserTest, ShortAnswersAreRefusedWithTheSizeTheyNeeded) {
    struct Case {
        const char* name;
        Bytes request;
        Bytes reply;
        std::function<std::error_code(Parser&)> call;
        const char* line;
    };
    // samNoAtr's reply ends at its ATR length byte, and samCutAtr's length byte 4 goes with a
    // needed size of 18 rather than 14. tagQuery needs exactly 7 bytes, so it refuses 8 as well.
    const Case cases[] = {
        {"sensors",
         {0x27, 0x03},
         {0x00, 0x80},
         [](Parser& p) { return p.getDeviceSensors().error(); },
         "getDeviceSensors: Malformed response size: expected_min=2 actual=1"},
        {"status",
         {0x28},
         {0x00, 0x00, 0x01},
         [](Parser& p) { return p.getDeviceStatus().error(); },
         "getDeviceStatus: Malformed response size: expected_min=3 actual=2"},
        {"tagQuery",
         {0x29, 0x30, 0x01, 0x00, 0x00},
         {0x00, 1, 2, 3, 4, 5, 6, 7, 8},
         [](Parser& p) { return p.nfcIoctl(0).error(); },
         "nfcIoctl: Malformed response size: expected=7 actual=8"},
        {"samShort",
         {0xBD, 0x30, 0x02, 0x00, 0x00},
         {0x00, 5, 0x33, 0, 0, 0, 1, 0, 0, 2},
         [](Parser& p) { return p.samIoctl(0).error(); },
         "samIoctl: Malformed response size: expected_min=10 actual=9"},
        {"samNoAtr",
         {0xBD, 0x30, 0x02, 0x00, 0x00},
         {0x00, 5, 0x33, 0, 0, 0x0F, 0xA0, 0, 0, 0x25, 0x80, 0x02},
         [](Parser& p) { return p.samIoctl(0).error(); },
         "samIoctl: Malformed response size: expected_min=14 actual=11"},
        // The ATR length byte announces 4 bytes; the answer stops after two of them.
        {"samCutAtr",
         {0xBD, 0x30, 0x02, 0x00, 0x00},
         {0x00, 5, 0x33, 0, 0, 0x0F, 0xA0, 0, 0, 0x25, 0x80, 4, 0x3B, 0x8F, 0x01, 0x00},
         [](Parser& p) { return p.samIoctl(0).error(); },
         "samIoctl: Malformed response size: expected_min=18 actual=15"},
    };
    // A fresh LogCapture per case keeps one case's line from satisfying the next.
    for (const auto& c : cases) {
        LogCapture log;
        answer(c.request, c.reply);
        EXPECT_EQ(c.call(*parser), emsgsize()) << c.name;
        EXPECT_THAT(log.text(), HasSubstr(c.line)) << c.name;
    }
}

TEST_F(ParserTest, SamSlotAnswersDecode) {
    // State 0x00 right after the status byte is an empty slot: no more bytes are needed and the
    // ATR stays empty.
    answer({0xBD, 0x30, 0x02, 0x00, 0x01}, {0x00, 0x00});
    auto empty = parser->samIoctl(1);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->state, SamState::Not);
    EXPECT_TRUE(empty->atr.empty());

    LogCapture muteLog;
    // Clock 0x0FA0 = 4000 and baud 0x2580 = 9600 are read big-endian. The bytes set to 9 around
    // them change neither value, and a Mute slot has no ATR to read.
    answer({0xBD, 0x30, 0x02, 0x00, 0x01}, {0x00, 0x03, 0x50, 9, 9, 0x0F, 0xA0, 9, 9, 0x25, 0x80});
    const auto mute = parser->samIoctl(1);
    ASSERT_TRUE(mute);
    EXPECT_EQ(mute->state, SamState::Mute);
    EXPECT_EQ(mute->clock, 4000u);
    EXPECT_EQ(mute->baud, 9600u);
    EXPECT_TRUE(mute->atr.empty());
    EXPECT_THAT(muteLog.text(),
                HasSubstr("samIoctl: slot=1 state=Mute voltage=5V clock=4000 baud=9600 protocol=T0"));

    LogCapture log;
    // ATR length 3 takes the next three bytes. The byte after them is the protocol (1, logged T1),
    // followed by the two extra bytes.
    answer({0xBD, 0x30, 0x02, 0x00, 0x01},
           {0x00, 0x05, 0x33, 0, 0, 0x0F, 0xA0, 0, 0, 0x25, 0x80, 3, 0x3B, 0x8F, 0x80, 0x01, 0xAA, 0xBB});
    const auto ok = parser->samIoctl(1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->atr, (Bytes{0x3B, 0x8F, 0x80}));
    EXPECT_EQ(ok->protocol, 1);
    EXPECT_EQ(ok->extra1, 0xAA);
    EXPECT_EQ(ok->extra2, 0xBB);
    EXPECT_THAT(log.text(),
                HasSubstr("samIoctl: slot=1 state=Ok voltage=3.3V clock=4000 baud=9600 protocol=T1"));
}

TEST_F(ParserTest, TagQueryDecodes) {
    // After the status byte come a two-byte protocol, a two-byte ATQA, then the SAK, application
    // and sub-application bytes, seven in all.
    answer({0x29, 0x30, 0x01, 0x00, 0x00}, {0x00, 0x00, 0x01, 0x00, 0x44, 0x08, 0x01, 0x0F});
    const auto info = parser->nfcIoctl(0);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->protocol, 0x0001);
    EXPECT_EQ(info->atqa, 0x0044);
    EXPECT_EQ(info->sak, 0x08);
    EXPECT_EQ(info->application, 1);
    EXPECT_EQ(info->subApplication, 15);
    // No tag in the field: the device status comes back.
    answer({0x29, 0x30, 0x01, 0x00, 0x00}, {0x01});
    // Status 0x01 maps to NoTag.
    EXPECT_EQ(parser->nfcIoctl(0).error(), make_error_code(Status::NoTag));
}

TEST_F(ParserTest, InfoIsReadOnceWithSixRequests) {
    // Sub-request 0x03 is never sent. Serial bytes 0x12 0xAB become the hex text "12AB", and the
    // firmware text stops at its NUL.
    answer({0x72, 0x01}, {0x00, 0x12, 0xAB});
    answer({0x72, 0x02}, {0x00, '1', '.', '1', '.', '0', 0x00, 0x07});
    answer({0x72, 0x04}, {0x00, 'P', 'T', 'D'});
    answer({0x72, 0x05}, {0x00, 'r', '3'});
    answer({0x72, 0x06}, {0x00, '4', '2'});
    answer({0x72, 0x07}, {0x00, '2', '0', '2', '6'});
    const auto first = parser->getInfo();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->serial, "12AB");
    EXPECT_EQ(first->firmware, "1.1.0");
    EXPECT_EQ(first->model, "PTD");
    EXPECT_EQ(first->pcb, "r3");
    EXPECT_EQ(first->cycle, "42");
    EXPECT_EQ(first->date, "2026");
    // The second call is served from the cache, so sent() still lists only the six requests.
    ASSERT_TRUE(parser->getInfo());
    EXPECT_THAT(sent(), ElementsAre(Bytes{0x72, 0x01}, Bytes{0x72, 0x02}, Bytes{0x72, 0x04},
                                    Bytes{0x72, 0x05}, Bytes{0x72, 0x06}, Bytes{0x72, 0x07}));
}

TEST_F(ParserTest, AFailedOrShortInfoIsNotCached) {
    // A 3-byte firmware text is refused, ending this read after two requests.
    answer({0x72, 0x02}, {0x00, '1', '.', '1'});
    EXPECT_EQ(parser->getInfo().error(), emsgsize());
    // This time sub-request 0x04 fails with 0x0B (CommunicationTimeout) after three requests, and
    // nothing from the first two is cached.
    answer({0x72, 0x04}, {0x0B});
    answer({0x72, 0x02}, {0x00, '1', '.', '1', '.', '0'});
    EXPECT_EQ(parser->getInfo().error(), make_error_code(Status::CommunicationTimeout));
    // A model answer with no text is accepted, and the full read sends all six requests; 2 + 3 + 6
    // counts the three attempts.
    answer({0x72, 0x04}, {0x00});
    EXPECT_TRUE(parser->getInfo());
    EXPECT_EQ(sent().size(), 2u + 3u + 6u);
}

TEST_F(ParserTest, StatusSensorsAndInfoSendNothingWhileTheLinkIsDown) {
    // With the transport stopped, each call returns UsbError without putting anything on the wire.
    transport->stop();
    const auto usbError = make_error_code(Status::UsbError);
    EXPECT_EQ(parser->getDeviceStatus().error(), usbError);
    EXPECT_EQ(parser->getDeviceSensors().error(), usbError);
    EXPECT_EQ(parser->getInfo().error(), usbError);
    EXPECT_TRUE(sent().empty());
}

TEST_F(ParserTest, AnUnchangedDeviceStatusIsLoggedOnce) {
    // The last answer is remembered for the whole process: start from another one.
    answer({0x28}, {0x00, 0x00, 0x00, 0x00});
    ASSERT_TRUE(parser->getDeviceStatus());
    // Data 01 03 02 decodes to Busy, TicketInAntennaField and Jam.
    answer({0x28}, {0x00, 0x01, 0x03, 0x02});
    LogCapture log;
    const auto status = parser->getDeviceStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->activity, DeviceActivity::Busy);
    EXPECT_EQ(status->path, MainPathStatus::TicketInAntennaField);
    EXPECT_EQ(status->feeder, FeederStatus::Jam);
    ASSERT_TRUE(parser->getDeviceStatus());
    const std::string text = log.text();
    const std::string line = "getDeviceStatus: activity=Busy path=TicketInAntennaField feeder=Jam";
    // Equal first and last positions mean the line was logged once across two identical answers.
    EXPECT_EQ(text.find(line), text.rfind(line));
    EXPECT_NE(text.find(line), std::string::npos);
}

TEST_F(ParserTest, SensorWordDecodes) {
    // 0x40 in the first sensor byte sets front_inside and 0x02 in the second sets external_j4;
    // every other field must equal its default.
    answer({0x27, 0x03}, {0x00, 0x40, 0x02});
    const auto sensors = parser->getDeviceSensors();
    ASSERT_TRUE(sensors);
    Sensors expected;
    expected.front_inside = true;
    expected.external_j4 = true;
    EXPECT_EQ(*sensors, expected);
}

TEST_F(ParserTest, MovesReturnThePrinterStatusAndPrintFlagsItsWait) {
    bool printingSeen = false;
    // The responder runs while print waits for its answer, so it samples getIsPrinting
    // mid-exchange.
    usb->setResponder([&](const Bytes&) {
        printingSeen = parser->getIsPrinting();
        return std::vector<Bytes>{corvane::test::deviceFrame({0x00, 0x06})};
    });
    LogCapture log;
    // A 0x00 status with data 0x06 comes back as LastTicket in an error_code, and the printing
    // flag is cleared again afterwards.
    EXPECT_EQ(parser->print(), make_error_code(PrintStatus::LastTicket));
    EXPECT_TRUE(printingSeen);
    EXPECT_FALSE(parser->getIsPrinting());
    usb->setResponder([](const Bytes&) {
        return std::vector<Bytes>{corvane::test::deviceFrame({0x00, 0x00})};
    });
    // Data 0x00 decodes to Ok, which converts to no error.
    EXPECT_FALSE(parser->moveCaptureToInner());
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("[DDM::Parser] print: LastTicket"));
    EXPECT_THAT(text, HasSubstr("[DDM::Parser] moveCaptureToInner: Ok"));
}

TEST_F(ParserTest, ActivatingOneAntennaRepeatsTheOthersProtocol) {
    parser->nfcAntenaActivateProtocol(Antena::External, 3);
    parser->nfcAntenaActivateProtocol(Antena::Internal, 1);
    // The Internal activation carries 3, the protocol set for External, instead of the 1 passed.
    EXPECT_THAT(sent(),
                ElementsAre(Bytes{0x25, 0x00, 0x00, 0x00, 0x03}, Bytes{0x25, 0x00, 0x01, 0x00, 0x03}));
}

TEST(PrintBufferText, RecordLayout) {
    // Traced layout: 00 02 in both records, the byte 0, then 20 and 10 as 16-bit big-endian words.
    // The bytes 1 and 1 and the two rotations follow, then the last argument. A one-byte text
    // length 2 and the text "AB" end the record.
    EXPECT_EQ(
        Parser::makePrintBufferText("AB", 0, 20, 10, 1, 1, Rotation::R0, Rotation::R0, 0),
        (Bytes{0x00, 0x02, 0x00, 0x00, 0x14, 0x00, 0x0A, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x41, 0x42}));
    // An empty text still writes its length byte, 00, with nothing after it.
    EXPECT_EQ(Parser::makePrintBufferText("", 3, 0x1234, 0xABCD, 5, 6, Rotation::R3, Rotation::R1, 7),
              (Bytes{0x00, 0x02, 0x03, 0x12, 0x34, 0xAB, 0xCD, 0x05, 0x06, 0x03, 0x01, 0x07, 0x00}));
}

TEST(MovePrintStatus, OnlyAnOkAnswerCarriesOne) {
    const struct {
        uint8_t code;
        Bytes data;
        std::optional<PrintStatus> expected;
    } cases[] = {
        {0x00, {0x00}, PrintStatus::Ok}, {0x00, {0x06, 0x01}, PrintStatus::LastTicket},
        {0x00, {}, std::nullopt},        {0x0A, {0x00}, std::nullopt},
        {0x09, {0x06}, std::nullopt},    {0x16, {}, std::nullopt},
    };
    // Only status 0x00 with at least one data byte yields a status, read from the first data byte;
    // further data bytes are ignored.
    for (const auto& c : cases)
        EXPECT_EQ(Decode::printStatus(c.code, c.data), c.expected) << int{c.code} << " " << c.data.size();
}

TEST(FirmwareText, EndsAtTheFirstNulOrNonPrintableByte) {
    const auto bytes = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
    using namespace std::string_literals;
    // The text ends at the first NUL, CR or 0xFF byte, so trailing bytes and line endings are
    // dropped.
    const struct {
        std::string answer;
        std::string expected;
    } cases[] = {
        {"1.1.0", "1.1.0"},       {"1.10.0", "1.10.0"},   {"10.20.30", "10.20.30"}, {"1.1.0\0\x07"s, "1.1.0"},
        {"1.10.0\r\n", "1.10.0"}, {"1.1.0\xFF", "1.1.0"}, {"\0\0\0\0\0"s, ""},
    };
    for (const auto& c : cases) {
        const auto text = Decode::firmwareText(bytes(c.answer));
        ASSERT_TRUE(text) << c.expected;
        EXPECT_EQ(*text, c.expected);
    }
    // A 3-byte answer is refused.
    EXPECT_FALSE(Decode::firmwareText(bytes("1.1")));
}

// The device starting its firmware (after an upgrade, or on its own) outdates what it said of itself.
TEST_F(ParserTest, AFirmwareRestartEventMakesTheInfoReadAgain) {
    answer({0x72, 0x02}, {0x00, '1', '.', '0', '.', '9'});
    ASSERT_EQ(parser->getInfo()->firmware, "1.0.9");
    answer({0x72, 0x02}, {0x00, '1', '.', '1', '.', '0'});
    // The cache holds the first answer until a restart event arrives.
    EXPECT_EQ(parser->getInfo()->firmware, "1.0.9") << "kept";
    // The counter is atomic because the signal fires on the polling thread.
    std::atomic<int> restarts{0};
    parser->firmwareRestarted.connect([&] { ++restarts; });
    const struct {
        uint8_t event;
        Bytes answer;
        const char* firmware;
    } cases[] = {
        {0x32, {0x00, '1', '.', '1', '.', '0'}, "1.1.0"},
        {0x33, {0x00, '1', '.', '1', '0', '.', '2'}, "1.10.2"},
    };
    for (const auto& c : cases) {
        answer({0x72, 0x02}, c.answer);
        const int before = restarts;
        // Events 0x32 and 0x33 both emit firmwareRestarted, after which getInfo reads the firmware
        // text again.
        event({c.event});
        // waitFor polls because the signal fires on the polling thread, not in this one.
        ASSERT_TRUE(waitFor([&] { return restarts == before + 1; }));
        EXPECT_EQ(parser->getInfo()->firmware, c.firmware);
    }
}
