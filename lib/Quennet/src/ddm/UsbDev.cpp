#include "ddm/UsbDev.h"

#include <libusb.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace DdmHoptSchuler::ParkingTicketDispenser {

namespace {

constexpr int interfaceNumber = 0;

// Filled by the transfer callback on whichever thread handles libusb's events: another thread's
// synchronous write may be the one that does. libusb wants a plain int for its completion flag, so it is
// set and read with atomic builtins, which also publish the transfer's results to the reader.
struct ReadState {
    int completed = 0;
};

void LIBUSB_CALL onReadDone(libusb_transfer* transfer) {
    __atomic_store_n(&static_cast<ReadState*>(transfer->user_data)->completed, 1, __ATOMIC_RELEASE);
}

int errorOf(libusb_transfer_status status) {
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_CANCELLED:
        return LIBUSB_ERROR_INTERRUPTED;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    default:
        return LIBUSB_ERROR_IO;
    }
}

} // namespace

// The handle is only closed when no transfer uses it: close() cancels the read in progress and waits
// for the transfers in flight (a write ends within its own time limit).
struct UsbDev::impl {
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    uint8_t outEndpoint = 0x01;
    uint8_t inEndpoint = 0x81;

    std::mutex mutex;
    std::condition_variable idle;
    int inFlight = 0;
    libusb_transfer* pendingRead = nullptr;
    // Counts the opens, so a closer that waited can tell whether its handle is still the open one.
    std::uint64_t generation = 0;
    bool interrupted = false;

    // Callers hold mutex.
    int openLocked(uint16_t vendorId, uint16_t productId);
    bool closeLocked(std::unique_lock<std::mutex>& lock);
};

int UsbDev::impl::openLocked(uint16_t vendorId, uint16_t productId) {
    if (!context) {
        const int rc = libusb_init(&context);
        if (rc < 0) {
            context = nullptr;
            return rc;
        }
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0)
        return static_cast<int>(count);
    int rc = LIBUSB_ERROR_NOT_FOUND;
    for (ssize_t i = 0; i < count && rc == LIBUSB_ERROR_NOT_FOUND; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) == 0 && descriptor.idVendor == vendorId &&
            descriptor.idProduct == productId)
            rc = libusb_open(list[i], &handle);
    }
    libusb_free_device_list(list, 1);
    if (rc < 0) {
        handle = nullptr;
        return rc;
    }
    if (libusb_kernel_driver_active(handle, interfaceNumber) == 1)
        rc = libusb_detach_kernel_driver(handle, interfaceNumber);
    if (rc == 0)
        rc = libusb_claim_interface(handle, interfaceNumber);
    if (rc < 0) {
        libusb_close(handle);
        handle = nullptr;
    } else {
        ++generation;
    }
    return rc;
}

bool UsbDev::impl::closeLocked(std::unique_lock<std::mutex>& lock) {
    if (!handle)
        return true;
    const std::uint64_t opened = generation;
    if (pendingRead)
        libusb_cancel_transfer(pendingRead);
    idle.wait(lock, [this] { return inFlight == 0; });
    // The wait lets go of the lock: another closer (the polling thread reopening after a replug, a stop
    // from the engine) may have closed this handle meanwhile, and perhaps opened a new one.
    if (!handle || generation != opened)
        return true;
    const int rc = libusb_release_interface(handle, interfaceNumber);
    libusb_close(handle);
    handle = nullptr;
    if (rc < 0) {
        setError(rc);
        return false;
    }
    return true;
}

UsbDev::UsbDev() : d(std::make_unique<impl>()) {}

UsbDev::~UsbDev() {
    {
        std::unique_lock lock(d->mutex);
        d->closeLocked(lock);
    }
    if (d->context)
        libusb_exit(d->context);
}

bool UsbDev::open(uint16_t vendorId, uint16_t productId, uint8_t outEndpoint, uint8_t inEndpoint) {
    std::unique_lock lock(d->mutex);
    d->closeLocked(lock);
    const int rc = d->openLocked(vendorId, productId);
    if (rc < 0) {
        setError(rc);
        return false;
    }
    d->outEndpoint = outEndpoint;
    d->inEndpoint = inEndpoint | LIBUSB_ENDPOINT_IN;
    return true;
}

bool UsbDev::close() {
    std::unique_lock lock(d->mutex);
    return d->closeLocked(lock);
}

int UsbDev::writeBytes(const std::vector<uint8_t>& bytes) {
    std::unique_lock lock(d->mutex);
    if (!d->handle) {
        setError(LIBUSB_ERROR_NO_DEVICE);
        return 0;
    }
    libusb_device_handle* handle = d->handle;
    const uint8_t endpoint = d->outEndpoint;
    ++d->inFlight;
    lock.unlock();

    std::vector<uint8_t> buffer(bytes);
    int transferred = 0;
    const int rc = libusb_bulk_transfer(handle, endpoint, buffer.data(), static_cast<int>(buffer.size()),
                                        &transferred, writeTimeoutMs);

    lock.lock();
    --d->inFlight;
    d->idle.notify_all();
    if (rc < 0) {
        setError(rc);
        return 0;
    }
    return transferred;
}

bool UsbDev::readBytes(std::vector<uint8_t>& out, int timeoutMs) {
    std::unique_lock lock(d->mutex);
    if (d->interrupted) {
        setError(LIBUSB_ERROR_INTERRUPTED);
        return false;
    }
    if (!d->handle) {
        setError(LIBUSB_ERROR_NO_DEVICE);
        return false;
    }
    std::unique_ptr<libusb_transfer, decltype(&libusb_free_transfer)> transfer(libusb_alloc_transfer(0),
                                                                               libusb_free_transfer);
    if (!transfer) {
        setError(LIBUSB_ERROR_NO_MEM);
        return false;
    }
    std::vector<uint8_t> buffer(readBufferSize);
    ReadState state;
    libusb_fill_bulk_transfer(transfer.get(), d->handle, d->inEndpoint, buffer.data(),
                              static_cast<int>(buffer.size()), onReadDone, &state,
                              static_cast<unsigned>(timeoutMs < 0 ? 0 : timeoutMs));
    const int submitted = libusb_submit_transfer(transfer.get());
    if (submitted < 0) {
        setError(submitted);
        return false;
    }
    d->pendingRead = transfer.get();
    ++d->inFlight;
    libusb_context* context = d->context;
    lock.unlock();

    // Cancelling the transfer completes it, so this loop always ends: at the latest with the timeout.
    while (!__atomic_load_n(&state.completed, __ATOMIC_ACQUIRE))
        libusb_handle_events_completed(context, &state.completed);

    lock.lock();
    d->pendingRead = nullptr;
    --d->inFlight;
    d->idle.notify_all();
    lock.unlock();

    const int rc = errorOf(transfer->status);
    if (rc < 0) {
        setError(rc);
        return false;
    }
    if (transfer->actual_length <= 0) {
        setError(LIBUSB_ERROR_IO);
        return false;
    }
    out.assign(buffer.begin(), buffer.begin() + transfer->actual_length);
    return true;
}

void UsbDev::interruptReads(bool on) {
    std::lock_guard lock(d->mutex);
    d->interrupted = on;
    if (on && d->pendingRead)
        libusb_cancel_transfer(d->pendingRead);
}

} // namespace DdmHoptSchuler::ParkingTicketDispenser
