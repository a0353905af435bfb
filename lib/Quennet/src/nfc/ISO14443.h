#pragma once

#include "nfc/Driver.h"

#include <memory>

namespace NFC {

// The contactless card in the reader's field, through the driver; card exchanges are traced.
class ISO14443 {
public:
    using Bytes = Driver::Bytes;

    explicit ISO14443(std::shared_ptr<Driver> driver) : driver(std::move(driver)) {}

    bool checkPresence() { return driver->ISO14443_checkPresence(); }
    bool TDX3(const Bytes& in, Bytes& out);
    bool TDX4(const Bytes& in, Bytes& out);
    bool getATS(Bytes& ats) { return driver->ISO14443_getATS(ats); }
    bool getATQA(uint16_t& atqa) { return driver->ISO14443_getATQA(atqa); }
    bool getSAK(uint8_t& sak) { return driver->ISO14443_getSAK(sak); }
    bool getATQB(Bytes& atqb) { return driver->ISO14443_getATQB(atqb); }

private:
    std::shared_ptr<Driver> driver;
};

} // namespace NFC
