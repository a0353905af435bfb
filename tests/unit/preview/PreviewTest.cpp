// corvane-ctl preview: the drivers' own rendering decides what is refused, with the daemon's code and
// description; a good ticket gives a picture of the paper's size.

#include "Preview.h"
#include "ChildProcess.h"
#include "ErrorCode.h"
#include "ExitCode.h"
#include "WorkDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <memory>

namespace {

using namespace corvane::ctl;
using nlohmann::json;
using zelmo::Corvane::ErrorCode;

struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

// Reads a whole stream from its start. The rewind is needed because writing leaves the position at
// the end. Reading goes in 4096-byte chunks until fread returns 0.
std::string contents(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    return text;
}

// Runs preview with two anonymous temporary files as its standard output and error. Both are read
// back before the unique_ptr deleters close them, so each Outcome holds exactly what one call
// wrote.
Outcome run(const std::string& ticket, PreviewOptions options) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::tmpfile(), &std::fclose);
    std::unique_ptr<std::FILE, decltype(&std::fclose)> err(std::tmpfile(), &std::fclose);
    Outcome result;
    result.exit = preview(ticket, options, out.get(), err.get());
    result.out = contents(out.get());
    result.err = contents(err.get());
    return result;
}

// Builds the last line the client prints for a refusal: the numeric code, then the message.
// ErrorCode values reach this function through their implicit conversion to std::error_code.
std::string daemonSays(std::error_code ec) {
    return "corvane-ctl: error " + std::to_string(ec.value()) + ": " + ec.message() + "\n";
}

// Width and height from a PNG's header.
std::pair<int, int> pngSize(const std::string& path) {
    // A PNG opens with an 8-byte signature whose bytes 1 to 3 read PNG. The IHDR chunk's length
    // and type follow, so width and height sit big-endian at offsets 16 and 20.
    std::ifstream file(path, std::ios::binary);
    std::string head(24, '\0');
    file.read(head.data(), 24);
    // Assembles four bytes most significant first. The unsigned char casts stop bytes of 0x80 and
    // above from sign-extending.
    auto number = [&](std::size_t at) {
        return (static_cast<unsigned char>(head[at]) << 24) |
               (static_cast<unsigned char>(head[at + 1]) << 16) |
               (static_cast<unsigned char>(head[at + 2]) << 8) | static_cast<unsigned char>(head[at + 3]);
    };
    EXPECT_EQ(head.substr(1, 3), "PNG");
    return {number(16), number(20)};
}

// One text element in the daemon's JSON form, in font 1 at (10, 10) unless a position is given.
json text(const std::string& content, int x = 10, int y = 10) {
    return {{"type", "text"}, {"data", {{"font", 1}, {"xpos", x}, {"ypos", y}, {"text", content}}}};
}

TEST(Preview, RefusesWhatTheDaemonRefusesWithItsCodeAndDescription) {
    corvane::test::WorkDir dir;
    // 200 records of 80 characters each, a ticket the serial daemon refuses as malformed.
    json longTicket = json::array();
    for (int i = 0; i < 200; ++i)
        longTicket.push_back(text(std::string(80, 'x')));
    // One opening bracket plus 70 more, closed by 71, gives an array nested 71 deep.
    std::string deep = "[";
    for (int i = 0; i < 70; ++i)
        deep += "[";
    deep += std::string(71, ']');

    struct Case {
        Printer printer;
        std::string ticket;
        std::string said;
    };
    const std::vector<Case> cases{
        {Printer::Serial, R"([{"type":"square","data":{"fromX":10,"fromY":10,"toX":20,"toY":40}}])",
         daemonSays(ErrorCode::ValueOutOfRange)},
        {Printer::Serial, R"([{"type":"text","data":{"font":1,"xpos":1,"ypos":1,"text":"a","mode":"up"}}])",
         daemonSays(ErrorCode::MalformedRequest)},
        {Printer::Serial, R"([{"type":"text","data":{"font":1,"xpos":70000,"ypos":1,"text":"a"}}])",
         daemonSays(ErrorCode::ValueOutOfRange)},
        // Exceptions reach the client as code 1 with their text.
        {Printer::Serial,
         R"([{"type":"barcode","data":{"code":"UPC","xpos":1,"ypos":1,"height":9,"barcode":"1"}}])",
         "corvane-ctl: error 1: map::at\n"},
        {Printer::Serial, longTicket.dump(), daemonSays(ErrorCode::MalformedRequest)},
        {Printer::Serial, deep, daemonSays(ErrorCode::MalformedRequest)},
        {Printer::Usb, R"([{"type":"qr","data":{"xpos":1,"ypos":1,"qr":"A"}}])",
         daemonSays(ErrorCode::MalformedRequest)},
        {Printer::Usb, json::array({text(std::string(256, 'y'))}).dump(),
         daemonSays(ErrorCode::MalformedRequest)},
        {Printer::Usb, R"([{"type":"text","data":{"xpos":"1","ypos":1,"text":"a"}}])",
         daemonSays(ErrorCode::MalformedRequest)},
    };
    // Each refused ticket must give DeviceError and leave no picture behind. The ticket's first 80
    // characters label any failure.
    for (const auto& c : cases) {
        PreviewOptions options;
        options.printer = c.printer;
        options.output = (dir.path() / "refused.png").string();
        const Outcome result = run(c.ticket, options);
        EXPECT_EQ(result.exit, DeviceError) << c.ticket.substr(0, 80);
        // The drivers' own warning may come first; the answer is the last line.
        EXPECT_GE(result.err.size(), c.said.size());
        // Compares only the tail of the error stream. std::min keeps substr in range when the
        // stream is shorter than expected, a case the line above already reports.
        EXPECT_EQ(result.err.substr(result.err.size() - std::min(result.err.size(), c.said.size())), c.said)
            << c.ticket.substr(0, 80);
        EXPECT_FALSE(std::filesystem::exists(options.output));
    }
}

TEST(Preview, DrawsAGoodTicketOnPaperOfTheGivenSize) {
    corvane::test::WorkDir dir;
    const json ticket = json::parse(R"([
        {"type": "text", "data": {"font": 3, "xpos": 40, "ypos": 30, "text": "PARKING"}},
        {"type": "barcode", "data": {"code": "EAN13", "xpos": 60, "ypos": 160, "height": 80, "barcode": "4006381333931"}},
        {"type": "qr", "data": {"xpos": 130, "ypos": 300, "qr": "HELLO"}}
    ])");
    // Both printers get a 480 by 800 paper and must produce a PNG of exactly that size and a
    // non-empty wire file.
    for (const Printer printer : {Printer::Serial, Printer::Usb}) {
        PreviewOptions options;
        options.printer = printer;
        options.paper = {480, 800, 8};
        options.output = (dir.path() / "ticket.png").string();
        options.wire = (dir.path() / "ticket.wire").string();
        // The USB run draws its own two-text ticket. Exit at y 900 falls past the 800-dot height,
        // so the summary counts 2 elements and carries one warning that names record 2.
        const json usbTicket = json::array({text("PARKING", 40, 30), text("Exit", 40, 900)});
        const Outcome result = run((printer == Printer::Serial ? ticket : usbTicket).dump(), options);
        ASSERT_EQ(result.exit, Success) << result.err;
        EXPECT_EQ(pngSize(options.output), std::make_pair(480, 800));
        const json summary = json::parse(result.out);
        EXPECT_EQ(summary["elements"], 3 - (printer == Printer::Usb ? 1 : 0));
        EXPECT_GT(std::filesystem::file_size(options.wire), 0u);
        if (printer == Printer::Usb) {
            ASSERT_EQ(summary["warnings"].size(), 1u) << "the text at y 900 lies beyond the 800 dots";
            EXPECT_NE(result.err.find("record 2: text \"Exit\" is wholly off the ticket"), std::string::npos)
                << result.err;
        }
    }
}

TEST(Preview, CommandLineExitStatuses) {
    corvane::test::WorkDir dir;
    // The built tool runs as a child process in the work directory, so relative outputs such as
    // a.png land there.
    const std::string tool = std::string(CORVANE_BINARY_DIR) + "/tools/corvane-ctl";
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exit;
    };
    const std::string good = R"([{"type":"text","data":{"font":1,"xpos":10,"ypos":10,"text":"a"}}])";
    // UsageError covers input the tool cannot read and options it cannot use, up to a 1000x1000
    // paper at 50 dots per mm. DeviceError is reserved for a ticket the drivers refuse, such as a
    // line with no data.
    const std::vector<Case> cases{
        {{"preview", "-", "--printer", "usb", "-o", "a.png"}, good, Success},
        {{"preview", "-", "--printer", "serial", "-o", "a.svg", "--paper", "58x100"}, good, Success},
        {{"preview", "-", "--printer", "usb"}, R"([{"type":"line","data":{}}])", DeviceError},
        {{"preview", "-", "--printer", "usb"}, "not json", UsageError},
        {{"preview", "-", "--printer", "inkjet"}, good, UsageError},
        {{"preview", "-"}, good, UsageError},
        {{"preview", "missing.json", "--printer", "usb"}, "", UsageError},
        {{"preview", "-", "--printer", "usb", "-o", "no/such/dir/a.png"}, good, UsageError},
        {{"preview", "-", "--printer", "usb", "--paper", "1000x1000", "--dots-per-mm", "50"},
         good,
         UsageError},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{tool};
        args.insert(args.end(), c.args.begin(), c.args.end());
        corvane::test::ChildProcess ctl(args, dir.path().string(), c.input);
        EXPECT_EQ(ctl.wait(), c.exit) << c.args[2] << " " << c.input << ": " << ctl.err();
    }
    // These files come from the first two cases. The USB default paper gives 432 by 688, and the
    // SVG for paper 58x100 must declare a width starting with 464 within its first 200 bytes.
    EXPECT_EQ(pngSize((dir.path() / "a.png").string()), std::make_pair(432, 688));
    std::ifstream svg(dir.path() / "a.svg");
    std::string head(200, '\0');
    svg.read(head.data(), 200);
    EXPECT_NE(head.find("<svg"), std::string::npos);
    EXPECT_NE(head.find("width=\"464"), std::string::npos) << head;
}

} // namespace
