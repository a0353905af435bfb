#pragma once

#include "ddm/UsbDevice.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace corvane::test {

using Bytes = std::vector<uint8_t>;

// A device frame: 01 01, length, payload, XOR of all before it (built here, not with the transport's code).
Bytes deviceFrame(const Bytes& payload);

// The dispenser's USB interface in memory, for fast tests of the transport and the command layer.
// Every frame written goes to the responder, whose frames are queued for the reader at once; tests can
// also queue frames (events, late answers) and make opens, reads and writes fail.
class FakeUsbDevice : public DdmHoptSchuler::ParkingTicketDispenser::UsbDevice {
public:
    // Given each frame written (whole, with its header and BCC), returns the frames the device sends back.
    using Responder = std::function<std::vector<Bytes>(const Bytes& frame)>;

    bool open(uint16_t vendorId, uint16_t productId, uint8_t outEndpoint, uint8_t inEndpoint) override;
    bool close() override;
    int writeBytes(const Bytes& bytes) override;
    bool readBytes(Bytes& out, int timeoutMs) override;
    void interruptReads(bool on) override;

    void setResponder(Responder responder);
    // Answers every request with the status code and data (a frame built by deviceFrame).
    void answerAll(uint8_t code, const Bytes& data = {});
    void inject(const Bytes& frame);

    // Faults: each stays until cleared (LIBUSB_SUCCESS / 0).
    void failOpens(int error);
    void failWrites(int error, int written = 0);
    // The next read fails with this error (once).
    void failNextRead(int error);
    // Reads fail with LIBUSB_ERROR_NO_DEVICE and opens with LIBUSB_ERROR_NO_DEVICE until replug().
    void unplug();
    void replug();

    std::vector<Bytes> written() const;
    void clearWritten();
    int opens() const;
    int closes() const;
    bool isOpen() const;
    bool readerWaiting() const;

private:
    mutable std::mutex mMutex;
    std::condition_variable mReadable;
    Responder mResponder;
    std::deque<Bytes> mQueue;
    std::vector<Bytes> mWritten;
    bool mOpen = false;
    bool mPlugged = true;
    bool mInterrupted = false;
    bool mCancelRead = false;
    int mOpenError = 0;
    int mWriteError = 0;
    int mWriteCount = 0;
    int mNextReadError = 0;
    int mOpens = 0;
    int mCloses = 0;
    int mReaders = 0;
};

} // namespace corvane::test
