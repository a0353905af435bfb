/*
 * Wraps a shared driver as one reader. The probing open closes the driver, opens it, checks with a
 * beep that the device answers, and then builds one ISO14443 object and one ISO7816 object per SAM
 * slot, all over that same driver. Each query returns an empty string, zero or false while no
 * driver is held. Failures go through setError, which keeps only the latest Error and logs it.
 * makeTag turns a search result into the Tag subclass its type asks for.
 */
#include "nfc/Reader.h"

#include "nfc/NfcLog.h"

#include <cstdarg>
#include <cstdio>

namespace NFC {

// Closing before the references are dropped ends device access even when other holders of the
// shared driver, such as a Tag made here, outlive this reader.
Reader::~Reader() {
    if (mDriver)
        mDriver->close();
    mSlots.clear();
    mIso14443.reset();
    mDriver.reset();
}

// Only builds the dispenser's antenna driver; every other step is in the open below, and the clock
// is moved into the driver.
bool Reader::open(::DdmHoptSchuler::ParkingTicketDispenser::Parser& parser,
                  ::DdmHoptSchuler::ParkingTicketDispenser::Antena antenna, bool samAccess,
                  std::chrono::milliseconds detectionDelay,
                  Devices::DdmHoptSchuler::ParkingTicketDispenser::Driver::Clock clock) {
    Log::print(Log::Reader, "Probing for NFC devices...");
    return open(std::make_shared<Devices::DdmHoptSchuler::ParkingTicketDispenser::Driver>(
        parser, antenna, samAccess, detectionDelay, std::move(clock)));
}

// Nothing of this reader changes until the driver opens, so a failed open keeps the previous
// driver, protocol object and slots. Closing first lets a driver that was opened before start
// over.
bool Reader::open(std::shared_ptr<Driver> driver) {
    driver->close();
    if (!driver->open("", 0, nullptr)) {
        setError("open", -1, "NFC device not found");
        return false;
    }
    mSlots.clear();
    mIso14443.reset();
    mDriver = std::move(driver);
    // A cancel check set before any open reaches the new driver here.
    if (mCancel)
        mDriver->setCancel(mCancel);
    const auto info = mDriver->info();
    Log::print(Log::Reader, "Found '%s' device : %s", info.manufacturer.c_str(), info.firmware.c_str());
    // Used as a liveness check. On failure the slots and protocol object are already cleared, so
    // the reader ends up with no driver and isOpen is false.
    if (!mDriver->beep(50, 2600, 70, 0)) {
        setError("open", -1, "Device not responding");
        mDriver.reset();
        return false;
    }
    mIso14443 = std::make_shared<ISO14443>(mDriver);
    // Slots are keyed 0 to n-1; with no slots the map stays empty.
    for (int slot = 0; slot < mDriver->ISO7816_slots(); ++slot)
        mSlots[slot] = std::make_shared<ISO7816>(mDriver, slot);
    return true;
}

void Reader::setError(const std::string& operation, int code, const char* fmt, ...) {
    // vsnprintf truncates a longer message to 511 characters plus the terminator.
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    mError = Error(operation, code, text);
    Log::print(Log::Reader, "ERROR: (%i) %s: %s", code, operation.c_str(), text);
}

bool Reader::isOpen() const {
    return mDriver && mDriver->status();
}
std::string Reader::manufacturer() const {
    return mDriver ? mDriver->info().manufacturer : std::string();
}
std::string Reader::model() const {
    return mDriver ? mDriver->info().model : std::string();
}
std::string Reader::firmware() const {
    return mDriver ? mDriver->info().firmware : std::string();
}
int Reader::numberOfLEDs() const {
    return mDriver ? mDriver->info().leds : 0;
}
bool Reader::setLEDs(uint8_t mask) {
    return mDriver && mDriver->setLEDs(mask);
}

bool Reader::beep(uint8_t a, uint16_t frequency, uint16_t duration, uint16_t b) {
    return mDriver && mDriver->beep(a, frequency, duration, b);
}

bool Reader::enableRF() {
    return mDriver && mDriver->enableRF();
}
bool Reader::disableRF() {
    return mDriver && mDriver->disableRF();
}
int Reader::numberOfSlots() const {
    return mDriver ? mDriver->ISO7816_slots() : 0;
}

// A slot number that is not in the map counts as not empty. For example, slot 5 on a reader with 2
// slots gives false.
bool Reader::isSlotEmpty(int slot) {
    const auto it = mSlots.find(slot);
    return it != mSlots.end() && it->second->state() == 0;
}

bool Reader::setTagTypes(uint32_t a, uint32_t mask) {
    if (!mDriver)
        return false;
    // An error is recorded only when a driver exists and refuses the types.
    if (mDriver->setTagTypes(a, mask))
        return true;
    setError("setTagTypes", -1, "Failed to set allowed Tag types");
    return false;
}

std::shared_ptr<Tag> Reader::searchTag(int timeoutMs) {
    if (!mDriver)
        return nullptr;
    int type = 0;
    Tag::Bytes uid;
    Tag::Bytes ats;
    if (!mDriver->searchTag(type, uid, ats, timeoutMs))
        return nullptr;
    return makeTag(type, uid, ats);
}

std::shared_ptr<ISO7816> Reader::iso7816(int slot) const {
    const auto it = mSlots.find(slot);
    return it == mSlots.end() ? nullptr : it->second;
}

void Reader::reset() {
    if (mDriver)
        mDriver->reset();
}

void Reader::setCancel(std::function<bool()> cancel) {
    mCancel = std::move(cancel);
    if (mDriver)
        mDriver->setCancel(mCancel);
}

// Keeps every pointer, so isOpen then depends on the driver's status alone.
void Reader::interrupt() {
    if (mDriver)
        mDriver->close();
}

std::shared_ptr<Tag> Reader::makeTag(int type, const Tag::Bytes& uid, const Tag::Bytes& ats) const {
    switch (type) {
    // Both Classic codes give the same Classic tag; any type not listed here is left to Tag::make.
    case Tag::MifareClassicIdentified:
    case Tag::MifareClassic:
        return std::make_shared<Classic>(mIso14443, uid, ats);
    case Tag::MifareUltralight:
        return std::make_shared<Ultralight>(mIso14443, uid, ats);
    case Tag::MifareDesfire:
        return std::make_shared<DESFire>(mIso14443, uid, ats);
    default:
        return Tag::make(mIso14443, type, uid, ats);
    }
}

} // namespace NFC
