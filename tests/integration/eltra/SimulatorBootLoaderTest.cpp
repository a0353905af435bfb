// The simulator's boot loader on its own line, byte by byte: what the firmware tests rely on when they
// run the driver against it.

#include "ElgSimulator.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Command '|' with the default address: the printer acknowledges and starts its boot loader.
const Bytes kEnterBootLoader = {0x12, 0x02, 0x42, 0x7C, 0x03, 0x32, 0x3D, 0x04};
const Bytes kAck = {0x06};

Bytes eraseAnswer() {
    Bytes answer(244, '*');
    answer.push_back('#');
    return answer;
}

struct Step {
    Bytes sent;
    Bytes answer;
};

struct BootCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> records; // after "boot enter"
};

// CRC16 values worked out apart from the simulator, over the 80 KiB window erased to 0xFF.
const std::vector<BootCase> kCases = {
    {"TwoDataByteRecordAfterTheErase",
     {{{0x02}, kAck},
      {{0x00, 0x02}, eraseAnswer()},
      {{0x02, 0x01, 0x7F, 0x40, 0x00, 0xAA, 0xBB}, kAck},
      {{0x00, 0x03}, {0xCF, 0x8B}},
      {{0x00, 0x00}, {}}},
     {"boot binary", "boot erase", "boot packet 02017f4000aabb", "boot crc cf8b", "boot exit"}},
    {"RecordsOfOneTwoAndThreeDataBytes",
     {{{0x02}, kAck},
      {{0x00, 0x02}, eraseAnswer()},
      {{0x01, 0x01, 0x7F, 0x40, 0x00, 0x11}, kAck},
      {{0x02, 0x01, 0x7F, 0x40, 0x08, 0x22, 0x33}, kAck},
      {{0x03, 0x01, 0x7E, 0x80, 0x10, 0x44, 0x55, 0x66}, kAck},
      {{0x00, 0x03}, {0xAD, 0xC1}},
      {{0x00, 0x00}, {}}},
     {"boot binary", "boot erase", "boot packet 01017f400011", "boot packet 02017f40082233",
      "boot packet 03017e8010445566", "boot crc adc1", "boot exit"}},
    // A host that finds no binary-mode prompt erases at once.
    {"EraseWithoutBinaryMode",
     {{{0x00, 0x02}, eraseAnswer()},
      {{0x02, 0x01, 0x7F, 0x40, 0x00, 0xAA, 0xBB}, kAck},
      {{0x00, 0x03}, {0xCF, 0x8B}},
      {{0x00, 0x00}, {}}},
     {"boot erase", "boot packet 02017f4000aabb", "boot crc cf8b", "boot exit"}},
    // An ELX poll and a status frame (its STX follows DC2) reach a printer that runs its boot loader;
    // neither asks for binary mode.
    {"ElxTrafficIsNoBinaryModeRequest",
     {{{0x12, 0x05, 0x12, 0x02, 0x42, 0x3F, 0x03, 0x36, 0x3E, 0x04}, {}},
      {{0x02}, kAck},
      {{0x02}, kAck},
      {{0x00, 0x02}, eraseAnswer()},
      {{0x00, 0x03}, {0x08, 0x70}},
      {{0x00, 0x00}, {}}},
     {"boot binary", "boot binary", "boot erase", "boot crc 0870", "boot exit"}},
    // A record without data: its count 0x00 is also the escape of the two-byte commands.
    {"RecordWithoutData",
     {{{0x02}, kAck},
      {{0x00, 0x02}, eraseAnswer()},
      {{0x00, 0x01, 0x7F, 0x40, 0x00}, kAck},
      {{0x00, 0x03}, {0x08, 0x70}},
      {{0x00, 0x00}, {}}},
     {"boot binary", "boot erase", "boot packet 00017f4000", "boot crc 0870", "boot exit"}},
};

void PrintTo(const BootCase& c, std::ostream* out) {
    *out << c.name;
}

class SimulatorBootLoader : public ::testing::TestWithParam<BootCase> {};

TEST_P(SimulatorBootLoader, AnswersEachRequestAndRecordsIt) {
    ElgSimulator sim;
    auto line = sim.openLine();
    line.write(kEnterBootLoader);
    ASSERT_EQ(line.read(1), kAck);
    ASSERT_EQ(sim.command("mode"), std::vector<std::string>{"mode bootloader"});

    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = GetParam().steps[i];
        line.write(step.sent);
        // A wrong or missing answer shows up here, or as extra bytes at the next step.
        EXPECT_EQ(line.read(step.answer.size()), step.answer) << "step " << i;
    }
    // Every case ends with the exit, which takes the printer back to its firmware.
    ASSERT_TRUE(sim.waitForMode("normal"));
    std::vector<std::string> expected = {"cmd 7c ok", "boot enter"};
    expected.insert(expected.end(), GetParam().records.begin(), GetParam().records.end());
    EXPECT_EQ(sim.records(), expected);
}

INSTANTIATE_TEST_SUITE_P(Requests, SimulatorBootLoader, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
