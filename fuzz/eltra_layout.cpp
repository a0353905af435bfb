// A print request's ticket as the MQTT client sends it, rendered into the printer's layout text under
// each code page the printer is set up with. A ticket is either refused with a request error (and no
// layout), or refused by one of the two exceptions the renderer lets reach the caller (a JSON value of
// the wrong type, an unknown barcode symbology), or rendered into element lines that cannot break out of
// their line or of the link frame that carries them.
#include "ErrorCode.h"
#include "dispensers/eltra/TicketLayout.h"

#include <nlohmann/json.hpp>
#include <syslog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

using nlohmann::json;
using zelmo::Corvane::ErrorCode;
using zelmo::Corvane::Dispensers::EltraSistemi::ELG150191::TicketLayout;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

void checkLayout(const json& ticket, const std::string& layout) {
    std::size_t lines = 0;
    std::size_t begin = 0;
    while (begin < layout.size()) {
        const auto end = layout.find('\n', begin);
        // Every element line is terminated.
        check(end != std::string::npos);
        const std::string_view line(layout.data() + begin, end - begin);
        check(!line.empty());
        // text, barcode, line, square, QR.
        check(std::string_view("10345").find(line.front()) != std::string_view::npos);
        for (const char c : line) {
            const auto byte = static_cast<unsigned char>(c);
            check(byte >= 0x20 && byte != 0x7F);
        }
        ++lines;
        begin = end + 1;
    }
    check(lines <= ticket.size());
}

void render(unsigned ccsid, const json& ticket) {
    const TicketLayout renderer(ccsid);
    std::string layout = "stale";
    std::error_code ec;
    try {
        ec = renderer.render(ticket, layout);
    } catch (const json::type_error&) {
        return;
    } catch (const std::out_of_range&) {
        return;
    } catch (...) {
        std::abort();
    }
    if (ec) {
        check(ec == ErrorCode::MalformedRequest || ec == ErrorCode::ValueOutOfRange);
        check(layout.empty());
        return;
    }
    checkLayout(ticket, layout);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setlogmask(LOG_MASK(LOG_EMERG));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto ticket = json::parse(text.begin(), text.end(), nullptr, false);
    if (ticket.is_discarded())
        return 0;
    // 850 sends UTF-8 unchanged; 813 and 1256 convert the text of some fonts (1256 right to left).
    for (const unsigned ccsid : {850u, 813u, 1256u})
        render(ccsid, ticket);
    return 0;
}
