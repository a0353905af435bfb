/*
 * Checks the TLV message type on its own. Each entry is serialised as a one-byte tag, a two-byte
 * big-endian length and the value, and integers are stored big-endian in the width asked for. Pops
 * take the first entry with a given tag and remove it. Building a message from bytes records
 * whether every entry fit.
 */
#include "nfc/Message.h"

#include <gtest/gtest.h>

using Bytes = std::vector<unsigned char>;

TEST(MessageTest, SerialisesIntegersBigEndianInTheirWidth) {
    Message m;
    m.pushInt(2, 1, 0);
    m.pushInt(34, 2, 1973);
    // Tag 2 with width 1 gives 02 00 01 00; tag 34 is 0x22, and 1973 is 0x07B5 in two bytes.
    EXPECT_EQ(m.serialize(), (Bytes{0x02, 0x00, 0x01, 0x00, 0x22, 0x00, 0x02, 0x07, 0xB5}));
    EXPECT_TRUE(Message().serialize().empty());
}

TEST(MessageTest, IntegersComeBackFromTheirWidth) {
    struct Case {
        int size;
        int value;
        Bytes bytes;
        int popped;
    };
    // Too narrow a width keeps the low bytes, so 511 becomes FF and 0x12345 becomes 0x2345. A
    // width of 9 is cut to four bytes, and width 0 stores nothing and pops 0.
    const Case cases[] = {
        {4, 1000000, {0x00, 0x0F, 0x42, 0x40}, 1000000},
        {1, 511, {0xFF}, 255},
        {2, 0x12345, {0x23, 0x45}, 0x2345},
        {9, 7, {0x00, 0x00, 0x00, 0x07}, 7},
        {0, 99, {}, 0},
    };
    for (const auto& c : cases) {
        Message m;
        m.pushInt(18, c.size, c.value);
        EXPECT_EQ(m.findTVL(18)->value, c.bytes) << c.size;
        EXPECT_EQ(m.popInt(18), c.popped) << c.size;
        EXPECT_FALSE(m.contains(18));
    }
}

TEST(MessageTest, OnlyTheLowEightBitsOfATagTravel) {
    Message m;
    m.pushStr(300, "ab");
    // Tag 300 is sent as 300 - 256 = 44.
    EXPECT_EQ(m.serialize(), (Bytes{44, 0x00, 0x02, 'a', 'b'}));
}

TEST(MessageTest, RepeatedTagsPopInOrder) {
    Message m;
    m.pushVec(21, {1});
    m.pushInt(2, 1, 0);
    m.pushVec(21, {2, 3});
    EXPECT_EQ(m.tags(), (std::list<int>{21, 2, 21}));
    EXPECT_EQ(m.popVec(21), Bytes{1});
    EXPECT_EQ(m.popVec(21), (Bytes{2, 3}));
    // Once both are gone, popping a missing tag gives an empty vector or 0 instead of failing.
    EXPECT_TRUE(m.popVec(21).empty());
    EXPECT_EQ(m.popInt(21), 0);
    EXPECT_TRUE(m.contains(std::list<int>{}));
    EXPECT_TRUE(m.contains(std::list<int>{2}));
    // contains needs every listed tag, so it fails once the 21 entries are popped; an empty list
    // is satisfied.
    EXPECT_FALSE(m.contains(std::list<int>{2, 21}));
}

TEST(MessageTest, DeserialisingRefusesTailsThatOverrun) {
    struct Case {
        Bytes bytes;
        bool valid;
        std::size_t entries;
    };
    // An entry whose length overruns the bytes is dropped and marks the message invalid, while
    // complete entries before it are kept. A zero-length entry is valid.
    const Case cases[] = {
        {{}, true, 0},
        {{0x01, 0x00, 0x01, 0x07}, true, 1},
        {{0x01, 0x00, 0x05, 0x07}, false, 0},
        {{0x01, 0x00, 0x01, 0x07, 0x02}, false, 1},
        {{0x01, 0x00, 0x01, 0x07, 0x02, 0x00}, false, 1},
        {{0x01, 0xFF, 0xFF}, false, 0},
        {{0x05, 0x00, 0x00}, true, 1},
    };
    for (const auto& c : cases) {
        const Message m(c.bytes);
        EXPECT_EQ(m.valid(), c.valid);
        EXPECT_EQ(m.tlvs().size(), c.entries);
    }
    Message m(Bytes{0x01, 0x00, 0x01, 0x07});
    EXPECT_EQ(m.popInt(1), 7);
    // A default-constructed message is not valid, unlike one parsed from no bytes.
    EXPECT_FALSE(Message().valid());
}

TEST(MessageTest, RoundTripsThroughItsBytes) {
    Message m;
    m.pushStr(7, "ddm hopt+schuler");
    // 300 bytes need both length bytes, 01 2C.
    m.pushVec(21, Bytes(300, 0xAB));
    m.pushInt(24, 2, 0x9000);
    const auto parsed = Message::make(m.serialize());
    ASSERT_TRUE(parsed->valid());
    EXPECT_EQ(parsed->popStr(7), "ddm hopt+schuler");
    EXPECT_EQ(parsed->popVec(21).size(), 300u);
    EXPECT_EQ(parsed->popInt(24), 0x9000);
}
