#pragma once

#include "ddm/Codes.h"
#include "ddm/DeviceStatus.h"
#include "ddm/Info.h"
#include "ddm/Sensors.h"
#include "ddm/Tag.h"
#include "expected.h"

#include <cstdint>
#include <optional>
#include <vector>

// Decoders of the device's answers and event data. They never read past the bytes they are given:
// an answer too short for its record comes back as the size it needed.
namespace DdmHoptSchuler::ParkingTicketDispenser::Decode {

using Bytes = std::vector<uint8_t>;

struct SizeError {
    bool exact = false; // the answer must have exactly `expected` bytes, not at least
    int expected = 0;
    int actual = 0;
};

template <typename T> using Decoded = tl::expected<T, SizeError>;

Decoded<Sensors> sensors(const Bytes& data);
Decoded<DeviceStatus> deviceStatus(const Bytes& data);
Decoded<uint32_t> configValue(const Bytes& data);
Decoded<NfcTagInfo> tagInfo(const Bytes& data);
Decoded<SamSlotInfo> samSlotInfo(const Bytes& data);
// The printer status of a Move answer: its first data byte, and only when the answer's status code
// is Ok. A non-zero status code is the error whatever data follows it.
std::optional<PrintStatus> printStatus(uint8_t statusCode, const Bytes& data);
// The firmware version text: the bytes up to the first NUL or non-printable one. Shorter than five
// bytes, the answer cannot hold a version.
Decoded<std::string> firmwareText(const Bytes& data);
// The tag announced by a tag-detected event; nothing for data of five bytes or fewer.
Decoded<Tag> detectedTag(const Bytes& data);

} // namespace DdmHoptSchuler::ParkingTicketDispenser::Decode
