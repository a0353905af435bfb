#pragma once

#include "Hex.h"

#include <cstddef>
#include <cstdint>

namespace elgsim {

// The part of the printer's flash the boot loader checksums: global addresses 0x7E8000-0x7FBFFF
// (pages 0xFA-0xFE). Bytes written elsewhere land in flash the checksum does not cover.
class FlashImage {
public:
    static constexpr uint32_t First = 0x7E8000;
    static constexpr std::size_t Size = 0x14000;

    FlashImage() { erase(); }

    void erase() { mBytes.assign(Size, 0xFF); }
    // Stores one record's data at its global address. The loader programs whole 8-byte words, so a
    // record whose length is not a multiple of 8 leaves zeros up to the next multiple, counted from
    // the record's start; records of 249 bytes or more get none (the padded length would pass 255).
    void write(uint32_t global, const Bytes& data);
    uint16_t crc() const;

private:
    void put(uint32_t global, uint8_t byte);

    Bytes mBytes;
};

} // namespace elgsim
