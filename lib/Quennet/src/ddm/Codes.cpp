/*
 * Turns the protocol's numeric codes into log texts and ties answer and printer statuses to
 * std::error_code. Each toStr overload casts its enum to unsigned and searches a constexpr table
 * of code and text rows in order. A value without a row gets a formatted fallback that shows its
 * hex value. The two error categories reuse toStr for their messages, so an error_code reads
 * exactly like the log text. isReadRequest decides from a raw payload's first byte, and for the
 * two ioctl commands its second, whether a request only reads.
 */
#include "ddm/Codes.h"

#include "String.h"

#include <array>
#include <string_view>

namespace DdmHoptSchuler::ParkingTicketDispenser {

namespace {

// One table row: a raw code and its text. The texts are string literals, so the views stay valid
// for the whole program and lookup copies them into the returned string.
struct Name {
    unsigned value;
    std::string_view text;
};

// The text of value, or the fallback format applied to shown (the value itself unless given).
template <std::size_t N>
std::string lookup(const std::array<Name, N>& table, unsigned value, const char* fallback, unsigned shown) {
    // The first row with the value wins, so a value listed twice would only ever show its first
    // text.
    for (const auto& entry : table)
        if (entry.value == value)
            return std::string(entry.text);
    // Reached only when no row matches: toStr(Command) of 0x99 gives "<unknown-command(0x99)>".
    return String::format(fallback, shown);
}

template <std::size_t N>
std::string lookup(const std::array<Name, N>& table, unsigned value, const char* fallback) {
    return lookup(table, value, fallback, value);
}

// Rows must keep the values of the Command enumerators in Codes.h; the enum only casts to these
// numbers, and a row that differed would print the fallback for a known command.
constexpr std::array<Name, 16> commandNames{{
    {0x25, "PcdRfReset"},
    {0x27, "GetDeviceSensors"},
    {0x28, "GetDeviceStatus"},
    {0x29, "PcdNfcIoctl"},
    {0x2A, "PiccBlockExchangeBlock"},
    {0x33, "Reset"},
    {0x34, "FirmwareMemoryWrite"},
    {0x36, "FirmwareMemoryErase"},
    {0x72, "GetInfo"},
    {0x90, "Move"},
    {0xBB, "ChipTransfer"},
    {0xBC, "ChipSelect"},
    {0xBD, "ChipIoctl"},
    {0xCD, "Print"},
    {0xE2, "ConfigReadIndex"},
    {0xE3, "ConfigWriteIndex"},
}};

// Every value here passes isEventCode: 0x30 to 0x3F have both bits of 0x30 set, and 0x40 to 0x48
// have bit 0x40 set.
constexpr std::array<Name, 21> eventNames{{
    {0x30, "contactless tag is removed"},
    {0x31, "contactless tag is detected"},
    {0x32, "user mode started"},
    {0x33, "boot mode started"},
    {0x34, "automatic switch report"},
    {0x35, "memory card is activated"},
    {0x36, "auto atr"},
    {0x37, "MDB data packet"},
    {0x38, "MDB state change"},
    {0x39, "Key entered"},
    {0x3A, "Arm to read ack"},
    {0x3B, "Arm to read nack"},
    {0x3C, "No magnetic tracks detected"},
    {0x3D, "Intake to position ack"},
    {0x3E, "Intake to position not ack"},
    {0x3F, "contactless tag is detected and SelectPPSE is performed"},
    {0x40, "Reader log output"},
    {0x41, "SD card information"},
    {0x42, "Barcode scanned"},
    {0x47, "SAM card inserted"},
    {0x48, "SAM card removed"},
}};

// Texts as the device's documentation has them: two spaces after the inner full stops of 5 and 6, and
// the typographic apostrophe (U+2019) in 6 and 16.
constexpr std::array<Name, 26> statusNames{{
    {0, "Ok"},
    {1, "No tag in the field or no response"},
    {2, "There is more than one tag in the field. According to the EMVCo specifications, an error during "
        "the activation is also considered as a collision"},
    {3, "mifare sector authentication error"},
    {4, "Protocol error will be reported when the coding of the frame is not compliant to the EMVCo "
        "specifications"},
    {5, "Transmission error will be reported when the received frame includes crc error, parity error, "
        "coding error, framing error or bit count error.  This error mostly happens when the tag enters "
        "the operating field.  While polling about every 10ms, the reader can catch the tag outside the "
        "safe operating distance. In this case, an RF reset and a second activation should be performed"},
    {6, "Timeout error will be reported when the tag doesn\u2019t answer to the APDU.  In this case the tag "
        "should be reactivated"},
    {7, "The received frame is too long"},
    {8, "The given address + length overflows"},
    {9, "This command is not supported"},
    {10, "UnkownError"},
    {11, "Communication timeout"},
    {12, "USB connection or communication error"},
    {13, "Non categorized boot command error"},
    {14, "Boot command length or address overflows"},
    {15, "Boot command timeout error"},
    {16, "User firmware doesn\u2019t exists"},
    {17, "Invalid operation"},
    {18, "No magnetic data decoded"},
    {19, "Cannot perform this command"},
    {20, "Magstripe data not valid"},
    {21, "Card jam within motorized reader"},
    {22, "Received frame has a wrong BCC"},
    {23, "FPGA timeout"},
    {24, "NFC interface error"},
    {25, "Magnetic data decode error"},
}};

constexpr std::array<Name, 10> printStatusNames{{
    {0, "Ok"},
    {1, "NoPaper"},
    {2, "JamDetected"},
    {3, "BadTicketLength"},
    {4, "PathBlocked"},
    {5, "Parked"},
    {6, "LastTicket"},
    {7, "PaperSlippage"},
    {8, "InvalidTicket"},
    {9, "ReelStuck"},
}};

// Numbering starts at 5, so option 0 prints as "<unknown-configoption(0x00)>".
constexpr std::array<Name, 7> configOptionNames{{
    {5, "CutterOffset"},
    {6, "TicketLength"},
    {7, "SpeedFeed"},
    {8, "SpeedMain"},
    {9, "CutterDelay"},
    {10, "ToleranceNegative"},
    {11, "TolerancePositive"},
}};

constexpr std::array<Name, 2> antenaNames{{{0, "internal"}, {1, "external"}}};
constexpr std::array<Name, 2> nfcAppNames{{{0, "Unknown"}, {1, "Mifare"}}};

constexpr std::array<Name, 20> nfcSubAppNames{{
    {0, "Unknown"},        {1, "Classic"},         {2, "Mini"},        {3, "Plus"},
    {4, "PlusEv1"},        {5, "PlusEv2"},         {6, "PlusS"},       {7, "PlusSe"},
    {8, "PlusX"},          {9, "DesfireEv1"},      {10, "DesfireEv2"}, {11, "DesfireEv3"},
    {12, "DesfireLight"},  {13, "Smartmx"},        {14, "Tagnplay"},   {15, "Ultralight"},
    {16, "UltralightEv1"}, {17, "UltralightNano"}, {18, "Ntag2xx"},    {19, "Ntag4xx"},
}};

// Single bits only: a combined mask such as 0x0003 has no row and prints
// "<unknown-protocol(0x0003)>".
constexpr std::array<Name, 7> nfcProtocolNames{{
    {0x0001, "Iso14443A"},
    {0x0002, "Iso14443B"},
    {0x0004, "Innovatron"},
    {0x0008, "Stx"},
    {0x0010, "Felica"},
    {0x0020, "Srx"},
    {0x0040, "Cts"},
}};

constexpr std::array<Name, 7> samStateNames{{
    {0, "Not"},
    {1, "Off"},
    {2, "Init"},
    {3, "Mute"},
    {4, "Error"},
    {5, "Ok"},
    {6, "Deinit"},
}};

// Keys are the raw SamVoltage bytes, not consecutive numbers; an unlisted byte prints as bare hex
// with no unknown marker.
constexpr std::array<Name, 3> samVoltageNames{{{0x18, "1.8V"}, {0x33, "3.3V"}, {0x50, "5V"}}};
constexpr std::array<Name, 2> activityNames{{{0, "Idle"}, {1, "Busy"}}};

constexpr std::array<Name, 6> pathNames{{
    {0, "Empty"},
    {1, "TicketMoving"},
    {2, "TicketBeforePrintHead"},
    {3, "TicketInAntennaField"},
    {4, "Jam"},
    {5, "Parked"},
}};

// Value 3 has no row, so a feeder reporting 3 prints "<unknown-feederstatus(0x03)>".
constexpr std::array<Name, 5> feederNames{{
    {0, "Empty"},
    {1, "ReelLoaded"},
    {2, "Jam"},
    {4, "Moving"},
    {5, "Parked"},
}};

// message casts the stored int back to Status, so an error_code from make_error_code(Status)
// prints the toStr text, and an event-like value prints "event".
class DdmStatusCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "ddm hopt+schuler"; }
    std::string message(int v) const override { return toStr(static_cast<Status>(v)); }
};

class DdmPrintStatusCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "ddm hopt+schuler printer status"; }
    // Only the low byte of the stored int is used: 0x105 reads as 5, "Parked", matching the mask
    // in make_error_code(PrintStatus).
    std::string message(int v) const override { return toStr(static_cast<PrintStatus>(v & 0xFF)); }
};

// Byte-sized enums give 0 to 255; a negative Status value wraps to a large number that matches no
// row.
unsigned raw(auto value) {
    return static_cast<unsigned>(value);
}

} // namespace

// An empty payload has no command byte and counts as not a read.
bool isReadRequest(const std::vector<uint8_t>& payload) {
    if (payload.empty())
        return false;
    constexpr uint8_t query = 0x30; // the ioctl sub-code that reads (tag on an antenna, SAM slot state)
    // Any first byte outside the listed commands, including one that matches no Command at all,
    // falls to default and counts as not a read.
    switch (static_cast<Command>(payload[0])) {
    case Command::GetDeviceSensors:
    case Command::GetDeviceStatus:
    case Command::GetInfo:
    case Command::ConfigReadIndex:
        return true;
    case Command::PcdNfcIoctl:
    case Command::ChipIoctl:
        // Parser::nfcIoctl sends 0x29 0x30 and is a read; Parser::nfcAntenaPower sends 0x29 0x10
        // and is not. A one-byte ioctl payload is not a read.
        return payload.size() > 1 && payload[1] == query;
    default:
        return false;
    }
}

std::string toStr(Command value) {
    return lookup(commandNames, raw(value), "<unknown-command(0x%02X)>");
}

std::string toStr(Event value) {
    return lookup(eventNames, raw(value), "<unknown-event(0x%02X)>");
}

// The event test runs before the table: 0x31 gives "event". No table row (0 to 25, at most 0x19)
// passes isEventCode, so none is hidden by it.
std::string toStr(Status value) {
    const unsigned v = raw(value);
    if (isEventCode(v))
        return "event";
    // The fallback shows only the low byte: 26 prints "<unknown-status(0x1A)>", and 0x11A, which
    // is not an event code, prints the same text.
    return lookup(statusNames, v, "<unknown-status(0x%02X)>", v & 0xFF);
}

std::string toStr(PrintStatus value) {
    return lookup(printStatusNames, raw(value), "<unknown-print-status(0x%02X)>");
}

std::string toStr(ConfigOption value) {
    return lookup(configOptionNames, raw(value), "<unknown-configoption(0x%02X)>");
}

std::string toStr(Antena value) {
    return lookup(antenaNames, raw(value), "<unknown-antena(0x%02X)>");
}

std::string toStr(NfcApp value) {
    return lookup(nfcAppNames, raw(value), "<unknown-application(0x%02X)>");
}

std::string toStr(NfcSubApp value) {
    return lookup(nfcSubAppNames, raw(value), "<unknown-subapp(0x%02X)>");
}

std::string toStr(NfcProtocol value) {
    return lookup(nfcProtocolNames, raw(value), "<unknown-protocol(0x%04X)>");
}

std::string toStr(SamState value) {
    return lookup(samStateNames, raw(value), "<unknown-samstate(0x%02X)>");
}

std::string toStr(SamVoltage value) {
    return lookup(samVoltageNames, raw(value), "0x%02X");
}

std::string toStr(DeviceActivity value) {
    return lookup(activityNames, raw(value), "<unknown-activitystatus(0x%02X)>");
}

std::string toStr(MainPathStatus value) {
    return lookup(pathNames, raw(value), "<unknown-pathstatus(0x%02X)>");
}

std::string toStr(FeederStatus value) {
    return lookup(feederNames, raw(value), "<unknown-feederstatus(0x%02X)>");
}

// One instance per program, built on first call. std::error_category compares by address, so every
// error_code of this category must refer to this one object.
const std::error_category& statusCategory() {
    static const DdmStatusCategory category;
    return category;
}

const std::error_category& printStatusCategory() {
    static const DdmPrintStatusCategory category;
    return category;
}

// Found through argument-dependent lookup because Codes.h marks Status as an error code enum,
// which lets a Status convert straight to std::error_code. Status::Ok gives 0, which error_code
// reads as no error.
std::error_code make_error_code(Status s) {
    return {static_cast<int>(s), statusCategory()};
}

std::error_code make_error_code(PrintStatus p) {
    // Masks to the low byte like the category's message; PrintStatus::Ok becomes a zero, false
    // error_code.
    return {static_cast<int>(p) & 0xFF, printStatusCategory()};
}

} // namespace DdmHoptSchuler::ParkingTicketDispenser
