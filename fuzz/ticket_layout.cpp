// The serial printer's layout text as the ticket preview and the printer simulator read it back: any
// bytes are either read into elements (each from a line that exists, with text that is valid UTF-8) or
// refused with the number of a line that exists; never a crash. The first byte picks the code page.
#include "LayoutReader.h"
#include "TextDecoding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static constexpr unsigned ccsids[] = {1256, 813, 850, 437};
    const unsigned ccsid = ccsids[data[0] % 4];
    const std::string_view layout(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t lines = 0;
    for (const char c : layout)
        lines += c == '\n';

    const auto read = corvane::preview::readLayout(layout, ccsid);
    if (const auto* error = std::get_if<corvane::preview::ReadError>(&read)) {
        check(error->line >= 1 && error->line <= lines + 1);
        check(!error->message.empty());
        return 0;
    }
    const auto& ticket = std::get<corvane::preview::Ticket>(read);
    check(ticket.elements.size() == lines);
    for (const auto& element : ticket.elements) {
        check(element.line >= 1 && element.line <= lines);
        check(corvane::preview::sanitizeUtf8(element.text) == element.text);
        check(element.rotation % 90 == 0 && element.rotation >= 0 && element.rotation < 360);
    }
    return 0;
}
