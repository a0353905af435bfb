#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::test {

// Builds Motorola S-record files for firmware tests and benchmarks (kept free of GoogleTest).
class S19 {
public:
    // A 16-bit record (page 0xFD once mapped) and a 24-bit one.
    S19& s1(uint16_t address, const std::vector<uint8_t>& data);
    S19& s2(uint32_t address, const std::vector<uint8_t>& data);
    // count records of 16 bytes each, spread over the image pages.
    S19& realistic(std::size_t count);
    // count 24-bit records of 32 bytes each, contiguous from page 0xFA on as a linker emits them,
    // wrapping round the 80 KiB image.
    S19& contiguous(std::size_t count);
    // Every line of the file, header and end record included.
    std::vector<std::string> lines() const;
    // The boot-loader packets (n, 0x01, 24-bit global address, data) the records stand for, as
    // lower-case hex the way the printer simulator records them. Worked out here as the records are
    // added, not by the driver's reader: S1 addresses above 0x7FFF are not sent, a 16-bit address
    // lies on page 0xFD, and the global address is 0x400000 | page << 14 | (address & 0x3FFF).
    const std::vector<std::string>& packets() const { return mPackets; }
    std::string text() const;
    void save(const std::string& path) const;

private:
    void record(char kind, uint32_t address, int addressBytes, const std::vector<uint8_t>& data);

    void packet(uint32_t global, const std::vector<uint8_t>& data);

    std::vector<std::string> mLines{"S00600004844521B"};
    std::vector<std::string> mPackets;
};

} // namespace corvane::test
