/*
 * Builds Motorola S-record text for firmware tests and, alongside it, the boot-loader packet each
 * record should become. s1 and s2 each append one line through record() and at most one packet
 * through packet(). realistic() and contiguous() generate many records through them. lines(),
 * text() and save() add the end record and write out the file.
 */
#include "S19.h"

#include <cctype>
#include <cstdio>
#include <fstream>

namespace corvane::test {

namespace {

// Masking to one byte makes wider values, such as a shifted global address, print as exactly two
// upper-case hex digits; the 4-byte buffer leaves room for the null.
std::string hex2(unsigned value) {
    char text[4];
    std::snprintf(text, sizeof(text), "%02X", value & 0xFF);
    return text;
}

} // namespace

void S19::record(char kind, uint32_t address, int addressBytes, const std::vector<uint8_t>& data) {
    // The count field covers address, data and checksum: 2 address bytes + 16 data bytes + 1 gives
    // 19, written as 13.
    const unsigned count = static_cast<unsigned>(addressBytes + data.size() + 1);
    std::string line = std::string("S") + kind + hex2(count);
    unsigned sum = count;
    for (int i = addressBytes - 1; i >= 0; --i) {
        const unsigned byte = (address >> (8 * i)) & 0xFF;
        line += hex2(byte);
        sum += byte;
    }
    for (const uint8_t byte : data) {
        line += hex2(byte);
        sum += byte;
    }
    // The checksum is the one's complement of the low byte of the sum of count, address and data
    // bytes; a sum of 0x1234 gives ~0x34 = CB.
    line += hex2(~sum & 0xFF);
    mLines.push_back(line);
}

void S19::packet(uint32_t global, const std::vector<uint8_t>& data) {
    // hex2 keeps only the low byte of each shift, so the three calls write the global address
    // big-endian.
    std::string hex = hex2(static_cast<unsigned>(data.size())) + "01" + hex2(global >> 16) +
                      hex2(global >> 8) + hex2(global);
    for (const uint8_t byte : data)
        hex += hex2(byte);
    for (char& c : hex)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    mPackets.push_back(hex);
}

S19& S19::s1(uint16_t address, const std::vector<uint8_t>& data) {
    record('1', address, 2, data);
    // S1 addresses above 0x7FFF produce a line but no packet. Example: 0x0010 gives 0x400000 |
    // 0x3F4000 | 0x10 = 0x7F4010.
    if (address <= 0x7FFF)
        packet(0x400000 | (0xFDu << 14) | (address & 0x3FFFu), data);
    return *this;
}

S19& S19::s2(uint32_t address, const std::vector<uint8_t>& data) {
    record('2', address, 3, data);
    const uint32_t page = (address >> 16) & 0xFF;
    // Bits 16-23 give the page, and page 0 maps to 0xFD as for S1 records. Example: 0xFA0020 gives
    // 0x400000 | 0x3E8000 | 0x20 = 0x7E8020.
    packet(0x400000 | ((page != 0 ? page : 0xFDu) << 14) | (address & 0x3FFFu), data);
    return *this;
}

S19& S19::realistic(std::size_t count) {
    // Pages 0xFA-0xFC as 24-bit records, the rest below 0x4000 as 16-bit ones (page 0xFD).
    for (std::size_t k = 0; k < count; ++k) {
        std::vector<uint8_t> data(16);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(k * 7 + i * 13);
        const uint32_t offset = static_cast<uint32_t>((k * 16) % 0x4000);
        // Every fourth record (k = 3, 7, ...) is a 16-bit one, and the others cycle through pages
        // 0xFA to 0xFC by k % 3. Offsets advance 16 bytes per record and wrap at 0x4000.
        if (k % 4 == 3)
            s1(static_cast<uint16_t>(offset), data);
        else
            s2((static_cast<uint32_t>(0xFA + k % 3) << 16) | offset, data);
    }
    return *this;
}

S19& S19::contiguous(std::size_t count) {
    constexpr std::size_t kDataBytes = 32;
    constexpr uint32_t kImageBytes = 0x14000; // pages 0xFA-0xFE
    for (std::size_t k = 0; k < count; ++k) {
        std::vector<uint8_t> data(kDataBytes);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(k * 31 + i * 7);
        // offset / 0x4000 picks pages 0xFA to 0xFE. Example: k = 512 gives offset 0x4000, which
        // becomes address 0xFB0000.
        const uint32_t offset = static_cast<uint32_t>((k * kDataBytes) % kImageBytes);
        s2(((0xFA + offset / 0x4000) << 16) | (offset % 0x4000), data);
    }
    return *this;
}

std::vector<std::string> S19::lines() const {
    std::vector<std::string> lines = mLines;
    // The end record is added on each call and not stored, so more records can still be appended
    // afterwards.
    lines.push_back("S9030000FC");
    return lines;
}

std::string S19::text() const {
    std::string text;
    for (const auto& line : lines())
        text += line + "\n";
    return text;
}

void S19::save(const std::string& path) const {
    // Any existing file at path is overwritten.
    std::ofstream(path) << text();
}

} // namespace corvane::test
