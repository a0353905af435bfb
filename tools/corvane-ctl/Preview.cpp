/*
 * Renders a print-request ticket offline. The ticket is checked for depth and parsed, then turned
 * into printer bytes by the serial or USB driver's own rendering. Those bytes are optionally
 * saved, read back into elements and drawn to an image. A depth refusal, a driver error code or a
 * thrown exception becomes DeviceError, while unparseable text or an unwritable file becomes
 * UsageError.
 */
#include "Preview.h"

#include "ExitCode.h"
#include "JsonLimits.h"
#include "LayoutReader.h"
#include "Logger.h"
#include "RecordReader.h"
#include "dispensers/ddm/TicketRecords.h"
#include "dispensers/eltra/Driver.h"
#include "dispensers/eltra/TicketLayout.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <variant>

namespace corvane::ctl {

namespace {

namespace Eltra = zelmo::Corvane::Dispensers::EltraSistemi::ELG150191;
namespace Ddm = zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser;

// The daemon refuses deeper print requests unparsed.
constexpr std::size_t MaxDepth = 64;

// On failure, ec or exception is set, and bytes are meaningful only when neither is.
struct Wire {
    std::error_code ec;
    std::string exception; // what the daemon would answer with code 1
    std::string bytes;
};

Wire wireForm(const nlohmann::json& ticket, const PreviewOptions& options) {
    Wire wire;
    try {
        if (options.printer == Printer::Serial) {
            // The render is bounded by the driver's layout byte limit for default timing, so a
            // layout over that limit is refused here as well.
            wire.ec = Eltra::TicketLayout(options.ccsid)
                          .render(ticket, wire.bytes, Eltra::Driver::maxLayoutBytes(Eltra::Timing{}));
        } else {
            const auto records = Ddm::renderPrintRecords(ticket, Logger("DDM::Driver"));
            if (!records)
                wire.ec = records.error();
            else
                for (const auto& record : *records)
                    wire.bytes.append(record.begin(), record.end());
        }
    } catch (const std::exception& e) {
        wire.exception = e.what();
    }
    return wire;
}

} // namespace

int preview(const std::string& text, const PreviewOptions& options, std::FILE* out, std::FILE* err) {
    std::error_code refused;
    nlohmann::json ticket;
    if (jsonTextDepth(text) > MaxDepth) {
        // Over-deep text is never parsed; it gets the MalformedRequest code and is reported as a
        // device error, not a usage error.
        refused = zelmo::Corvane::ErrorCode::MalformedRequest;
    } else {
        ticket = nlohmann::json::parse(text, nullptr, false);
        // Unlike over-deep text, text that fails to parse is a usage error.
        if (ticket.is_discarded()) {
            std::fprintf(err, "corvane-ctl: the ticket is not JSON\n");
            return UsageError;
        }
    }
    // A refused ticket skips rendering and goes straight to the error report below.
    const Wire wire = refused ? Wire{refused, {}, {}} : wireForm(ticket, options);
    if (!wire.exception.empty()) {
        std::fprintf(err, "corvane-ctl: error 1: %s\n", wire.exception.c_str());
        return DeviceError;
    }
    if (wire.ec) {
        std::fprintf(err, "corvane-ctl: error %d: %s\n", wire.ec.value(), wire.ec.message().c_str());
        return DeviceError;
    }
    // The wire form is written before it is read back, so it is saved even when reading back
    // fails.
    if (!options.wire.empty()) {
        std::ofstream file(options.wire, std::ios::binary);
        file << wire.bytes;
        // flush surfaces write errors that the stream would otherwise only hit when it is closed.
        if (!file.flush()) {
            std::fprintf(err, "corvane-ctl: cannot write %s\n", options.wire.c_str());
            return UsageError;
        }
    }

    auto read = options.printer == Printer::Serial
                    ? preview::readLayout(wire.bytes, options.ccsid)
                    : preview::readPrintRecords(std::vector<uint8_t>(wire.bytes.begin(), wire.bytes.end()));
    if (const auto* error = std::get_if<preview::ReadError>(&read)) {
        std::fprintf(err, "corvane-ctl: cannot read back the wire form: %s\n", error->what().c_str());
        return DeviceError;
    }
    const auto& drawn = std::get<preview::Ticket>(read);
    // The read-back warnings are copied so that draw can append its own, and the combined list is
    // both printed and included in the summary.
    std::vector<std::string> warnings = drawn.warnings;
    const auto picture = preview::Picture::draw(drawn, options.paper, warnings);
    for (const auto& warning : warnings)
        std::fprintf(err, "corvane-ctl: warning: %s\n", warning.c_str());
    if (!picture.write(options.output)) {
        std::fprintf(err, "corvane-ctl: cannot write %s\n", options.output.c_str());
        return UsageError;
    }
    // For example: {"picture":"ticket.png","width":…,"height":…,"elements":12,"warnings":[]},
    // indented by four spaces.
    const nlohmann::json summary = {{"picture", options.output},
                                    {"width", picture.width()},
                                    {"height", picture.height()},
                                    {"elements", drawn.elements.size()},
                                    {"warnings", warnings}};
    std::fprintf(out, "%s\n", summary.dump(4).c_str());
    return Success;
}

} // namespace corvane::ctl
