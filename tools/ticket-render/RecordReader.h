#pragma once

#include "Ticket.h"

#include <cstdint>
#include <variant>
#include <vector>

namespace corvane::preview {

// Reads the USB dispenser's print-buffer records, one after the other as they were pushed: 13 header
// bytes (0x00, type 0x02, font, first and second coordinate big-endian, A, B, first and second
// rotation, C, text length) and the text. The first coordinate is y, the second x; the first rotation
// turns the text by quarter turns clockwise. A record that cannot be read ends the reading with its
// number (from 1) in ReadError::line.
std::variant<Ticket, ReadError> readPrintRecords(const std::vector<uint8_t>& records);

} // namespace corvane::preview
