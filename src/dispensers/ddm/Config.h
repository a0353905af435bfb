#pragma once

#include "SettingStore.h"
#include "ddm/Codes.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser {

// The USB dispenser's configuration section: the NFC servers' ports and detection delay, the antenna
// that owns the SAM slots, the register values the driver writes and the print-failure thresholds.
// "thermalTime", "folder", "qrEcc", "ccsid" and the reels' cut offset types are stored and reported only.
class Config : public SettingStore {
public:
    Config();

    void defaults();

    uint16_t rfidInternalPort() const;
    uint16_t rfidExternalPort() const;
    std::chrono::milliseconds detectionDelay() const;
    ::DdmHoptSchuler::ParkingTicketDispenser::Antena samOwner() const;
    // Addresses and networks that may use the NFC servers' maintenance commands besides loopback.
    std::string maintenanceClients() const;
    uint32_t cutterOffset() const;
    uint32_t cutterOffsetReverse() const;
    uint32_t toleranceNegative() const;
    uint32_t tolerancePositive() const;
    uint32_t offlineAfterFailures() const;
    uint32_t clearAfterConsecutiveSuccess() const;

private:
    uint32_t unsigned32(const char* key) const;
    void log(Log::Level level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
};

} // namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser
