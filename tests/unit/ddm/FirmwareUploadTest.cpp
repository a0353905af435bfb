/*
 * Exercises Parser::firmwareUpload, which sends the erase request 0x36, writes the image in
 * 1024-byte blocks with command 0x34, then sends the reset 0x33. SetUp records every
 * firmwareProgress value and firmwareResult code. A failed block stops the upload before the reset
 * but still emits a result, while a failed erase or an empty image emits none. The tests check the
 * payloads through sent() and the wait through the fixture's recorded sleeps.
 */
#include "DeviceFixture.h"
#include "LogCapture.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <numeric>

using namespace DdmHoptSchuler::ParkingTicketDispenser;
using corvane::test::Bytes;
using testing::ElementsAre;
using testing::FloatNear;
using testing::HasSubstr;

namespace {

class FirmwareUploadTest : public DeviceFixture {
protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        parser->firmwareProgress.connect([this](float p) { progress.push_back(p); });
        parser->firmwareResult.connect([this](std::error_code r) { results.push_back(r); });
    }

    // Fills the image with 1, 2, 3 and so on, wrapping past 255, so misplaced block data fails the
    // equality checks.
    static Bytes image(std::size_t size) {
        Bytes bytes(size);
        std::iota(bytes.begin(), bytes.end(), uint8_t{1});
        return bytes;
    }

    std::vector<float> progress;
    std::vector<std::error_code> results;
};

} // namespace

TEST_F(FirmwareUploadTest, AnImageWithARemainderIsPaddedToAWholeBlock) {
    const Bytes firmware = image(2500);
    EXPECT_FALSE(parser->firmwareUpload(firmware));

    const auto payloads = sent();
    ASSERT_EQ(payloads.size(), 5u);
    EXPECT_EQ(payloads[0], Bytes{0x36});
    // 2500 bytes make two full blocks and a 452-byte remainder, which goes out as a third block at
    // address 2048.
    const uint32_t addresses[] = {0, 1024, 2048};
    for (int i = 0; i < 3; ++i) {
        const Bytes& p = payloads[1 + i];
        // Each block payload is a 6-byte header plus 1024 bytes: the command, a 24-bit big-endian
        // address, and the length 0x0400.
        ASSERT_EQ(p.size(), 1030u);
        EXPECT_EQ(p[0], 0x34);
        EXPECT_EQ((uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3], addresses[i]);
        EXPECT_EQ(p[4], 0x04);
        EXPECT_EQ(p[5], 0x00);
    }
    const Bytes& last = payloads[3];
    EXPECT_TRUE(std::equal(firmware.begin() + 2048, firmware.end(), last.begin() + 6));
    // The bytes after the 452 image bytes in the last block are zero padding.
    EXPECT_TRUE(std::all_of(last.begin() + 6 + 452, last.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(firmware.begin() + 1024, firmware.begin() + 2048, payloads[2].begin() + 6));
    EXPECT_EQ(payloads[4], Bytes{0x33});

    // Block 1 with block_count 2 reports 33.33, one third of 100, and the padded remainder block
    // brings it to 100.
    EXPECT_THAT(progress,
                ElementsAre(FloatNear(0.0f, 0.01f), FloatNear(33.33f, 0.01f), FloatNear(100.0f, 0.01f)));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0]);
    // The fixture records exactly one 1000 ms sleep during the upload.
    EXPECT_THAT(sleeps, ElementsAre(std::chrono::milliseconds(1000)));
}

TEST_F(FirmwareUploadTest, AnImageOfWholeBlocksEndsWithoutAFinalProgress) {
    LogCapture log;
    EXPECT_FALSE(parser->firmwareUpload(image(2048)));
    EXPECT_EQ(sent().size(), 4u); // erase, two blocks, reset
    // With no remainder, no 100 is reported, and block 2 adds no progress value either.
    EXPECT_THAT(progress, ElementsAre(FloatNear(0.0f, 0.01f), FloatNear(33.33f, 0.01f)));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0]);
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("firmware_upload clearing..."));
    EXPECT_THAT(text, HasSubstr("firmware_upload block_count=2 remainder=0"));
    EXPECT_THAT(text, HasSubstr("firmware_upload block=1 progress=33.3333"));
}

TEST_F(FirmwareUploadTest, AFailedBlockEndsTheUploadWithoutAReset) {
    answer({0x34, 0x00, 0x04, 0x00, 0x04, 0x00}, {0x0E}); // never matches: the block follows the header
    int writes = 0;
    // The second frame carrying 0x34 at byte 4 is answered 0x0E, which decodes as
    // BootCommandOverflow; every other frame is answered 0x00.
    usb->setResponder([&](const Bytes& frame) {
        const bool failing = frame[4] == 0x34 && ++writes == 2;
        return std::vector<Bytes>{corvane::test::deviceFrame(failing ? Bytes{0x0E} : Bytes{0x00})};
    });
    const auto rc = parser->firmwareUpload(image(3000));
    EXPECT_EQ(rc, make_error_code(Status::BootCommandOverflow));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], rc);
    // The erase and two blocks go out and no reset follows, yet firmwareResult still carries the
    // error.
    EXPECT_EQ(sent().size(), 3u);
    EXPECT_THAT(progress, ElementsAre(FloatNear(0.0f, 0.01f)));
}

TEST_F(FirmwareUploadTest, AFailedEraseEmitsNothing) {
    // 0x0D fails the erase as BootCommandError; no block is written and firmwareResult is not
    // emitted.
    answer({0x36}, {0x0D});
    EXPECT_EQ(parser->firmwareUpload(image(100)), make_error_code(Status::BootCommandError));
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(sent().size(), 1u);
}

// Erasing and then writing nothing would leave the device without firmware.
TEST_F(FirmwareUploadTest, AnEmptyImageIsRefusedBeforeTheErase) {
    EXPECT_EQ(parser->firmwareUpload({}), std::error_code(EINVAL, std::generic_category()));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(results.empty());
}
