/*
 * Renders a JSON ticket into print-buffer records. elementsOf flattens the ticket into its
 * elements. renderPrintRecords checks each element's shape and dispatches on its "type" through a
 * table whose only entry is "text". parsePrintString validates the text element's fields, bounds
 * its length, maps "mode" to a rotation and cuts the coordinates to 16 bits before building the
 * record.
 */
#include "dispensers/ddm/TicketRecords.h"

#include "ErrorCode.h"

#include <map>

namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser {

namespace {

namespace Device = ::DdmHoptSchuler::ParkingTicketDispenser;

// The elements of a ticket: an object's member values in key order, an array's elements in order; a
// null document has none and any other document is itself the one element.
std::vector<nlohmann::json> elementsOf(const nlohmann::json& ticket) {
    // A null ticket yields no records and success, so the driver pushes nothing before printing.
    if (ticket.is_null())
        return {};
    if (ticket.is_object() || ticket.is_array()) {
        std::vector<nlohmann::json> elements;
        for (const auto& element : ticket)
            elements.push_back(element);
        return elements;
    }
    // A scalar such as "abc" becomes the single element, which then fails the object check in
    // renderPrintRecords.
    return {ticket};
}

tl::expected<Device::Parser::Bytes, std::error_code> parsePrintString(const nlohmann::json& data,
                                                                      const Logger& logger) {
    // Coordinates may be any JSON number: unsigned, negative or floating.
    if (!data.contains("xpos") || !data["xpos"].is_number() || !data.contains("ypos") ||
        !data["ypos"].is_number() || !data.contains("text") || !data["text"].is_string())
        return tl::unexpected(make_error_code(ErrorCode::MalformedRequest));
    // The record carries the text's length in one byte: a longer text would print the wrong bytes.
    const std::string text = data["text"].get<std::string>();
    // Exactly 255 bytes is accepted. The count is in bytes, so a multi-byte UTF-8 character counts
    // once per byte.
    if (text.size() > 255) {
        logger.log(Log::Warning, "Print element[text]: text of %zu bytes is longer than 255", text.size());
        return tl::unexpected(make_error_code(ErrorCode::MalformedRequest));
    }

    auto rotation = Device::Rotation::R0;
    // A missing or non-string "mode" keeps R0. A string that is not in the table, such as
    // "Portrait" with the capital P, is rejected.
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
        // The integer casts keep the low 16 bits: 70000 becomes 4464 and -1 becomes 65535.
        if (value.is_number_unsigned())
            return static_cast<uint16_t>(value.get<uint64_t>());
        if (value.is_number_integer())
            return static_cast<uint16_t>(value.get<int64_t>());
        // A floating value is truncated toward zero first, so 12.7 becomes 12. NaN and magnitudes
        // past about 9.2e18 give 0, because converting them to int64_t is undefined.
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

} // namespace

tl::expected<std::vector<Device::Parser::Bytes>, std::error_code>
renderPrintRecords(const nlohmann::json& ticket, const Logger& logger) {
    using ElementParser =
        tl::expected<Device::Parser::Bytes, std::error_code> (*)(const nlohmann::json&, const Logger&);
    // Built once; a new element type needs an entry here with the same signature.
    static const std::map<std::string, ElementParser> elementParsers{{"text", &parsePrintString}};

    std::vector<Device::Parser::Bytes> records;
    for (const auto& element : elementsOf(ticket)) {
        // Every element must be an object with a string "type" and an object "data", or the whole
        // ticket is rejected.
        if (!element.is_object() || !element.contains("type") || !element["type"].is_string() ||
            !element.contains("data") || !element["data"].is_object()) {
            logger.log(Log::Warning, "Print element: missing 'type' or 'data'");
            return tl::unexpected(make_error_code(ErrorCode::MalformedRequest));
        }
        const std::string type = element["type"].get<std::string>();
        const auto parse = elementParsers.find(type);
        if (parse == elementParsers.end()) {
            logger.log(Log::Warning, "Print element: unknown type: %s", type.c_str());
            return tl::unexpected(make_error_code(ErrorCode::MalformedRequest));
        }
        // The first failing element ends the render, and the records built before it are dropped.
        auto record = parse->second(element["data"], logger);
        if (!record)
            return tl::unexpected(record.error());
        records.push_back(std::move(*record));
    }
    return records;
}

} // namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser
