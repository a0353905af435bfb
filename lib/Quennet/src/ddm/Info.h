#pragma once

#include <string>

namespace DdmHoptSchuler::ParkingTicketDispenser {

// The device's identification texts, read once with the GetInfo sub-codes.
struct Info {
    std::string cycle;
    std::string date;
    std::string firmware;
    std::string model;
    std::string pcb;
    std::string serial;
};

} // namespace DdmHoptSchuler::ParkingTicketDispenser
