#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace DdmHoptSchuler::ParkingTicketDispenser {

// One claimed USB interface with a bulk OUT and a bulk IN endpoint. The transport talks to the dispenser
// only through this, so tests can put a device of their own behind it.
//
// Errors are libusb error codes. Like errno, error() is the calling thread's last failure: the polling
// thread's read timeouts never hide a requester's write failure.
class UsbDevice {
public:
    virtual ~UsbDevice() = default;

    // Opens the first device with the ids and claims interface 0 (detaching a kernel driver first). An
    // open device is closed first, without a moment in which a reader could see it closed.
    virtual bool open(uint16_t vendorId, uint16_t productId, uint8_t outEndpoint, uint8_t inEndpoint) = 0;
    // Releases the interface and closes the device, ending a read in progress. True when nothing was
    // open or the release succeeded.
    virtual bool close() = 0;
    // One bulk OUT transfer; the number of bytes written, 0 on failure.
    virtual int writeBytes(const std::vector<uint8_t>& bytes) = 0;
    // One bulk IN transfer taken as one frame. A transfer of zero bytes fails with LIBUSB_ERROR_IO;
    // a read ended by close(), open() or interruptReads() fails with LIBUSB_ERROR_INTERRUPTED.
    virtual bool readBytes(std::vector<uint8_t>& out, int timeoutMs) = 0;
    // While on, reads fail at once with LIBUSB_ERROR_INTERRUPTED; switching it on ends a read in progress.
    virtual void interruptReads(bool on) = 0;

    int error() const;
    std::string errorStr() const;

protected:
    static void setError(int code);
};

} // namespace DdmHoptSchuler::ParkingTicketDispenser
