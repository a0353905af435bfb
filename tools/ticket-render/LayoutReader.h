#pragma once

#include "Ticket.h"

#include <string_view>
#include <variant>

namespace corvane::preview {

// Reads the serial printer's layout text: one element line per text, barcode, QR code, line or
// rectangle, each ended by a newline. ccsid is the printer's configured code page: it tells how the
// text of the fonts that carry a code page was encoded (1256 for fonts 0, 4 and 8, 813 for fonts 0 to 2;
// everything else is UTF-8). The first line that cannot be read ends the reading with its number.
std::variant<Ticket, ReadError> readLayout(std::string_view layout, unsigned ccsid);

} // namespace corvane::preview
