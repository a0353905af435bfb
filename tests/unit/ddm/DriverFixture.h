#pragma once

#include "DaemonProcess.h"
#include "FakeUsbDevice.h"

#include "dispensers/ddm/Driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// The USB dispenser driver over the in-memory device, with its metrics file in a scratch folder and a
// status memory of its own. Requests are answered from a table of request payload → queue of answer
// payloads (the last one repeats); anything else gets a bare Ok.
class DriverFixture : public testing::Test {
protected:
    using Bytes = corvane::test::Bytes;
    using DdmDriver = zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser::Driver;

    DriverFixture() { rebuild(); }

    // A new driver on a new device; the answer table stays.
    void rebuild() {
        using namespace std::chrono_literals;
        driver.reset();
        DdmDriver::Options options;
        auto device = std::make_unique<corvane::test::FakeUsbDevice>();
        usb = device.get();
        options.usb = std::move(device);
        DdmHoptSchuler::ParkingTicketDispenser::Transport::Timing timing;
        timing.pingTimeout = timing.answerTimeout = timing.moveTimeout = 300ms;
        timing.reconnectDelay = timing.readErrorDelay = 10ms;
        options.timing = timing;
        options.sleep = [](std::chrono::milliseconds) {};
        options.metricsPath = scratch.file("metrics.json");
        options.statusMemory = std::make_shared<
            zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser::StatusMemory>();
        usb->setResponder([this](const Bytes& frame) {
            const Bytes payload(frame.begin() + 4, frame.end() - 1);
            std::lock_guard lock(mutex);
            Bytes reply{0x00};
            if (auto it = answers.find(payload); it != answers.end() && !it->second.empty()) {
                reply = it->second.front();
                if (it->second.size() > 1)
                    it->second.pop_front();
            }
            return std::vector<Bytes>{corvane::test::deviceFrame(reply)};
        });
        driver = std::make_unique<DdmDriver>("/dev/bus/usb/001/002", std::move(options));
    }

    void SetUp() override { ASSERT_FALSE(driver->start()); }

    // Answers in turn; the last one stays.
    void answer(const Bytes& request, std::deque<Bytes> replies) {
        std::lock_guard lock(mutex);
        answers[request] = std::move(replies);
    }

    void firmware(const std::string& version) {
        Bytes reply{0x00};
        reply.insert(reply.end(), version.begin(), version.end());
        answer({0x72, 0x02}, {reply});
    }

    std::vector<Bytes> sent() const {
        std::vector<Bytes> payloads;
        for (const auto& frame : usb->written())
            payloads.emplace_back(frame.begin() + 4, frame.end() - 1);
        return payloads;
    }

    std::size_t count(const Bytes& payload) const {
        const auto all = sent();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), payload));
    }

    corvane::test::ScratchDir scratch;
    corvane::test::FakeUsbDevice* usb = nullptr;
    std::mutex mutex;
    std::map<Bytes, std::deque<Bytes>> answers;
    std::unique_ptr<DdmDriver> driver;
};
