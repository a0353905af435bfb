#pragma once

#include "ddm/Codes.h"
#include "ddm/Parser.h"
#include "nfc/DdmNfcDriver.h"
#include "nfc/Driver.h"
#include "nfc/Error.h"
#include "nfc/ISO14443.h"
#include "nfc/ISO7816.h"
#include "nfc/Tag.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace NFC {

// The device-independent face of one NFC reader: the card in the field, the SAM slots and the last
// error. Used by its server's thread only; interrupt() alone may be called from another thread.
class Reader {
public:
    Reader() = default;
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool open(::DdmHoptSchuler::ParkingTicketDispenser::Parser& parser,
              ::DdmHoptSchuler::ParkingTicketDispenser::Antena antenna, bool samAccess,
              std::chrono::milliseconds detectionDelay,
              Devices::DdmHoptSchuler::ParkingTicketDispenser::Driver::Clock clock = {});
    // Opens over any driver (tests); the same steps as above after the driver is made.
    bool open(std::shared_ptr<Driver> driver);

    bool isOpen() const;
    std::string manufacturer() const;
    std::string model() const;
    std::string firmware() const;
    int numberOfLEDs() const;
    bool setLEDs(uint8_t mask);
    bool beep(uint8_t a, uint16_t frequency, uint16_t duration, uint16_t b);
    bool enableRF();
    bool disableRF();
    int numberOfSlots() const;
    bool isSlotEmpty(int slot);
    bool setTagTypes(uint32_t a, uint32_t mask);
    std::shared_ptr<Tag> searchTag(int timeoutMs);
    std::shared_ptr<ISO14443> iso14443() const { return mIso14443; }
    std::shared_ptr<ISO7816> iso7816(int slot) const;
    void reset();
    const Error& error() const { return mError; }
    // Ends a tag search that is waiting (the driver is closed; the next open reopens it).
    void interrupt();
    // Handed to the driver (see Driver::setCancel), also to one opened later.
    void setCancel(std::function<bool()> cancel);

    std::shared_ptr<Tag> makeTag(int type, const Tag::Bytes& uid, const Tag::Bytes& ats) const;

private:
    void setError(const std::string& operation, int code, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));

    std::shared_ptr<Driver> mDriver;
    std::shared_ptr<ISO14443> mIso14443;
    std::map<int, std::shared_ptr<ISO7816>> mSlots;
    Error mError;
    std::function<bool()> mCancel;
};

} // namespace NFC
