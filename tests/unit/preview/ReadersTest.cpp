// Readers of the wire forms: what the drivers produce reads back to the element it came from, and a
// line or record that cannot be read is refused with its number.

#include "Helpers.h"
#include "LayoutReader.h"
#include "RecordReader.h"
#include "ddm/Parser.h"
#include "dispensers/eltra/TicketLayout.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <variant>

namespace {

using namespace corvane::preview;
using nlohmann::json;
using zelmo::Corvane::Dispensers::EltraSistemi::ELG150191::TicketLayout;
namespace Device = ::DdmHoptSchuler::ParkingTicketDispenser;

// Reads a layout that must parse. A ReadError is reported without stopping the test, and an empty
// Ticket is returned so the size assertions that follow fail instead of indexing nothing.
Ticket readOk(std::string_view layout, unsigned ccsid = 850) {
    auto read = readLayout(layout, ccsid);
    if (const auto* error = std::get_if<ReadError>(&read))
        ADD_FAILURE() << error->what();
    return std::holds_alternative<Ticket>(read) ? std::get<Ticket>(read) : Ticket{};
}

// Renders a JSON ticket through the driver's own layout code in the given code page. A render that
// returns true counts as a failure.
std::string layoutOf(const json& ticket, unsigned ccsid) {
    std::string layout;
    EXPECT_FALSE(TicketLayout(ccsid).render(ticket, layout));
    return layout;
}

TEST(LayoutReader, ReadsEveryElementTheRendererWrites) {
    const json ticket = json::parse(R"([
        {"type": "text", "data": {"font": 2, "xpos": 300, "ypos": 16, "mode": "right", "text": "Hi"}},
        {"type": "barcode", "data": {"code": "EAN8", "xpos": 10, "ypos": 20, "height": 80,
                                     "barcode": "96385074", "verify": false, "mode": "portrait"}},
        {"type": "qr", "data": {"xpos": 7, "ypos": 9, "qr": "HELLO", "version": 12}},
        {"type": "line", "data": {"fromX": 1, "fromY": 2, "toX": 3, "toY": 4, "width": 5}},
        {"type": "square", "data": {"fromX": 10, "fromY": 40, "toX": 30, "toY": 20}}
    ])");
    // All five kinds come back from one pass with no warnings, though not in input order.
    const Ticket read = readOk(layoutOf(ticket, 850));
    ASSERT_EQ(read.elements.size(), 5u);
    EXPECT_TRUE(read.warnings.empty());

    const Element& qr = read.elements[0]; // the printer wants its QR code first
    EXPECT_EQ(qr.kind, Element::Kind::Qr);
    // Lines of the layout count from 1.
    EXPECT_EQ(qr.line, 1u);
    EXPECT_EQ(qr.x, 7);
    EXPECT_EQ(qr.y, 9);
    EXPECT_EQ(qr.version, 12);
    // With no mode given, the QR code reads back with mode character '1'.
    EXPECT_EQ(qr.qrMode, '1');
    EXPECT_EQ(qr.text, "HELLO");

    const Element& text = read.elements[1];
    EXPECT_EQ(text.kind, Element::Kind::Text);
    EXPECT_EQ(text.font, 2);
    EXPECT_EQ(text.x, 325); // turned text: the driver adds 25
    EXPECT_EQ(text.y, 16);
    // Mode right reads back as a 270-degree turn.
    EXPECT_EQ(text.rotation, 270);
    EXPECT_FALSE(text.rightToLeft);
    EXPECT_EQ(text.text, "Hi");

    const Element& barcode = read.elements[2];
    EXPECT_EQ(barcode.kind, Element::Kind::Barcode);
    EXPECT_EQ(barcode.symbology, Element::Symbology::Ean8);
    EXPECT_FALSE(barcode.verify);
    // Barcode mode portrait also reads back as 270 degrees.
    EXPECT_EQ(barcode.rotation, 270);
    EXPECT_EQ(barcode.height, 80);
    EXPECT_EQ(barcode.text, "96385074");

    const Element& line = read.elements[3];
    EXPECT_EQ(line.kind, Element::Kind::Line);
    EXPECT_EQ(std::vector<int>({line.x, line.y, line.toX, line.toY, line.width}),
              std::vector<int>({1, 2, 3, 4, 5}));
    // The square keeps its corners exactly as given, including fromY 40 above toY 20. It reads
    // back a width of 2 that the ticket never set.
    const Element& square = read.elements[4];
    EXPECT_EQ(square.kind, Element::Kind::Rectangle);
    EXPECT_EQ(std::vector<int>({square.x, square.y, square.toX, square.toY, square.width}),
              std::vector<int>({10, 40, 30, 20, 2}));
}

TEST(LayoutReader, TextOrientationsBecomeRotations) {
    const std::vector<std::pair<const char*, int>> cases{{"front", 0},   {"portrait", 0},    {"back", 180},
                                                         {"right", 270}, {"landscape", 270}, {"left", 90}};
    // Front and portrait both mean no turn, and right and landscape both mean 270. Back is 180 and
    // left is 90.
    for (const auto& [mode, rotation] : cases) {
        const json ticket = json::array(
            {{{"type", "text"},
              {"data", {{"font", 1}, {"xpos", 10}, {"ypos", 10}, {"mode", mode}, {"text", "a"}}}}});
        const Ticket read = readOk(layoutOf(ticket, 850));
        ASSERT_EQ(read.elements.size(), 1u) << mode;
        EXPECT_EQ(read.elements[0].rotation, rotation) << mode;
    }
}

TEST(LayoutReader, CodePageTextIsDecodedBackToUnicode) {
    const std::string arabic = "\xd8\xaa\xd8\xb0\xd9\x83\xd8\xb1\xd8\xa9"; // a ticket, in Arabic
    const std::string greek = "\xce\x95\xce\xb9\xcf\x83\xce\xb9\xcf\x84\xce\xae\xcf\x81\xce\xb9\xce\xbf";
    struct Case {
        unsigned ccsid;
        int font;
        std::string text;
        bool rightToLeft;
    };
    // Two texts are encoded in their own code pages. The third case is plain ASCII in code page
    // 1256 with font 3.
    for (const auto& c :
         {Case{1256, 4, arabic, true}, Case{813, 1, greek, false}, Case{1256, 3, "plain", false}}) {
        const json ticket = json::array(
            {{{"type", "text"}, {"data", {{"font", c.font}, {"xpos", 1}, {"ypos", 1}, {"text", c.text}}}}});
        const std::string layout = layoutOf(ticket, c.ccsid);
        // Non-ASCII text must not appear verbatim in the layout. The ASCII case is skipped because
        // its bytes match either way.
        if (c.ccsid != 1256 || c.rightToLeft)
            EXPECT_EQ(layout.find(c.text), std::string::npos) << "sent in the code page, not UTF-8";
        const Ticket read = readOk(layout, c.ccsid);
        ASSERT_EQ(read.elements.size(), 1u);
        // Decoding must restore the original UTF-8 text, the font and the right-to-left flag. Only
        // the font 4 case in 1256 expects the flag set.
        EXPECT_EQ(read.elements[0].text, c.text) << c.ccsid;
        EXPECT_EQ(read.elements[0].font, c.font);
        EXPECT_EQ(read.elements[0].rightToLeft, c.rightToLeft);
    }
}

TEST(LayoutReader, AnUnreadableLineIsRefusedWithItsNumber) {
    const std::string good = "3000100020003000402\n";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"9abc\n", "unknown element kind"},
        {"\n", "empty line"},
        {"30001000200030004\n", "line: from x"},
        {"3000100020003000402x\n", "bytes after the width"},
        {"3000g00020003000402\n", "hexadecimal"},
        {"1010001000100071ab\n", "angle"},
        {"101000100010000003ab\n", "direction"},
        {"01900010001000050123\n", "unknown symbology"},
        {"0x40001000100000501\n", "verify"},
        {"51000100019900ab\n", "no version of 1 to 40"},
        {"510001000160hello\n", ""}, // binary content in binary mode is fine: the control case
    };
    for (const auto& [bad, why] : cases) {
        auto read = readLayout(good + good + bad + good, 850);
        // An empty expected phrase marks the control case, which must parse.
        if (why.empty()) {
            EXPECT_TRUE(std::holds_alternative<Ticket>(read)) << bad;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ReadError>(read)) << bad;
        const auto& error = std::get<ReadError>(read);
        EXPECT_EQ(error.line, 3u) << bad;
        EXPECT_NE(error.message.find(why), std::string::npos) << bad << " gave " << error.message;
        // rfind starting at position 0 checks that what() begins with the line prefix.
        EXPECT_EQ(error.what().rfind("line 3: ", 0), 0u) << error.what();
    }
    // A last line without its newline is refused under its own line number with this exact text.
    auto unterminated = readLayout(good + good + "51000100016", 850);
    ASSERT_TRUE(std::holds_alternative<ReadError>(unterminated));
    EXPECT_EQ(std::get<ReadError>(unterminated).what(), "line 3: no newline at the end of the line");
}

TEST(LayoutReader, AnAmbiguousQrVersionIsReadAsOneDigitAndNamed) {
    // Version 1 numeric "2345", or version 12 numeric "345": the wire form cannot tell.
    const Ticket read = readOk("5100010001122345\n");
    ASSERT_EQ(read.elements.size(), 1u);
    EXPECT_EQ(read.elements[0].version, 1);
    EXPECT_EQ(read.elements[0].text, "2345");
    // The reader settles on the one-digit version and records a single warning naming both
    // possible versions.
    ASSERT_EQ(read.warnings.size(), 1u);
    EXPECT_NE(read.warnings[0].find("version 1 or 12"), std::string::npos) << read.warnings[0];
}

TEST(RecordReader, ReadsTheDriversRecords) {
    // Two records back to back. The second's text is empty, yet it must still read as an element.
    const auto first = Device::Parser::makePrintBufferText("Hello", 0, 120, 40, 1, 1, Device::Rotation::R2,
                                                           Device::Rotation::R0, 0);
    const auto second =
        Device::Parser::makePrintBufferText("", 3, 7, 8, 1, 1, Device::Rotation::R1, Device::Rotation::R0, 0);
    std::vector<uint8_t> records(first.begin(), first.end());
    records.insert(records.end(), second.begin(), second.end());
    auto read = readPrintRecords(records);
    ASSERT_TRUE(std::holds_alternative<Ticket>(read));
    const auto& ticket = std::get<Ticket>(read);
    ASSERT_EQ(ticket.elements.size(), 2u);
    EXPECT_EQ(ticket.elements[0].text, "Hello");
    EXPECT_EQ(ticket.elements[0].y, 120); // the first coordinate is y
    EXPECT_EQ(ticket.elements[0].x, 40);
    // Rotation R2 reads back as 180 degrees, and R1 below as 90.
    EXPECT_EQ(ticket.elements[0].rotation, 180);
    // Records count from 1, so the second record reports 2.
    EXPECT_EQ(ticket.elements[1].line, 2u);
    EXPECT_EQ(ticket.elements[1].font, 3);
    EXPECT_EQ(ticket.elements[1].rotation, 90);
}

TEST(RecordReader, AnUnreadableRecordIsRefusedWithItsNumber) {
    const auto good = Device::Parser::makePrintBufferText("ok", 0, 1, 2, 1, 1, Device::Rotation::R0,
                                                          Device::Rotation::R0, 0);
    // Appends a bad record after the good one, so every error must name record 2.
    auto with = [&](std::vector<uint8_t> bad) {
        std::vector<uint8_t> records(good.begin(), good.end());
        records.insert(records.end(), bad.begin(), bad.end());
        return records;
    };
    // Each copy breaks one thing the messages name. Byte 1 set to 5 gives an unknown record type,
    // and byte 9 set to 4 gives rotation 4. Dropping the last byte leaves text of 2 bytes with
    // only 1 left.
    auto broken = good;
    broken[1] = 0x05;
    auto turned = good;
    turned[9] = 4;
    auto cut = good;
    cut.pop_back();
    // Three bytes alone are too short to form a header.
    const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases{
        {with({0x00, 0x02, 0x00}), "header of 3 bytes"},
        {with(broken), "unknown record type"},
        {with(turned), "rotation 4"},
        {with(cut), "text of 2 bytes, only 1 left"},
    };
    for (const auto& [records, why] : cases) {
        auto read = readPrintRecords(records);
        ASSERT_TRUE(std::holds_alternative<ReadError>(read)) << why;
        const auto& error = std::get<ReadError>(read);
        EXPECT_EQ(error.what().rfind("record 2: ", 0), 0u) << error.what();
        EXPECT_NE(error.message.find(why), std::string::npos) << error.message;
    }
}

// Byte 0xff is not valid UTF-8. The reader puts the replacement character U+FFFD, three bytes in
// UTF-8, in its place and keeps the letters around it.
TEST(RecordReader, TextThatIsNotUtf8IsDrawnWithReplacementCharacters) {
    const auto record =
        Device::Parser::makePrintBufferText("a\xff"
                                            "b",
                                            0, 1, 2, 1, 1, Device::Rotation::R0, Device::Rotation::R0, 0);
    auto read = readPrintRecords(record);
    ASSERT_TRUE(std::holds_alternative<Ticket>(read));
    EXPECT_EQ(std::get<Ticket>(read).elements.at(0).text, "a\xef\xbf\xbd"
                                                          "b");
}

} // namespace
