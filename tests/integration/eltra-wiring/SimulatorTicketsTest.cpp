// The printer simulator keeps each ticket the driver prints as a picture drawn from the layout it
// received, with that layout beside it.

#include "ChildProcess.h"
#include "ElgSimulator.h"
#include "SimulatedPrinter.h"
#include "WorkDir.h"

#include "dispensers/eltra/TicketLayout.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace corvane::test;
using nlohmann::json;

TEST(SimulatorTickets, KeepsOnePicturePerPrintedTicket) {
    WorkDir dir;
    const auto tickets = dir.path() / "tickets";
    ElgSimulator sim({"--tickets", tickets.string()});
    Log::open("simulator-tickets-tests", true, false);
    Driver driver(sim.link(), fastTiming());
    // start() and print() return an error code that converts to true on failure, so ASSERT_FALSE
    // means the call succeeded.
    ASSERT_FALSE(driver.start());

    const json first = json::parse(R"([
        {"type": "text", "data": {"font": 2, "xpos": 10, "ypos": 20, "text": "Hello"}},
        {"type": "barcode", "data": {"code": "EAN13", "xpos": 60, "ypos": 200, "height": 80, "barcode": "5901234123457"}}
    ])");
    const json second =
        json::parse(R"([{"type": "qr", "data": {"xpos": 100, "ypos": 200, "qr": "HELLO WORLD"}}])");
    ASSERT_FALSE(driver.print(first));
    ASSERT_FALSE(driver.print(second));

    std::string layout;
    // The expected layout is rendered here from the first ticket's JSON by a TicketLayout built
    // with 1256, so the stored 0001.layout must match it byte for byte; only the first ticket's
    // layout is checked.
    zelmo::Corvane::Dispensers::EltraSistemi::ELG150191::TicketLayout(1256).render(first, layout);
    EXPECT_EQ(readFile(tickets / "0001.layout"), layout);
    // Each picture is decoded back with zbarimg: the barcode of the first ticket and the QR code
    // of the second must come out as one line each, while the text element yields nothing.
    for (const auto& [picture, content] :
         {std::pair{"0001.png", "EAN-13:5901234123457\n"}, std::pair{"0002.png", "QR-Code:HELLO WORLD\n"}}) {
        ASSERT_TRUE(std::filesystem::exists(tickets / picture)) << picture;
        ChildProcess zbar({"/usr/bin/zbarimg", "-q", "--nodbus", (tickets / picture).string()},
                          dir.path().string());
        EXPECT_TRUE(zbar.wait().has_value());
        EXPECT_EQ(zbar.out(), content);
    }
    // Two prints must leave exactly two pictures, numbered from 0001 in print order.
    EXPECT_FALSE(std::filesystem::exists(tickets / "0003.png"));

    // The preview of the same ticket is the same picture.
    ChildProcess preview({std::string(CORVANE_BINARY_DIR) + "/tools/corvane-ctl", "preview", "-", "--printer",
                          "serial", "-o", "preview.png"},
                         dir.path().string(), first.dump());
    // The preview tool is given the first ticket's JSON as input with "-" as its source, and must
    // exit with 0 before its output can be compared.
    ASSERT_EQ(preview.wait(), 0) << preview.err();
    // The preview and the simulator's picture are compared as raw file bytes, so any drawing
    // difference between them fails here.
    EXPECT_EQ(readFile(dir.path() / "preview.png"), readFile(tickets / "0001.png"));
}

} // namespace
