#pragma once

// The USB dispenser as a script of payloads from the fuzz input, behind the transport's device seam.
// Input layout after the operation bytes: the device's payloads, each one length byte and the payload
// (status code and data, or an event code and data). The device frames them itself (header and BCC
// right, so the bytes reach what lies behind the frame check); each request written takes payloads up
// to and including the first that is not an event, so events go out before that answer. Once the
// payloads are used up, every request gets a bare Ok.
#include "ddm/Codes.h"
#include "ddm/UsbDevice.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace fuzzddm {

namespace Device = DdmHoptSchuler::ParkingTicketDispenser;
using Bytes = std::vector<uint8_t>;

inline Bytes frameOf(const Bytes& payload) {
    Bytes frame;
    frame.reserve(payload.size() + 5);
    for (const uint8_t byte : {uint8_t{0x01}, uint8_t{0x01}, static_cast<uint8_t>(payload.size() >> 8),
                               static_cast<uint8_t>(payload.size())})
        frame.push_back(byte);
    for (const uint8_t byte : payload)
        frame.push_back(byte);
    uint8_t bcc = 0;
    for (const uint8_t byte : frame)
        bcc ^= byte;
    frame.push_back(bcc);
    return frame;
}

// Splits the input: data[0] % 8 operation bytes follow it, then the payloads.
struct Input {
    Bytes operations;
    std::deque<Bytes> script;

    Input(const uint8_t* data, std::size_t size) {
        std::size_t at = 0;
        const std::size_t count = size > 0 ? data[at++] % 8 : 0;
        while (operations.size() < count && at < size)
            operations.push_back(data[at++]);
        while (at < size) {
            const std::size_t length = data[at++];
            const std::size_t take = length < size - at ? length : size - at;
            script.emplace_back(data + at, data + at + take);
            at += take;
        }
    }
};

// The device: every request written takes its answer (and the events before it) from the script.
class ScriptedUsb : public Device::UsbDevice {
public:
    explicit ScriptedUsb(std::deque<Bytes> script) : script(std::move(script)) {}

    bool open(uint16_t, uint16_t, uint8_t, uint8_t) override { return true; }
    bool close() override {
        std::lock_guard lock(mutex);
        cancel = true;
        readable.notify_all();
        return true;
    }
    int writeBytes(const Bytes& bytes) override {
        std::lock_guard lock(mutex);
        for (;;) {
            if (script.empty()) {
                queue.push_back(frameOf({0x00}));
                break;
            }
            Bytes payload = std::move(script.front());
            script.pop_front();
            // A frame without a payload is no message: the request would only wait out its timeout.
            if (payload.empty())
                payload.push_back(0x00);
            const bool event = !payload.empty() && Device::isEventCode(payload[0]);
            queue.push_back(frameOf(payload));
            if (!event)
                break;
        }
        readable.notify_all();
        return static_cast<int>(bytes.size());
    }
    bool readBytes(Bytes& out, int timeoutMs) override {
        std::unique_lock lock(mutex);
        readable.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return !queue.empty() || cancel || interrupted; });
        if (cancel || interrupted || queue.empty()) {
            cancel = false;
            setError(-10); // LIBUSB_ERROR_INTERRUPTED
            return false;
        }
        out = std::move(queue.front());
        queue.pop_front();
        return true;
    }
    void interruptReads(bool on) override {
        std::lock_guard lock(mutex);
        interrupted = on;
        readable.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable readable;
    std::deque<Bytes> script;
    std::deque<Bytes> queue;
    bool cancel = false;
    bool interrupted = false;
};

} // namespace fuzzddm
