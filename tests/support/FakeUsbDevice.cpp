/*
 * Stands in for a USB device with all state behind one mutex: writes are recorded and passed to an
 * optional responder whose answer frames join a queue, and readBytes waits on a condition variable
 * for that queue. Tests steer failures through failOpens, failWrites, failNextRead, interruptReads
 * and unplug, and read back what was written and how often the device was opened and closed. Each
 * failure is reported through setError with a libusb error code.
 */
#include "FakeUsbDevice.h"

#include <libusb.h>

#include <chrono>

namespace corvane::test {

Bytes deviceFrame(const Bytes& payload) {
    // Layout: 01 01, payload length high and low byte, payload, then the XOR of all earlier bytes;
    // payload {0x10} gives 01 01 00 01 10 11.
    Bytes frame{0x01, 0x01, static_cast<uint8_t>(payload.size() >> 8),
                static_cast<uint8_t>(payload.size() & 0xFF)};
    for (const uint8_t byte : payload)
        frame.push_back(byte);
    uint8_t bcc = 0;
    for (const uint8_t byte : frame)
        bcc ^= byte;
    frame.push_back(bcc);
    return frame;
}

bool FakeUsbDevice::open(uint16_t, uint16_t, uint8_t, uint8_t) {
    std::lock_guard lock(mMutex);
    ++mOpens;
    // Opening wakes any waiting reader and makes it fail as interrupted, and the device counts as
    // closed until this open succeeds.
    mCancelRead = true;
    mReadable.notify_all();
    mOpen = false;
    const int error = !mPlugged ? LIBUSB_ERROR_NO_DEVICE : mOpenError;
    if (error) {
        setError(error);
        return false;
    }
    mOpen = true;
    return true;
}

bool FakeUsbDevice::close() {
    std::lock_guard lock(mMutex);
    if (mOpen)
        ++mCloses;
    mOpen = false;
    mCancelRead = true;
    mReadable.notify_all();
    return true;
}

int FakeUsbDevice::writeBytes(const Bytes& bytes) {
    Responder responder;
    {
        std::lock_guard lock(mMutex);
        mWritten.push_back(bytes);
        // The write is recorded even when it fails; a failed write returns the count set by
        // failWrites.
        const int error = !mOpen || !mPlugged ? LIBUSB_ERROR_NO_DEVICE : mWriteError;
        if (error) {
            setError(error);
            return mWriteCount;
        }
        responder = mResponder;
    }
    // The responder runs without the lock, so it may call back into this object, for example
    // inject(), without deadlocking.
    const auto answers = responder ? responder(bytes) : std::vector<Bytes>{};
    std::lock_guard lock(mMutex);
    for (const auto& answer : answers)
        mQueue.push_back(answer);
    mReadable.notify_all();
    return static_cast<int>(bytes.size());
}

bool FakeUsbDevice::readBytes(Bytes& out, int timeoutMs) {
    std::unique_lock lock(mMutex);
    if (mInterrupted) {
        setError(LIBUSB_ERROR_INTERRUPTED);
        return false;
    }
    if (mNextReadError) {
        setError(mNextReadError);
        mNextReadError = 0;
        return false;
    }
    if (!mOpen || !mPlugged) {
        setError(LIBUSB_ERROR_NO_DEVICE);
        return false;
    }
    // Clearing the cancel flag here means an earlier open or close only cancels reads already
    // waiting, not later ones.
    mCancelRead = false;
    ++mReaders;
    const bool ready = mReadable.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        return !mQueue.empty() || mInterrupted || mCancelRead || !mPlugged || mNextReadError != 0;
    });
    --mReaders;
    if (!ready) {
        setError(LIBUSB_ERROR_TIMEOUT);
        return false;
    }
    // After waking, a pending read error wins over interruption, which wins over unplugging, and
    // only then is a queued frame taken; a failed read leaves the queue untouched.
    if (mNextReadError) {
        setError(mNextReadError);
        mNextReadError = 0;
        return false;
    }
    if (mInterrupted || mCancelRead) {
        setError(LIBUSB_ERROR_INTERRUPTED);
        return false;
    }
    if (!mPlugged) {
        setError(LIBUSB_ERROR_NO_DEVICE);
        return false;
    }
    out = std::move(mQueue.front());
    mQueue.pop_front();
    return true;
}

void FakeUsbDevice::interruptReads(bool on) {
    std::lock_guard lock(mMutex);
    mInterrupted = on;
    mReadable.notify_all();
}

void FakeUsbDevice::setResponder(Responder responder) {
    std::lock_guard lock(mMutex);
    mResponder = std::move(responder);
}

void FakeUsbDevice::answerAll(uint8_t code, const Bytes& data) {
    Bytes payload{code};
    payload.insert(payload.end(), data.begin(), data.end());
    // The frame is built once, and each successful write gets a copy of it, whatever was written.
    setResponder([frame = deviceFrame(payload)](const Bytes&) { return std::vector<Bytes>{frame}; });
}

void FakeUsbDevice::inject(const Bytes& frame) {
    std::lock_guard lock(mMutex);
    mQueue.push_back(frame);
    mReadable.notify_all();
}

void FakeUsbDevice::failOpens(int error) {
    std::lock_guard lock(mMutex);
    mOpenError = error;
}

void FakeUsbDevice::failWrites(int error, int written) {
    std::lock_guard lock(mMutex);
    mWriteError = error;
    mWriteCount = written;
}

void FakeUsbDevice::failNextRead(int error) {
    std::lock_guard lock(mMutex);
    mNextReadError = error;
    mReadable.notify_all();
}

void FakeUsbDevice::unplug() {
    std::lock_guard lock(mMutex);
    mPlugged = false;
    mOpen = false;
    // Unplugging drops queued answers and closes the device; replug() does not reopen it, a later
    // open() must.
    mQueue.clear();
    mReadable.notify_all();
}

void FakeUsbDevice::replug() {
    std::lock_guard lock(mMutex);
    mPlugged = true;
}

std::vector<Bytes> FakeUsbDevice::written() const {
    std::lock_guard lock(mMutex);
    return mWritten;
}

void FakeUsbDevice::clearWritten() {
    std::lock_guard lock(mMutex);
    mWritten.clear();
}

int FakeUsbDevice::opens() const {
    std::lock_guard lock(mMutex);
    return mOpens;
}

int FakeUsbDevice::closes() const {
    std::lock_guard lock(mMutex);
    return mCloses;
}

bool FakeUsbDevice::isOpen() const {
    std::lock_guard lock(mMutex);
    return mOpen;
}

bool FakeUsbDevice::readerWaiting() const {
    std::lock_guard lock(mMutex);
    // mReaders counts threads inside readBytes's wait, so a test can hold off an action until a
    // reader is blocked.
    return mReaders > 0;
}

} // namespace corvane::test
