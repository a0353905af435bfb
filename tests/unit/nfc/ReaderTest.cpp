/*
 * Tests NFC::Reader, which opens the ticket-dispenser driver on a parser and antenna and wraps
 * found tags in typed tag objects. It also exposes the SAM slots as ISO 7816 interfaces and
 * records driver failures as an error value. Each reader is opened on the fixture's in-memory
 * dispenser, so tag events and canned answers come from NfcFixture.
 */
#include "LogCapture.h"
#include "NfcFixture.h"

#include "nfc/Reader.h"

#include <gmock/gmock.h>

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {
class ReaderTest : public NfcFixture {};
} // namespace

TEST_F(ReaderTest, BuildsTagObjectsByType) {
    NFC::Reader reader;
    ASSERT_TRUE(reader.open(*parser, Antena::Internal, false, 0ms));
    struct Case {
        int found;
        int reported;
    };
    // Every found type is reported unchanged except 4, which the reader reports as 8.
    const Case cases[] = {{4, 8}, {8, 8}, {0x40, 0x40}, {0x100, 0x100}, {2, 2}, {0x8000, 0x8000}};
    for (const auto& c : cases) {
        const auto tag = reader.makeTag(c.found, {1, 2}, {});
        EXPECT_EQ(tag->type(), c.reported) << c.found;
        EXPECT_EQ(tag->uid(), (Bytes{1, 2}));
        // Each tag shares the reader's ISO 14443 interface instead of getting its own.
        EXPECT_EQ(tag->iso14443(), reader.iso14443());
    }
    // Type 4 yields a Classic object and 0x100 a DESFire one, even with an empty UID.
    EXPECT_NE(std::dynamic_pointer_cast<NFC::Classic>(reader.makeTag(4, {}, {})), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<NFC::DESFire>(reader.makeTag(0x100, {}, {})), nullptr);
}

TEST_F(ReaderTest, SlotsFollowSamAccess) {
    NFC::Reader without;
    ASSERT_TRUE(without.open(*parser, Antena::External, false, 0ms));
    EXPECT_EQ(without.numberOfSlots(), 0);
    EXPECT_EQ(without.iso7816(0), nullptr);
    // A slot that doesn't exist is not reported as empty either.
    EXPECT_FALSE(without.isSlotEmpty(0));

    NFC::Reader with;
    ASSERT_TRUE(with.open(*parser, Antena::Internal, true, 0ms));
    // With SAM access the reader offers two slots.
    EXPECT_EQ(with.numberOfSlots(), 2);
    ASSERT_NE(with.iso7816(1), nullptr);
    EXPECT_TRUE(with.isSlotEmpty(1)); // the device answers the slot query with no SAM
}

TEST_F(ReaderTest, AnUnopenedReaderAnswersNothing) {
    NFC::Reader reader;
    EXPECT_FALSE(reader.isOpen());
    EXPECT_EQ(reader.numberOfSlots(), 0);
    // Before open(), each query gives an empty answer: no slots, no tag, false, an empty
    // manufacturer and no error.
    EXPECT_EQ(reader.searchTag(10), nullptr);
    EXPECT_FALSE(reader.setTagTypes(0, 1));
    EXPECT_EQ(reader.manufacturer(), "");
    EXPECT_FALSE(reader.error());
}

TEST_F(ReaderTest, FindsTheTagTheDevicePresents) {
    NFC::Reader reader;
    ASSERT_TRUE(reader.open(*parser, Antena::External, false, 0ms));
    // The external antenna's tag query ends in 01 where the internal one ends in 00, and this
    // answer's identification leads to type 8.
    answer({0x29, 0x30, 0x01, 0x00, 0x01}, {0x00, 0x00, 0x01, 0x00, 0x04, 0x08, 0x01, 0x01});
    detect(0x03, Antena::External, {0xDE, 0xAD, 0xBE, 0xEF});
    const auto tag = reader.searchTag(100);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->type(), 8);
    EXPECT_EQ(tag->uid(), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_TRUE(tag->ats().empty());
}

TEST_F(ReaderTest, TracesApdusWithTheirHeader) {
    LogCapture capture;
    NFC::Reader reader;
    ASSERT_TRUE(reader.open(*parser, Antena::Internal, true, 0ms));
    answer({0xBD, 0x30, 0x02, 0x00, 0x01}, {0x00, 0x05});
    // The state query first brings slot 0 to state 2, which the exchange needs.
    ASSERT_EQ(reader.iso7816(0)->state(), 2);
    answer({0xBB, 0x00, 0xB0, 0x00, 0x00, 0x10}, {0x00, 0x01, 0x90, 0x00});
    NFC::Driver::APDUHeader header{0x00, 0xB0, 0x00, 0x00, 0, 0x10, true};
    Bytes out;
    int sw = 0;
    ASSERT_TRUE(reader.iso7816(0)->exchangeAPDU(header, nullptr, &out, sw));
    const auto text = capture.text();
    // The trace shows the sent APDU with its byte count padded to three places, six here counting
    // Le. The reply is traced as data plus status word, without the device's leading status byte.
    EXPECT_THAT(text, HasSubstr("[ISO7816]   > (  6) 00B000000010"));
    EXPECT_THAT(text, HasSubstr("[ISO7816]   < (  3) 019000"));
}

TEST_F(ReaderTest, RecordsAFailedTagTypeFilter) {
    // A driver whose search-type filter fails records the error.
    struct Refusing : NFC::Devices::DdmHoptSchuler::ParkingTicketDispenser::Driver {
        using Driver::Driver;
        bool setTagTypes(uint32_t, uint32_t) override { return false; }
    };
    NFC::Reader reader;
    // open() also accepts a ready driver, which lets this test swap in one whose setTagTypes
    // always refuses.
    ASSERT_TRUE(reader.open(std::make_shared<Refusing>(*parser, Antena::Internal, false, 0ms)));
    EXPECT_FALSE(reader.setTagTypes(0, 1));
    EXPECT_EQ(reader.error().code(), -1);
    // Alongside the code -1, the error keeps the name of the failed operation and a fixed message.
    EXPECT_EQ(reader.error().operation(), "setTagTypes");
    EXPECT_EQ(reader.error().what(), "Failed to set allowed Tag types");
    EXPECT_FALSE(reader.error()); // only positive codes read as true
}
