#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

// The vocabulary of the 900 Parking Ticket Dispenser's USB protocol: request commands, device events,
// answer statuses, the printer status that answers a movement and the small enumerations decoded from
// answers. Every value has a text for log lines; values outside a table get a fallback text.
namespace DdmHoptSchuler::ParkingTicketDispenser {

enum class Command : uint8_t {
    PcdRfReset = 0x25,
    GetDeviceSensors = 0x27,
    GetDeviceStatus = 0x28,
    PcdNfcIoctl = 0x29,
    PiccBlockExchangeBlock = 0x2A,
    Reset = 0x33,
    FirmwareMemoryWrite = 0x34,
    FirmwareMemoryErase = 0x36,
    GetInfo = 0x72,
    Move = 0x90,
    ChipTransfer = 0xBB,
    ChipSelect = 0xBC,
    ChipIoctl = 0xBD,
    Print = 0xCD,
    ConfigReadIndex = 0xE2,
    ConfigWriteIndex = 0xE3,
};

enum class Event : uint8_t {
    NfcRemoved = 0x30,
    NfcDetected = 0x31,
    UserModeStarted = 0x32,
    BootModeStarted = 0x33,
    AutomaticSwitchReport = 0x34,
    MemoryCardActivated = 0x35,
    AutoAtr = 0x36,
    MdbDataPacket = 0x37,
    MdbStateChange = 0x38,
    KeyEntered = 0x39,
    ArmToReadAck = 0x3A,
    ArmToReadNack = 0x3B,
    NoMagneticTracks = 0x3C,
    IntakeAck = 0x3D,
    IntakeNack = 0x3E,
    NfcDetectedPpse = 0x3F,
    ReaderLog = 0x40,
    SdCardInfo = 0x41,
    BarcodeScanned = 0x42,
    SamInserted = 0x47,
    SamRemoved = 0x48,
};

// Status of an answer; 0 is success. Wider than a byte so that any value a caller holds keeps its text.
enum class Status : int {
    Ok = 0,
    NoTag = 1,
    Collision = 2,
    AuthenticationError = 3,
    ProtocolError = 4,
    TransmissionError = 5,
    TimeoutError = 6,
    FrameTooLong = 7,
    AddressOverflow = 8,
    NotSupported = 9,
    UnknownError = 10,
    CommunicationTimeout = 11,
    UsbError = 12,
    BootCommandError = 13,
    BootCommandOverflow = 14,
    BootCommandTimeout = 15,
    NoUserFirmware = 16,
    InvalidOperation = 17,
    NoMagneticData = 18,
    CannotPerform = 19,
    MagstripeInvalid = 20,
    CardJam = 21,
    WrongBcc = 22,
    FpgaTimeout = 23,
    NfcInterfaceError = 24,
    MagneticDecodeError = 25,
};

// The device's own printer status (first data byte of a Move answer).
enum class PrintStatus : uint8_t {
    Ok = 0,
    NoPaper = 1,
    JamDetected = 2,
    BadTicketLength = 3,
    PathBlocked = 4,
    Parked = 5,
    LastTicket = 6,
    PaperSlippage = 7,
    InvalidTicket = 8,
    ReelStuck = 9,
};

enum class ConfigOption : uint8_t {
    CutterOffset = 5,
    TicketLength = 6,
    SpeedFeed = 7,
    SpeedMain = 8,
    CutterDelay = 9,
    ToleranceNegative = 10,
    TolerancePositive = 11,
};

enum class Antena : uint8_t { Internal = 0, External = 1 };
enum class NfcApp : uint8_t { Unknown = 0, Mifare = 1 };

enum class NfcSubApp : uint8_t {
    Unknown = 0,
    Classic = 1,
    Mini = 2,
    Plus = 3,
    PlusEv1 = 4,
    PlusEv2 = 5,
    PlusS = 6,
    PlusSe = 7,
    PlusX = 8,
    DesfireEv1 = 9,
    DesfireEv2 = 10,
    DesfireEv3 = 11,
    DesfireLight = 12,
    Smartmx = 13,
    Tagnplay = 14,
    Ultralight = 15,
    UltralightEv1 = 16,
    UltralightNano = 17,
    Ntag2xx = 18,
    Ntag4xx = 19,
};

// Bit mask; the text names single bits only.
enum class NfcProtocol : uint16_t {
    Iso14443A = 0x0001,
    Iso14443B = 0x0002,
    Innovatron = 0x0004,
    Stx = 0x0008,
    Felica = 0x0010,
    Srx = 0x0020,
    Cts = 0x0040,
};

enum class SamState : uint8_t { Not = 0, Off = 1, Init = 2, Mute = 3, Error = 4, Ok = 5, Deinit = 6 };
enum class SamVoltage : uint8_t { V1_8 = 0x18, V3_3 = 0x33, V5 = 0x50 };
enum class DeviceActivity : uint8_t { Idle = 0, Busy = 1 };

enum class MainPathStatus : uint8_t {
    Empty = 0,
    TicketMoving = 1,
    TicketBeforePrintHead = 2,
    TicketInAntennaField = 3,
    Jam = 4,
    Parked = 5,
};

enum class FeederStatus : uint8_t { Empty = 0, ReelLoaded = 1, Jam = 2, Moving = 4, Parked = 5 };

// Orientation byte of a print-buffer text record.
enum class Rotation : uint8_t { R0 = 0, R1 = 1, R2 = 2, R3 = 3 };

// A received frame: the status or event code and the bytes after it.
struct Message {
    uint8_t code = 0;
    std::vector<uint8_t> data;
};

// Events are the codes with both bits 0x30 set or bit 0x40 set; every other code answers a request.
constexpr bool isEventCode(unsigned value) {
    return (value & 0x30) == 0x30 || (value & 0x40) != 0;
}

// Requests that only read (sensors, status, identification, a register, the tag or SAM slot query):
// sending one twice changes nothing. Every other request moves paper, prints, resets, erases or writes
// firmware, writes a register or talks to a card, and must reach the device at most once.
bool isReadRequest(const std::vector<uint8_t>& payload);

std::string toStr(Command value);
std::string toStr(Event value);
std::string toStr(Status value);
std::string toStr(PrintStatus value);
std::string toStr(ConfigOption value);
std::string toStr(Antena value);
std::string toStr(NfcApp value);
std::string toStr(NfcSubApp value);
std::string toStr(NfcProtocol value);
std::string toStr(SamState value);
std::string toStr(SamVoltage value);
std::string toStr(DeviceActivity value);
std::string toStr(MainPathStatus value);
std::string toStr(FeederStatus value);

// Answer statuses ("ddm hopt+schuler") and printer statuses ("ddm hopt+schuler printer status");
// value 0 reads as success in both.
const std::error_category& statusCategory();
const std::error_category& printStatusCategory();
std::error_code make_error_code(Status s);
std::error_code make_error_code(PrintStatus p);

} // namespace DdmHoptSchuler::ParkingTicketDispenser

template <>
struct std::is_error_code_enum<DdmHoptSchuler::ParkingTicketDispenser::Status> : std::true_type {};
template <>
struct std::is_error_code_enum<DdmHoptSchuler::ParkingTicketDispenser::PrintStatus> : std::true_type {};
