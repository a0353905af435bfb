#pragma once

#include "Drawing.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::preview {

// What a simulated dispenser printed, kept in a folder: each ticket as NNNN.png (0001, 0002, ... after
// the highest number already there) with its wire form beside it, so that a person sees the ticket the
// daemon just printed.
class TicketArchive {
public:
    TicketArchive(std::filesystem::path dir, Paper paper, unsigned ccsid = 1256);

    // The serial printer's layout text (kept as NNNN.layout) or the USB dispenser's print-buffer records
    // (NNNN.records). Returns the picture's path; a wire form that cannot be read is kept with its error
    // in NNNN.error instead of a picture, and that path is returned.
    std::filesystem::path keepLayout(std::string_view layout);
    std::filesystem::path keepRecords(const std::vector<uint8_t>& records);

private:
    std::filesystem::path keep(std::string_view wire, const char* extension,
                               const std::variant<Ticket, ReadError>& read);
    std::filesystem::path mDir;
    Paper mPaper;
    unsigned mCcsid;
};

} // namespace corvane::preview
