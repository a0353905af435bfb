/*
 * Runs the link layer from Elx.h against a pseudo-terminal peer. The ElxLink tests first queue the
 * printer's answers with peer.send, then call the driver, then check both the result and the exact
 * bytes written, which peer.received reads back. Commands go out through send_cmd and replies come
 * back through poll_dev. wait_reply repeats polls while the printer answers DLE, and
 * send_cmd_and_wait_reply chains a command with that wait. The ElxConf tests cover init_conf
 * defaults, the per-open debug log, open and close failures and the line settings.
 */
#include "PtyPeer.h"
#include "WorkDir.h"

#include "dispensers/eltra/Elx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<uint8_t>;
using corvane::test::WorkDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Each value wait_reply hands its callback is appended here; ElxLink::SetUp clears it so every
// fixture test sees only its own calls.
std::vector<int> callbackValues;
void recordCallback(int value) {
    callbackValues.push_back(value);
}

// Reads the whole file into a string; a file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// dir is declared first, so it exists before SetUp runs init_conf, which creates the debug log
// file that debugLog reads by its relative name.
class ElxLink : public ::testing::Test {
protected:
    void SetUp() override {
        callbackValues.clear();
        // Debug flag 1 opens a log file. The port copy leaves room for the terminating zero, which
        // conf's zero-initialisation supplies.
        init_conf(&conf, 1);
        std::strncpy(conf.port, peer.slavePath().c_str(), sizeof(conf.port) - 1);
        // Keep waits short: the tests queue the printer's answers before the link asks for them.
        conf.read_timeout = {0, 20000};
        // A 1 ms pause between polls keeps even the 100-poll wait in DleForeverExhaustsPolls
        // short.
        conf.poll_interval_ms = 1;
        ASSERT_GE(open_dev(&conf), 0);
    }
    void TearDown() override { close_dev(&conf); }

    // Flushes the driver's log stream first, because dbg output may still sit in the stdio buffer
    // and the file would read short.
    std::string debugLog() {
        std::fflush(conf.log);
        return readFile(conf.log_name);
    }

    WorkDir dir;
    PtyPeer peer;
    elx_conf conf{};
};

// The command borrows the string's bytes without copying them, so the string must outlive the
// command and every send_cmd that uses it.
elx_cmd command(char letter, const std::string& data) {
    return elx_cmd{letter, data.data(), static_cast<int>(data.size())};
}

} // namespace

// The LRC is the XOR of every byte from 0x12 through 0x03, sent as two characters, each nibble
// plus 0x30. Here 12^02^42^3F^03 = 0x6E, which gives 0x36 and 0x3E. Address 0 puts 0x42 in the
// frame, and the peer's single answer byte is the result.
TEST_F(ElxLink, StatusCommandFrameIsExact) {
    peer.send({0x06});
    const elx_cmd cmd{'?', nullptr, 0};
    EXPECT_EQ(send_cmd(&cmd, &conf), 0x06);
    EXPECT_THAT(peer.received(8), ElementsAre(0x12, 0x02, 0x42, 0x3F, 0x03, 0x36, 0x3E, 0x04));
}

// Data bytes sit between the command letter and 0x03 and are covered by the LRC. The expected
// bytes are built with the same nibble-plus-0x30 encoding rather than hard-coded.
TEST_F(ElxLink, CommandFrameCarriesDataAndLrc) {
    peer.send({0x06});
    const std::string data = "530001";
    const elx_cmd cmd = command('y', data);
    EXPECT_EQ(send_cmd(&cmd, &conf), 0x06);
    Bytes expected = {0x12, 0x02, 0x42, 'y', '5', '3', '0', '0', '0', '1', 0x03};
    uint8_t lrc = 0;
    for (uint8_t b : expected)
        lrc ^= b;
    expected.push_back(static_cast<uint8_t>((lrc >> 4) + 0x30));
    expected.push_back(static_cast<uint8_t>((lrc & 0x0F) + 0x30));
    expected.push_back(0x04);
    EXPECT_THAT(peer.received(expected.size()), ElementsAreArray(expected));
}

// A nonzero conf.address takes the place of 0x42 in command frames and is also appended to each
// poll, making polls three bytes instead of two.
TEST_F(ElxLink, NonZeroAddressReplacesDefaultInFramesAndExtendsPolls) {
    conf.address = 0x31;
    peer.send({0x06});
    const elx_cmd cmd{'?', nullptr, 0};
    EXPECT_EQ(send_cmd(&cmd, &conf), 0x06);
    // LRC = 12 ^ 02 ^ 31 ^ 3F ^ 03 = 0x1D
    EXPECT_THAT(peer.received(8), ElementsAre(0x12, 0x02, 0x31, 0x3F, 0x03, 0x31, 0x3D, 0x04));

    peer.send({0x10});
    elx_reply* reply = poll_dev(&conf, nullptr);
    ASSERT_NE(reply, nullptr);
    release_reply(&reply);
    EXPECT_THAT(peer.received(3), ElementsAre(0x12, 0x05, 0x31));
}

// With address 0 the poll is just 0x12 0x05, and one DLE answer is enough for poll_dev to return a
// reply.
TEST_F(ElxLink, DefaultPollIsTwoBytes) {
    peer.send({0x10});
    elx_reply* reply = poll_dev(&conf, nullptr);
    ASSERT_NE(reply, nullptr);
    release_reply(&reply);
    EXPECT_THAT(peer.received(2), ElementsAre(0x12, 0x05));
}

// send_cmd returns whatever single answer byte arrives, here 0x15, rather than turning a non-ACK
// answer into an error code.
TEST_F(ElxLink, NonAckAnswerIsHandedBackUnchanged) {
    peer.send({0x15});
    const elx_cmd cmd{':', nullptr, 0};
    EXPECT_EQ(send_cmd(&cmd, &conf), 0x15);
}

// A lone DLE gives a heap reply with type 0x10 and every other field zero. The out argument
// receives the same pointer, and release_reply frees it and nulls the caller's pointer.
TEST_F(ElxLink, DleAnswerGivesEmptyDleReply) {
    peer.send({0x10});
    elx_reply* out = nullptr;
    elx_reply* reply = poll_dev(&conf, &out);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(out, reply);
    EXPECT_EQ(reply->type, 0x10);
    EXPECT_EQ(reply->cmd, 0);
    EXPECT_EQ(reply->addr, 0);
    EXPECT_EQ(reply->code[0], 0);
    EXPECT_EQ(reply->data_len, 0);
    EXPECT_EQ(reply->lrc, 0);
    EXPECT_EQ(reply->error, 0);
    release_reply(&reply);
    EXPECT_EQ(reply, nullptr);
}

// The type is the leading 0x02, followed by address, command letter, three code characters and the
// zero-terminated data. lrc packs the two LRC characters, the second- and third-to-last bytes
// before EOT, with the high byte first.
TEST_F(ElxLink, ReplyFrameFieldsAreParsed) {
    const Bytes frame = replyFrame('?', "012", "000000001");
    peer.send(frame);
    elx_reply* reply = poll_dev(&conf, nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->type, 0x02);
    EXPECT_EQ(reply->addr, 0x42);
    EXPECT_EQ(reply->cmd, '?');
    EXPECT_EQ(std::string(reply->code, 3), "012");
    EXPECT_STREQ(reply->data, "000000001");
    EXPECT_EQ(reply->data_len, 9);
    EXPECT_EQ(reply->lrc, (frame[frame.size() - 3] << 8) | frame[frame.size() - 2]);
    EXPECT_EQ(reply->error, 0);
    release_reply(&reply);
}

TEST_F(ElxLink, ReplyWithoutDataHasEmptyText) {
    peer.send(replyFrame(':', "000", ""));
    elx_reply* reply = poll_dev(&conf, nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->data_len, 0);
    EXPECT_STREQ(reply->data, "");
    release_reply(&reply);
}

// An EOT inside the header ends the frame early: the fields not received stay zero (the driver refuses
// such a reply), and the line stays in step for the next one.
TEST_F(ElxLink, EotInsideHeaderEndsTheFrameWithTheRestZero) {
    // For kept = 0..4 the frame stops after that many header bytes. The DLE queued behind it
    // checks that the next poll still starts at a boundary.
    const Bytes header = {0x42, '?', '0', '1', '0'};
    for (std::size_t kept = 0; kept < header.size(); ++kept) {
        Bytes frame = {0x02};
        frame.insert(frame.end(), header.begin(), header.begin() + static_cast<long>(kept));
        frame.push_back(0x04);
        peer.send(frame);
        peer.send({0x10});
        elx_reply* out = nullptr;
        elx_reply* reply = poll_dev(&conf, &out);
        ASSERT_NE(reply, nullptr) << kept << " header bytes";
        EXPECT_EQ(out, reply);
        // Collects the header fields in wire order, so each can be compared either to its header
        // byte or to zero.
        const char fields[5] = {reply->addr, reply->cmd, reply->code[0], reply->code[1], reply->code[2]};
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_EQ(fields[i], i < kept ? static_cast<char>(header[i]) : '\0') << kept << " header bytes";
        EXPECT_EQ(reply->data_len, 0);
        release_reply(&reply);
        elx_reply* next = poll_dev(&conf, nullptr);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->type, 0x10);
        release_reply(&next);
    }
    // Only the run with 4 header bytes is expected to produce this line.
    EXPECT_THAT(debugLog(), ::testing::HasSubstr("Reply header cut short after 4 bytes"));
}

// This frame has no LRC. Its final 0x04 still ends the read but is also kept as the third data
// byte, giving "v1" plus 0x04.
TEST_F(ElxLink, EotInDataIsKeptAsLastDataByte) {
    peer.send({0x02, 0x42, '}', '0', '0', '0', 'v', '1', 0x04});
    elx_reply* reply = poll_dev(&conf, nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->data_len, 3);
    EXPECT_EQ(std::string(reply->data, 3), std::string("v1\x04"));
    release_reply(&reply);
}

// The frame's LRC is wrong, as the test name states, yet poll_dev still returns the parsed reply.
TEST_F(ElxLink, WrongLrcIsAccepted) {
    peer.send(replyFrame('@', "000", "x", false));
    elx_reply* reply = poll_dev(&conf, nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->cmd, '@');
    EXPECT_STREQ(reply->data, "x");
    release_reply(&reply);
}

// Two stray bytes between the LRC and EOT are skipped up to the EOT. The queued DLE then proves
// the next poll begins at a frame boundary.
TEST_F(ElxLink, TrailingBytesBeforeEotAreIgnoredAndLineStaysInStep) {
    Bytes frame = replyFrame('?', "000", "000000000");
    frame.insert(frame.end() - 1, {'z', 'z'});
    peer.send(frame);
    peer.send({0x10});
    elx_reply* reply = poll_dev(&conf, nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply->data, "000000000");
    release_reply(&reply);
    reply = poll_dev(&conf, nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->type, 0x10);
    release_reply(&reply);
}

// Exactly ELX_MAX_DATA data bytes still fit: data_len equals the limit and a terminating zero
// follows the data.
TEST_F(ElxLink, LongestReplyThatFitsIsComplete) {
    const std::string data(ELX_MAX_DATA, 'a');
    peer.send(replyFrame('L', "000", data));
    elx_reply* reply = poll_dev(&conf, nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->data_len, ELX_MAX_DATA);
    EXPECT_EQ(std::string(reply->data), data);
    release_reply(&reply);
}

// 1100 bytes exceed the data area, whose size the log gives as 1023. The poll returns null, nulls
// an out pointer that held a value, logs the overflow, and reads on to the EOT, so the queued DLE
// becomes the next reply.
TEST_F(ElxLink, ReplyLongerThanDataAreaFailsThePollWithoutLosingStep) {
    peer.send(replyFrame('L', "000", std::string(1100, 'b')));
    peer.send({0x10});
    elx_reply stale{};
    elx_reply* out = &stale; // must be overwritten
    EXPECT_EQ(poll_dev(&conf, &out), nullptr);
    EXPECT_EQ(out, nullptr);
    EXPECT_THAT(debugLog(), ::testing::HasSubstr("Reply data exceeds 1023 bytes"));
    elx_reply* next = poll_dev(&conf, nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->type, 0x10);
    release_reply(&next);
}

// A first byte that starts neither a frame nor a DLE gives null and also nulls the out pointer.
TEST_F(ElxLink, UnknownFirstByteGivesNoReply) {
    peer.send({0x7F});
    elx_reply* out = nullptr;
    EXPECT_EQ(poll_dev(&conf, &out), nullptr);
    EXPECT_EQ(out, nullptr);
}

// Without an EOT the read runs into its timeout, and no partial reply is handed out.
TEST_F(ElxLink, FrameCutShortBeforeEotGivesNoReply) {
    peer.send({0x02, 0x42, '?', '0', '0', '0', 'a'});
    EXPECT_EQ(poll_dev(&conf, nullptr), nullptr);
}

// With nothing queued, each read waits read_timeout. After max_retries (10) timeouts send_cmd
// returns -2, and the log counts each timeout from 1/10 to 10/10 with no eleventh.
TEST_F(ElxLink, SilentPrinterRunsOutOfRetries) {
    const elx_cmd cmd{'?', nullptr, 0};
    EXPECT_EQ(send_cmd(&cmd, &conf), -2);
    EXPECT_EQ(poll_dev(&conf, nullptr), nullptr);
    const std::string log = debugLog();
    for (int i = 1; i <= 10; ++i)
        EXPECT_THAT(log, ::testing::HasSubstr("rdch_dev timeout " + std::to_string(i) + "/10\r\n"));
    EXPECT_THAT(log, ::testing::HasSubstr("Reached max retries 10\r\n"));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("rdch_dev timeout 11/")));
}

// On timeout rdch_dev returns -1 and stores 0xFF in the out byte; on success it both returns and
// stores the byte.
TEST_F(ElxLink, ByteReadTimesOut) {
    unsigned char out = 0;
    EXPECT_EQ(rdch_dev(&conf, &out), -1);
    EXPECT_EQ(out, 0xFF);
    peer.send({0x41});
    EXPECT_EQ(rdch_dev(&conf, &out), 0x41);
    EXPECT_EQ(out, 0x41);
}

// Descriptors at or above FD_SETSIZE are ordinary in a daemon with many connections.
TEST_F(ElxLink, HighDescriptorReadsAndWritesWithoutOverrun) {
    // Four times FD_SETSIZE is past the last descriptor a plain fd_set can hold.
    constexpr int high = 4 * FD_SETSIZE;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Raises the soft limit toward high + 1, capped by the hard limit, because dup2 needs the
    // target below the limit. If the limit is still too low, the test is skipped.
    if (limit.rlim_cur <= static_cast<rlim_t>(high)) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, high + 1);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur <= static_cast<rlim_t>(high))
        GTEST_SKIP() << "descriptor limit too low";
    // Moves the open line onto the high number and closes the original, so every later read, write
    // and poll goes through the high descriptor.
    ASSERT_EQ(dup2(conf.fd, high), high);
    close(conf.fd);
    conf.fd = high;

    unsigned char out = 0;
    EXPECT_EQ(rdch_dev(&conf, &out), -1);
    peer.send({0x41, 0x10});
    EXPECT_EQ(rdch_dev(&conf, &out), 0x41);
    EXPECT_EQ(wrch_dev(&conf, 0x12), 1);
    EXPECT_THAT(peer.received(1), ElementsAre(0x12));
    elx_reply* reply = poll_dev(&conf, nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->type, 0x10);
    release_reply(&reply);
}

// After close_dev a read returns a value below -1, which sets it apart from the -1 of a timeout,
// and a write returns -1.
TEST_F(ElxLink, ByteReadOnClosedLinkFails) {
    close_dev(&conf);
    unsigned char out = 0;
    EXPECT_LT(rdch_dev(&conf, &out), -1);
    EXPECT_EQ(wrch_dev(&conf, 0x12), -1);
}

// The callback receives 16 for each DLE and 2 for the final frame. The log counts the pauses
// between polls against max_polls of 100.
TEST_F(ElxLink, WaitReplyReturnsReplyAfterDles) {
    peer.send({0x10, 0x10});
    peer.send(replyFrame('}', "000", "FW 1.2"));
    elx_reply* out = nullptr;
    elx_reply* reply = wait_reply(&conf, &out, recordCallback);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(out, reply);
    EXPECT_STREQ(reply->data, "FW 1.2");
    EXPECT_THAT(callbackValues, ElementsAre(16, 16, 2));
    EXPECT_THAT(debugLog(), ::testing::HasSubstr("sleeping 2/100\r\n"));
    release_reply(&reply);
}

// 100 DLEs use up all 100 polls. The callback gets 16 a hundred times and then -2, and wait_reply
// still returns the last DLE reply, with error set to 1.
TEST_F(ElxLink, DleForeverExhaustsPolls) {
    peer.send(Bytes(100, 0x10));
    elx_reply* out = nullptr;
    elx_reply* reply = wait_reply(&conf, &out, recordCallback);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(out, reply);
    EXPECT_EQ(reply->type, 0x10);
    EXPECT_EQ(reply->error, 1);
    ASSERT_EQ(callbackValues.size(), 101u);
    EXPECT_EQ(std::count(callbackValues.begin(), callbackValues.end(), 16), 100);
    EXPECT_EQ(callbackValues.back(), -2);
    release_reply(&reply);
    // Exactly 100 polls went out.
    EXPECT_EQ(peer.received(200).size(), 200u);
}

// A poll that yields nothing (0x7F) ends the wait at once: after the DLE the callback gets -1 and
// the result is null.
TEST_F(ElxLink, WaitReplyEndsWhenPollYieldsNothing) {
    peer.send({0x10, 0x7F});
    EXPECT_EQ(wait_reply(&conf, nullptr, recordCallback), nullptr);
    EXPECT_THAT(callbackValues, ElementsAre(16, -1));
}

// With max_polls 0 no poll is sent at all, and the callback receives only -2.
TEST_F(ElxLink, WaitReplyWithoutPollsGivesUp) {
    conf.max_polls = 0;
    EXPECT_EQ(wait_reply(&conf, nullptr, recordCallback), nullptr);
    EXPECT_THAT(callbackValues, ElementsAre(-2));
    EXPECT_TRUE(peer.received().empty());
}

// Without an ACK no poll follows. The result is a fresh reply with type 0, no data and error 2,
// and the callback is never called.
TEST_F(ElxLink, SendAndWaitAfterNonAckGivesEmptyErrorReply) {
    peer.send({0x15});
    const elx_cmd cmd{'@', nullptr, 0};
    elx_reply* out = nullptr;
    elx_reply* reply = send_cmd_and_wait_reply(&cmd, &conf, &out, recordCallback);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(out, reply);
    EXPECT_EQ(reply->error, 2);
    EXPECT_EQ(reply->type, 0);
    EXPECT_EQ(reply->data_len, 0);
    EXPECT_TRUE(callbackValues.empty());
    release_reply(&reply);
}

// ACK, then one DLE, then the frame. A null out pointer and a null callback are both accepted.
TEST_F(ElxLink, SendAndWaitAfterAckReturnsReply) {
    peer.send({0x06, 0x10});
    peer.send(replyFrame('@', "000", ""));
    const elx_cmd cmd{'@', nullptr, 0};
    elx_reply* reply = send_cmd_and_wait_reply(&cmd, &conf, nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->cmd, '@');
    EXPECT_EQ(reply->error, 0);
    release_reply(&reply);
}

// consume_usb_inbuffer discards input up to and including the first byte with the top bit set,
// which leaves 'c' for the next read.
TEST_F(ElxLink, DrainingStopsAfterByteWithTopBitSet) {
    peer.send({'a', 'b', 0x80, 'c'});
    consume_usb_inbuffer(&conf);
    EXPECT_EQ(rdch_dev(&conf, nullptr), 'c');
}

// The flag is set beforehand and every wait is an hour long. Each call returning at all shows that
// it checks the flag instead of waiting out its timeout or pause.
TEST_F(ElxLink, AbandonedExchangeReturnsWithoutWaitingOut) {
    std::atomic<bool> abandon{true};
    conf.abandon = &abandon;
    conf.read_timeout = {3600, 0};
    conf.poll_interval_ms = 3600 * 1000;
    const elx_cmd cmd{'?', nullptr, 0};
    EXPECT_LT(send_cmd(&cmd, &conf), 0);
    EXPECT_EQ(poll_dev(&conf, nullptr), nullptr);
    EXPECT_EQ(rdch_dev(&conf, nullptr), -1);
}

TEST_F(ElxLink, AbandonDuringPollPauseEndsWait) {
    // Static so that the capture-less lambda below can use it.
    static std::atomic<bool> abandon;
    abandon = false;
    conf.abandon = &abandon;
    conf.poll_interval_ms = 3600 * 1000;
    peer.send({0x10});
    // The owner gives up as soon as the first DLE has been seen, so the wait is in its pause.
    auto giveUp = [](int value) {
        recordCallback(value);
        abandon = true;
    };
    // Only one value, 16, reaches the callback: the flag set during that first call ends the wait
    // within its pause, before a second poll goes out.
    EXPECT_EQ(wait_reply(&conf, nullptr, giveUp), nullptr);
    EXPECT_THAT(callbackValues, ElementsAre(16));
}

// init_conf defaults are 200 ms between polls, 100 polls, address 0, a 1 s read timeout, 10
// retries, /dev/ttyUSB0 at 9600 baud and no descriptor. With debug on, a stamped log file is
// created in the working directory.
TEST(ElxConf, DefaultsAndDebugLogInWorkingDirectory) {
    WorkDir dir;
    elx_conf conf{};
    init_conf(&conf, 1);
    EXPECT_EQ(conf.poll_interval_ms, 200);
    EXPECT_EQ(conf.max_polls, 100);
    EXPECT_EQ(conf.address, 0);
    EXPECT_EQ(conf.read_timeout.tv_sec, 1);
    EXPECT_EQ(conf.read_timeout.tv_usec, 0);
    EXPECT_EQ(conf.max_retries, 10);
    EXPECT_STREQ(conf.port, "/dev/ttyUSB0");
    EXPECT_EQ(conf.baud, static_cast<unsigned>(B9600));
    EXPECT_EQ(conf.fd, -1);
    EXPECT_TRUE(std::regex_match(
        conf.log_name, std::regex(R"(dbg_elx_\d{4}-\d{1,2}-\d{1,2}_\d{1,2}\.\d{1,2}\.\d{1,2}\.log)")));
    ASSERT_NE(conf.log, nullptr);
    dbg(&conf, "hello %d\r\n", 7);
    // dbg writes the formatted text exactly, with no prefix or newline added.
    EXPECT_EQ(readFile((dir.path() / conf.log_name).string()), "hello 7\r\n");
    close_dev(&conf);
    // close_dev closes the log and nulls its pointer even though no line was ever opened.
    EXPECT_EQ(conf.log, nullptr);
}

// Stamps have one-second resolution: opens within the same second (a mode detection, then a start) each
// get a file of their own, and a written log is never emptied by the next open.
TEST(ElxConf, OpensInTheSameSecondGetFilesOfTheirOwn) {
    WorkDir dir;
    // Three inits in a row; the set of names shows whether any name was reused.
    std::vector<elx_conf> confs(3);
    std::set<std::string> names;
    for (auto& conf : confs) {
        init_conf(&conf, 1);
        ASSERT_NE(conf.log, nullptr);
        dbg(&conf, "%s", "written");
        names.insert(conf.log_name);
    }
    EXPECT_EQ(names.size(), confs.size());
    for (auto& conf : confs) {
        const std::string name = conf.log_name;
        close_dev(&conf);
        // Each file still holds its own text after the later opens, so no open truncated an
        // earlier log.
        EXPECT_EQ(readFile((dir.path() / name).string()), "written");
    }
}

// A log with nothing written is deleted at close, while one with content is kept unchanged.
TEST(ElxConf, EmptyDebugLogIsRemovedAtCloseAndWrittenOneIsKept) {
    WorkDir dir;
    elx_conf quiet{};
    init_conf(&quiet, 1);
    const std::string quietName = quiet.log_name;
    ASSERT_TRUE(std::filesystem::exists(dir.path() / quietName));
    close_dev(&quiet);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / quietName));

    elx_conf talking{};
    init_conf(&talking, 1);
    dbg(&talking, "TX> 12 05\r\n");
    close_dev(&talking);
    EXPECT_EQ(readFile((dir.path() / talking.log_name).string()), "TX> 12 05\r\n");
}

// Debug flag 0 opens no log and makes dbg do nothing, so the directory stays empty.
TEST(ElxConf, NoDebugMeansNoLogFile) {
    WorkDir dir;
    elx_conf conf{};
    init_conf(&conf, 0);
    EXPECT_EQ(conf.log, nullptr);
    dbg(&conf, "nothing\r\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A port that cannot be opened leaves fd at -1, and closing that configuration reports -1.
TEST(ElxConf, OpenFailureGivesMinusOne) {
    WorkDir dir;
    elx_conf conf{};
    init_conf(&conf, 0);
    std::strcpy(conf.port, "/nonexistent/tty");
    EXPECT_EQ(open_dev(&conf), -1);
    EXPECT_EQ(conf.fd, -1);
    EXPECT_EQ(close_dev(&conf), -1);
}

// The stamp is freed with std::free, so the caller owns it. The regex allows unpadded one-digit
// month, day, hour, minute and second.
TEST(ElxConf, TimeStampAndVersion) {
    char* stamp = elx_timefmt();
    ASSERT_NE(stamp, nullptr);
    EXPECT_TRUE(std::regex_match(
        stamp,
        std::regex(
            R"(\d{4}-([1-9]|1[0-2])-([1-9]|[12]\d|3[01])_([0-9]|1\d|2[0-3])\.([0-9]|[1-5]\d)\.([0-9]|[1-5]\d))")))
        << stamp;
    std::free(stamp);
    EXPECT_EQ(get_elx_version(), 0x00030001u);
}

// The line is set raw: 9600 baud, 8 data bits, no parity, one stop bit and no hardware flow
// control. Canonical mode, echo and signals are off, and a read returns once one byte is there.
TEST(ElxConf, LineSettingsAreRaw9600) {
    WorkDir dir;
    PtyPeer peer;
    elx_conf conf{};
    init_conf(&conf, 0);
    std::strncpy(conf.port, peer.slavePath().c_str(), sizeof(conf.port) - 1);
    ASSERT_GE(open_dev(&conf), 0);
    termios settings{};
    ASSERT_EQ(tcgetattr(conf.fd, &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B9600));
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(settings.c_cc[VMIN], 1);
    EXPECT_EQ(settings.c_cc[VTIME], 0);
    close_dev(&conf);
}
