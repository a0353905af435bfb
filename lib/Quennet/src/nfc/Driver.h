/*
 * Abstract NFC reader that the reader facade drives: one interface covers the contactless field
 * (tag search, ISO 14443 frame and block exchanges, the card's ATS, ATQA, SAK and ATQB) and
 * numbered ISO 7816 SAM slots (power, communication settings, TPDU and APDU exchanges), plus LEDs,
 * beeper, RF switch and firmware update. Subclasses report failure by returning false. The base
 * keeps one optional cancel callback, set from outside with setCancel and read by subclasses
 * through cancelled() during long operations.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace NFC {

// An NFC reader device as the reader facade sees it.
class Driver {
public:
    using Bytes = std::vector<uint8_t>;

    enum class Type : int { Unknown = 0, Local = 1, Serial = 2, Usb = 3 };

    struct Info {
        Type type = Type::Unknown;
        std::string model;
        std::string manufacturer;
        std::string firmware;
        int leds = 0;
    };

    struct TPDUHeader {
        // The five header bytes, sent and traced in this order; p3 comes right after p2.
        uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0, p3 = 0;
    };

    struct APDUHeader {
        uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
        // Lc and Le are 16-bit here, but the trace prints only their low byte, and Le is used only
        // when hasLe is set, so le with hasLe false is ignored.
        uint16_t lc = 0;
        uint16_t le = 0;
        bool hasLe = false;
    };

    // SAM communication settings: the clock frequency index (0..6).
    struct CommSettings {
        int clock = 0;
    };

    virtual ~Driver() = default;

    virtual bool open(const std::string& device, int, std::string*) = 0;
    // Also ends a tag search that is waiting, from any thread.
    virtual bool close() = 0;
    virtual bool isOpen() const = 0;
    virtual Info info() const = 0;
    virtual bool status() = 0;
    virtual bool reset() = 0;
    virtual bool setLEDs(uint8_t mask) = 0;
    virtual bool beep(uint8_t, uint16_t frequency, uint16_t duration, uint16_t) = 0;
    virtual bool setTagTypes(uint32_t, uint32_t mask) = 0;
    virtual bool enableRF() = 0;
    virtual bool disableRF() = 0;
    virtual bool searchTag(int& type, Bytes& uid, Bytes& ats, int timeoutMs) = 0;
    virtual bool ISO14443_checkPresence() = 0;
    virtual bool ISO14443_TDX3(const Bytes& in, Bytes& out) = 0;
    virtual bool ISO14443_TDX4(const Bytes& in, Bytes& out) = 0;
    virtual bool ISO14443_getATS(Bytes& ats) = 0;
    virtual bool ISO14443_getATQA(uint16_t& atqa) = 0;
    virtual bool ISO14443_getSAK(uint8_t& sak) = 0;
    virtual bool ISO14443_getATQB(Bytes& atqb) = 0;
    virtual int ISO7816_slots() const = 0;
    virtual int ISO7816_slotState(int slot) = 0;
    virtual bool ISO7816_powerOn(int slot, Bytes* atr) = 0;
    virtual bool ISO7816_powerOff(int slot) = 0;
    virtual bool ISO7816_setCommSettings(int slot, const CommSettings& settings) = 0;
    virtual bool ISO7816_transceive(int slot, Bytes& in, Bytes& out) = 0;
    virtual bool ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const Bytes* in, Bytes* out,
                                      int& sw) = 0;
    virtual bool ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const Bytes* in, Bytes* out,
                                      int& sw) = 0;
    virtual bool updateFirmware(const std::string& path, bool&,
                                const std::function<void(int, int, int)>&) = 0;

    // Long operations (retries, waits for an answer) ask this between their steps and give up early
    // when it says so.
    void setCancel(std::function<bool()> cancel) { mCancel = std::move(cancel); }

protected:
    // False when no callback was set, so a driver without setCancel never gives up early.
    bool cancelled() const { return mCancel && mCancel(); }

private:
    std::function<bool()> mCancel;
};

} // namespace NFC
