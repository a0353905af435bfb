/*
 * A fixed window of flash bytes, starting at global address First and Size bytes long. Records are
 * written into it by address and padded, and crc() runs over the whole window.
 */
#include "FlashImage.h"

#include "Crc16.h"

namespace elgsim {

void FlashImage::put(uint32_t global, uint8_t byte) {
    // The subtraction only runs once global >= First, so it cannot wrap; bytes outside the window
    // are dropped.
    if (global >= First && global - First < Size)
        mBytes[global - First] = byte;
}

void FlashImage::write(uint32_t global, const Bytes& data) {
    for (std::size_t i = 0; i < data.size(); ++i)
        put(global + static_cast<uint32_t>(i), data[i]);
    // Rounds up to a multiple of 8: for 5 data bytes this gives 8, so 3 zero bytes follow.
    const std::size_t words = (data.size() + 7) / 8 * 8;
    // When the rounded length reaches 256 (250 bytes, say), nothing is padded.
    if (words >= 256)
        return;
    for (std::size_t i = data.size(); i < words; ++i)
        put(global + static_cast<uint32_t>(i), 0x00);
}

uint16_t FlashImage::crc() const {
    return crc16X25(mBytes);
}

} // namespace elgsim
