/*
 * Turns the layout text into a Ticket line by line: readLayout cuts off each newline-ended line,
 * takes its first byte as the element kind and hands a Fields cursor over the rest to the reader
 * for that kind. Each reader pulls fixed-width fields off the front of the line. It then takes
 * what is left as content (text, barcode or QR data), or insists that nothing is left (lines,
 * rectangles). A reader returns either an Element or a message. The first message stops the whole
 * reading as a ReadError carrying the line number, while the QR reader's notes become ticket
 * warnings prefixed by their line.
 */
#include "LayoutReader.h"

#include "TextDecoding.h"

#include <algorithm>
#include <optional>

namespace corvane::preview {

namespace {

// The fields of one element line, read from the front.
class Fields {
public:
    explicit Fields(std::string_view line) : mRest(line) {}

    // width hexadecimal digits (either case).
    std::optional<int> hex(std::size_t width) {
        // A short line returns before anything is taken, and a bad digit returns before
        // remove_prefix, so a failed field consumes nothing.
        if (mRest.size() < width)
            return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const char c = mRest[i];
            int digit = 0;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return std::nullopt;
            // Digits accumulate most significant first: "4A" gives 4 * 16 + 10 = 74; four digits
            // reach at most 0xFFFF, well inside int.
            value = value * 16 + digit;
        }
        mRest.remove_prefix(width);
        return value;
    }

    // Takes one raw byte of any value; only an exhausted line fails.
    std::optional<char> one() {
        if (mRest.empty())
            return std::nullopt;
        const char c = mRest.front();
        mRest.remove_prefix(1);
        return c;
    }

    std::string_view rest() const { return mRest; }

private:
    std::string_view mRest;
};

bool isQrAlphanumeric(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '$' || c == '%' || c == '*' ||
           c == '+' || c == '-' || c == '.' || c == '/' || c == ':';
}

// The mode the daemon picks for a content: numeric, else alphanumeric, else binary.
char qrModeOf(std::string_view content) {
    // all_of is true on an empty range, so empty content counts as numeric ('2').
    if (std::all_of(content.begin(), content.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return '2';
    if (std::all_of(content.begin(), content.end(), isQrAlphanumeric))
        return '1';
    return '0';
}

using Result = std::variant<Element, std::string>;

// Angle field (degrees, hexadecimal) and direction: direction 2 turns the text half round.
int rotationOf(int angle, char direction) {
    // Direction 2 adds half a turn and the modulo wraps it: angle 90 gives 270, angle 270 gives
    // 450 % 360 = 90.
    return (angle + (direction == '2' ? 180 : 0)) % 360;
}

Result readText(Fields& fields, unsigned ccsid) {
    const auto font = fields.hex(2);
    const auto x = fields.hex(4);
    const auto y = fields.hex(4);
    const auto angle = fields.hex(4);
    const auto direction = fields.one();
    // Every field is read before any is checked, so one message covers any missing or
    // non-hexadecimal field.
    if (!font || !x || !y || !angle || !direction)
        return std::string(
            "text: font (2), x (4), y (4) and angle (4) must be hexadecimal, then a direction");
    // Only whole quarter turns below 360 pass, so the rotation handed on is always 0, 90, 180 or
    // 270.
    if (*angle % 90 != 0 || *angle >= 360)
        return "text: angle " + std::to_string(*angle) + " is not 0, 90, 180 or 270 degrees";
    if (*direction != '1' && *direction != '2')
        return std::string("text: direction '") + *direction + "' is neither 1 nor 2";
    Element e;
    e.kind = Element::Kind::Text;
    // The font byte's top bit is the right-to-left flag: 0x84 is font 4 written right to left.
    e.font = *font & 0x7F;
    e.rightToLeft = (*font & 0x80) != 0;
    e.x = *x;
    e.y = *y;
    e.rotation = rotationOf(*angle, *direction);
    const std::string_view bytes = fields.rest();
    // Only these font and code-page pairs carry code-page bytes; every other text is taken as
    // UTF-8, with bad bytes replaced.
    const bool arabic = ccsid == 1256 && (e.font == 0 || e.font == 4 || e.font == 8);
    const bool greek = ccsid == 813 && e.font <= 2;
    e.text = (arabic || greek) ? decodeCcsid(bytes, ccsid) : sanitizeUtf8(bytes);
    return e;
}

Result readBarcode(Fields& fields) {
    const auto verify = fields.one();
    const auto symbology = fields.one();
    const auto x = fields.hex(4);
    const auto y = fields.hex(4);
    const auto angle = fields.hex(4);
    const auto height = fields.hex(2);
    if (!verify || !symbology || !x || !y || !angle || !height)
        return std::string(
            "barcode: verify, symbology, then x (4), y (4), angle (4) and height (2) in hexadecimal");
    if (*verify != '0' && *verify != '1')
        return std::string("barcode: verify '") + *verify + "' is neither 0 nor 1";
    Element e;
    e.kind = Element::Kind::Barcode;
    // Symbology '1' and anything else outside these five codes is refused.
    switch (*symbology) {
    case '0':
        e.symbology = Element::Symbology::Interleaved2of5;
        break;
    case '2':
        e.symbology = Element::Symbology::Code128B;
        break;
    case '3':
        e.symbology = Element::Symbology::Code128C;
        break;
    case '4':
        e.symbology = Element::Symbology::Ean13;
        break;
    case '5':
        e.symbology = Element::Symbology::Ean8;
        break;
    default:
        return std::string("barcode: unknown symbology '") + *symbology + "'";
    }
    if (*angle % 90 != 0 || *angle >= 360)
        return "barcode: angle " + std::to_string(*angle) + " is not 0, 90, 180 or 270 degrees";
    e.verify = *verify == '1';
    e.x = *x;
    e.y = *y;
    // Unlike text, a barcode has no direction byte, so the angle is the rotation as it stands.
    e.rotation = *angle;
    e.height = *height;
    e.text = sanitizeUtf8(fields.rest());
    return e;
}

// "51", x, y, the version in decimal without padding, the mode digit, the content. The version and the
// mode digit run together: of the readings with a version of 1 to 40, the one whose mode is the one the
// content calls for is taken (a one-digit version first).
Result readQr(Fields& fields, std::vector<std::string>& notes) {
    const auto model = fields.one();
    const auto x = fields.hex(4);
    const auto y = fields.hex(4);
    if (!model || !x || !y)
        return std::string("QR code: x (4) and y (4) must be hexadecimal");
    if (*model != '1')
        return std::string("QR code: unknown model '") + *model + "'";
    const std::string_view rest = fields.rest();
    std::vector<Element> readings;
    // The bound digits < rest.size() keeps a mode byte after the number. A first byte that is not
    // a digit ends the loop before any two-digit try.
    for (std::size_t digits = 1; digits <= 2 && digits < rest.size(); ++digits) {
        const std::string_view number = rest.substr(0, digits);
        if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            break;
        const int version = std::stoi(std::string(number));
        const char mode = rest[digits];
        const std::string_view content = rest.substr(digits + 1);
        // A reading is kept only when its mode byte matches the mode the content itself calls for.
        // For "100x", version 1 has mode '0' and content "0x", which needs binary, so it matches;
        // version 10 has mode '0' and content "x", which also matches.
        if (version < 1 || version > 40 || mode < '0' || mode > '2' || qrModeOf(content) != mode)
            continue;
        Element e;
        e.kind = Element::Kind::Qr;
        e.x = *x;
        e.y = *y;
        e.version = version;
        e.qrMode = mode;
        e.text = sanitizeUtf8(content);
        readings.push_back(e);
    }
    if (readings.empty())
        return std::string("QR code: no version of 1 to 40 followed by the mode its content calls for");
    // Two readings can only be the one-digit and two-digit ones. The one-digit reading is taken,
    // and the other is only mentioned: "100x" notes "version 1 or 10 (read as 1)".
    if (readings.size() > 1)
        notes.push_back("QR code: version " + std::to_string(readings[0].version) + " or " +
                        std::to_string(readings[1].version) + " (read as " +
                        std::to_string(readings[0].version) + ")");
    return readings.front();
}

Result readSegment(Fields& fields, Element::Kind kind) {
    const char* name = kind == Element::Kind::Line ? "line" : "rectangle";
    const auto fromX = fields.hex(4);
    const auto fromY = fields.hex(4);
    const auto toX = fields.hex(4);
    const auto toY = fields.hex(4);
    const auto width = fields.hex(2);
    if (!fromX || !fromY || !toX || !toY || !width)
        return std::string(name) + ": from x, from y, to x, to y (4 each) and width (2) must be hexadecimal";
    // Lines and rectangles carry no content, so any trailing byte makes the line unreadable.
    if (!fields.rest().empty())
        return std::string(name) + ": " + std::to_string(fields.rest().size()) + " bytes after the width";
    Element e;
    e.kind = kind;
    e.x = *fromX;
    e.y = *fromY;
    e.toX = *toX;
    e.toY = *toY;
    e.width = *width;
    return e;
}

} // namespace

std::variant<Ticket, ReadError> readLayout(std::string_view layout, unsigned ccsid) {
    Ticket ticket;
    std::size_t number = 0;
    // An empty layout gives a ticket with no elements and no error.
    while (!layout.empty()) {
        ++number;
        const std::size_t end = layout.find('\n');
        // The last line must also end in a newline; without it the whole layout fails, even when
        // every earlier line was read.
        if (end == std::string_view::npos)
            return ReadError{number, "no newline at the end of the line"};
        const std::string_view line = layout.substr(0, end);
        layout.remove_prefix(end + 1);

        Fields fields(line);
        const auto kind = fields.one();
        if (!kind)
            return ReadError{number, "empty line"};
        // Notes are gathered per line, so each warning can carry the number of the line it came
        // from.
        std::vector<std::string> notes;
        Result result;
        switch (*kind) {
        case '1':
            result = readText(fields, ccsid);
            break;
        case '0':
            result = readBarcode(fields);
            break;
        case '5':
            result = readQr(fields, notes);
            break;
        case '3':
            result = readSegment(fields, Element::Kind::Line);
            break;
        case '4':
            result = readSegment(fields, Element::Kind::Rectangle);
            break;
        default:
            return ReadError{number, std::string("unknown element kind '") + *kind + "'"};
        }
        if (const auto* error = std::get_if<std::string>(&result))
            return ReadError{number, *error};
        auto element = std::get<Element>(std::move(result));
        // Numbers count from 1, matching those used in ReadError.
        element.line = number;
        ticket.elements.push_back(std::move(element));
        for (auto& note : notes)
            ticket.warnings.push_back("line " + std::to_string(number) + ": " + note);
    }
    return ticket;
}

} // namespace corvane::preview
