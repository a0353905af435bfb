/*
 * Prints one ticket: print renders the JSON ticket into a layout no longer than maxLayoutBytes
 * allows, sends it with command 'L', then maps the reply code through reportToEc. It reports a
 * last ticket as a jam, records a second-from-last ticket in lastTicketsFile, sets jammed on a jam
 * and pushes a print status to metrics.
 */
#include "dispensers/eltra/Driver.h"

#include "Helpers.h"
#include "dispensers/eltra/TicketLayout.h"

#include <algorithm>

namespace zelmo::Corvane::Dispensers::EltraSistemi::ELG150191 {

std::size_t Driver::maxLayoutBytes(const Timing& timing) {
    // DC2 STX address letter ... ETX LRC LRC EOT
    constexpr std::size_t FrameBytes = 8;
    // Bytes the line carries in 90% of ackLimit, less the frame: 2000 ms at 960 bytes/s gives
    // 1920, then 1728, then 1720; a negative rate counts as zero.
    const auto bytes = static_cast<std::size_t>(timing.ackLimit.count()) *
                       static_cast<std::size_t>(std::max(0, timing.lineBytesPerSecond)) / 1000 * 9 / 10;
    return bytes > FrameBytes ? bytes - FrameBytes : 0;
}

std::error_code Driver::print(const nlohmann::json& ticket) {
    std::string layout;
    if (const std::error_code ec = TicketLayout(static_cast<unsigned>(mConfig.ccsid()))
                                       .render(ticket, layout, maxLayoutBytes(timing)))
        return ec;

    std::string response;
    std::string code;
    if (const std::error_code ec = execute(response, code, 'L', layout)) {
        log(Log::Error, "Command execution failed: %s", ec.message().c_str());
        return ec;
    }

    ErrorCode result = reportToEc(code);
    // The printer should report the second-from-last ticket first, so a last-ticket code is
    // treated as a jam.
    if (result == ErrorCode::LastTicket) {
        log(Log::Error, "Last ticket detected , this should never happen the printer has probably jammed");
        result = ErrorCode::JammingError;
    } else if (result == ErrorCode::SecondFromLastTicket) {
        // The printer does not report the last ticket itself: remember it for the status query.
        auto marks = Helpers::readValuesFromFile(lastTicketsFile);
        // Folder 2 marks reel2's flag, any other folder reel1's; the merged values are written
        // back whole.
        marks[mConfig.folder() == 2 ? "reel2LastTicket" : "reel1LastTicket"] = true;
        Helpers::writeValuesToFile(lastTicketsFile, marks);
        result = ErrorCode::Success;
    }
    if (result == ErrorCode::JammingError)
        jammed = true;

    // Codes outside the table, the printer's ordinary success among them, count as a good print.
    if (result == ErrorCode::Success || result == ErrorCode::UnknownError) {
        log(Log::Info, "Ticket printed successfully");
        metrics.pushPrintStatus(PrintStatus::Ok);
        return ErrorCode::Success;
    }

    const std::error_code ec = result;
    log(Log::Error, "Device reported: %s", ec.message().c_str());
    // Only jams, no paper and a ticket in the mouth push a print status; other errors return
    // without one.
    switch (result) {
    case ErrorCode::JammingError:
        metrics.pushPrintStatus(PrintStatus::JamDetected);
        break;
    case ErrorCode::NoMoreTickets:
        metrics.pushPrintStatus(PrintStatus::NoPaper);
        break;
    case ErrorCode::TicketInMouth:
        metrics.pushPrintStatus(PrintStatus::PathBlocked);
        break;
    default:
        break;
    }
    return ec;
}

} // namespace zelmo::Corvane::Dispensers::EltraSistemi::ELG150191
