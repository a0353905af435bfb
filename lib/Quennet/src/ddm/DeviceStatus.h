#pragma once

#include "ddm/Codes.h"

#include <cstdint>
#include <vector>

namespace DdmHoptSchuler::ParkingTicketDispenser {

// Answer of GetDeviceStatus.
struct DeviceStatus {
    DeviceActivity activity = DeviceActivity::Idle;
    MainPathStatus path = MainPathStatus::Empty;
    FeederStatus feeder = FeederStatus::Empty;
};

// Answer of the SAM slot status query.
struct SamSlotInfo {
    SamState state = SamState::Not;
    SamVoltage voltage{0};
    uint64_t clock = 0;
    uint64_t baud = 0;
    std::vector<uint8_t> atr;
    uint8_t protocol = 0; // 0 is T=0, anything else T=1
    uint8_t extra1 = 0;
    uint8_t extra2 = 0;
};

} // namespace DdmHoptSchuler::ParkingTicketDispenser
