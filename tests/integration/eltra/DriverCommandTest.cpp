/*
 * Runs the ELG150191 Driver against the printer simulator through the SimulatedPrinter fixture,
 * which hands each test an already started driver, the simulator sim and log capture. A test first
 * changes how the simulator answers with a sim.command string such as "nak", "noack", "silent",
 * "dles", "echo", "garbage" or "reply". It then calls one driver method and checks the returned
 * ErrorCode, the captured log, and the frames or raw bytes the simulator received. Driver results
 * are std::error_code values, so false means success. restart(timing) rebuilds the driver with
 * shorter limits for the timeout cases.
 */
#include "SimulatedPrinter.h"

#include "ErrorCode.h"

#include <gmock/gmock.h>

#include <thread>

using namespace corvane::test;
using DriverOnSimulator = SimulatedPrinter;
using zelmo::Corvane::ErrorCode;
using namespace zelmo::Corvane::Dispensers::EltraSistemi::ELG150191;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the frame the driver is expected to send: four fixed leading bytes ending in the command
// letter, then the data and 0x03. The LRC is the XOR of all those bytes, sent as two bytes, one
// per nibble, each plus 0x30, followed by 0x04. For '}' with no data the XOR is
// 0x12^0x02^0x42^0x7D^0x03 = 0x2C, so the checksum bytes are 0x32 and 0x3C.
Bytes frameBytes(char letter, const std::string& data) {
    Bytes frame = {0x12, 0x02, 0x42, static_cast<uint8_t>(letter)};
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(0x03);
    uint8_t lrc = 0;
    // The checksum covers every byte pushed so far, including 0x03, but not the closing 0x04 added
    // after it.
    for (uint8_t b : frame)
        lrc ^= b;
    frame.push_back(static_cast<uint8_t>((lrc >> 4) + 0x30));
    frame.push_back(static_cast<uint8_t>((lrc & 0x0F) + 0x30));
    frame.push_back(0x04);
    return frame;
}

TEST_F(DriverOnSimulator, StartPollsOnceAndSecondStartLeavesDeviceAlone) {
    EXPECT_TRUE(driver->isRunning());
    EXPECT_TRUE(driver->isConnected());
    const Bytes afterStart = sim.raw();
    // Starting writes only these two bytes, which do not form a frame, so sim.frames() stays empty
    // after start.
    EXPECT_EQ(afterStart, (Bytes{0x12, 0x05}));

    // A second start on a running driver reports success without writing to the line.
    EXPECT_FALSE(driver->start());
    // An exchange after the second start shows nothing else reached the printer in between.
    ASSERT_TRUE(driver->getFirmwareVersion());
    const Bytes all = sim.raw();
    const Bytes frame = frameBytes('}', "");
    ASSERT_GE(all.size(), afterStart.size() + frame.size());
    // The firmware-version request must follow the start bytes directly; any byte written by the
    // second start would shift it and fail this comparison.
    EXPECT_EQ(Bytes(all.begin() + afterStart.size(), all.begin() + afterStart.size() + frame.size()), frame);
}

TEST_F(DriverOnSimulator, StartCreatesLastTicketsFileAndEmptyDebugLog) {
    EXPECT_TRUE(std::filesystem::exists(dir.path() / ".lastTickets"));
    int logs = 0;
    // rfind with position 0 is a prefix test on the file name.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().rfind("dbg_elx_", 0) == 0) {
            ++logs;
            EXPECT_EQ(std::filesystem::file_size(entry.path()), 0u);
        }
    // Exactly one debug log is created, and it is still empty right after start.
    EXPECT_EQ(logs, 1);
}

TEST_F(DriverOnSimulator, FirmwareVersionIsReplyText) {
    sim.command("version ELG 2.7.1");
    const auto version = driver->getFirmwareVersion();
    ASSERT_TRUE(version);
    // The reply text comes back unchanged as the version string.
    EXPECT_EQ(*version, "ELG 2.7.1");
}

TEST_F(DriverOnSimulator, PingRunsStatusQuery) {
    EXPECT_FALSE(driver->ping());
    const auto frames = sim.frames();
    // A ping produces exactly one frame, the '?' status query, with a correct checksum.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].letter, '?');
    EXPECT_TRUE(frames[0].lrcOk);
}

TEST_F(DriverOnSimulator, StopClosesAndCommandsNoLongerReachPrinter) {
    driver->stop();
    EXPECT_FALSE(driver->isRunning());
    // After stop, a status query fails with Timeout instead of reaching the printer, and a second
    // stop is harmless.
    EXPECT_EQ(driver->getStatus().error(), ErrorCode::Timeout);
    driver->stop();
    EXPECT_TRUE(sim.frames().empty());
}

TEST_F(DriverOnSimulator, ModeDetection) {
    // A driver that was never started can still probe the mode on the same link.
    Driver idle(sim.link(), fastTiming());
    EXPECT_EQ(idle.detectOperationalMode(), Normal);
    EXPECT_EQ(driver->detectOperationalMode(), Normal);

    EXPECT_FALSE(driver->setOperationalMode(Programming));
    // Switching to Programming shows up in the simulator as bootloader mode; a fresh driver built
    // after the stop then detects Programming.
    EXPECT_EQ(sim.command("mode"), std::vector<std::string>{"mode bootloader"});
    driver->stop();

    Driver probe(sim.link(), fastTiming());
    EXPECT_EQ(probe.detectOperationalMode(), Programming);
}

TEST_F(DriverOnSimulator, ModeSwitchRefusedIsReported) {
    // The refusal byte is given in hex: 15 here reappears as "received: 21" in the log, 0x15 in
    // decimal.
    sim.command("nak 15");
    captureLog();
    EXPECT_EQ(driver->setOperationalMode(Normal), ErrorCode::ModuleFailedToAcknowledge);
    EXPECT_THAT(capturedLog(), HasSubstr("Could not set device mode: ModuleFailedToAcknowledge"));
}

TEST_F(DriverOnSimulator, RefusalByteGivesModuleFailedToAcknowledge) {
    sim.command("nak 15");
    captureLog();
    EXPECT_EQ(driver->dispose(), ErrorCode::ModuleFailedToAcknowledge);
    const std::string log = capturedLog();
    EXPECT_THAT(log, HasSubstr("ACK failed. received: 21"));
    // The exchange runs on a wrapper thread; on a refusal the thread ends by itself and is joined.
    EXPECT_THAT(log, HasSubstr("Wrapper thread was done. joining..."));
}

TEST_F(DriverOnSimulator, NoAcknowledgeWithinLinkRetriesGivesModuleFailedToAcknowledge) {
    sim.command("noack");
    captureLog();
    EXPECT_EQ(driver->eject(), ErrorCode::ModuleFailedToAcknowledge);
    // With no acknowledge at all, the link's own retries run out and report -2.
    EXPECT_THAT(capturedLog(), HasSubstr("ACK failed. received: -2"));
}

TEST_F(DriverOnSimulator, AcknowledgeLimitGivesTimeoutAndWorkerEndsByItself) {
    Timing timing = fastTiming();
    // The ack limit of 300 ms is set below the 1000 ms read timeout so the driver gives up before
    // the link does, which yields Timeout rather than the link error of the test above.
    timing.readTimeoutMs = 1000; // the link alone would wait 10 s
    timing.ackLimit = std::chrono::milliseconds(300);
    restart(timing);
    sim.command("noack");
    const int threadsBefore = threadCount();
    captureLog();
    EXPECT_EQ(driver->dispose(), ErrorCode::Timeout);
    const std::string log = capturedLog();
    EXPECT_THAT(log, HasSubstr("ACK timed-out"));
    EXPECT_THAT(log, HasSubstr("Wrapper thread was not done. Killing!"));
    // An equal thread count shows the killed wrapper thread left nothing running.
    EXPECT_EQ(threadCount(), threadsBefore);

    // The link is free again: the next exchange goes through.
    sim.command("normal");
    EXPECT_FALSE(driver->ping());
}

TEST_F(DriverOnSimulator, AcknowledgedButSilentPrinterGivesTimeoutAfterReplyLimit) {
    Timing timing = fastTiming();
    // "silent" acknowledges each frame but never replies, so only replyLimit ends the wait.
    timing.replyLimit = std::chrono::milliseconds(400);
    restart(timing);
    sim.command("silent");
    const int threadsBefore = threadCount();
    captureLog();
    EXPECT_EQ(driver->eject(), ErrorCode::Timeout);
    const std::string log = capturedLog();
    EXPECT_THAT(log, HasSubstr("Reply timed-out"));
    EXPECT_THAT(log, HasSubstr("Wrapper thread was not done. Killing!"));
    EXPECT_EQ(threadCount(), threadsBefore);

    sim.command("normal");
    EXPECT_FALSE(driver->ping());
}

TEST_F(DriverOnSimulator, StopFromAnotherThreadEndsRunningExchange) {
    sim.command("silent");
    std::error_code result;
    std::thread caller([&] { result = driver->eject(); });
    // Waiting for the frame ensures stop lands while eject is inside its exchange, not before it
    // is sent.
    ASSERT_TRUE(sim.waitForFrames(1));
    driver->stop();
    caller.join();
    EXPECT_TRUE(result);
    // Only a non-success result is required; the exact code from an interrupted exchange is not
    // fixed here.
    EXPECT_NE(result, ErrorCode::Success);
    EXPECT_FALSE(driver->isRunning());
}

TEST_F(DriverOnSimulator, RestartAfterStopAndAfterTimeout) {
    Timing timing = fastTiming();
    timing.replyLimit = std::chrono::milliseconds(300);
    restart(timing);
    sim.command("silent");
    // The timeout and the following stop must both leave the driver able to start and answer
    // again.
    EXPECT_EQ(driver->dispose(), ErrorCode::Timeout);
    sim.command("normal");
    driver->stop();
    EXPECT_FALSE(driver->start());
    EXPECT_FALSE(driver->ping());
}

TEST_F(DriverOnSimulator, EndlessDlesGiveTimeoutAfterReplyLimit) {
    Timing timing = fastTiming();
    timing.replyLimit = std::chrono::milliseconds(300);
    restart(timing);
    // A count of -1 makes the simulator send waits without end, so the 300 ms reply limit ends the
    // exchange.
    sim.command("dles -1");
    captureLog();
    EXPECT_EQ(driver->dispose(), ErrorCode::Timeout);
    const std::string log = capturedLog();
    EXPECT_THAT(log, HasSubstr("Reply timed-out"));
    EXPECT_THAT(log, HasSubstr("WaitCallback: Wait"));
}

// The printer answers nearly every exchange with a wait first, the status poll's included: the
// default level does not show them.
TEST_F(DriverOnSimulator, PrinterWaitsShowOnlyAtDebug) {
    // Three waits before each reply; the same exchange runs once at Info and once at Debug, and
    // only Debug may log them.
    sim.command("dles 3");
    for (const auto level : {Log::Info, Log::Debug}) {
        Log::setLevel(level);
        captureLog();
        EXPECT_EQ(driver->dispose(), ErrorCode::Success);
        EXPECT_EQ(capturedLog().find("WaitCallback: Wait") != std::string::npos, level == Log::Debug)
            << level;
    }
}

TEST_F(DriverOnSimulator, ExhaustedLinkPollsGiveTimeout) {
    // 100 polls 10 ms apart end long before the production reply limit.
    sim.command("dles -1");
    captureLog();
    EXPECT_EQ(driver->dispose(), ErrorCode::Timeout);
    // Here the link's poll budget runs out first and reports -2, instead of the "Reply timed-out"
    // of the reply-limit cases.
    EXPECT_THAT(capturedLog(), HasSubstr("WaitCallback: Error(-2)"));
}

TEST_F(DriverOnSimulator, WrongEchoGivesUnknownError) {
    sim.command("echo X");
    // An echo that does not match the sent command gives UnknownError for every command that
    // checks it.
    EXPECT_EQ(driver->dispose(), ErrorCode::UnknownError);
    EXPECT_EQ(driver->getFirmwareVersion().error(), ErrorCode::UnknownError);
}

TEST_F(DriverOnSimulator, GarbageAnswerGivesMalformedResponse) {
    sim.command("garbage");
    captureLog();
    EXPECT_EQ(driver->eject(), ErrorCode::MalformedResponse);
    // An unparseable answer is reported by the wait callback as -1 and mapped to
    // MalformedResponse.
    EXPECT_THAT(capturedLog(), HasSubstr("WaitCallback: Error(-1)"));
}

TEST_F(DriverOnSimulator, WrongReplyLrcIsAccepted) {
    sim.command("badlrc");
    // A reply with a wrong checksum still succeeds.
    EXPECT_FALSE(driver->dispose());
}

TEST_F(DriverOnSimulator, SlowReplyWithinLimitSucceeds) {
    sim.command("delay 300");
    EXPECT_FALSE(driver->dispose());
}

TEST_F(DriverOnSimulator, ExecuteLogsEveryCommandButStatus) {
    captureLog();
    std::string response, code;
    // The log shows letter and data as text and as hex bytes: 'y' is 0x79 and "530001" is 35 33 30
    // 30 30 31.
    EXPECT_FALSE(driver->execute(response, code, 'y', "530001"));
    ASSERT_TRUE(driver->getStatus());
    const std::string log = capturedLog();
    EXPECT_THAT(log,
                HasSubstr("[EltraSistemi::ELG150191::Driver] Sending command 'y' [79 ] with data '530001' "
                          "[35 33 30 30 30 31 ]"));
    // The status query run by getStatus is not logged as a sent command.
    EXPECT_THAT(log, Not(HasSubstr("Sending command '?'")));
    EXPECT_EQ(code, "000");
}

TEST_F(DriverOnSimulator, ExecuteHandsBackReplyDataAndCode) {
    // The reply carries code 006 and data "some data"; execute must split them into code and
    // response.
    sim.command("reply L 006 some data");
    std::string response, code;
    EXPECT_FALSE(driver->execute(response, code, 'L', "30000000000000\n"));
    EXPECT_EQ(response, "some data");
    EXPECT_EQ(code, "006");
    const auto frames = sim.frames();
    ASSERT_EQ(frames.size(), 1u);
    // The data is sent as given, including the trailing newline.
    EXPECT_EQ(frames[0].data, "30000000000000\n");
}

// A three-character reply code, the ErrorCode the command must return for it, and whether the
// driver counts as jammed afterwards.
struct CodeCase {
    const char* code;
    ErrorCode expected;
    bool jams;
};

class DisposeCodes : public DriverOnSimulator, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(DisposeCodes, MapSecondCodeCharacter) {
    // Only the second character decides the result: "900" still maps to Success, and "030" gives
    // UnknownError because 3 has no meaning for dispose.
    sim.command(std::string("reply : ") + GetParam().code);
    EXPECT_EQ(driver->dispose(), GetParam().expected);
    EXPECT_EQ(driver->isJammed(), GetParam().jams);
}

INSTANTIATE_TEST_SUITE_P(Table, DisposeCodes,
                         ::testing::Values(CodeCase{"000", ErrorCode::Success, false},
                                           CodeCase{"010", ErrorCode::NoTicketInMouth, false},
                                           CodeCase{"020", ErrorCode::JammingError, true},
                                           CodeCase{"040", ErrorCode::TicketAlreadyDisposed, false},
                                           CodeCase{"080", ErrorCode::TicketNotDisposed, false},
                                           CodeCase{"030", ErrorCode::UnknownError, false},
                                           CodeCase{"900", ErrorCode::Success, false}));

class EjectCodes : public DriverOnSimulator, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(EjectCodes, MapSecondCodeCharacter) {
    // The same digit means different things per command: for eject, 4 is NoTicketUnderAntena, and
    // 1 or 8 fall to UnknownError.
    sim.command(std::string("reply @ ") + GetParam().code);
    EXPECT_EQ(driver->eject(), GetParam().expected);
    EXPECT_EQ(driver->isJammed(), GetParam().jams);
}

INSTANTIATE_TEST_SUITE_P(Table, EjectCodes,
                         ::testing::Values(CodeCase{"000", ErrorCode::Success, false},
                                           CodeCase{"020", ErrorCode::JammingError, true},
                                           CodeCase{"040", ErrorCode::NoTicketUnderAntena, false},
                                           CodeCase{"010", ErrorCode::UnknownError, false},
                                           CodeCase{"080", ErrorCode::UnknownError, false}));

TEST_F(DriverOnSimulator, JammedFlagStaysUntilCleared) {
    sim.command("reply : 020");
    EXPECT_EQ(driver->dispose(), ErrorCode::JammingError);
    EXPECT_TRUE(driver->isJammed());
    // A later successful dispose does not reset the jammed flag; only clearJamming does.
    EXPECT_FALSE(driver->dispose());
    EXPECT_TRUE(driver->isJammed());
    driver->clearJamming();
    EXPECT_FALSE(driver->isJammed());
}

TEST_F(DriverOnSimulator, EjectSuccessIsLogged) {
    captureLog();
    EXPECT_FALSE(driver->eject());
    const std::string log = capturedLog();
    EXPECT_THAT(log, HasSubstr("Ejecting paper ticket..."));
    EXPECT_THAT(log, HasSubstr("Ticket ejected successfully"));
}

} // namespace
