/*
 * Unit tests for the printer Driver: its static helpers reportToEc, parseDimention, replyToString
 * and maxLayoutBytes, the Config defaults and JSON updates, and driver behaviour in four settings.
 * These are a missing device, a silent pseudo-terminal, a driver never started, and a
 * ScriptedPrinter answering on the master side of a PtyPeer. ScriptedPrinter runs its own thread
 * that watches for poll and command frames and replies, so a driver started on peer.slavePath()
 * gets answers without hardware. Short Timing values bring failures within milliseconds.
 */
#include "PtyPeer.h"
#include "WorkDir.h"

#include "ErrorCode.h"
#include "dispensers/eltra/Config.h"
#include "dispensers/eltra/Dimension.h"
#include "dispensers/eltra/Driver.h"

#include <gtest/gtest.h>

#include <termios.h>

#include <atomic>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

using namespace zelmo::Corvane;
using namespace zelmo::Corvane::Dispensers::EltraSistemi::ELG150191;
using corvane::test::WorkDir;

namespace {

struct CodeCase {
    const char* code;
    ErrorCode expected;
};

class ReportToEc : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ReportToEc, MapsPrinterCode) {
    EXPECT_EQ(Driver::reportToEc(GetParam().code), GetParam().expected);
}

// Three-character printer codes map to ErrorCode values, "020" and "100" both meaning a jam.
// "000", the empty string and the four-character "0070" all give UnknownError, so a code that only
// starts with a known one does not match it.
INSTANTIATE_TEST_SUITE_P(
    Table, ReportToEc,
    ::testing::Values(CodeCase{"007", ErrorCode::LastTicket},
                      CodeCase{"006", ErrorCode::SecondFromLastTicket},
                      CodeCase{"008", ErrorCode::TicketInMouth}, CodeCase{"010", ErrorCode::NoMoreTickets},
                      CodeCase{"020", ErrorCode::JammingError}, CodeCase{"030", ErrorCode::TicketInTransport},
                      CodeCase{"040", ErrorCode::ValueOutOfRange}, CodeCase{"070", ErrorCode::FontNotPresent},
                      CodeCase{"100", ErrorCode::JammingError}, CodeCase{"500", ErrorCode::MalformedRequest},
                      CodeCase{"700", ErrorCode::WrongDeviceConfiguration},
                      CodeCase{"900", ErrorCode::WrongPrinterConfiguration},
                      CodeCase{"000", ErrorCode::UnknownError}, CodeCase{"", ErrorCode::UnknownError},
                      CodeCase{"0070", ErrorCode::UnknownError}));

struct DimensionCase {
    int value;
    int width;
    bool ok;
    const char* text;
};

class ParseDimention : public ::testing::TestWithParam<DimensionCase> {};

// The value is written as lower-case hex padded to width digits: 125 is 0x7d, so width 4 gives
// "007d". A value of 16^width or more (256 for width 2, 65536 for width 4), or below zero, returns
// ValueOutOfRange and leaves out unchanged.
TEST_P(ParseDimention, FormatsLowerCaseHex) {
    std::string out = "untouched";
    const std::error_code ec = Driver::parseDimention(GetParam().value, GetParam().width, out);
    if (GetParam().ok) {
        EXPECT_FALSE(ec);
        EXPECT_EQ(out, GetParam().text);
    } else {
        EXPECT_EQ(ec, ErrorCode::ValueOutOfRange);
        EXPECT_EQ(out, "untouched");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseDimention,
    ::testing::Values(DimensionCase{0, 4, true, "0000"}, DimensionCase{125, 4, true, "007d"},
                      DimensionCase{300, 4, true, "012c"}, DimensionCase{2, 2, true, "02"},
                      DimensionCase{255, 2, true, "ff"}, DimensionCase{65535, 4, true, "ffff"},
                      DimensionCase{256, 2, false, ""}, DimensionCase{300, 2, false, ""},
                      DimensionCase{65536, 4, false, ""}, DimensionCase{-1, 4, false, ""}));

TEST(ElgConfig, Defaults) {
    Config config;
    EXPECT_EQ(config.thermalTime(), 6);
    EXPECT_EQ(config.folder(), 1);
    EXPECT_EQ(config.ccsid(), 1256);
    EXPECT_EQ(config.qrEcc(), QrEcc::Low);
    EXPECT_EQ(config.cutOffsetType(Types::Reel::Reel1), Manual);
    EXPECT_EQ(config.cutOffsetType(Types::Reel::Reel2), BlackMarkTop);
    EXPECT_EQ(config.cutOffset(Types::Reel::Reel1), 232);
    EXPECT_EQ(config.cutOffset(Types::Reel::Reel2), 125);
    const auto doc = config.toJson();
    EXPECT_EQ(doc["reel1"]["cutOffsetType"], "manual");
    EXPECT_EQ(doc["reel2"]["cutOffset"], 125);
    EXPECT_EQ(doc["qrEcc"], "low");
}

// "medium" does not change the level read back, which stays High, while get still returns the text
// as stored.
TEST(ElgConfig, QrEccLevels) {
    Config config;
    config.updateFromJson({{"qrEcc", "high"}});
    EXPECT_EQ(config.qrEcc(), QrEcc::High);
    config.updateFromJson({{"qrEcc", "medium"}});
    EXPECT_EQ(config.qrEcc(), QrEcc::High);
    EXPECT_EQ(config.get("qrEcc").toString(), "medium");
}

// The unknown type "sideways" leaves reel2 at its BlackMarkTop default, but is kept as text under
// the path reel2/cutOffsetType.
TEST(ElgConfig, CutOffsetTypes) {
    Config config;
    config.updateFromJson(
        {{"reel1", {{"cutOffsetType", "blackMarkBottom"}}}, {"reel2", {{"cutOffsetType", "sideways"}}}});
    EXPECT_EQ(config.cutOffsetType(Types::Reel::Reel1), BlackMarkBottom);
    EXPECT_EQ(config.cutOffsetType(Types::Reel::Reel2), BlackMarkTop);
    EXPECT_EQ(config.get("reel2/cutOffsetType").toString(), "sideways");
}

// start is never called, so the path is never opened; park is refused as MalformedRequest and
// launchExtra returns a falsy error.
TEST(ElgDriver, Identity) {
    WorkDir dir;
    Driver driver("/dev/null-printer");
    EXPECT_EQ(driver.getManufacturer().value(), "EltraSistemi");
    EXPECT_EQ(driver.getModel().value(), "ELG150191");
    EXPECT_EQ(driver.getConnectionType().value(), Dispensers::Serial);
    EXPECT_FALSE(driver.launchExtra());
    EXPECT_EQ(driver.park(), ErrorCode::MalformedRequest);
    EXPECT_EQ(driver.getConfig()["folder"], 1);
}

// Without start, getStatus and ping fail with Timeout and nothing is sent.
TEST(ElgDriver, StatusWithoutStartIsTimeoutAndSendsNothing) {
    WorkDir dir;
    Driver driver("/dev/null-printer");
    const auto status = driver.getStatus();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), ErrorCode::Timeout);
    EXPECT_EQ(driver.ping(), ErrorCode::Timeout);
}

TEST(ElgDriver, StartOnMissingDeviceThrowsAndStaysStopped) {
    WorkDir dir;
    Driver driver(dir.path().string() + "/no-such-tty");
    try {
        driver.start();
        FAIL() << "start() did not throw";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Failed to open device! (You need to run as root)");
    }
    // Staying stopped means a second start opens the device again and throws again instead of
    // reporting success.
    EXPECT_FALSE(driver.isRunning());
    // A second attempt tries the device again instead of reporting success.
    EXPECT_THROW(driver.start(), std::invalid_argument);
}

// PtyPeer opens the line but nobody answers, so with a 10 ms read time-out start fails quickly.
TEST(ElgDriver, StartOnSilentDeviceThrowsInitialize) {
    WorkDir dir;
    PtyPeer peer;
    Timing timing;
    timing.readTimeoutMs = 10;
    Driver driver(peer.slavePath(), timing);
    try {
        driver.start();
        FAIL() << "start() did not throw";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Failed to initialize device");
    }
    EXPECT_FALSE(driver.isConnected());
}

// A silent printer is started again and again by the daemon: its links must not leave a file each.
TEST(ElgDriver, RepeatedStartsOnSilentDeviceLeaveNoDebugLogs) {
    WorkDir dir;
    PtyPeer peer;
    Timing timing;
    timing.readTimeoutMs = 10;
    Driver driver(peer.slavePath(), timing);
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_THROW(driver.start(), std::invalid_argument);
    // rfind at position 0 matches only a prefix, so the check is that no file name begins with
    // dbg_elx_.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename().string().rfind("dbg_elx_", 0), 0u) << entry.path();
}

// A scripted printer answers at once: short polls and byte waits keep its tests quick.
Timing scriptedTiming() {
    Timing timing;
    timing.readTimeoutMs = 50;
    timing.pollIntervalMs = 10;
    return timing;
}

// Plays a printer that answers every command frame with one byte (ACK, NAK...) and every poll with the
// same reply bytes.
class ScriptedPrinter {
public:
    // Members are built in declaration order and mThread comes last, so the thread starts only
    // after the peer, acknowledge byte and reply exist. It is also destroyed first: jthread
    // requests stop and joins, and run notices within one 20 ms poll.
    ScriptedPrinter(PtyPeer& peer, uint8_t acknowledge, std::vector<uint8_t> reply)
        : mPeer(peer), mAcknowledge(acknowledge), mReply(std::move(reply)),
          mThread([this](std::stop_token stop) { run(stop); }) {}

private:
    // A 0x12 followed by 0x05 is a poll, answered with mReply. A 0x12 followed by 0x02 opens a
    // frame that runs to the next 0x04 and is answered with mAcknowledge. escape is set only by a
    // 0x12 outside a frame, so bytes inside a frame start nothing.
    void run(const std::stop_token& stop) {
        bool escape = false;
        bool inFrame = false;
        while (!stop.stop_requested()) {
            pollfd pfd{mPeer.master(), POLLIN, 0};
            // The 20 ms poll time-out bounds how long a stop request waits to be seen.
            if (poll(&pfd, 1, 20) <= 0)
                continue;
            uint8_t buffer[256];
            // A failed read returns a negative count, which skips the loop below.
            const ssize_t n = read(mPeer.master(), buffer, sizeof(buffer));
            for (ssize_t i = 0; i < n; ++i) {
                const uint8_t byte = buffer[i];
                if (inFrame) {
                    if (byte == 0x04) {
                        inFrame = false;
                        mPeer.send({mAcknowledge});
                    }
                } else if (escape && byte == 0x05) {
                    mPeer.send(mReply);
                } else if (escape && byte == 0x02) {
                    inFrame = true;
                }
                escape = !inFrame && byte == 0x12;
            }
        }
    }

    PtyPeer& mPeer;
    const uint8_t mAcknowledge;
    const std::vector<uint8_t> mReply;
    std::jthread mThread;
};

// The production limits of one exchange; tests everywhere else shorten them.
TEST(ElgDriver, ProductionTimingLimits) {
    const Timing production;
    EXPECT_EQ(production.ackLimit, std::chrono::milliseconds(15000));
    EXPECT_EQ(production.replyLimit, std::chrono::milliseconds(7000));
    EXPECT_EQ(production.pollIntervalMs, 200);
    EXPECT_EQ(production.readTimeoutMs, 1000);
    EXPECT_EQ(production.lineBytesPerSecond, 960); // 9600 baud, ten bits a byte
    // A layout must reach the printer within the acknowledge limit at that pace, with a tenth to spare.
    EXPECT_EQ(Driver::maxLayoutBytes(production), 12952u);
}

// The printer's link: 9600 baud, 8 data bits, 1 stop bit, no parity, raw.
TEST(ElgDriver, LinkIs9600EightNoneOne) {
    WorkDir dir;
    PtyPeer peer;
    // Every command frame is acknowledged with 0x06 and every poll gets the replyFrame reply,
    // which is enough for start to succeed.
    ScriptedPrinter printer(peer, 0x06, replyFrame('?', "000", "000000000"));
    Driver driver(peer.slavePath(), scriptedTiming());
    ASSERT_FALSE(driver.start());
    termios settings{};
    ASSERT_EQ(tcgetattr(peer.master(), &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetispeed(&settings), static_cast<speed_t>(B9600));
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB), 0u);
    driver.stop();
}

// A reply whose header an EOT cut short (no complete code) is refused: a print must not count as done.
TEST(ElgDriver, ReplyWithCutHeaderIsRefusedAndNoPrintIsCounted) {
    WorkDir dir;
    PtyPeer peer;
    // The reply has 0x02 and address 0x42, then only 'L' and '0' before the 0x04, too short for a
    // three-character code.
    ScriptedPrinter printer(peer, 0x06, {0x02, 0x42, 'L', '0', 0x04});
    Driver driver(peer.slavePath(), scriptedTiming());
    ASSERT_FALSE(driver.start());
    EXPECT_EQ(driver.print(nlohmann::json::array()), ErrorCode::MalformedResponse);
    unsigned long counted = 0;
    // Summing the monotonic counters over all statuses checks that no outcome was recorded at all.
    for (const auto& [status, count] : driver.getMetrics().getMonotonic())
        counted += count;
    EXPECT_EQ(counted, 0u);
    driver.stop();
}

TEST(ElgDriver, InputQueuedBeforeACommandIsNotTakenAsItsAcknowledge) {
    WorkDir dir;
    PtyPeer peer;
    // The printer acknowledges frames only with 0x15, not the 0x06 accepted elsewhere, so dispose
    // must fail. It could pass only by taking the queued 0x06 as its acknowledge, so the driver
    // has to drop waiting input before it sends.
    ScriptedPrinter printer(peer, 0x15, replyFrame(':', "000", ""));
    Driver driver(peer.slavePath(), scriptedTiming());
    ASSERT_FALSE(driver.start());

    // A late acknowledge of some exchange given up earlier waits on the line.
    peer.send({0x06});
    EXPECT_EQ(driver.dispose(), ErrorCode::ModuleFailedToAcknowledge);
    driver.stop();
}

// An unopenable device reports Corrupted rather than throwing.
TEST(ElgDriver, DetectModeOnMissingDeviceIsCorrupted) {
    WorkDir dir;
    Driver driver(dir.path().string() + "/no-such-tty");
    EXPECT_EQ(driver.detectOperationalMode(), Corrupted);
}

// Without start there is no open line, so both commands report ModuleFailedToAcknowledge at once.
TEST(ElgDriver, CommandsBeforeStartFailWithoutHanging) {
    WorkDir dir;
    Driver driver("/dev/null-printer");
    EXPECT_EQ(driver.dispose(), ErrorCode::ModuleFailedToAcknowledge);
    EXPECT_EQ(driver.getFirmwareVersion().error(), ErrorCode::ModuleFailedToAcknowledge);
}

TEST(ElgDriver, ReplyToStringListsFields) {
    // Fields print as lower-case hex and data is followed by \r\n; the error field is never set
    // and prints 0x00 from the zero initialisation.
    elx_reply reply{};
    reply.type = 0x02;
    reply.cmd = '?';
    reply.addr = 0x42;
    reply.code[0] = '0';
    reply.code[1] = '1';
    reply.code[2] = '0';
    std::strcpy(reply.data, "AB");
    reply.data_len = 2;
    reply.lrc = 0x363e;
    EXPECT_EQ(Driver::replyToString(reply), "Type    : 0x02\n"
                                            "Error   : 0x00\n"
                                            "Cmd     : 0x3f\n"
                                            "Addr    : 0x42\n"
                                            "Code[0] : 0x30\n"
                                            "Code[1] : 0x31\n"
                                            "Code[2] : 0x30\n"
                                            "Data len: 0x02\n"
                                            "Data    : AB\r\n"
                                            "LRC     : 0x363e\n");
    // With data_len zero the Data line is left out.
    reply.data_len = 0;
    EXPECT_EQ(Driver::replyToString(reply).find("Data    :"), std::string::npos);
    // A length beyond one byte keeps its high digits.
    reply.data_len = 300;
    EXPECT_NE(Driver::replyToString(reply).find("Data len: 0x12c\n"), std::string::npos);
}

} // namespace
