/*
 * Integration tests that check how the driver prints tickets on the simulated printer. Each test
 * sets the simulator's next reply with sim.command, calls print, and then reads back the frames,
 * the log, the print metrics or the .lastTickets file. A printed ticket travels as one frame with
 * letter 'L' whose data is the layout text. Most tests check that a ticket which is refused leaves
 * the printer untouched and counts no metric, so a refused ticket has to be caught before anything
 * goes out on the link.
 */
#include "SimulatedPrinter.h"

#include "ErrorCode.h"
#include "Status.h"

#include <gmock/gmock.h>

#include <optional>
#include <stdexcept>

using namespace corvane::test;
using ::testing::HasSubstr;
using zelmo::Corvane::ErrorCode;
using zelmo::Corvane::Status;
using zelmo::Corvane::Dispensers::PrintStatus;
using json = nlohmann::json;

namespace {

// One element of each kind. The numbers come back in kLayout as four hex digits, e.g. xpos 10 as
// 000a and ypos 200 as 00c8.
const json kTicket = json::parse(R"([
    {"type": "text", "data": {"font": 2, "xpos": 10, "ypos": 20, "text": "Hello"}},
    {"type": "barcode", "data": {"code": "EAN13", "xpos": 10, "ypos": 20, "height": 80, "barcode": "5901234123457"}},
    {"type": "qr", "data": {"xpos": 100, "ypos": 200, "qr": "HELLO WORLD"}},
    {"type": "line", "data": {"fromX": 0, "fromY": 300, "toX": 500, "toY": 300}},
    {"type": "square", "data": {"fromX": 10, "fromY": 400, "toX": 200, "toY": 350, "width": 3}}
])");

// The QR record leads although the QR is third in kTicket, and the other records keep their ticket
// order. Text font 2 at (10,20) reads "1" "02" "000a" "0014" "0000" "1" "Hello". The square keeps
// fromY 400 (0190) ahead of toY 350 (015e) as the ticket gives them, with width 3 as "03".
const std::string kLayout = "51"
                            "0064"
                            "00c8"
                            "6"
                            "1"
                            "HELLO WORLD\n"
                            "102000a001400001Hello\n"
                            "014000a00140000505901234123457\n"
                            "30000012c01f4012c02\n"
                            "4000a019000c8015e03\n";

// A status the metrics never counted is read as 0 instead of failing the lookup.
unsigned long count(const zelmo::Corvane::Metrics& metrics, PrintStatus status) {
    const auto counts = metrics.getPrintMetrics();
    const auto found = counts.find(status);
    return found == counts.end() ? 0 : found->second;
}

// Only 'L' frames are kept, so the status and other frames the fixture exchanges do not disturb
// the counts.
std::vector<ElgSimulator::Frame> layoutFrames(ElgSimulator& sim) {
    std::vector<ElgSimulator::Frame> frames;
    for (const auto& frame : sim.frames())
        if (frame.letter == 'L')
            frames.push_back(frame);
    return frames;
}

class DriverPrint : public SimulatedPrinter {};

// A correct LRC and exactly one Ok count show that the layout went out whole and was counted once.
TEST_F(DriverPrint, SendsTheLayoutTextWithQrFirst) {
    EXPECT_EQ(driver->print(kTicket), std::error_code(ErrorCode::Success));
    const auto frames = layoutFrames(sim);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, kLayout);
    EXPECT_TRUE(frames[0].lrcOk);
    EXPECT_EQ(count(driver->getMetrics(), PrintStatus::Ok), 1u);
}

// nlohmann::json keeps object members sorted by key, so "a" (text) comes before "b" (line)
// whatever order they were written in. The line has no width, yet its record still ends in "02",
// as the line in kLayout does.
TEST_F(DriverPrint, ObjectMembersAreTheElementsInKeyOrder) {
    const json ticket = {
        {"b", {{"type", "line"}, {"data", {{"fromX", 1}, {"fromY", 2}, {"toX", 3}, {"toY", 4}}}}},
        {"a", {{"type", "text"}, {"data", {{"font", 1}, {"xpos", 0}, {"ypos", 0}, {"text", "A"}}}}}};
    EXPECT_FALSE(driver->print(ticket));
    const auto frames = layoutFrames(sim);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, "1010000000000001A\n"
                              "300010002000300040"
                              "2\n");
}

// An empty array is not refused: one 'L' frame still goes out, with empty data.
TEST_F(DriverPrint, EmptyTicketSendsEmptyLayout) {
    EXPECT_FALSE(driver->print(json::array()));
    const auto frames = layoutFrames(sim);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, "");
}

// code is the three-character reply the simulator gives to the 'L' frame. counted is the one
// metric expected to rise, and nullopt means none rises. jammed is the driver's expected jam flag
// afterwards.
struct ReplyCase {
    const char* code;
    ErrorCode result;
    std::optional<PrintStatus> counted;
    bool jammed;
};

class DriverPrintReply : public SimulatedPrinter, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(DriverPrintReply, MapsCodeToResultAndMetrics) {
    const ReplyCase& c = GetParam();
    sim.command(std::string("reply L ") + c.code);
    captureLog();
    EXPECT_EQ(driver->print(kTicket), std::error_code(c.result));
    const std::string log = capturedLog();

    // All counts are summed so that a reply bumping a second status would also fail the test.
    const auto counts = driver->getMetrics().getPrintMetrics();
    unsigned long total = 0;
    for (const auto& [status, n] : counts)
        total += n;
    if (c.counted) {
        EXPECT_EQ(total, 1u);
        EXPECT_EQ(count(driver->getMetrics(), *c.counted), 1u);
    } else {
        EXPECT_EQ(total, 0u);
    }
    EXPECT_EQ(driver->isJammed(), c.jammed);
    // A success logs the printed line, and any other result logs the ErrorCode's own message text.
    if (c.result == ErrorCode::Success)
        EXPECT_THAT(log, HasSubstr("Ticket printed successfully"));
    else
        EXPECT_THAT(log, HasSubstr("Device reported: " + std::error_code(c.result).message()));
}

// Both 000 and 999 count as success. 007, 020 and 100 all lead to a jam, and only these set the
// jam flag.
INSTANTIATE_TEST_SUITE_P(
    Codes, DriverPrintReply,
    ::testing::Values(ReplyCase{"000", ErrorCode::Success, PrintStatus::Ok, false},
                      ReplyCase{"999", ErrorCode::Success, PrintStatus::Ok, false},
                      ReplyCase{"010", ErrorCode::NoMoreTickets, PrintStatus::NoPaper, false},
                      ReplyCase{"007", ErrorCode::JammingError, PrintStatus::JamDetected, true},
                      ReplyCase{"020", ErrorCode::JammingError, PrintStatus::JamDetected, true},
                      ReplyCase{"100", ErrorCode::JammingError, PrintStatus::JamDetected, true},
                      ReplyCase{"008", ErrorCode::TicketInMouth, PrintStatus::PathBlocked, false},
                      ReplyCase{"030", ErrorCode::TicketInTransport, std::nullopt, false},
                      ReplyCase{"040", ErrorCode::ValueOutOfRange, std::nullopt, false},
                      ReplyCase{"070", ErrorCode::FontNotPresent, std::nullopt, false},
                      ReplyCase{"500", ErrorCode::MalformedRequest, std::nullopt, false},
                      ReplyCase{"900", ErrorCode::WrongPrinterConfiguration, std::nullopt, false}));

// Reply 007 logs the last-ticket message word for word, comma spacing included. clearJamming is
// what lowers the flag again.
TEST_F(DriverPrint, LastTicketIsReportedAsJam) {
    sim.command("reply L 007");
    captureLog();
    EXPECT_EQ(driver->print(kTicket), ErrorCode::JammingError);
    EXPECT_THAT(capturedLog(), HasSubstr("Last ticket detected , this should never happen the printer has "
                                         "probably jammed"));
    driver->clearJamming();
    EXPECT_FALSE(driver->isJammed());
}

TEST_F(DriverPrint, SecondFromLastMarksTheActiveReel) {
    // The unknown "foo" line is there to show that it survives the rewrite, keeping its place in
    // the file.
    writeFile(".lastTickets", "foo:true\nreel1LastTicket:false\nreel2LastTicket:false\n");
    sim.command("reply L 006");
    EXPECT_EQ(driver->print(kTicket), std::error_code(ErrorCode::Success));
    EXPECT_EQ(readFile(".lastTickets"), "foo:true\nreel1LastTicket:true\nreel2LastTicket:false\n");
    EXPECT_EQ(count(driver->getMetrics(), PrintStatus::Ok), 1u);
}

// With folder 2 the mark goes to reel 2. The file is written with both reel keys even though this
// test creates none beforehand.
TEST_F(DriverPrint, SecondFromLastOnFolderTwoMarksReelTwo) {
    driver->setConfig({{"folder", 2}});
    sim.command("reply L 006");
    EXPECT_EQ(driver->print(kTicket), std::error_code(ErrorCode::Success));
    EXPECT_EQ(readFile(".lastTickets"), "reel1LastTicket:false\nreel2LastTicket:true\n");
}

// The whole life of a reel: the mark hides the last ticket, the empty reel clears it, the reload
// clears the metrics once.
TEST_F(DriverPrint, MarkedReelRunsEmptyAndIsReloaded) {
    // Reel sensor clear, as set by the simulator's status string.
    sim.command("status 000000000");
    ASSERT_TRUE(driver->getStatus());
    sim.command("reply L 006");
    ASSERT_FALSE(driver->print(kTicket));
    ASSERT_EQ(count(driver->getMetrics(), PrintStatus::Ok), 1u);

    // With the status string unchanged, the mark alone makes reel 1 read as without paper and
    // Empty, and the Ok count is not touched.
    auto status = driver->getStatus();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->getSensors()[Status::Reel1Paper]);
    EXPECT_EQ(status->getReelLevels()[0], Status::Empty);
    EXPECT_EQ(count(driver->getMetrics(), PrintStatus::Ok), 1u);

    // Changing the status string to 000000001 clears both reel marks in the file.
    sim.command("status 000000001");
    ASSERT_TRUE(driver->getStatus());
    EXPECT_EQ(readFile(".lastTickets"), "reel1LastTicket:false\nreel2LastTicket:false\n");

    // Two getStatus calls follow, yet the reload message must appear only once, and the Ok count
    // drops from 1 to 0.
    sim.command("status 000000000");
    captureLog();
    status = driver->getStatus();
    ASSERT_TRUE(status);
    ASSERT_TRUE(driver->getStatus());
    const std::string log = capturedLog();
    EXPECT_TRUE(status->getSensors()[Status::Reel1Paper]);
    EXPECT_EQ(count(driver->getMetrics(), PrintStatus::Ok), 0u);
    const auto first = log.find("Reel loaded, clearing metrics...");
    ASSERT_NE(first, std::string::npos);
    // Searching again from first + 1 finds no second "Reel loaded" line.
    EXPECT_EQ(log.find("Reel loaded", first + 1), std::string::npos);
}

TEST_F(DriverPrint, RequestErrorsSendNothing) {
    // Each entry is refused in its own way: data missing, an unknown type, 65536 as a coordinate,
    // a square lacking the width kTicket's square has, a negative xpos, an unknown text mode, and
    // a ticket that is a string instead of an array.
    const std::vector<json> tickets = {
        json::parse(R"([{"type": "text"}])"),
        json::parse(R"([{"type": "circle", "data": {}}])"),
        json::parse(R"([{"type": "line", "data": {"fromX": 0, "fromY": 0, "toX": 65536, "toY": 0}}])"),
        json::parse(R"([{"type": "square", "data": {"fromX": 0, "fromY": 0, "toX": 5, "toY": 9}}])"),
        json::parse(R"([{"type": "qr", "data": {"xpos": -1, "ypos": 0, "qr": "1"}}])"),
        json::parse(
            R"([{"type": "text", "data": {"font": 1, "xpos": 0, "ypos": 0, "text": "a", "mode": "up"}}])"),
        json::parse(R"("text")"),
    };
    for (const auto& ticket : tickets) {
        const std::error_code ec = driver->print(ticket);
        // Either of the two request errors is accepted, since the cases differ in which check
        // catches them.
        EXPECT_TRUE(ec == ErrorCode::MalformedRequest || ec == ErrorCode::ValueOutOfRange) << ticket.dump();
    }
    EXPECT_TRUE(layoutFrames(sim).empty());
    for (const auto& [status, n] : driver->getMetrics().getPrintMetrics())
        EXPECT_EQ(n, 0u) << zelmo::Corvane::Dispensers::toStr(status);
}

// Each content field goes into the link frame as it is: a control byte would end the frame early and
// let the rest of the field reach the printer as a command of its own.
TEST_F(DriverPrint, ControlCharactersInContentAreRefusedAndNothingIsSent) {
    const std::vector<char> controls = {'\x00', '\x01', '\x02', '\x03', '\x04', '\x06', '\x10',
                                        '\x12', '\x15', '\x1B', '\x1F', '\x7F', '\r',   '\t'};
    // Frames of every letter are counted, not just 'L' frames, so a partial or extra frame would
    // also show.
    const std::size_t before = sim.frames().size();
    for (const char control : controls) {
        // The test byte sits in the middle of the content so that the whole value has to be
        // checked, not just its ends.
        const std::string content = std::string("12") + control + "\x12\x02" + "\x1f|";
        const std::vector<json> tickets = {
            {{{"type", "text"}, {"data", {{"font", 2}, {"xpos", 0}, {"ypos", 0}, {"text", content}}}}},
            {{{"type", "barcode"},
              {"data", {{"code", "128B"}, {"xpos", 0}, {"ypos", 0}, {"height", 1}, {"barcode", content}}}}},
            {{{"type", "qr"}, {"data", {{"xpos", 0}, {"ypos", 0}, {"qr", content}}}}},
        };
        for (const auto& ticket : tickets)
            EXPECT_EQ(driver->print(ticket), ErrorCode::MalformedRequest)
                << "byte " << static_cast<int>(control) << " in " << ticket.dump();
    }
    EXPECT_EQ(sim.frames().size(), before) << "no frame of any kind reached the printer";
    for (const auto& [status, n] : driver->getMetrics().getPrintMetrics())
        EXPECT_EQ(n, 0u) << zelmo::Corvane::Dispensers::toStr(status);
}

// Bytes from 0x80 up, here the UTF-8 pair C3 A9, and printable ASCII reach the layout unchanged.
TEST_F(DriverPrint, PrintableAndHighBytesStillPrint) {
    const json ticket = {
        {{"type", "text"}, {"data", {{"font", 2}, {"xpos", 0}, {"ypos", 0}, {"text", "~ \xc3\xa9 !"}}}}};
    EXPECT_EQ(driver->print(ticket), ErrorCode::Success);
    const auto frames = layoutFrames(sim);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, "1020000000000001~ \xc3\xa9 !\n");
}

TEST_F(DriverPrint, UnknownSymbologyThrowsBeforeAnythingIsSent) {
    const json ticket = json::parse(
        R"([{"type": "barcode", "data": {"code": "UPC", "xpos": 0, "ypos": 0, "height": 1, "barcode": "1"}}])");
    // An unknown symbology leaves print by throwing std::out_of_range, not as an error code.
    EXPECT_THROW(driver->print(ticket), std::out_of_range);
    EXPECT_TRUE(layoutFrames(sim).empty());
}

TEST_F(DriverPrint, FailedExchangeIsReturnedAndNotCounted) {
    sim.command("nak 15");
    captureLog();
    // When the link exchange itself fails, print returns its code and logs it, and no print status
    // is counted.
    EXPECT_EQ(driver->print(kTicket), ErrorCode::ModuleFailedToAcknowledge);
    EXPECT_THAT(capturedLog(), HasSubstr("Command execution failed: ModuleFailedToAcknowledge"));
    for (const auto& [status, n] : driver->getMetrics().getPrintMetrics())
        EXPECT_EQ(n, 0u) << zelmo::Corvane::Dispensers::toStr(status);
}

TEST_F(DriverPrint, TextFollowsTheConfiguredCodePage) {
    const json ticket = {
        {{"type", "text"},
         {"data", {{"font", 4}, {"xpos", 300}, {"ypos", 16}, {"mode", "right"}, {"text", "A"}}}}};
    ASSERT_FALSE(driver->print(ticket));
    driver->setConfig({{"ccsid", 850}});
    ASSERT_FALSE(driver->print(ticket));
    const auto frames = layoutFrames(sim);
    ASSERT_EQ(frames.size(), 2u);
    // Default code page. Against the frame below, only the font field (84 vs 04) and the fifth
    // field (005A vs 010E) change with ccsid 850.
    EXPECT_EQ(frames[0].data, "1"
                              "84"
                              "0145"
                              "0010"
                              "005A"
                              "1"
                              "A\n");
    EXPECT_EQ(frames[1].data, "1"
                              "04"
                              "0145"
                              "0010"
                              "010E"
                              "1"
                              "A\n");
}

} // namespace

namespace {

// A layout the line cannot carry within the acknowledge limit would be cut off mid-frame and leave a
// truncated frame on the printer's input: it is refused before anything is sent.
TEST_F(DriverPrint, LayoutLongerThanTheLineCarriesInTimeIsRefused) {
    Timing t = timing();
    t.ackLimit = std::chrono::milliseconds(1000); // 856 bytes of layout at 960 bytes a second
    restart(t);
    // A text element adds 17 bytes to its text: a 16-character header plus the newline. So 800
    // characters make 817 bytes, and 900 make 917, which is over the 856-byte limit.
    const auto ticket = [](std::size_t length) {
        return json::array(
            {{{"type", "text"},
              {"data", {{"font", 2}, {"xpos", 10}, {"ypos", 20}, {"text", std::string(length, 'x')}}}}});
    };
    // Clearing first lets sim.raw() show that not even a partial byte of the refused layout went
    // out.
    sim.clear();
    EXPECT_EQ(driver->print(ticket(900)), ErrorCode::MalformedRequest);
    EXPECT_TRUE(sim.raw().empty());
    EXPECT_EQ(driver->print(ticket(800)), std::error_code(ErrorCode::Success));
    ASSERT_EQ(sim.frames().size(), 1u);
    EXPECT_EQ(sim.frames()[0].data.size(), 817u);
}

} // namespace
