/*
 * Walks the print-buffer records from the start. Each record is a 13-byte header followed by as
 * many text bytes as its last header byte gives, and each becomes one text Element. A short
 * header, a foreign record type, a rotation above 3 or text running past the end stops the reading
 * with a ReadError counted in records.
 */
#include "RecordReader.h"

#include "TextDecoding.h"

#include <cstdio>

namespace corvane::preview {

namespace {

constexpr std::size_t HeaderBytes = 13;
constexpr uint8_t TextRecord = 0x02;

// Formats as, for example, "0x07"; eight bytes hold the six characters and the terminator.
std::string hexByte(uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

} // namespace

std::variant<Ticket, ReadError> readPrintRecords(const std::vector<uint8_t>& records) {
    Ticket ticket;
    ticket.unit = "record";
    std::size_t offset = 0;
    std::size_t number = 0;
    while (offset < records.size()) {
        ++number;
        const auto fail = [&](std::string message) {
            return ReadError{number, std::move(message), "record"};
        };
        const std::size_t left = records.size() - offset;
        if (left < HeaderBytes)
            return fail("header of " + std::to_string(left) + " bytes, 13 needed");
        const uint8_t* r = records.data() + offset;
        if (r[0] != 0x00 || r[1] != TextRecord)
            return fail("unknown record type " + hexByte(r[0]) + " " + hexByte(r[1]) +
                        " (text is 0x00 0x02)");
        if (r[9] > 3)
            return fail("rotation " + std::to_string(r[9]) + " is not 0 to 3");
        // The length is a single byte, so a record carries at most 255 text bytes.
        const std::size_t length = r[12];
        if (left - HeaderBytes < length)
            return fail("text of " + std::to_string(length) + " bytes, only " +
                        std::to_string(left - HeaderBytes) + " left");
        Element e;
        e.kind = Element::Kind::Text;
        e.line = number;
        e.font = r[2];
        // Big-endian: the bytes 0x01 0x2C give y = 300.
        e.y = (r[3] << 8) | r[4];
        e.x = (r[5] << 8) | r[6];
        e.rotation = r[9] * 90;
        e.text = sanitizeUtf8(std::string_view(reinterpret_cast<const char*>(r + HeaderBytes), length));
        ticket.elements.push_back(std::move(e));
        // The next record starts right after this one's text, so a wrong length shifts every later
        // record.
        offset += HeaderBytes + length;
    }
    return ticket;
}

} // namespace corvane::preview
