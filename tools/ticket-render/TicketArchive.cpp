/*
 * Stores each ticket a simulated dispenser sends. keepLayout and keepRecords read their wire form
 * and pass the bytes and the result to keep. keep picks the next number and writes the wire form,
 * then writes either an .error file or a PNG, with a .warnings file when there is anything to warn
 * about. The number is found anew on each call by scanning the folder, so no count is held between
 * calls.
 */
#include "TicketArchive.h"

#include "LayoutReader.h"
#include "RecordReader.h"

#include <cstdio>
#include <fstream>
#include <system_error>

namespace corvane::preview {

namespace {

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    // The stream is a temporary, so the file is closed at the end of this statement.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The number after the highest NNNN.* in dir.
unsigned nextNumber(const std::filesystem::path& dir) {
    unsigned highest = 0;
    std::error_code ec;
    // The error_code form means a missing or unreadable folder yields no entries, so numbering
    // starts at 1.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string stem = entry.path().stem().string();
        // Only four-digit stems count: "0042.png" gives 42, while "12345.png" and "notes.txt" are
        // ignored.
        if (stem.size() == 4 && stem.find_first_not_of("0123456789") == std::string::npos)
            highest = std::max(highest, static_cast<unsigned>(std::stoul(stem)));
    }
    return highest + 1;
}

} // namespace

TicketArchive::TicketArchive(std::filesystem::path dir, Paper paper, unsigned ccsid)
    : mDir(std::move(dir)), mPaper(paper), mCcsid(ccsid) {
    std::error_code ec;
    // Errors are swallowed here, so construction does not fail on a bad folder.
    std::filesystem::create_directories(mDir, ec);
}

std::filesystem::path TicketArchive::keepLayout(std::string_view layout) {
    return keep(layout, "layout", readLayout(layout, mCcsid));
}

std::filesystem::path TicketArchive::keepRecords(const std::vector<uint8_t>& records) {
    return keep(std::string_view(reinterpret_cast<const char*>(records.data()), records.size()), "records",
                readPrintRecords(records));
}

std::filesystem::path TicketArchive::keep(std::string_view wire, const char* extension,
                                          const std::variant<Ticket, ReadError>& read) {
    char name[16];
    // The modulo keeps four digits: after 9999 comes 10000 % 10000, written as "0000".
    std::snprintf(name, sizeof name, "%04u", nextNumber(mDir) % 10000);
    const std::filesystem::path base = mDir / name;
    writeFile(std::filesystem::path(base).replace_extension(extension), wire);
    if (const auto* error = std::get_if<ReadError>(&read)) {
        const auto path = std::filesystem::path(base).replace_extension("error");
        writeFile(path, error->what() + "\n");
        return path;
    }
    // The ticket's own warnings are copied so that draw can append its own to the same list
    // without touching the read result.
    std::vector<std::string> warnings = std::get<Ticket>(read).warnings;
    const auto picture = Picture::draw(std::get<Ticket>(read), mPaper, warnings);
    const auto path = std::filesystem::path(base).replace_extension("png");
    picture.write(path.string());
    if (!warnings.empty()) {
        std::string text;
        for (const auto& warning : warnings)
            text += warning + "\n";
        writeFile(std::filesystem::path(base).replace_extension("warnings"), text);
    }
    return path;
}

} // namespace corvane::preview
