#pragma once

// The USB dispenser as a script of payloads from the fuzz input, on the tests' in-memory device.
// Input layout after the operation bytes: the device's payloads, each one length byte and the payload
// (status code and data, or an event code and data). They are framed here (header and BCC right, so
// the bytes reach what lies behind the frame check); each request written takes payloads up
// to and including the first that is not an event, so events go out before that answer. Once the
// payloads are used up, every request gets a bare Ok.
#include "FakeUsbDevice.h"

#include "ddm/Codes.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace fuzzddm {

namespace Device = DdmHoptSchuler::ParkingTicketDispenser;
using Bytes = std::vector<uint8_t>;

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

// The tests' in-memory device, answering every request written from the script: the payloads up to and
// including the first that is not an event, framed. Once the script is used up, a bare Ok.
inline std::unique_ptr<corvane::test::FakeUsbDevice> scriptedDevice(std::deque<Bytes> script) {
    auto usb = std::make_unique<corvane::test::FakeUsbDevice>();
    // The device copies its responder for every request: the script is shared, not copied.
    usb->setResponder([script = std::make_shared<std::deque<Bytes>>(std::move(script))](const Bytes&) {
        std::vector<Bytes> frames;
        for (;;) {
            if (script->empty()) {
                frames.push_back(corvane::test::deviceFrame({0x00}));
                break;
            }
            Bytes payload = std::move(script->front());
            script->pop_front();
            // A frame without a payload is no message: the request would only wait out its timeout.
            if (payload.empty())
                payload.push_back(0x00);
            const bool event = Device::isEventCode(payload[0]);
            frames.push_back(corvane::test::deviceFrame(payload));
            if (!event)
                break;
        }
        return frames;
    });
    return usb;
}

} // namespace fuzzddm
