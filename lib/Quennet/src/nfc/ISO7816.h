/*
 * Binds one SAM slot number to a shared driver so callers need not repeat it; every call forwards
 * to the driver's ISO7816_ method with that slot, and only the two PDU exchanges, defined in
 * Iso.cpp, wrap the forwarded call in a trace.
 */
#pragma once

#include "nfc/Driver.h"

#include <memory>

namespace NFC {

// One SAM slot, through the driver; PDU exchanges are traced.
class ISO7816 {
public:
    using Bytes = Driver::Bytes;

    ISO7816(std::shared_ptr<Driver> driver, int slot) : driver(std::move(driver)), mSlot(slot) {}

    int slot() const { return mSlot; }
    int state() { return driver->ISO7816_slotState(mSlot); }
    bool powerOn(Bytes* atr) { return driver->ISO7816_powerOn(mSlot, atr); }
    bool powerOff() { return driver->ISO7816_powerOff(mSlot); }
    bool setCommSettings(const Driver::CommSettings& settings) {
        return driver->ISO7816_setCommSettings(mSlot, settings);
    }
    bool transceive(Bytes& in, Bytes& out) { return driver->ISO7816_transceive(mSlot, in, out); }
    bool exchangeTPDU(const Driver::TPDUHeader& header, const Bytes* in, Bytes* out, int& sw);
    bool exchangeAPDU(const Driver::APDUHeader& header, const Bytes* in, Bytes* out, int& sw);

private:
    std::shared_ptr<Driver> driver;
    int mSlot;
};

} // namespace NFC
