#pragma once

#include "Hex.h"

#include <cstdint>

namespace elgsim {

// CRC-16/X-25 (reflected polynomial 0x1021, start 0xFFFF, result inverted), the checksum the boot
// loader reports over its flash. Worked bit by bit: the simulator needs clarity, not speed.
uint16_t crc16X25(const Bytes& bytes);

} // namespace elgsim
