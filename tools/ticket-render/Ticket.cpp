/*
 * Formats a ReadError for people, as in "record 3: header of 5 bytes, 13 needed".
 */
#include "Ticket.h"

namespace corvane::preview {

std::string ReadError::what() const {
    return unit + " " + std::to_string(line) + ": " + message;
}

} // namespace corvane::preview
