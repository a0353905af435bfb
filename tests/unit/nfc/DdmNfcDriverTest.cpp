/*
 * Drives the ticket-dispenser NFC driver against NfcFixture's in-memory dispenser. Canned answers
 * stand in for the device, detect() and remove() inject tag events, and the fake clock lets timing
 * rules run without waiting. The static tests check the pure helpers: CRC-A, the type table and
 * APDU building. The fixture tests then follow a tag from detection through identification, framed
 * exchanges and failed authentication, then the removal windows that follow a failure, and finally
 * the SAM slots.
 */
#include "LogCapture.h"
#include "NfcFixture.h"

#include <gmock/gmock.h>

using namespace std::chrono_literals;
using testing::HasSubstr;
using Info = DdmHoptSchuler::ParkingTicketDispenser::NfcTagInfo;

namespace {

class DdmNfcDriverTest : public NfcFixture {
protected:
    void SetUp() override {
        NfcFixture::SetUp();
        // The third argument enables the SAM slots that the ISO7816 tests use;
        // WithoutSamAccessThereAreNoSlots shows that false leaves none. The fake clock makes the
        // driver's sleeps advance nowMs, so retry loops and time windows cost no real time.
        driver = std::make_unique<Driver>(*parser, Antena::Internal, true, 0ms, fakeClock());
        // Tag query of the internal antenna: ISO 14443-A, Mifare Ultralight EV1.
        answer({0x29, 0x30, 0x01, 0x00, 0x00}, {0x00, 0x00, 0x01, 0x00, 0x44, 0x00, 0x01, 0x10});
    }

    // The ATS is discarded; the default timeout of 0 is used by tests whose tag event is already
    // queued.
    bool search(int& type, Bytes& uid, int timeoutMs = 0) {
        Bytes ats;
        return driver->searchTag(type, uid, ats, timeoutMs);
    }

    // A password authentication (1B ...) that the card refuses ten times.
    void failAuthentication() {
        // The expected payload carries handle 0x07 and only the first five command bytes, because
        // TDX3 strips the trailing two before sending. Each caller must therefore first detect a
        // tag with handle 0x07.
        answer({0x2A, 0x07, 0x1B, 0x01, 0x02, 0x03, 0x04}, {0x01});
        Bytes out;
        EXPECT_FALSE(driver->ISO14443_TDX3({0x1B, 0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB}, out));
    }

    std::unique_ptr<Driver> driver;
};

} // namespace

TEST(DdmNfcDriverStaticTest, CrcAOfTheAnswer) {
    using D = NFC::Devices::DdmHoptSchuler::ParkingTicketDispenser::Driver;
    // Two zero bytes give A0 1E; with no input the result is the ISO 14443-A starting value
    // 0x6363, untouched.
    EXPECT_EQ(D::crcA({0x00, 0x00}), (std::array<uint8_t, 2>{0xA0, 0x1E}));
    EXPECT_EQ(D::crcA({}), (std::array<uint8_t, 2>{0x63, 0x63}));
}

TEST(DdmNfcDriverStaticTest, IdentificationTable) {
    using D = NFC::Devices::DdmHoptSchuler::ParkingTicketDispenser::Driver;
    struct Case {
        uint16_t protocol;
        uint8_t app;
        uint8_t sub;
        int type;
    };
    // Combinations outside the known ones fall back to 0x8000. Examples are sub-applications 0, 13
    // or 25 under protocol 1, and protocols 3 and 0x10.
    const Case cases[] = {
        {1, 1, 1, 4},       {1, 1, 2, 0x80},      {1, 1, 3, 16},      {1, 1, 8, 16},     {1, 1, 9, 0x100},
        {1, 1, 12, 0x100},  {1, 1, 13, 0x8000},   {1, 1, 15, 0x40},   {1, 1, 16, 0x40},  {1, 1, 17, 0x40},
        {1, 1, 18, 0x8000}, {1, 1, 19, 0x8000},   {1, 1, 25, 0x8000}, {1, 1, 0, 0x8000}, {1, 0, 0, 1},
        {2, 0, 0, 2},       {0x10, 0, 0, 0x8000}, {3, 0, 0, 0x8000},
    };
    for (const auto& c : cases) {
        Info info;
        info.protocol = c.protocol;
        info.application = c.app;
        info.subApplication = c.sub;
        EXPECT_EQ(D::typeOf(info), c.type) << c.protocol << "/" << int(c.app) << "/" << int(c.sub);
    }
}

TEST(DdmNfcDriverStaticTest, BuildsApdus) {
    using D = NFC::Devices::DdmHoptSchuler::ParkingTicketDispenser::Driver;
    struct Case {
        uint16_t lc;
        bool hasLe;
        uint16_t le;
        std::vector<uint8_t> data;
        std::vector<uint8_t> apdu;
    };
    // The Lc byte appears only when lc is non-zero, and the Le byte only with hasLe. The last case
    // shows that only low bytes travel: lc 0x102 is written as 02 and le 0x100 as 00, the
    // short-APDU form of 256. The data bytes come from the vector itself, one byte here.
    const Case cases[] = {
        {0, true, 0x10, {}, {0x80, 0xCA, 0x01, 0x02, 0x10}},
        {0, false, 0, {}, {0x80, 0xCA, 0x01, 0x02}},
        {2, false, 0, {0xAA, 0xBB}, {0x80, 0xCA, 0x01, 0x02, 0x02, 0xAA, 0xBB}},
        {0x102, true, 0x100, {0xAA}, {0x80, 0xCA, 0x01, 0x02, 0x02, 0xAA, 0x00}},
    };
    for (const auto& c : cases) {
        D::APDUHeader header;
        header.cla = 0x80;
        header.ins = 0xCA;
        header.p1 = 0x01;
        header.p2 = 0x02;
        header.lc = c.lc;
        header.hasLe = c.hasLe;
        header.le = c.le;
        EXPECT_EQ(D::buildAPDU(header, &c.data), c.apdu);
    }
}

TEST_F(DdmNfcDriverTest, FindsAndIdentifiesATagOnce) {
    detect(0x07, Antena::Internal, {0x04, 0xA1, 0xB2});
    detect(0x09, Antena::External, {0x05}); // the other antenna's tag is not ours
    int type = 0;
    Bytes uid;
    ASSERT_TRUE(search(type, uid));
    EXPECT_EQ(type, 0x40);
    EXPECT_EQ(uid, (Bytes{0x04, 0xA1, 0xB2}));
    // A second search finds the same tag without a new tag query; the count below shows that the
    // identification is kept from the first search.
    ASSERT_TRUE(search(type, uid));
    EXPECT_EQ(countSent({0x29, 0x30, 0x01, 0x00, 0x00}), 1u);
    uint16_t atqa = 0;
    // The ATQA is read from the answer to the tag query set up in SetUp.
    EXPECT_TRUE(driver->ISO14443_getATQA(atqa));
    EXPECT_EQ(atqa, 0x0044);
}

TEST_F(DdmNfcDriverTest, SearchWithoutTagTimesOut) {
    int type = 0;
    Bytes uid;
    // No tag event was injected, so a 20 ms search runs out and fails.
    EXPECT_FALSE(search(type, uid, 20));
}

TEST_F(DdmNfcDriverTest, Tdx3DropsAndAddsTheCrc) {
    detect(0x07, Antena::Internal, {0x04});
    struct Case {
        Bytes answerData;
        Bytes out;
    };
    // Each reply is a status byte 00 followed by the tag's data. The driver returns that data with
    // its CRC-A appended, which is why the expected outputs match the crcA cases.
    const Case cases[] = {{{0x00, 0x00}, {0x00, 0x00, 0xA0, 0x1E}}, {{}, {0x63, 0x63}}};
    for (const auto& c : cases) {
        Bytes reply{0x00};
        reply.insert(reply.end(), c.answerData.begin(), c.answerData.end());
        answer({0x2A, 0x07, 0x30, 0x04}, reply);
        Bytes out;
        // The command's last two bytes, 12 34, take the place of its CRC and are not sent; the
        // device sees only 30 04.
        ASSERT_TRUE(driver->ISO14443_TDX3({0x30, 0x04, 0x12, 0x34}, out));
        EXPECT_EQ(out, c.out);
    }
    Bytes out;
    EXPECT_FALSE(driver->ISO14443_TDX3({0x30}, out)); // no room for a CRC: nothing sent
}

TEST_F(DdmNfcDriverTest, CardExchangesTryTenTimes) {
    detect(0x07, Antena::Internal, {0x04});
    // A non-zero status byte counts as a failure, and TDX4, unlike TDX3, sends the command whole.
    answer({0x2A, 0x07, 0x60}, {0x06});
    Bytes out;
    EXPECT_FALSE(driver->ISO14443_TDX4({0x60}, out));
    // The command is tried ten times before the driver gives up, so one card failure costs ten
    // round trips.
    EXPECT_EQ(countSent({0x2A, 0x07, 0x60}), 10u);
}

TEST_F(DdmNfcDriverTest, RemovalWindowsAfterAFailedAuthentication) {
    LogCapture capture;
    detect(0x07, Antena::Internal, {0x04});
    failAuthentication();
    // 200 ms after the failed authentication, a removal event is still discarded and the tag stays
    // present.
    advance(200ms);
    remove();
    EXPECT_TRUE(driver->ISO14443_checkPresence());
    // At 400 ms the window has passed, and the removal is taken and logged without the skipping
    // note.
    advance(200ms);
    remove();
    EXPECT_FALSE(driver->ISO14443_checkPresence());
    const auto text = capture.text();
    EXPECT_THAT(text, HasSubstr("[DDM::NFC::internal] Tag removed: skipping event"));
    EXPECT_THAT(text, HasSubstr("[DDM::NFC::internal] Tag removed"));
}

TEST_F(DdmNfcDriverTest, SameCardBackWithinASecondKeepsItsIdentification) {
    detect(0x07, Antena::Internal, {0x04});
    int type = 0;
    Bytes uid;
    ASSERT_TRUE(search(type, uid));
    failAuthentication();
    // The same UID comes back under a new handle 500 ms after the failure, and the driver keeps
    // the earlier identification instead of querying again.
    advance(500ms);
    detect(0x08, Antena::Internal, {0x04});
    advance(1000ms); // authFailedAt was cleared: no ghost removal now
    ASSERT_TRUE(search(type, uid));
    EXPECT_EQ(type, 0x40);
    // Exactly one tag query over the whole test shows that the identification was reused.
    EXPECT_EQ(countSent({0x29, 0x30, 0x01, 0x00, 0x00}), 1u);
}

TEST_F(DdmNfcDriverTest, GhostRemovedAfterOneAndAHalfSeconds) {
    LogCapture capture;
    detect(0x07, Antena::Internal, {0x04});
    failAuthentication();
    // With no redetection, the tag is treated as a ghost 1500 ms after the failure: the search
    // fails and presence is dropped without any removal event.
    advance(1500ms);
    int type = 0;
    Bytes uid;
    EXPECT_FALSE(search(type, uid, 0));
    EXPECT_FALSE(driver->ISO14443_checkPresence());
    EXPECT_THAT(capture.text(), HasSubstr("Tag removed: dropping ghost removal"));
}

TEST_F(DdmNfcDriverTest, SamPowerOnGivesUpAfterAboutThreeSeconds) {
    LogCapture capture;
    // Slot 0 is addressed as 01 in the state query, and slot 1 as 02 further on. This answer keeps
    // reporting Init on every poll.
    answer({0xBD, 0x30, 0x02, 0x00, 0x01}, {0x00, 0x02}); // Init, forever
    Bytes atr;
    EXPECT_FALSE(driver->ISO7816_powerOn(0, &atr));
    EXPECT_THAT(capture.text(), HasSubstr("ISO7816_powerOn(0): SAM state not OK (state=Init"));
    // Power-on is requested once; after that the driver only polls the state, every 100 ms, until
    // about 3 s of fake time have passed.
    EXPECT_EQ(countSent({0xBD, 0x10, 0x00, 0x00, 0x01}), 1u);
    // About 3 s of 100 ms steps: the first query remembers the state, then ~29 polls.
    const auto polls = countSent({0xBD, 0x30, 0x02, 0x00, 0x01});
    EXPECT_GE(polls, 28u);
    EXPECT_LE(polls, 32u);
    // The last state seen, Init, is reported as 1.
    EXPECT_EQ(driver->ISO7816_slotState(0), 1);
}

TEST_F(DdmNfcDriverTest, ExchangesApdusWithAnActiveSam) {
    // Slot 1 reports a state the driver reads as 2, the active state that exchangeAPDU needs.
    answer({0xBD, 0x30, 0x02, 0x00, 0x02}, {0x00, 0x05});
    EXPECT_EQ(driver->ISO7816_slotState(1), 2);
    // The reply is a status byte 00, then the response data, then the two-byte status word 90 00.
    answer({0xBB, 0x80, 0xCA, 0x01, 0x02, 0x10}, {0x00, 0xAB, 0xCD, 0x90, 0x00});
    // With lc 0, le 0x10 and hasLe set, no data goes out and 0x10 becomes the last byte of the
    // sent APDU.
    NFC::Driver::APDUHeader header{0x80, 0xCA, 0x01, 0x02, 0, 0x10, true};
    Bytes out;
    int sw = 0;
    ASSERT_TRUE(driver->ISO7816_exchangeAPDU(1, header, nullptr, &out, sw));
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(out, (Bytes{0xAB, 0xCD}));
    answer({0xBB, 0x80, 0xCA, 0x01, 0x02, 0x10}, {0x00, 0x90});
    EXPECT_FALSE(driver->ISO7816_exchangeAPDU(1, header, nullptr, &out, sw)); // no status word
    EXPECT_FALSE(driver->ISO7816_exchangeAPDU(0, header, nullptr, &out, sw)); // slot state unknown
}

TEST_F(DdmNfcDriverTest, WithoutSamAccessThereAreNoSlots) {
    Driver other(*parser, Antena::External, false, 0ms);
    EXPECT_EQ(other.ISO7816_slots(), 0);
    EXPECT_EQ(other.ISO7816_slotState(0), 0);
    EXPECT_FALSE(other.ISO7816_powerOn(0, nullptr));
}

TEST_F(DdmNfcDriverTest, CloseEndsAWaitingSearch) {
    // The closer runs on its own thread because searchTag blocks the test thread. close() must
    // make that search return false well before its 60 s timeout.
    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        driver->close();
    });
    int type = 0;
    Bytes uid;
    EXPECT_FALSE(search(type, uid, 60000));
    // The thread is joined after the search, so it never outlives the driver it uses.
    closer.join();
}
