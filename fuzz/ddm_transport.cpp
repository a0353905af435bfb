// Bytes the USB dispenser sends, through the transport's polling thread to the requests waiting for their
// answers (Transport::poll, the hand-off, the resynchronisation after a time-out, the reconnect). The
// device is scripted by the input: a run of steps, each a request with the frames the device sends
// back to it (answers, events, late answers, garbage, nothing at all), or a lost device.
//
// Besides the sanitizers, the harness checks what a ticket relies on: a request that does not only read
// reaches the device at most once per call.
#include "ddm/Codes.h"
#include "ddm/Transport.h"

#include <libusb.h>
#include <syslog.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

using namespace DdmHoptSchuler::ParkingTicketDispenser;
using namespace std::chrono_literals;
using Bytes = Transport::Bytes;

namespace {

class Input {
public:
    Input(const uint8_t* data, std::size_t size) : at(data), end(data + size) {}
    bool empty() const { return at == end; }
    uint8_t byte() { return at == end ? 0 : *at++; }
    Bytes bytes(std::size_t count) {
        const std::size_t take = count < static_cast<std::size_t>(end - at) ? count : end - at;
        Bytes out(at, at + take);
        at += take;
        return out;
    }

private:
    const uint8_t* at;
    const uint8_t* end;
};

// The device: every frame written is answered with the frames the script holds for it.
class ScriptedDevice : public UsbDevice {
public:
    bool open(uint16_t, uint16_t, uint8_t, uint8_t) override {
        std::lock_guard lock(mutex);
        if (!plugged) {
            setError(LIBUSB_ERROR_NO_DEVICE);
            return false;
        }
        return true;
    }
    bool close() override { return true; }
    int writeBytes(const Bytes& bytes) override {
        std::lock_guard lock(mutex);
        written.push_back(bytes);
        for (auto& frame : script)
            queue.push_back(std::move(frame));
        script.clear();
        readable.notify_all();
        return static_cast<int>(bytes.size());
    }
    bool readBytes(Bytes& out, int timeoutMs) override {
        std::unique_lock lock(mutex);
        if (interrupted) {
            setError(LIBUSB_ERROR_INTERRUPTED);
            return false;
        }
        if (lose) {
            lose = false;
            setError(LIBUSB_ERROR_IO);
            return false;
        }
        readable.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return !queue.empty() || interrupted || lose; });
        if (queue.empty()) {
            setError(interrupted ? LIBUSB_ERROR_INTERRUPTED : LIBUSB_ERROR_TIMEOUT);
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

    void answerNextWith(std::deque<Bytes> frames) {
        std::lock_guard lock(mutex);
        script = std::move(frames);
    }
    void loseDevice(bool comesBack) {
        std::lock_guard lock(mutex);
        lose = true;
        plugged = comesBack;
        readable.notify_all();
    }
    std::size_t timesWritten(const Bytes& frame) {
        std::lock_guard lock(mutex);
        std::size_t count = 0;
        for (const auto& w : written)
            count += w == frame ? 1 : 0;
        return count;
    }

private:
    std::mutex mutex;
    std::condition_variable readable;
    std::deque<Bytes> script;
    std::deque<Bytes> queue;
    std::vector<Bytes> written;
    bool interrupted = false;
    bool lose = false;
    bool plugged = true;
};

const Bytes requests[] = {
    {0x72, 0x01},
    {0x28},
    {0x27, 0x03},
    {0x72, 0x02},
    {0xE2, 0x05},
    {0x90, 0x11, 0x01},
    {0x90, 0x0B},
    {0xE3, 0x05, 0, 0, 0x55, 0xF0},
    {0x33},
    {0x2A, 0x01, 0x30, 0x04},
    {0x29, 0x30, 0x01, 0x00, 0x00},
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setlogmask(LOG_MASK(LOG_EMERG));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Transport::Timing timing;
    timing.readTimeout = 50ms;
    timing.pingTimeout = 2ms;
    timing.answerTimeout = 2ms;
    timing.moveTimeout = 2ms;
    timing.reconnectDelay = 0ms;
    timing.reconnectMaxDelay = 1ms;
    timing.reconnectWindow = 2ms;
    timing.readErrorDelay = 0ms;
    auto owned = std::make_unique<ScriptedDevice>();
    ScriptedDevice& device = *owned;
    Transport transport(std::move(owned), timing);
    transport.eventSignal.connect([](const Message& message) { (void)message.data.size(); });
    if (transport.start())
        return 0;

    Input input(data, size);
    for (int step = 0; step < 16 && !input.empty(); ++step) {
        const uint8_t op = input.byte();
        if (op >= 0xF0) {
            device.loseDevice(op != 0xFF);
            continue;
        }
        // The frames the device sends after the next frame written: whole ones built from a payload, or
        // raw bytes as they come.
        std::deque<Bytes> frames;
        const int count = input.byte() % 4;
        for (int i = 0; i < count; ++i) {
            const uint8_t length = input.byte();
            Bytes bytes = input.bytes(length & 0x7F);
            frames.push_back((length & 0x80) ? bytes : Transport::serialize(bytes));
        }
        device.answerNextWith(std::move(frames));
        const Bytes& payload = requests[op % std::size(requests)];
        const Bytes frame = Transport::serialize(payload);
        const std::size_t before = device.timesWritten(frame);
        const auto result = transport.transceive(payload);
        if (result)
            (void)result->size();
        else
            (void)result.error().message();
        if (!isReadRequest(payload) && device.timesWritten(frame) > before + 1)
            std::abort(); // a movement, reset or write sent twice
    }
    transport.stop();
    return 0;
}
