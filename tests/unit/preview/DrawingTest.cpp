// The drawing: each element's ink lands where its dots say, turned text goes where its angle says,
// barcodes and QR codes decode to their content, and what leaves the ticket is named.

#include "Drawing.h"
#include "ChildProcess.h"
#include "WorkDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

namespace {

using namespace corvane::preview;

struct Box {
    // The box starts inverted so that any inked pixel widens it. With no ink, right stays below
    // left and empty() is true.
    int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN; // inclusive
    bool empty() const { return right < left; }
};

// Scans every pixel, so its cost grows with width times height.
Box inkBox(const Picture& picture) {
    Box box;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if (picture.ink(x, y)) {
                box.left = std::min(box.left, x);
                box.right = std::max(box.right, x);
                box.top = std::min(box.top, y);
                box.bottom = std::max(box.bottom, y);
            }
    return box;
}

// Draws a ticket holding only this element, on default Paper unless one is given; draw() appends
// what it reports to warnings.
Picture drawOne(const Element& element, std::vector<std::string>& warnings, Paper paper = {}) {
    Ticket ticket;
    ticket.elements.push_back(element);
    return Picture::draw(ticket, paper, warnings);
}

Element text(int x, int y, int rotation, std::string content = "MMMMMM") {
    Element e;
    e.kind = Element::Kind::Text;
    e.line = 1;
    e.x = x;
    e.y = y;
    e.rotation = rotation;
    e.font = 2;
    e.text = std::move(content);
    return e;
}

Element segment(Element::Kind kind, int x0, int y0, int x1, int y1, int width) {
    Element e;
    e.kind = kind;
    e.line = 1;
    e.x = x0;
    e.y = y0;
    e.toX = x1;
    e.toY = y1;
    e.width = width;
    return e;
}

Element symbol(Element::Kind kind, Element::Symbology symbology, std::string content, int x, int y) {
    Element e;
    e.kind = kind;
    e.line = 1;
    e.symbology = symbology;
    e.text = std::move(content);
    e.x = x;
    e.y = y;
    // Height 80 sets the bar length of barcodes. Version 6 sets the QR size, 17 + 4 * 6 = 41
    // modules per side.
    e.height = 80;
    e.version = 6;
    return e;
}

// The fonts cairo and fontconfig keep for the process go at its end, as in the programs that draw.
class ReleaseCaches : public ::testing::Environment {
public:
    void TearDown() override { releaseCaches(); }
};
// Registering at static initialisation makes gtest call TearDown once, after all tests.
const auto* const releaseAtEnd = ::testing::AddGlobalTestEnvironment(new ReleaseCaches);

TEST(Drawing, LinesAndRectanglesLandOnTheirDots) {
    struct Case {
        Element element;
        Box expected;
    };
    // The 4-dot line at y 100 covers y 98 to 101. The 2-dot line at x 50 covers x 49 and 50, and
    // both stop one dot short of their end. The rectangle, given with corners in either order, is
    // inked from 8,298 to 201,401.
    const std::vector<Case> cases{
        {segment(Element::Kind::Line, 20, 100, 300, 100, 4), {20, 98, 299, 101}},
        {segment(Element::Kind::Line, 50, 30, 50, 200, 2), {49, 30, 50, 199}},
        {segment(Element::Kind::Rectangle, 10, 400, 200, 300, 4), {8, 298, 201, 401}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        const Box box = inkBox(drawOne(c.element, warnings));
        EXPECT_TRUE(warnings.empty());
        EXPECT_NEAR(box.left, c.expected.left, 1);
        EXPECT_NEAR(box.top, c.expected.top, 1);
        EXPECT_NEAR(box.right, c.expected.right, 1);
        EXPECT_NEAR(box.bottom, c.expected.bottom, 1);
    }
}

TEST(Drawing, TextStartsAtItsPositionAndTurnsWithItsRotation) {
    std::vector<std::string> warnings;
    const Box plain = inkBox(drawOne(text(100, 200, 0), warnings));
    ASSERT_FALSE(plain.empty());
    // The length and height of the unturned text serve as the yardstick for the turned cases.
    const int length = plain.right - plain.left;
    const int height = plain.bottom - plain.top;
    EXPECT_GT(length, height * 3) << "six letters run along x";
    EXPECT_NEAR(plain.left, 100, 4);
    EXPECT_GE(plain.top, 200);
    // fontDots(2) is the height Approximations gives font 2, plus two dots of slack.
    EXPECT_LE(plain.bottom, 200 + Approximations::fontDots(2) + 2);

    // Clockwise in the picture: 90 runs down and to the left of x, 180 to the left and above y,
    // 270 up and to the right of x.
    const Box down = inkBox(drawOne(text(200, 200, 90), warnings));
    EXPECT_NEAR(down.top, 200, 4);
    EXPECT_NEAR(down.bottom - down.top, length, 3);
    EXPECT_LE(down.right, 200);
    EXPECT_GE(down.left, 200 - Approximations::fontDots(2) - 2);

    // At 180 degrees, the text's right edge sits at x and it runs leftward above y.
    const Box back = inkBox(drawOne(text(300, 300, 180), warnings));
    EXPECT_NEAR(back.right, 300, 4);
    EXPECT_NEAR(back.right - back.left, length, 3);
    EXPECT_LE(back.bottom, 300);

    const Box up = inkBox(drawOne(text(200, 400, 270), warnings));
    EXPECT_NEAR(up.bottom, 400, 4);
    EXPECT_NEAR(up.bottom - up.top, length, 3);
    EXPECT_GE(up.left, 200);
    EXPECT_TRUE(warnings.empty());
}

TEST(Drawing, RightToLeftTextIsDrawnInItsOwnPlace) {
    std::vector<std::string> warnings;
    Element arabic = text(100, 100, 0, "\xd8\xaa\xd8\xb0\xd9\x83\xd8\xb1\xd8\xa9");
    arabic.rightToLeft = true;
    const Box box = inkBox(drawOne(arabic, warnings));
    ASSERT_FALSE(box.empty());
    // Only placement is checked: the ink starts no more than two dots left of x and not above y.
    EXPECT_GE(box.left, 98);
    EXPECT_GE(box.top, 100);
    EXPECT_TRUE(warnings.empty());
}

// Writes the picture to code.png, runs zbarimg on it in the directory, and returns its output,
// shaped like "EAN-13:digits", without trailing newlines.
std::string decode(const Picture& picture, const corvane::test::WorkDir& dir) {
    const std::string file = (dir.path() / "code.png").string();
    EXPECT_TRUE(picture.write(file));
    corvane::test::ChildProcess zbar({"/usr/bin/zbarimg", "-q", "--nodbus", file}, dir.path().string());
    EXPECT_TRUE(zbar.wait().has_value());
    std::string out = zbar.out();
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST(Drawing, BarcodesAndQrCodesDecodeToTheirContent) {
    corvane::test::WorkDir dir;
    using S = Element::Symbology;
    struct Case {
        Element element;
        std::string decoded;
    };
    const std::vector<Case> cases{
        {symbol(Element::Kind::Barcode, S::Ean13, "4006381333931", 60, 100), "EAN-13:4006381333931"},
        {symbol(Element::Kind::Barcode, S::Ean8, "96385074", 60, 100), "EAN-8:96385074"},
        {symbol(Element::Kind::Barcode, S::Code128B, "Ticket 42", 40, 100), "CODE-128:Ticket 42"},
        {symbol(Element::Kind::Barcode, S::Code128C, "12345678", 40, 100), "CODE-128:12345678"},
        {symbol(Element::Kind::Barcode, S::Interleaved2of5, "1234567890", 40, 100), "I2/5:1234567890"},
        {symbol(Element::Kind::Qr, S::Ean13, "HELLO WORLD", 100, 100), "QR-Code:HELLO WORLD"},
        {symbol(Element::Kind::Qr, S::Ean13, "https://example.org/t?id=7", 100, 100),
         "QR-Code:https://example.org/t?id=7"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        const Picture picture = drawOne(c.element, warnings);
        EXPECT_TRUE(warnings.empty()) << c.decoded << ": " << (warnings.empty() ? "" : warnings[0]);
        const Box box = inkBox(picture);
        // Ink begins exactly at x and y, with no margin drawn before the code.
        EXPECT_EQ(box.left, c.element.x) << c.decoded;
        EXPECT_EQ(box.top, c.element.y) << c.decoded;
        if (c.element.kind == Element::Kind::Barcode)
            EXPECT_EQ(box.bottom, c.element.y + c.element.height - 1) << c.decoded;
        else
            EXPECT_EQ(box.bottom - box.top + 1, (17 + 4 * 6) * Approximations::qrModuleDots) << "version 6";
        EXPECT_EQ(decode(picture, dir), c.decoded);
    }
}

TEST(Drawing, ATurnedBarcodeStillDecodes) {
    corvane::test::WorkDir dir;
    Element e = symbol(Element::Kind::Barcode, Element::Symbology::Ean13, "4006381333931", 200, 300);
    e.rotation = 270;
    std::vector<std::string> warnings;
    const Picture picture = drawOne(e, warnings);
    const Box box = inkBox(picture);
    // Turned 270 degrees, the code runs upward from y: its lowest ink is row 299, just above y,
    // and its left edge stays at x.
    EXPECT_EQ(box.left, 200);
    EXPECT_EQ(box.bottom, 299);
    EXPECT_GT(box.bottom - box.top, box.right - box.left) << "bars lie across, the code runs up";
    EXPECT_EQ(decode(picture, dir), "EAN-13:4006381333931");
}

TEST(Drawing, ElementsOffTheTicketAreClippedAndNamed) {
    struct Case {
        Element element;
        const char* said;
    };
    const std::vector<Case> cases{
        {segment(Element::Kind::Line, 400, 10, 600, 10, 2), "line is partly off the ticket"},
        {segment(Element::Kind::Rectangle, 500, 900, 600, 800, 2), "rectangle is wholly off the ticket"},
        {text(420, 10, 0), "text \"MMMMMM\" is partly off the ticket"},
        {symbol(Element::Kind::Qr, Element::Symbology::Ean13, "X", 1000, 10), "wholly off"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        // The paper is 432 dots wide, so ink past x 431 is clipped while the picture keeps that
        // width.
        const Picture picture = drawOne(c.element, warnings, Paper{432, 688, 8});
        ASSERT_EQ(warnings.size(), 1u) << c.said;
        EXPECT_NE(warnings[0].find(c.said), std::string::npos) << warnings[0];
        // Each warning begins with the element's line number.
        EXPECT_EQ(warnings[0].rfind("line 1: ", 0), 0u);
        EXPECT_EQ(picture.width(), 432);
    }
}

TEST(Drawing, ContentItsSymbologyCannotCarryIsNamedNotDrawn) {
    std::vector<std::string> warnings;
    const Picture picture =
        drawOne(symbol(Element::Kind::Barcode, Element::Symbology::Ean13, "ABC", 10, 10), warnings);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("not drawn"), std::string::npos) << warnings[0];
    EXPECT_TRUE(inkBox(picture).empty());
}

} // namespace
