/*
 * Decodes the device's 16-bit sensor word into a Sensors value and renders it as JSON, both driven
 * by one table that pairs a member pointer with its key. The table's order fixes both the bit each
 * field reads and the JSON key it writes, so a new sensor needs the struct field plus one table
 * entry in the right place.
 */
#include "ddm/Sensors.h"

#include <array>

namespace DdmHoptSchuler::ParkingTicketDispenser {

namespace {

// Pairs a pointer to one bool member of Sensors with the key it gets in JSON.
struct Field {
    bool Sensors::*member;
    const char* key;
};

// In word order: the first entry is bit 15.
constexpr std::array<Field, 15> fields{{
    {&Sensors::front, "front"},
    {&Sensors::front_inside, "front_inside"},
    {&Sensors::inside_main, "inside_main"},
    {&Sensors::main_rear_before_reel, "main_rear_before_reel"},
    {&Sensors::main_rear_after_reel, "main_rear_after_reel"},
    {&Sensors::feeder_end, "feeder_end"},
    {&Sensors::feeder_after_cutter, "feeder_after_cutter"},
    {&Sensors::feeder_before_cutter, "feeder_before_cutter"},
    {&Sensors::rear_feeder_after_reel, "rear_feeder_after_reel"},
    {&Sensors::front_feeder_after_reel, "front_feeder_after_reel"},
    {&Sensors::rear_feeder_before_reel, "rear_feeder_before_reel"},
    {&Sensors::front_feeder_before_reel, "front_feeder_before_reel"},
    {&Sensors::ticket_position, "ticket_position"},
    {&Sensors::external_j2, "external_j2"},
    {&Sensors::external_j4, "external_j4"},
}};

} // namespace

// Entry i takes bit 15 - i, so bit 0 is never read; e.g. word 0x8002 sets front (bit 15, i = 0)
// and external_j4 (bit 1, i = 14), all else false.
Sensors Sensors::fromWord(uint16_t word) {
    Sensors sensors;
    for (std::size_t i = 0; i < fields.size(); ++i)
        sensors.*fields[i].member = (word >> (15 - i)) & 1;
    return sensors;
}

nlohmann::json Sensors::toJson() const {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& field : fields)
        doc[field.key] = this->*field.member;
    return doc;
}

} // namespace DdmHoptSchuler::ParkingTicketDispenser
