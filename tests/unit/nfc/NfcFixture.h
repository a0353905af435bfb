#pragma once

#include "../ddm/DeviceFixture.h"

#include "nfc/DdmNfcDriver.h"

#include <atomic>
#include <chrono>

// The command layer over the in-memory dispenser, with a clock the test moves by hand: sleeps advance
// it instead of waiting.
class NfcFixture : public DeviceFixture {
protected:
    using Driver = NFC::Devices::DdmHoptSchuler::ParkingTicketDispenser::Driver;
    using Antena = DdmHoptSchuler::ParkingTicketDispenser::Antena;

    Driver::Clock fakeClock() {
        Driver::Clock clock;
        clock.now = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs.load()));
        };
        clock.sleep = [this](std::chrono::milliseconds d) { nowMs += d.count(); };
        return clock;
    }
    void advance(std::chrono::milliseconds d) { nowMs += d.count(); }

    // Tag-detected event: handle, an unused byte, antenna, two extra bytes, the UID.
    void detect(uint8_t handle, Antena antenna, const Bytes& uid) {
        Bytes payload{0x31, handle, 0x00, static_cast<uint8_t>(antenna), 0x00, 0x00};
        payload.insert(payload.end(), uid.begin(), uid.end());
        event(payload);
        ASSERT_TRUE(parser->nfcDetected.waitEmitted(5000));
    }
    void remove() {
        event({0x30, 0x01});
        ASSERT_TRUE(parser->nfcRemoved.waitEmitted(5000));
    }
    std::size_t countSent(const Bytes& payload) const {
        std::size_t n = 0;
        for (const auto& p : sent())
            n += p == payload ? 1 : 0;
        return n;
    }

    std::atomic<long long> nowMs{1000000};
};
