// How the simulator takes ELX command frames on its own line: a frame that fails its LRC check is
// refused, as the printer does, unless the fault mode says otherwise.

#include "ElgSimulator.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;

// The status command '?' with the default address; its LRC is 0x6E.
const Bytes kStatusFrame = {0x12, 0x02, 0x42, 0x3F, 0x03, 0x36, 0x3E, 0x04};
const Bytes kStatusFrameBadLrc = {0x12, 0x02, 0x42, 0x3F, 0x03, 0x36, 0x3F, 0x04};
const Bytes kPoll = {0x12, 0x05};
// The reply to '?' with the default status text.
const Bytes kStatusReply = {0x02, 0x42, 0x3F, '0', '0', '0',  '0',  '0',  '0', '0',
                            '0',  '0',  '0',  '0', '0', 0x03, 0x37, 0x3C, 0x04};

struct FrameCase {
    const char* name;
    std::vector<std::string> control; // sent before the frame
    Bytes frame;
    uint8_t acknowledge;
    bool replies;
    const char* record;
};

void PrintTo(const FrameCase& c, std::ostream* out) {
    *out << c.name;
}

const std::vector<FrameCase> kCases = {
    {"GoodFrame", {}, kStatusFrame, 0x06, true, "cmd 3f ok"},
    {"BadLrcIsRefused", {}, kStatusFrameBadLrc, 0x15, false, "cmd 3f badlrc"},
    {"BadLrcTakenInFaultMode", {"acceptbadlrc on"}, kStatusFrameBadLrc, 0x06, true, "cmd 3f badlrc"},
    {"FaultModeSwitchedOff",
     {"acceptbadlrc on", "acceptbadlrc off"},
     kStatusFrameBadLrc,
     0x15,
     false,
     "cmd 3f badlrc"},
    {"NormalClearsTheFaultMode",
     {"acceptbadlrc on", "normal"},
     kStatusFrameBadLrc,
     0x15,
     false,
     "cmd 3f badlrc"},
};

class SimulatorFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(SimulatorFrame, AcknowledgesAndRepliesOnlyToFramesItTakes) {
    const FrameCase& c = GetParam();
    ElgSimulator sim;
    for (const auto& line : c.control)
        sim.command(line);
    auto line = sim.openLine();
    line.write(c.frame);
    EXPECT_THAT(line.read(1), ElementsAre(c.acknowledge));

    // One DLE comes before any reply; the second poll gets the reply, or DLE when nothing was taken.
    line.write(kPoll);
    EXPECT_THAT(line.read(1), ElementsAre(0x10));
    line.write(kPoll);
    EXPECT_EQ(line.read(c.replies ? kStatusReply.size() : 1), c.replies ? kStatusReply : Bytes{0x10});
    EXPECT_THAT(sim.records(), ElementsAre(c.record));
}

INSTANTIATE_TEST_SUITE_P(Frames, SimulatorFrame, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimulatorFrameControl, AcceptBadLrcWantsOnOrOff) {
    ElgSimulator sim;
    EXPECT_THROW(sim.command("acceptbadlrc"), std::runtime_error);
    EXPECT_THROW(sim.command("acceptbadlrc yes"), std::runtime_error);
}

// A refused frame leaves the reply of the command before it to be collected.
TEST(SimulatorFrameControl, RefusedFrameKeepsAnEarlierReply) {
    ElgSimulator sim;
    auto line = sim.openLine();
    line.write(kStatusFrame);
    ASSERT_THAT(line.read(1), ElementsAre(0x06));
    line.write(kStatusFrameBadLrc);
    ASSERT_THAT(line.read(1), ElementsAre(0x15));
    line.write(kPoll);
    EXPECT_THAT(line.read(1), ElementsAre(0x10));
    line.write(kPoll);
    EXPECT_EQ(line.read(kStatusReply.size()), kStatusReply);
}

} // namespace
