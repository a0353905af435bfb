/*
 * Holds the USB dispenser's configuration section: built-in default values and typed accessors
 * over the stored settings. The constructor merges the defaults in; each accessor reads one key
 * and narrows the value to its return type. Log lines from this section carry a fixed prefix.
 */
#include "dispensers/ddm/Config.h"

#include "VariantMap.h"

#include <cstdarg>

namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser {

using ::DdmHoptSchuler::ParkingTicketDispenser::Antena;

Config::Config() {
    defaults();
}

// Covers every key the accessors read, along with the values that are stored and reported only.
void Config::defaults() {
    log(Log::Info, "Loading default configuration.");
    VariantMap values;
    values.set("rfid/internal/port", 1973);
    values.set("rfid/external/port", 1974);
    values.set("rfid/external/delayMs", 500);
    values.set("rfid/samOwner", "internal");
    values.set("rfid/maintenanceClients", "");
    values.set("reel1/cutOffset", 65500);
    values.set("reel1/cutOffsetReverse", 22000);
    values.set("toleranceNegative", 10000);
    values.set("tolerancePositive", 30000);
    values.set("metrics/offlineAfterFailures", 5);
    values.set("metrics/clearAfterConsecutiveSuccess", 2);
    values.set("thermalTime", 6);
    values.set("folder", 1);
    values.set("qrEcc", "low");
    values.set("ccsid", 813);
    values.set("reel1/cutOffsetType", "blackMarkTop");
    values.set("reel2/cutOffsetType", "blackMarkTop");
    values.set("reel2/cutOffset", 0);
    merge(values);
}

// Values that do not fit are cut to the accessor's width.
uint32_t Config::unsigned32(const char* key) const {
    return static_cast<uint32_t>(get(key).toUInt());
}

uint16_t Config::rfidInternalPort() const {
    // Narrowed to 16 bits, so a stored 70000 reads as 4464.
    return static_cast<uint16_t>(get("rfid/internal/port").toUInt());
}

uint16_t Config::rfidExternalPort() const {
    return static_cast<uint16_t>(get("rfid/external/port").toUInt());
}

std::chrono::milliseconds Config::detectionDelay() const {
    // Milliseconds as stored; the default is 500.
    return std::chrono::milliseconds(get("rfid/external/delayMs").toUInt());
}

Antena Config::samOwner() const {
    // Only the exact string "external" selects the external antenna; any other value, a
    // misspelling included, gives Internal.
    return get("rfid/samOwner").toString() == "external" ? Antena::External : Antena::Internal;
}

std::string Config::maintenanceClients() const {
    return get("rfid/maintenanceClients").toString();
}

uint32_t Config::cutterOffset() const {
    return unsigned32("reel1/cutOffset");
}

uint32_t Config::cutterOffsetReverse() const {
    return unsigned32("reel1/cutOffsetReverse");
}

uint32_t Config::toleranceNegative() const {
    return unsigned32("toleranceNegative");
}

uint32_t Config::tolerancePositive() const {
    return unsigned32("tolerancePositive");
}

uint32_t Config::offlineAfterFailures() const {
    return unsigned32("metrics/offlineAfterFailures");
}

uint32_t Config::clearAfterConsecutiveSuccess() const {
    return unsigned32("metrics/clearAfterConsecutiveSuccess");
}

void Config::log(Log::Level level, const char* fmt, ...) const {
    va_list args;
    va_start(args, fmt);
    // The prefix becomes part of the format string, so the specifiers in fmt still line up with
    // the variadic arguments.
    const std::string format = std::string("[DDM::Config] ") + fmt;
    Log::vprint(level, format.c_str(), args);
    va_end(args);
}

} // namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser
