#pragma once

#include "Logger.h"
#include "ddm/Codes.h"
#include "ddm/Parser.h"
#include "ddm/Tag.h"
#include "nfc/Driver.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace NFC::Devices::DdmHoptSchuler::ParkingTicketDispenser {

namespace Ddm = ::DdmHoptSchuler::ParkingTicketDispenser;

// Time seams of the driver: the windows around a failed password authentication and the SAM power-on
// limit read now(); waits between SAM queries and before identification go through sleep() (empty:
// really sleep).
struct DriverClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::milliseconds)> sleep;
};

// One antenna of the USB dispenser as an NFC reader: tags come from the dispenser's detected/removed
// events (on the transport's polling thread), are identified on demand and spoken to by block
// exchanges; the SAM slots are reached through the SAM commands. The tag and slot state is shared
// with the polling thread under mMutex, which is never held across a parser call.
class Driver : public NFC::Driver {
public:
    using Clock = DriverClock;

    Driver(Ddm::Parser& parser, Ddm::Antena antenna, bool samAccess, std::chrono::milliseconds detectionDelay,
           Clock clock = {});
    ~Driver() override;
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool open(const std::string& device, int, std::string*) override;
    bool close() override;
    bool isOpen() const override;
    Info info() const override;
    bool status() override;
    bool reset() override;
    bool setLEDs(uint8_t mask) override;
    bool beep(uint8_t, uint16_t frequency, uint16_t duration, uint16_t) override;
    bool setTagTypes(uint32_t, uint32_t mask) override;
    bool enableRF() override;
    bool disableRF() override;
    bool searchTag(int& type, Bytes& uid, Bytes& ats, int timeoutMs) override;
    bool ISO14443_checkPresence() override;
    bool ISO14443_TDX3(const Bytes& in, Bytes& out) override;
    bool ISO14443_TDX4(const Bytes& in, Bytes& out) override;
    bool ISO14443_getATS(Bytes& ats) override;
    bool ISO14443_getATQA(uint16_t& atqa) override;
    bool ISO14443_getSAK(uint8_t& sak) override;
    bool ISO14443_getATQB(Bytes& atqb) override;
    int ISO7816_slots() const override;
    int ISO7816_slotState(int slot) override;
    bool ISO7816_powerOn(int slot, Bytes* atr) override;
    bool ISO7816_powerOff(int slot) override;
    bool ISO7816_setCommSettings(int slot, const CommSettings& settings) override;
    bool ISO7816_transceive(int slot, Bytes& in, Bytes& out) override;
    bool ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const Bytes* in, Bytes* out,
                              int& sw) override;
    bool ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const Bytes* in, Bytes* out,
                              int& sw) override;
    bool updateFirmware(const std::string& path, bool&, const std::function<void(int, int, int)>&) override;

    void onEventTagDetected(const Ddm::Tag& tag);
    void onEventTagRemoved(unsigned char);

    // ISO/IEC 14443-3 CRC_A over bytes (initial 0x6363), low byte first.
    static std::array<uint8_t, 2> crcA(const Bytes& bytes);
    // cla ins p1 p2, Lc (low byte, when not 0), the data, Le (low byte, when given).
    static Bytes buildAPDU(const APDUHeader& header, const Bytes* in);
    // Card type from the tag query's answer.
    static int typeOf(const Ddm::NfcTagInfo& info);

    static constexpr int maxAttempts = 10;
    static constexpr std::chrono::milliseconds samPowerOnLimit{3000};

private:
    // Sends a block to the current tag, up to maxAttempts times; nullopt when no tag is there or it never
    // answered. For raw frames (mifareFrame) a failed authentication (0x1B) is recorded for the removal
    // windows.
    std::optional<Bytes> exchangeBlock(const char* name, const Bytes& command, bool mifareFrame);
    bool parseDetectedTag(int& type, Bytes& uid);
    void sleep(std::chrono::milliseconds d) const;
    bool hasAuthFailedWithin(std::chrono::nanoseconds window) const; // caller holds mMutex

    Ddm::Parser& parser;
    const Ddm::Antena antenna;
    const bool samAccess;
    const std::chrono::milliseconds detectionDelay;
    Clock clock;
    int detectedConnection = 0;
    int removedConnection = 0;

    mutable std::mutex mMutex;
    std::condition_variable tagArrived;
    std::optional<Ddm::Tag> currentTag;
    std::array<int, 2> slotStates{0, 0};
    std::optional<std::chrono::steady_clock::time_point> authFailedAt;
    bool closed = false;

    Logger logger;
};

} // namespace NFC::Devices::DdmHoptSchuler::ParkingTicketDispenser
