#pragma once

#include "ddm/UsbDevice.h"

#include <memory>

namespace DdmHoptSchuler::ParkingTicketDispenser {

// The dispenser's USB interface over libusb. One libusb context lives as long as the object, so a
// device that was unplugged and plugged in again is found anew by the next open().
class UsbDev : public UsbDevice {
public:
    // Bulk OUT transfers give up after this long.
    static constexpr int writeTimeoutMs = 3000;
    static constexpr std::size_t readBufferSize = 500;

    UsbDev();
    ~UsbDev() override;
    UsbDev(const UsbDev&) = delete;
    UsbDev& operator=(const UsbDev&) = delete;

    bool open(uint16_t vendorId, uint16_t productId, uint8_t outEndpoint, uint8_t inEndpoint) override;
    bool close() override;
    int writeBytes(const std::vector<uint8_t>& bytes) override;
    bool readBytes(std::vector<uint8_t>& out, int timeoutMs) override;
    void interruptReads(bool on) override;

private:
    struct impl;
    std::unique_ptr<impl> d;
};

} // namespace DdmHoptSchuler::ParkingTicketDispenser
