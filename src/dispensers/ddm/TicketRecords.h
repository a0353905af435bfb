#pragma once

#include "Logger.h"
#include "ddm/Parser.h"
#include "expected.h"

#include <nlohmann/json.hpp>

#include <system_error>
#include <vector>

namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser {

// Turns a JSON ticket into the dispenser's print-buffer records, one per element, in order. It touches
// no device: the driver pushes the records, the preview draws them. The first element that cannot be
// rendered ends it with its error (MalformedRequest), logged through logger.
tl::expected<std::vector<::DdmHoptSchuler::ParkingTicketDispenser::Parser::Bytes>, std::error_code>
renderPrintRecords(const nlohmann::json& ticket, const Logger& logger);

} // namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser
