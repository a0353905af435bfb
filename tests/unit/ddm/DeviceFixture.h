/*
 * Builds the command-layer stack for the ddm tests: a Parser over a Transport over a
 * FakeUsbDevice. The transport owns the device and the fixture keeps a raw pointer to it. The
 * responder cuts the 4-byte frame header and the trailing BCC off each written frame and looks the
 * payload up in `answers`. The Parser's sleeps are recorded in `sleeps` instead of being
 * performed. answers and sleeps are shared with the device and parser callbacks, so every access
 * to them takes `mutex`.
 */
#pragma once

#include "FakeUsbDevice.h"

#include "ddm/Parser.h"
#include "ddm/Transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// A command layer on a transport over the in-memory device. Requests are answered from a table of
// request payload → answer payload (status code first); anything else gets a bare Ok.
class DeviceFixture : public testing::Test {
protected:
    using Bytes = corvane::test::Bytes;

    DeviceFixture() {
        using namespace std::chrono_literals;
        // The raw pointer is taken before std::move hands the device to the transport. The
        // transport is built before the parser, because the parser takes a reference to it.
        auto device = std::make_unique<corvane::test::FakeUsbDevice>();
        usb = device.get();
        DdmHoptSchuler::ParkingTicketDispenser::Transport::Timing timing;
        // Short timeouts make an unanswered request fail within 200 ms instead of stalling the
        // test.
        timing.pingTimeout = timing.answerTimeout = timing.moveTimeout = 200ms;
        timing.reconnectDelay = timing.readErrorDelay = 10ms;
        transport =
            std::make_unique<DdmHoptSchuler::ParkingTicketDispenser::Transport>(std::move(device), timing);
        parser = std::make_unique<DdmHoptSchuler::ParkingTicketDispenser::Parser>(
            *transport, [this](std::chrono::milliseconds d) {
                std::lock_guard lock(mutex);
                sleeps.push_back(d);
            });
        usb->setResponder([this](const Bytes& frame) {
            // Assumes every frame has at least the 4-byte header and the BCC byte.
            const Bytes payload(frame.begin() + 4, frame.end() - 1);
            std::lock_guard lock(mutex);
            const auto it = answers.find(payload);
            return std::vector<Bytes>{
                corvane::test::deviceFrame(it == answers.end() ? Bytes{0x00} : it->second)};
        });
    }
    // stop() runs before any member is destroyed. answers and mutex are declared after transport,
    // so they are destroyed before it, and the transport must already be halted by then.
    ~DeviceFixture() override { transport->stop(); }

    // start() returns an error code, so false means success.
    void SetUp() override { ASSERT_FALSE(transport->start()); }

    void answer(const Bytes& request, const Bytes& reply) {
        std::lock_guard lock(mutex);
        answers[request] = reply;
    }

    // The payloads sent, without frame header and BCC.
    std::vector<Bytes> sent() const {
        std::vector<Bytes> payloads;
        for (const auto& frame : usb->written())
            payloads.emplace_back(frame.begin() + 4, frame.end() - 1);
        return payloads;
    }

    // Injects an unsolicited device frame, as if the device had sent an event.
    void event(const Bytes& payload) { usb->inject(corvane::test::deviceFrame(payload)); }

    corvane::test::FakeUsbDevice* usb = nullptr;
    std::unique_ptr<DdmHoptSchuler::ParkingTicketDispenser::Transport> transport;
    std::unique_ptr<DdmHoptSchuler::ParkingTicketDispenser::Parser> parser;
    std::mutex mutex;
    std::map<Bytes, Bytes> answers;
    std::vector<std::chrono::milliseconds> sleeps;
};
