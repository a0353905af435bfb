/*
 * Checks that unsolicited device events reach the parser's signals with their decoded fields.
 * SetUp connects each signal to record(), which appends a text line under the mutex, since the
 * signals fire on the polling thread. after() clears the record, injects an event and then pings.
 * The ping is answered only after the event was handled, so the returned copy holds everything
 * that event caused.
 */
#include "DeviceFixture.h"
#include "LogCapture.h"
#include "WaitFor.h"

#include <gmock/gmock.h>

using namespace DdmHoptSchuler::ParkingTicketDispenser;
using corvane::test::Bytes;
using testing::HasSubstr;

namespace {

// Records what the command layer's signals carried, from the polling thread.
class EventTest : public DeviceFixture {
protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        parser->nfcRemoved.connect([this](unsigned char v) { record("removed " + std::to_string(v)); });
        // Only the uid's length is recorded, not its bytes.
        parser->nfcDetected.connect([this](const Tag& t) {
            record("detected handle=" + std::to_string(t.handle) + " antenna=" + std::to_string(t.antenna) +
                   " extra=" + std::to_string(t.extra) + " uid=" + std::to_string(t.uid.size()));
        });
        parser->intakeAck.connect([this](const Bytes& d) { record("ack " + std::to_string(d.size())); });
        parser->intakeNack.connect([this](const Bytes& d) { record("nack " + std::to_string(d.size())); });
        parser->samInserted.connect([this](unsigned long s) { record("sam in " + std::to_string(s)); });
        parser->samRemoved.connect([this](unsigned long s) { record("sam out " + std::to_string(s)); });
    }

    void record(const std::string& line) {
        std::lock_guard lock(mutex);
        seen.push_back(line);
    }

    // Sends the event, then a marker answer that proves the polling thread has handled everything before it.
    std::vector<std::string> after(const Bytes& payload) {
        {
            std::lock_guard lock(mutex);
            // Clearing before the event keeps lines from earlier events out of this result.
            seen.clear();
        }
        event(payload);
        EXPECT_FALSE(parser->ping());
        std::lock_guard lock(mutex);
        // The lock is still held while the member is copied into the return value.
        return seen;
    }

    std::vector<std::string> seen;
};

} // namespace

TEST_F(EventTest, EventsReachTheirSignals) {
    struct Case {
        Bytes event;
        std::vector<std::string> expected;
    };
    // In the first case, handle 5 is the first data byte and antenna 1 the third. Extra is the
    // fourth and fifth bytes read big-endian (0x1234 = 4660), and the four bytes after them form
    // the uid.
    const Case cases[] = {
        {{0x31, 0x05, 0xFF, 0x01, 0x12, 0x34, 0x04, 0xA1, 0xB2, 0xC3},
         {"detected handle=5 antenna=1 extra=4660 uid=4"}},
        {{0x31, 0x05, 0xFF, 0x01, 0x12, 0x34}, {}}, // five data bytes: no uid, no tag
        {{0x30, 0x05}, {"removed 5"}},
        {{0x3D, 0x01, 0x02}, {"ack 2"}},
        {{0x3E}, {"nack 0"}},
        {{0x47, 0x02}, {"sam in 2"}},
        {{0x48, 0x03}, {"sam out 3"}},
        // Events that need a data byte are dropped without it.
        {{0x30}, {}},
        {{0x47}, {}},
        {{0x48}, {}},
        {{0x32, 0x01}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(after(c.event), c.expected) << testing::PrintToString(c.event);
}

TEST_F(EventTest, TheCardFlagFollowsDetectionAndRemoval) {
    EXPECT_FALSE(parser->getHasCard());
    // A detection without uid bytes emits no tag, so the flag stays unset.
    after({0x31, 0x05, 0xFF, 0x00, 0x00, 0x00});
    EXPECT_FALSE(parser->getHasCard());
    after({0x31, 0x05, 0xFF, 0x00, 0x00, 0x00, 0x99});
    EXPECT_TRUE(parser->getHasCard());
    // A removal without its data byte is dropped, so the card stays.
    after({0x30});
    EXPECT_TRUE(parser->getHasCard());
    after({0x30, 0x05});
    EXPECT_FALSE(parser->getHasCard());
}

TEST_F(EventTest, EveryEventIsLoggedAndUnhandledOnesSaySo) {
    LogCapture log;
    after({0x3D});
    // 0x45 has no handler, and the log names it by its hex code.
    after({0x45});
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("[DDM::Parser] onEvent: event=Intake to position ack"));
    EXPECT_THAT(text, HasSubstr("[DDM::Parser] onEvent: No handler for event: <unknown-event(0x45)>"));
}
