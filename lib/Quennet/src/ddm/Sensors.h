#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>

namespace DdmHoptSchuler::ParkingTicketDispenser {

// The paper-path and feeder sensors, as the device reports them in one 16-bit word: field i is bit
// 15 - i (front is the most significant bit; bit 0 is not used).
struct Sensors {
    bool front = false;
    bool front_inside = false;
    bool inside_main = false;
    bool main_rear_before_reel = false;
    bool main_rear_after_reel = false;
    bool feeder_end = false;
    bool feeder_after_cutter = false;
    bool feeder_before_cutter = false;
    bool rear_feeder_after_reel = false;
    bool front_feeder_after_reel = false;
    bool rear_feeder_before_reel = false;
    bool front_feeder_before_reel = false;
    bool ticket_position = false;
    bool external_j2 = false;
    bool external_j4 = false;

    static Sensors fromWord(uint16_t word);

    bool operator==(const Sensors& other) const = default;
    nlohmann::json toJson() const;
};

} // namespace DdmHoptSchuler::ParkingTicketDispenser
