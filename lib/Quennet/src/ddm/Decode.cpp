/*
 * Decodes the device's answer and event bytes into records. Each decoder first checks the length,
 * and when the data is too short it returns a SizeError with the size it needed instead of
 * reading. Otherwise it reads fixed offsets, multi-byte fields big-endian, and casts enum bytes
 * without a range check, leaving unknown values to the toStr fallbacks.
 */
#include "ddm/Decode.h"

#include <algorithm>

namespace DdmHoptSchuler::ParkingTicketDispenser::Decode {

namespace {

// The at-least form of SizeError: exact stays false and expected is the minimum.
tl::unexpected<SizeError> tooShort(std::size_t minimum, const Bytes& data) {
    return tl::unexpected(SizeError{false, static_cast<int>(minimum), static_cast<int>(data.size())});
}

// Big-endian: bytes 0x12 0x34 give 0x1234. The caller must have checked that at + 1 lies inside
// data.
uint16_t word(const Bytes& data, std::size_t at) {
    return static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
}

} // namespace

Decoded<Sensors> sensors(const Bytes& data) {
    if (data.size() < 2)
        return tooShort(2, data);
    return Sensors::fromWord(word(data, 0));
}

Decoded<DeviceStatus> deviceStatus(const Bytes& data) {
    if (data.size() < 3)
        return tooShort(3, data);
    return DeviceStatus{static_cast<DeviceActivity>(data[0]), static_cast<MainPathStatus>(data[1]),
                        static_cast<FeederStatus>(data[2])};
}

// Big-endian, the order Parser::configSet writes: 00 00 01 2C gives 300. Bytes past the fourth are
// ignored.
Decoded<uint32_t> configValue(const Bytes& data) {
    if (data.size() < 4)
        return tooShort(4, data);
    return (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
}

// Exact size: eight bytes fail just as six do.
Decoded<NfcTagInfo> tagInfo(const Bytes& data) {
    if (data.size() != 7)
        return tl::unexpected(SizeError{true, 7, static_cast<int>(data.size())});
    NfcTagInfo info;
    info.protocol = word(data, 0);
    info.atqa = word(data, 2);
    info.sak = data[4];
    info.application = data[5];
    info.subApplication = data[6];
    return info;
}

Decoded<SamSlotInfo> samSlotInfo(const Bytes& data) {
    SamSlotInfo info;
    // A one-byte answer carries only the state; the other fields keep their defaults.
    if (data.size() == 1) {
        info.state = static_cast<SamState>(data[0]);
        return info;
    }
    if (data.size() < 10)
        return tooShort(10, data);
    info.state = static_cast<SamState>(data[0]);
    info.voltage = static_cast<SamVoltage>(data[1]);
    // Bytes 2, 3, 6 and 7 are skipped; clock sits at 4 and 5, baud at 8 and 9.
    info.clock = word(data, 4);
    info.baud = word(data, 8);
    if (info.state == SamState::Mute)
        return info;
    if (data.size() < 14)
        return tooShort(14, data);
    // The ATR length byte announces n bytes, then protocol and two more bytes follow.
    const std::size_t n = data[10];
    // Example: n = 3 needs 17 bytes, with the ATR at 11 to 13, protocol at 14 and the extras at 15
    // and 16.
    if (data.size() < 14 + n)
        return tooShort(14 + n, data);
    info.atr.assign(data.begin() + 11, data.begin() + 11 + static_cast<std::ptrdiff_t>(n));
    info.protocol = data[11 + n];
    info.extra1 = data[12 + n];
    info.extra2 = data[13 + n];
    return info;
}

std::optional<PrintStatus> printStatus(uint8_t statusCode, const Bytes& data) {
    if (statusCode != 0 || data.empty())
        return std::nullopt;
    return static_cast<PrintStatus>(data[0]);
}

Decoded<std::string> firmwareText(const Bytes& data) {
    if (data.size() < 5)
        return tooShort(5, data);
    // The text ends at its first NUL or other non-printable byte: a part of two digits ("1.10.0")
    // makes it longer than five bytes.
    const auto end =
        std::find_if(data.begin(), data.end(), [](uint8_t byte) { return byte < 0x20 || byte > 0x7E; });
    return std::string(data.begin(), end);
}

Decoded<Tag> detectedTag(const Bytes& data) {
    // Six bytes is the minimum so that the UID after byte 4 has at least one byte; byte 1 is never
    // read.
    if (data.size() <= 5)
        return tooShort(6, data);
    Tag tag;
    tag.handle = data[0];
    tag.antenna = data[2];
    tag.extra = word(data, 3);
    tag.uid.assign(data.begin() + 5, data.end());
    return tag;
}

} // namespace DdmHoptSchuler::ParkingTicketDispenser::Decode
