#include "dispensers/ddm/Driver.h"

#include "dispensers/PrintStatus.h"

#include <functional>
#include <map>

namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser {

namespace {

bool isPrintStatus(std::error_code code, Device::PrintStatus status) {
    return code == make_error_code(status);
}

// The elements of a ticket: an object's member values in key order, an array's elements in order; a
// null document has none and any other document is itself the one element.
std::vector<nlohmann::json> elementsOf(const nlohmann::json& ticket) {
    if (ticket.is_null())
        return {};
    if (ticket.is_object() || ticket.is_array()) {
        std::vector<nlohmann::json> elements;
        for (const auto& element : ticket)
            elements.push_back(element);
        return elements;
    }
    return {ticket};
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

    using ElementParser =
        tl::expected<Device::Parser::Bytes, std::error_code> (Driver::*)(const nlohmann::json&);
    static const std::map<std::string, ElementParser> elementParsers{{"text", &Driver::parsePrintString}};

    for (const auto& element : elementsOf(ticket)) {
        if (!element.is_object() || !element.contains("type") || !element["type"].is_string() ||
            !element.contains("data") || !element["data"].is_object()) {
            logger.log(Log::Warning, "Print element: missing 'type' or 'data'");
            return ErrorCode::MalformedRequest;
        }
        const std::string type = element["type"].get<std::string>();
        const auto parse = elementParsers.find(type);
        if (parse == elementParsers.end()) {
            logger.log(Log::Warning, "Print element: unknown type: %s", type.c_str());
            return ErrorCode::MalformedRequest;
        }
        const auto record = (this->*parse->second)(element["data"]);
        if (!record)
            return record.error();
        if (const auto pushed = parser.printBufferPushBlock(*record))
            return pushed;
    }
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

tl::expected<Device::Parser::Bytes, std::error_code> Driver::parsePrintString(const nlohmann::json& data) {
    if (!data.contains("xpos") || !data["xpos"].is_number() || !data.contains("ypos") ||
        !data["ypos"].is_number() || !data.contains("text") || !data["text"].is_string())
        return tl::unexpected(make_error_code(ErrorCode::MalformedRequest));
    // The record carries the text's length in one byte: a longer text would print the wrong bytes.
    const std::string text = data["text"].get<std::string>();
    if (text.size() > 255) {
        logger.log(Log::Warning, "Print element[text]: text of %zu bytes is longer than 255", text.size());
        return tl::unexpected(make_error_code(ErrorCode::MalformedRequest));
    }

    auto rotation = Device::Rotation::R0;
    if (data.contains("mode") && data["mode"].is_string()) {
        static const std::map<std::string, Device::Rotation> modes{
            {"landscape", Device::Rotation::R0}, {"right", Device::Rotation::R0},
            {"portrait", Device::Rotation::R1},  {"back", Device::Rotation::R1},
            {"left", Device::Rotation::R2},      {"front", Device::Rotation::R3},
        };
        const auto mode = modes.find(data["mode"].get<std::string>());
        if (mode == modes.end())
            return tl::unexpected(make_error_code(ErrorCode::MalformedRequest));
        rotation = mode->second;
    }

    // Coordinates are cut to the record's 16 bits; out-of-range floating values would be undefined.
    const auto coordinate = [](const nlohmann::json& value) -> uint16_t {
        if (value.is_number_unsigned())
            return static_cast<uint16_t>(value.get<uint64_t>());
        if (value.is_number_integer())
            return static_cast<uint16_t>(value.get<int64_t>());
        const double number = value.get<double>();
        if (!(number > -9.2e18 && number < 9.2e18))
            return 0;
        return static_cast<uint16_t>(static_cast<int64_t>(number));
    };
    const uint16_t ypos = coordinate(data["ypos"]);
    const uint16_t xpos = coordinate(data["xpos"]);
    logger.log(Log::Info, "Print element[text]: x=%zu y=%zu font=%zu", std::size_t{ypos}, std::size_t{xpos},
               std::size_t{0});
    return Device::Parser::makePrintBufferText(text, 0, ypos, xpos, 1, 1, rotation, Device::Rotation::R0, 0);
}

} // namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser
