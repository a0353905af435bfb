/*
 * A bitwise CRC-16/X-25: each byte is XORed into the low end and shifted out bit by bit through
 * the reflected polynomial.
 */
#include "Crc16.h"

namespace elgsim {

uint16_t crc16X25(const Bytes& bytes) {
    constexpr uint16_t ReflectedPolynomial = 0x8408;
    uint16_t crc = 0xFFFF;
    for (const uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ ReflectedPolynomial)
                            : static_cast<uint16_t>(crc >> 1);
    }
    // The final inversion.
    return static_cast<uint16_t>(~crc);
}

} // namespace elgsim
