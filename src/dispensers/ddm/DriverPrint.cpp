#include "dispensers/ddm/Driver.h"

#include "dispensers/PrintStatus.h"
#include "dispensers/ddm/TicketRecords.h"

namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser {

namespace {

bool isPrintStatus(std::error_code code, Device::PrintStatus status) {
    return code == make_error_code(status);
}

} // namespace

std::error_code Driver::print(const nlohmann::json& ticket) {
    auto result = printInternal(ticket);
    if (isPrintStatus(result, Device::PrintStatus::PaperSlippage) ||
        isPrintStatus(result, Device::PrintStatus::InvalidTicket))
        result = printInternal(ticket);
    const bool lastTicket = isPrintStatus(result, Device::PrintStatus::LastTicket);
    if (lastTicket || isPrintStatus(result, Device::PrintStatus::NoPaper))
        metrics.markEmpty();
    return lastTicket ? std::error_code{} : result;
}

std::error_code Driver::printInternal(const nlohmann::json& ticket) {
    (void)parser.printBufferClear();

    const auto records = renderPrintRecords(ticket, logger);
    if (!records)
        return records.error();
    for (const auto& record : *records)
        if (const auto pushed = parser.printBufferPushBlock(record))
            return pushed;
    const auto result = parser.print();
    countPrint(result);
    return result;
}

// Counted once: the printer status the device answered (Ok included), or Ok for a plain success.
// The device's Parked (5) and values above ReelStuck have no name the metrics file could read back:
// such an outcome is logged and not counted.
void Driver::countPrint(std::error_code result) {
    if (result.category() == Device::printStatusCategory()) {
        const int value = result.value();
        if (value == static_cast<int>(Device::PrintStatus::Parked) ||
            value > static_cast<int>(Device::PrintStatus::ReelStuck)) {
            logger.log(Log::Warning, "Print status %s is not counted", result.message().c_str());
            return;
        }
        metrics.pushPrintStatus(static_cast<PrintStatus>(value));
    } else if (!result) {
        metrics.pushPrintStatus(PrintStatus::Ok);
    }
}

} // namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser
