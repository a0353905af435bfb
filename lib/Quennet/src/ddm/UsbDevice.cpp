/*
 * Keeps each thread's last libusb error code in thread-local storage; errorStr() turns that code
 * into libusb's text.
 */
#include "ddm/UsbDevice.h"

#include <libusb.h>

namespace DdmHoptSchuler::ParkingTicketDispenser {

namespace {
thread_local int lastError = 0;
}

int UsbDevice::error() const {
    return lastError;
}

std::string UsbDevice::errorStr() const {
    return libusb_strerror(lastError);
}

void UsbDevice::setError(int code) {
    lastError = code;
}

} // namespace DdmHoptSchuler::ParkingTicketDispenser
