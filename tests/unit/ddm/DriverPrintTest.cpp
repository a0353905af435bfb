/*
 * Checks Driver::print and the moves. A print clears the print buffer (CD 00), sends one CD 01
 * payload for each ticket element, and then sends the start-print command, whose answer carries a
 * status code and a printer status. The tests check the payloads sent, the error code returned,
 * the per-status counts in the metrics (including the metrics file) and the marked-empty state.
 * They also cover the retry after a failed first attempt and how park, dispose and eject report
 * errors.
 */
#include "DriverFixture.h"
#include "LogCapture.h"

#include "ErrorCode.h"
#include "Metrics.h"

#include <gmock/gmock.h>

using corvane::test::Bytes;
using testing::ElementsAre;
using testing::HasSubstr;
using zelmo::Corvane::ErrorCode;
using zelmo::Corvane::Metrics;
using zelmo::Corvane::Dispensers::PrintStatus;

namespace {

const Bytes clear{0xCD, 0x00};
const Bytes startPrint{0x90, 0x11, 0x01};

// A Move answer: the Ok status code followed by the printer status byte.
Bytes moveAnswer(uint8_t printStatus) {
    return {0x00, printStatus};
}

// Tickets here are objects keyed by element number; other cases pass arrays of elements.
const nlohmann::json exampleTicket =
    nlohmann::json::parse(R"({"1": {"type": "text", "data": {"xpos": 10, "ypos": 20, "text": "AB"}}})");

class DriverPrintTest : public DriverFixture {};

} // namespace

TEST_F(DriverPrintTest, ATextElementGoesThroughThePrintBuffer) {
    answer(startPrint, {moveAnswer(0)});
    EXPECT_FALSE(driver->print(exampleTicket));
    EXPECT_THAT(sent(), ElementsAre(clear,
                                    Bytes{0xCD, 0x01, 0x00, 0x02, 0x00, 0x00, 0x14, 0x00, 0x0A, 0x01, 0x01,
                                          0x00, 0x00, 0x00, 0x02, 0x41, 0x42},
                                    startPrint));
    EXPECT_EQ(driver->getMetrics().getPrintMetrics()[PrintStatus::Ok], 1u);
}

// landscape and right give 0, portrait and back 1, left 2, front 3. A non-string mode and a
// missing mode both give 0.
TEST_F(DriverPrintTest, ModesSelectTheRotation) {
    struct Case {
        nlohmann::json mode;
        uint8_t rotation;
    };
    const Case cases[] = {{"landscape", 0}, {"right", 0}, {"portrait", 1}, {"back", 1},
                          {"left", 2},      {"front", 3}, {3, 0},          {nullptr, 0}};
    answer(startPrint, {moveAnswer(0)});
    for (const auto& c : cases) {
        auto ticket = exampleTicket;
        if (!c.mode.is_null())
            ticket["1"]["data"]["mode"] = c.mode;
        ASSERT_FALSE(driver->print(ticket)) << c.mode;
        const auto payloads = sent();
        // The element payload is second to last, because start-print follows it, and byte 11 of it
        // holds the rotation.
        EXPECT_EQ(payloads[payloads.size() - 2][11], c.rotation) << c.mode;
    }
}

TEST_F(DriverPrintTest, MalformedElementsFailAfterOnlyTheBufferClear) {
    struct Case {
        nlohmann::json ticket;
        const char* line;
    };
    // Each case fails as MalformedRequest. The causes: an unknown mode, a missing data member, an
    // unknown type, a string position, missing text, a bare number, a non-string type, and text
    // longer than 255 bytes.
    const Case cases[] = {
        {nlohmann::json::parse(
             R"({"1": {"type": "text", "data": {"xpos": 1, "ypos": 2, "text": "A", "mode": "upside"}}})"),
         nullptr},
        {nlohmann::json::parse(R"([{"type": "text"}])"), "Print element: missing 'type' or 'data'"},
        {nlohmann::json::parse(R"([{"type": "logo", "data": {}}])"), "Print element: unknown type: logo"},
        {nlohmann::json::parse(R"([{"type": "text", "data": {"xpos": "1", "ypos": 2, "text": "A"}}])"),
         nullptr},
        {nlohmann::json::parse(R"([{"type": "text", "data": {"xpos": 1, "ypos": 2}}])"), nullptr},
        {nlohmann::json(5), "Print element: missing 'type' or 'data'"},
        {nlohmann::json::parse(R"([{"type": 1, "data": {}}])"), "Print element: missing 'type' or 'data'"},
        {{{"1", {{"type", "text"}, {"data", {{"xpos", 1}, {"ypos", 2}, {"text", std::string(256, 'x')}}}}}},
         "longer than 255"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        const std::size_t before = sent().size();
        EXPECT_EQ(driver->print(c.ticket), ErrorCode::MalformedRequest) << c.ticket.dump();
        const auto payloads = sent();
        // Exactly one payload is sent, the buffer clear, so no element and no start-print ever
        // reach the device.
        ASSERT_EQ(payloads.size(), before + 1) << c.ticket.dump();
        EXPECT_EQ(payloads.back(), clear);
        if (c.line) {
            EXPECT_THAT(log.text(), HasSubstr(c.line));
        }
    }
    for (const auto& [status, count] : driver->getMetrics().getPrintMetrics())
        EXPECT_EQ(count, 0u);
}

// A null ticket sends only the clear and the start, which prints a blank ticket.
TEST_F(DriverPrintTest, AnEmptyTicketPrintsABlankTicket) {
    answer(startPrint, {moveAnswer(0)});
    EXPECT_FALSE(driver->print(nlohmann::json()));
    EXPECT_THAT(sent(), ElementsAre(clear, startPrint));
}

TEST_F(DriverPrintTest, PaperSlippagePrintsOnceMore) {
    // First call: 7, then 0, so one more attempt succeeds and clear and start are each sent twice.
    // Second call: 8, then 7, which stops after the second attempt and returns the last status, 7.
    // Every attempt is counted: PaperSlippage 2, InvalidTicket 1, Ok 1.
    answer(startPrint, {moveAnswer(7), moveAnswer(0)});
    EXPECT_FALSE(driver->print(exampleTicket));
    EXPECT_EQ(count(startPrint), 2u);
    EXPECT_EQ(count(clear), 2u);

    answer(startPrint, {moveAnswer(8), moveAnswer(7)});
    const auto result = driver->print(exampleTicket);
    EXPECT_EQ(result.value(), 7);
    EXPECT_EQ(result.message(), "PaperSlippage");
    EXPECT_EQ(count(startPrint), 4u);
    const auto counts = driver->getMetrics().getPrintMetrics();
    EXPECT_EQ(counts.at(PrintStatus::PaperSlippage), 2u);
    EXPECT_EQ(counts.at(PrintStatus::InvalidTicket), 1u);
    EXPECT_EQ(counts.at(PrintStatus::Ok), 1u);
}

TEST_F(DriverPrintTest, TheLastTicketSucceedsAndThenParkingIsRefusedUntilTheMetricsAreCleared) {
    // Printer status 6 still prints successfully but marks the reel empty. park() is then refused
    // with NoMoreTickets without sending 90 F0, until clearMetrics() lifts the mark.
    answer(startPrint, {moveAnswer(6)});
    answer({0x90, 0xF0}, {moveAnswer(0)});
    EXPECT_FALSE(driver->print(exampleTicket));
    EXPECT_TRUE(driver->getMetrics().getMarkedEmpty());
    EXPECT_EQ(driver->park(), ErrorCode::NoMoreTickets);
    EXPECT_EQ(count({0x90, 0xF0}), 0u);
    driver->clearMetrics();
    EXPECT_FALSE(driver->park());
    EXPECT_EQ(count({0x90, 0xF0}), 1u);
}

TEST_F(DriverPrintTest, NoPaperMarksTheReelEmptyAndFails) {
    answer(startPrint, {moveAnswer(1)});
    EXPECT_EQ(driver->print(exampleTicket).message(), "NoPaper");
    EXPECT_TRUE(driver->getMetrics().getMarkedEmpty());
}

// The device's Parked and values above ReelStuck have no name in the metrics file.
TEST_F(DriverPrintTest, PrinterStatusesWithoutANameAreNotCountedAndTheFileStaysReadable) {
    LogCapture log;
    // These statuses make print() fail but are not counted. The reread metrics file holds only the
    // single Ok from the last print.
    for (const uint8_t status : {uint8_t{5}, uint8_t{10}, uint8_t{0xFF}}) {
        answer(startPrint, {moveAnswer(status)});
        EXPECT_TRUE(driver->print(exampleTicket));
    }
    answer(startPrint, {moveAnswer(0)});
    EXPECT_FALSE(driver->print(exampleTicket));
    EXPECT_THAT(log.text(), HasSubstr("Print status Parked is not counted"));
    const Metrics reread(scratch.file("metrics.json"));
    unsigned long total = 0;
    for (const auto& [status, count] : reread.getMonotonic())
        total += count;
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(reread.getMonotonic().at(PrintStatus::Ok), 1u);
}

TEST_F(DriverPrintTest, TimeoutsAreNotCounted) {
    // frame[4] is the first payload byte: every command starting with 0x90 goes unanswered and
    // ends in a generic ETIMEDOUT, which counts as no print status.
    usb->setResponder([](const Bytes& frame) {
        return frame[4] == 0x90 ? std::vector<Bytes>{}
                                : std::vector<Bytes>{corvane::test::deviceFrame({0x00})};
    });
    EXPECT_EQ(driver->print(exampleTicket), std::error_code(ETIMEDOUT, std::generic_category()));
    for (const auto& [status, count] : driver->getMetrics().getPrintMetrics())
        EXPECT_EQ(count, 0u) << zelmo::Corvane::Dispensers::toStr(status);
}

TEST_F(DriverPrintTest, MovesAndTheirErrors) {
    // Dispose answers in turn: status 0A maps to JammingError, then 00 00 succeeds, then 09 gives
    // the device's own text. Eject with printer status 4 reports PathBlocked.
    answer({0x90, 0x0B}, {{0x0A}, {0x00, 0x00}, {0x09}});
    EXPECT_EQ(driver->dispose(), ErrorCode::JammingError);
    EXPECT_FALSE(driver->dispose());
    EXPECT_EQ(driver->dispose().message(), "This command is not supported");
    answer({0x90, 0x08}, {moveAnswer(4)});
    EXPECT_EQ(driver->eject().message(), "PathBlocked");
    EXPECT_FALSE(driver->ping());
    EXPECT_EQ(sent().back(), (Bytes{0x72, 0x01}));
}

// A Move answer carries a printer status only with the status code Ok: an error status code with a
// data byte behind it (a jam reported as 0A 00) is the error, never the printer status of that byte.
TEST_F(DriverPrintTest, TheMoveStatusCodeDecidesBeforeThePrinterStatus) {
    namespace Device = DdmHoptSchuler::ParkingTicketDispenser;
    const struct {
        const char* name;
        Bytes answer;
        std::error_code print;   // the driver's print result
        std::error_code dispose; // the driver's dispose result
        bool countedOk;
    } cases[] = {
        {"ok", {0x00, 0x00}, {}, {}, true},
        {"ok without data", {0x00}, {}, {}, true},
        {"unknown error with a zero byte",
         {0x0A, 0x00},
         make_error_code(Device::Status::UnknownError),
         make_error_code(ErrorCode::JammingError),
         false},
        {"unsupported with a last-ticket byte",
         {0x09, 0x06},
         make_error_code(Device::Status::NotSupported),
         make_error_code(Device::Status::NotSupported),
         false},
        {"jam printer status",
         {0x00, 0x02},
         make_error_code(Device::PrintStatus::JamDetected),
         make_error_code(Device::PrintStatus::JamDetected),
         false},
    };
    // Print returns the device status for UnknownError while dispose maps it to JammingError. A
    // printer status counts as Ok only when both the code and the byte are zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing before each case makes the Ok count belong to that case alone.
        driver->clearMetrics();
        answer(startPrint, {c.answer});
        answer({0x90, 0x0B}, {c.answer});
        // Success is a zero code, of the printer status category when the device said Ok.
        const auto same = [](std::error_code actual, std::error_code expected) {
            // A nonzero expected code must match in category and value; for an expected success,
            // any falsy code passes, whatever its category.
            return expected ? actual == expected : !actual;
        };
        const auto printed = driver->print(exampleTicket);
        EXPECT_TRUE(same(printed, c.print)) << printed.message();
        const auto disposed = driver->dispose();
        EXPECT_TRUE(same(disposed, c.dispose)) << disposed.message();
        EXPECT_EQ(driver->getMetrics().getPrintMetrics().at(PrintStatus::Ok), c.countedOk ? 1u : 0u);
        EXPECT_FALSE(driver->getMetrics().getMarkedEmpty());
    }
}
