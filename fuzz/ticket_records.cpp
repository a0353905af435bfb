// The USB dispenser's print-buffer records as the ticket preview and the dispenser emulator read them
// back: any bytes are either read into text elements (one per record, text valid UTF-8) or refused with
// the number of the record that broke; never a crash.
#include "RecordReader.h"
#include "TextDecoding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::vector<uint8_t> records(data, data + size);
    const auto read = corvane::preview::readPrintRecords(records);
    // Every record has at least its 13 header bytes.
    const std::size_t most = size / 13 + 1;
    if (const auto* error = std::get_if<corvane::preview::ReadError>(&read)) {
        check(error->line >= 1 && error->line <= most);
        check(error->unit == "record");
        return 0;
    }
    const auto& ticket = std::get<corvane::preview::Ticket>(read);
    check(ticket.elements.size() < most);
    std::size_t bytes = 0;
    for (const auto& element : ticket.elements) {
        check(element.x <= 0xFFFF && element.y <= 0xFFFF);
        check(element.rotation % 90 == 0 && element.rotation < 360);
        check(corvane::preview::sanitizeUtf8(element.text) == element.text);
        bytes += 13;
    }
    check(bytes <= size);
    return 0;
}
