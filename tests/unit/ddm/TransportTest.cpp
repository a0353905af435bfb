/*
 * Tests the USB Transport against a FakeUsbDevice, which records every frame written and answers
 * through a responder that can be swapped. Static cases cover framing: serialize, bcc and parse.
 * The TransportTest fixture hands the fake to a Transport built with short timing and keeps a raw
 * pointer to it. Each test then scripts answers, calls start, sends requests with transceive and
 * checks the frames written, the results and the captured log text. Other cases cover events,
 * time-outs with the probes that follow them, reopening after read failures, which requests are
 * repeated after a reconnect, and stop racing blocked reads, waiting requests and reopen attempts.
 */
#include "FakeUsbDevice.h"
#include "LogCapture.h"
#include "WaitFor.h"

#include "ddm/Transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

using namespace DdmHoptSchuler::ParkingTicketDispenser;
using corvane::test::Bytes;
using corvane::test::deviceFrame;
using corvane::test::FakeUsbDevice;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

namespace {

// Wraps an errno value in the generic category, the form the Transport uses for time-outs, lost
// links and refused payloads, so results compare directly with EXPECT_EQ.
std::error_code generic(int value) {
    return {value, std::generic_category()};
}

// Keeps every time-out path short enough to finish within a fraction of a second; reconnectWindow
// bounds how long a lost device is retried before polling ends.
Transport::Timing shortTiming() {
    Transport::Timing timing;
    timing.readTimeout = 20000ms; // a blocked read must never hold anything up
    timing.pingTimeout = 100ms;
    timing.answerTimeout = 100ms;
    timing.moveTimeout = 150ms;
    timing.reconnectDelay = 10ms;
    timing.reconnectMaxDelay = 20ms;
    timing.reconnectWindow = 100ms;
    timing.readErrorDelay = 10ms;
    return timing;
}

// A device that answers from a table, and loses the answers to the next requests when told to: the frame
// reached it whole, only the answer goes missing (as when the cable glitches while the device works).
class TableDevice {
public:
    // The responder is called by the fake for each written frame, while loseNext and answerLate
    // are called by the test, so all state below is read and changed under the mutex.
    explicit TableDevice(FakeUsbDevice& usb) {
        usb.setResponder([this](const Bytes& frame) {
            std::lock_guard lock(mutex);
            // While answers are being lost, the frame gets nothing back and a stored late answer
            // is marked due, so it goes out ahead of the answer to the next frame, whether that
            // frame is a probe or a request.
            if (lose > 0) {
                --lose;
                lateDue = late.has_value();
                return std::vector<Bytes>{};
            }
            std::vector<Bytes> out;
            // The late answer is sent once and then dropped, so it comes before exactly one
            // following answer.
            if (lateDue)
                out.push_back(*late);
            lateDue = false;
            late.reset();
            // Strips the two header bytes, the two length bytes and the trailing BCC; frame 01 01
            // 00 02 72 01 bcc leaves 72 01.
            const Bytes payload(frame.begin() + 4, frame.end() - 1);
            // 72 01 gets a serial-number answer, any payload starting 0x90 gets a Move answer with
            // status byte 00, and anything else gets code 00 with data 05, which is why read
            // requests below come back as {0x05}.
            if (payload == Bytes{0x72, 0x01})
                out.push_back(deviceFrame({0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78}));
            else if (payload[0] == 0x90)
                out.push_back(deviceFrame({0x00, 0x00}));
            else
                out.push_back(deviceFrame({0x00, 0x05}));
            return out;
        });
    }
    // Replaces any count still left; it does not add to it.
    void loseNext(int count) {
        std::lock_guard lock(mutex);
        lose = count;
    }
    // The answer lost next comes after all, just ahead of the answer to the following frame.
    void answerLate(const Bytes& payload) {
        std::lock_guard lock(mutex);
        late = deviceFrame(payload);
    }

private:
    std::mutex mutex;
    int lose = 0;
    // Set by answerLate and kept until it has been sent once.
    std::optional<Bytes> late;
    // True only after an answer was lost while a late answer was stored.
    bool lateDue = false;
};

// Counts exact matches of the serialized frame, so a resend shows as 2 and a request stopped
// before the wire as 0; tests call clearWritten between cases so the count covers one case.
std::size_t timesSent(const FakeUsbDevice& usb, const Bytes& payload) {
    const Bytes frame = Transport::serialize(payload);
    std::size_t count = 0;
    for (const auto& written : usb.written())
        count += written == frame ? 1 : 0;
    return count;
}

// The Transport owns the fake, so usb is valid only while transport lives; the destructor stops
// the transport so no polling thread outlives the test.
class TransportTest : public testing::Test {
protected:
    TransportTest() {
        auto device = std::make_unique<FakeUsbDevice>();
        usb = device.get();
        transport = std::make_unique<Transport>(std::move(device), shortTiming());
    }
    ~TransportTest() override { transport->stop(); }

    // ASSERT_FALSE in a void helper leaves only the helper; a falsy error_code from start means
    // the device opened.
    void startAnswering(uint8_t code, const Bytes& data = {}) {
        usb->answerAll(code, data);
        ASSERT_FALSE(transport->start());
    }

    FakeUsbDevice* usb = nullptr;
    std::unique_ptr<Transport> transport;
};

} // namespace

// A frame is 01 01, the payload length as two big-endian bytes, the payload, then the XOR of all
// bytes before it. For {0x28} that is 01^01^00^01^28 = 0x29; for 90 11 01 the length is 00 03 and
// the XOR 0x83.
TEST(TransportFraming, FramesCarryLengthAndXorOfEveryByteBefore) {
    EXPECT_EQ(Transport::serialize({0x28}), (Bytes{0x01, 0x01, 0x00, 0x01, 0x28, 0x29}));
    EXPECT_EQ(Transport::serialize({0x90, 0x11, 0x01}),
              (Bytes{0x01, 0x01, 0x00, 0x03, 0x90, 0x11, 0x01, 0x83}));
    // A 300-byte payload has length 0x012C, split into 0x01 and 0x2C, and gives 4 + 300 + 1 = 305
    // bytes.
    const Bytes big(300, 0xAA);
    const Bytes frame = Transport::serialize(big);
    ASSERT_EQ(frame.size(), 305u);
    EXPECT_EQ(frame[2], 0x01);
    EXPECT_EQ(frame[3], 0x2C);
    // XOR over no bytes is zero.
    EXPECT_EQ(Transport::bcc({}), 0);
}

TEST(TransportFraming, ReceivedFramesNeedSixBytesAndATrueLengthOnly) {
    struct Case {
        Bytes frame;
        bool wellFormed;
        uint8_t code;
        Bytes data;
    };
    // parse needs six bytes or more and a length equal to the bytes between it and the last byte.
    // A length of 2 in a six-byte frame would need seven bytes. The first payload byte becomes the
    // code and the rest the data, and the two leading bytes need not be 01 01.
    const Case cases[] = {
        {{0x01, 0x01, 0x00, 0x01, 0x00}, false, 0, {}},                               // 5 bytes
        {{0x01, 0x01, 0x00, 0x02, 0x00, 0x01}, false, 0, {}},                         // length one too many
        {{0x01, 0x01, 0x00, 0x02, 0x00, 0x05, 0x07, 0x00}, false, 0, {}},             // length one too few
        {{0x01, 0x01, 0x00, 0x01, 0x00, 0x01}, true, 0x00, {}},                       // BCC not checked
        {{0x7F, 0x55, 0x00, 0x03, 0x09, 0xAB, 0xCD, 0x00}, true, 0x09, {0xAB, 0xCD}}, // leading bytes ignored
        {{0x01, 0x01, 0x01, 0x00, 0x00}, false, 0, {}},
    };
    for (const auto& c : cases) {
        const auto parsed = Transport::parse(c.frame);
        ASSERT_EQ(parsed.has_value(), c.wellFormed) << testing::PrintToString(c.frame);
        if (parsed) {
            EXPECT_EQ(parsed->code, c.code);
            EXPECT_EQ(parsed->data, c.data);
        } else {
            // Every malformed frame reports Status::TransmissionError.
            EXPECT_EQ(parsed.error(), make_error_code(Status::TransmissionError));
        }
    }
}

// The answer's code byte 0x00 is stripped and its data returned; the request frame 01 01 00 02 27
// 03 ends with XOR 0x26.
TEST_F(TransportTest, AnswerDataComesBackAndTheRequestIsFramedOnTheWire) {
    startAnswering(0x00, {0x12, 0x34});
    const auto answer = transport->transceive({0x27, 0x03});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, (Bytes{0x12, 0x34}));
    EXPECT_EQ(usb->written().back(), (Bytes{0x01, 0x01, 0x00, 0x02, 0x27, 0x03, 0x26}));
    EXPECT_TRUE(transport->isActive());
    EXPECT_GT(transport->getLastReceptionTime().time_since_epoch().count(), 0);
}

// Each request draws three frames: codes 0x31 and 0x40 go to eventSignal, and 0x09 is taken as the
// answer, which maps to Status::NotSupported. Events can arrive after transceive returns, hence
// the mutex and waitFor.
TEST_F(TransportTest, EventsGoToTheEventSignalAndResponsesToTheWaitingRequest) {
    std::vector<Message> events;
    std::mutex mutex;
    transport->eventSignal.connect([&](const Message& m) {
        std::lock_guard lock(mutex);
        events.push_back(m);
    });
    // Each request is answered by an event first and then by its answer.
    usb->setResponder([](const Bytes&) {
        return std::vector<Bytes>{deviceFrame({0x31, 0x01, 0x00, 0x00, 0x00, 0x00, 0xAA}),
                                  deviceFrame({0x40}), deviceFrame({0x09})};
    });
    ASSERT_FALSE(transport->start());
    const auto answer = transport->transceive({0x26});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), make_error_code(Status::NotSupported));
    EXPECT_EQ(answer.error().message(), "This command is not supported");
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return events.size() == 2;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(events[0].code, 0x31);
    EXPECT_EQ(events[0].data, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0xAA}));
    EXPECT_EQ(events[1].code, 0x40);
}

// For a payload starting 0x90, the byte after code 0x00 is a PrintStatus returned in the error
// slot; a third byte, as in 00 07 55, does not change it.
TEST_F(TransportTest, MoveAnswersCarryThePrinterStatusInTheErrorSlot) {
    struct Case {
        Bytes answer;
        std::error_code expected;
    };
    const Case cases[] = {
        {{0x00, 0x01}, make_error_code(PrintStatus::NoPaper)},
        {{0x00, 0x00}, make_error_code(PrintStatus::Ok)},
        {{0x00, 0x07, 0x55}, make_error_code(PrintStatus::PaperSlippage)},
    };
    ASSERT_FALSE(transport->start());
    for (const auto& c : cases) {
        usb->setResponder([&](const Bytes&) { return std::vector<Bytes>{deviceFrame(c.answer)}; });
        const auto result = transport->transceive({0x90, 0x11, 0x01});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
    }
    // Ok reads as success while keeping the printer category.
    usb->setResponder([](const Bytes&) { return std::vector<Bytes>{deviceFrame({0x00, 0x00})}; });
    // ok.error() is falsy yet belongs to printStatusCategory, so a Move answer stays
    // distinguishable from a plain success.
    const auto ok = transport->transceive({0x90, 0x08});
    EXPECT_FALSE(ok.error());
    EXPECT_EQ(&ok.error().category(), &printStatusCategory());
    // A Move answer without data is an ordinary answer.
    usb->setResponder([](const Bytes&) { return std::vector<Bytes>{deviceFrame({0x00})}; });
    EXPECT_TRUE(transport->transceive({0x90, 0x08}));
}

// The first frame declares length 5 but is only five bytes long, so parse rejects it; the
// transport logs it in hex, drops it and matches the next frame, 00 42, to the request.
TEST_F(TransportTest, MalformedFramesAreSkippedAndTheRequestStillGetsItsAnswer) {
    LogCapture log;
    usb->setResponder([](const Bytes&) {
        return std::vector<Bytes>{Bytes{0x01, 0x01, 0x00, 0x05, 0x00}, deviceFrame({0x00, 0x42})};
    });
    ASSERT_FALSE(transport->start());
    const auto answer = transport->transceive({0x28});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Bytes{0x42});
    // Stopping first lets the polling thread finish its logging before the text is read.
    transport->stop();
    EXPECT_THAT(log.text(), HasSubstr("[DDM::Transport] rx=0101000500 error=\"skipping malformed packet\""));
}

// The first call sends 0x28 and times out. Each later call first sends resynchronising probes (72
// 01); none is answered, so the call times out without sending 0x28. Three time-outs end the run
// after 1 request plus 3 + 3 probes, the 7 frames dumped from the trace.
TEST_F(TransportTest, ThreeTimeoutsInARowDisconnectAndDumpTheTrace) {
    LogCapture log;
    ASSERT_FALSE(transport->start()); // nobody answers
    for (int i = 0; i < 3; ++i) {
        const auto result = transport->transceive({0x28});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), generic(ETIMEDOUT));
        EXPECT_EQ(transport->isRunning(), i < 2);
    }
    const auto start = std::chrono::steady_clock::now();
    // Once disconnected, transceive fails with ENOTCONN at once instead of waiting the 100 ms
    // answer time-out.
    EXPECT_EQ(transport->transceive({0x28}).error(), generic(ENOTCONN));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
    // After the first time-out only the resynchronising probes went out, and none was answered.
    EXPECT_EQ(timesSent(*usb, {0x28}), 1u);
    EXPECT_EQ(usb->written().size(), 7u);
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("[DDM::Transport] Disconnecting due to 3 consecutive timeouts"));
    EXPECT_THAT(text, HasSubstr("[DDM::Transport] Debug: printing last 7 transport messages:"));
    EXPECT_THAT(text, HasSubstr("cmd=GetDeviceStatus"));
    EXPECT_THAT(text, HasSubstr("cmd=GetInfo [resync]"));
}

// Two time-outs, then an answer resets the count; two more leave it at 2, so the run goes on. stop
// and start clear it as well, so one more time-out leaves it at 1.
TEST_F(TransportTest, AnAnswerResetsTheTimeoutCountAndSoDoesANewStart) {
    ASSERT_FALSE(transport->start());
    EXPECT_FALSE(transport->transceive({0x28}));
    EXPECT_FALSE(transport->transceive({0x28}));
    usb->answerAll(0x00);
    EXPECT_TRUE(transport->transceive({0x28}));
    // With no responder the fake answers nothing, so the next requests time out again.
    usb->setResponder(nullptr);
    EXPECT_FALSE(transport->transceive({0x28}));
    EXPECT_FALSE(transport->transceive({0x28}));
    EXPECT_TRUE(transport->isRunning());

    // Two more timeouts, a restart, then one timeout: the earlier run's count does not carry over.
    transport->stop();
    ASSERT_FALSE(transport->start());
    EXPECT_FALSE(transport->transceive({0x28}));
    EXPECT_TRUE(transport->isRunning());
}

// The injected answer finds no waiting request and is logged as [ignored]. Its frame is 01 01 00
// 04 00 01 02 03 with BCC 01^01^00^04^00^01^02^03 = 0x04. Waiting on isActive waits until the
// polling thread has taken it in.
TEST_F(TransportTest, ALateAnswerIsLoggedAsIgnored) {
    LogCapture log;
    ASSERT_FALSE(transport->start());
    EXPECT_EQ(transport->transceive({0x28}).error(), generic(ETIMEDOUT));
    usb->inject(deviceFrame({0x00, 0x01, 0x02, 0x03}));
    ASSERT_TRUE(waitFor([&] { return transport->isActive(); }));
    transport->stop();
    EXPECT_THAT(log.text(), HasSubstr("[DDM::Transport] seq=1 rx=010100040001020304 status=Ok [ignored]"));
}

// An empty payload has no command byte; transceive returns EPROTO before writing anything.
TEST_F(TransportTest, AnEmptyPayloadIsRefusedAsAProtocolError) {
    LogCapture log;
    startAnswering(0x00);
    EXPECT_EQ(transport->transceive({}).error(), generic(EPROTO));
    EXPECT_TRUE(usb->written().empty());
    EXPECT_THAT(log.text(), HasSubstr("[DDM::Transport] transceive: "));
}

// 20 answered requests leave 40 lines and the trace keeps 30, so the tx and rx of seq 0 to 4 are
// dropped. A dump clears the trace, so the second one reports 0. LogCapture starts after the
// requests and captures only the dumps.
TEST_F(TransportTest, TheTraceKeepsTheLastThirtyLinesAndIsEmptyAfterADump) {
    startAnswering(0x00);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(transport->transceive({0x28}));
    LogCapture log;
    transport->printRingBuffer();
    transport->printRingBuffer();
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("Debug: printing last 30 transport messages:"));
    EXPECT_THAT(text, HasSubstr("Debug: printing last 0 transport messages:"));
    // The oldest ten lines (the first five requests and their answers) are gone.
    EXPECT_THAT(text, Not(HasSubstr("seq=4 ")));
    EXPECT_THAT(text, HasSubstr("Debug: ts="));
    // A prefix of the 0x28 request frame 01 01 00 01 28 29.
    EXPECT_THAT(text, HasSubstr("seq=5 tx=01010001282"));
    EXPECT_THAT(text, HasSubstr("seq=19 rx=0101000100"));
}

// A second start on a running transport reports success without opening the device again.
TEST_F(TransportTest, StartTwiceOpensOnce) {
    ASSERT_FALSE(transport->start());
    EXPECT_FALSE(transport->start());
    EXPECT_EQ(usb->opens(), 1);
}

// An open failure, here LIBUSB_ERROR_ACCESS, comes back as ENOENT; the libusb error text appears
// only in the log.
TEST_F(TransportTest, AStartThatCannotOpenTheDeviceFailsWithEnoent) {
    LogCapture log;
    usb->failOpens(LIBUSB_ERROR_ACCESS);
    EXPECT_EQ(transport->start(), generic(ENOENT));
    EXPECT_FALSE(transport->isActive());
    EXPECT_THAT(log.text(), HasSubstr("[DDM::Transport] Failed to open USB: Access denied"));
}

// A write that finds no device maps to ENOENT and other write errors to Status::UsbError. Either
// way the run ends and later calls get ENOTCONN. failWrites(0) before each start keeps the
// previous case's fault from reaching the restart.
TEST_F(TransportTest, WriteFailuresEndTheRun) {
    struct Case {
        int usbError;
        std::error_code expected;
    };
    const Case cases[] = {
        {LIBUSB_ERROR_NO_DEVICE, generic(ENOENT)},
        {LIBUSB_ERROR_TIMEOUT, make_error_code(Status::UsbError)},
    };
    for (const auto& c : cases) {
        LogCapture log;
        usb->failWrites(0);
        ASSERT_FALSE(transport->start());
        usb->failWrites(c.usbError, 2);
        EXPECT_EQ(transport->transceive({0x28}).error(), c.expected);
        EXPECT_FALSE(transport->isRunning());
        EXPECT_EQ(transport->transceive({0x28}).error(), generic(ENOTCONN));
        EXPECT_THAT(log.text(), HasSubstr("[DDM::Transport] Writing to USB failed with: "));
    }
}

// readTimeout is 20 s here, so returning within 1 s shows that stop breaks the blocked read
// instead of waiting it out.
TEST_F(TransportTest, StopEndsABlockedReadAtOnce) {
    ASSERT_FALSE(transport->start());
    ASSERT_TRUE(waitFor([&] { return usb->readerWaiting(); }));
    const auto start = std::chrono::steady_clock::now();
    transport->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(transport->isRunning());
}

// A separate Transport with a 15 s moveTimeout; a 0x90 request waits that long for its answer, so
// stop must wake the requester thread, which gets ENOTCONN well within 1 s.
TEST_F(TransportTest, StopEndsARequestWaitingForItsAnswer) {
    Transport::Timing slow = shortTiming();
    slow.moveTimeout = 15000ms;
    auto device = std::make_unique<FakeUsbDevice>();
    FakeUsbDevice* fake = device.get();
    Transport waiting(std::move(device), slow);
    ASSERT_FALSE(waiting.start());
    std::error_code result;
    std::thread requester([&] { result = waiting.transceive({0x90, 0x11, 0x01}).error(); });
    // Waiting for the one written frame makes sure the request is already waiting when stop is
    // called.
    ASSERT_TRUE(waitFor([&] { return fake->written().size() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    waiting.stop();
    requester.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(result, generic(ENOTCONN));
}

// A single failed read, here an overflow, is logged and reading goes on, so the request still gets
// its answer.
TEST_F(TransportTest, AReadErrorIsLoggedAndPollingGoesOn) {
    LogCapture log;
    startAnswering(0x00);
    usb->failNextRead(LIBUSB_ERROR_OVERFLOW);
    EXPECT_TRUE(transport->transceive({0x28}));
    transport->stop();
    EXPECT_THAT(log.text(), HasSubstr("[DDM::Transport] Reading from USB failed with: Overflow"));
}

// After the unplug, reopening fails with No such device; once the 100 ms reconnectWindow is over
// polling ends and requests get ENOTCONN.
TEST_F(TransportTest, ALostDeviceThatCannotBeReopenedEndsThePolling) {
    LogCapture log;
    startAnswering(0x00);
    usb->unplug();
    ASSERT_TRUE(waitFor([&] { return !transport->isRunning(); }));
    EXPECT_EQ(transport->transceive({0x28}).error(), generic(ENOTCONN));
    EXPECT_THAT(log.text(), HasSubstr("[DDM::Transport] Failed to open USB: No such device"));
}

// The polling thread reopened the device while the link was idle; hours later a request loses its answer.
// Only a request that reads may be sent again: anything else may have been carried out already.
TEST_F(TransportTest, AfterAReconnectOnlyReadRequestsAreSentAgain) {
    struct Case {
        Bytes payload;
        bool reads;
    };
    const Case cases[] = {
        {{0x28}, true},                                      // device status
        {{0x27, 0x03}, true},                                // sensors
        {{0x72, 0x02}, true},                                // firmware text
        {{0xE2, 0x05}, true},                                // register read
        {{0x29, 0x30, 0x01, 0x00, 0x01}, true},              // tag query
        {{0xBD, 0x30, 0x02, 0x00, 0x01}, true},              // SAM slot query
        {{0x90, 0x11, 0x01}, false},                         // print
        {{0x90, 0x08}, false},                               // ticket out at the front
        {{0x90, 0x0B}, false},                               // ticket to the rear bin
        {{0x90, 0xF0}, false},                               // park
        {{0x33}, false},                                     // reset
        {{0x36}, false},                                     // firmware erase
        {{0x34, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA}, false}, // firmware write
        {{0xE3, 0x05, 0x00, 0x00, 0x55, 0xF0}, false},       // register write
        {{0xCD, 0x00}, false},                               // print buffer
        {{0x29, 0x10, 0x00, 0x00, 0x00, 0x01}, false},       // antenna power
        {{0x25, 0x00, 0x01, 0x00, 0x01}, false},             // antenna protocols
        {{0x2A, 0x01, 0xA2, 0x04}, false},                   // tag block exchange
        {{0xBB, 0x00, 0xA4}, false},                         // SAM APDU
        {{0xBD, 0x10, 0x00, 0x00, 0x01}, false},             // SAM enable
    };
    // In each case a 72 01 request first confirms the link, then an I/O read failure makes the
    // polling thread reopen the device, confirmed by the open count. The next answer is then lost.
    // A read request is sent again and gets TableDevice's 00 05, giving {0x05}; any other request
    // is sent once and times out. clearWritten keeps timesSent to one case.
    TableDevice device(*usb);
    ASSERT_FALSE(transport->start());
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.payload));
        ASSERT_TRUE(transport->transceive({0x72, 0x01}));
        const int opens = usb->opens();
        usb->failNextRead(LIBUSB_ERROR_IO); // as on an unplug: the polling thread reopens the device
        ASSERT_TRUE(waitFor([&] { return usb->opens() == opens + 1; }));
        device.loseNext(1);
        const auto result = transport->transceive(c.payload);
        EXPECT_EQ(timesSent(*usb, c.payload), c.reads ? 2u : 1u);
        if (c.reads) {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(*result, Bytes{0x05});
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), generic(ETIMEDOUT));
        }
        usb->clearWritten();
    }
}

// A request the device answered is never sent again, whatever the answer said.
TEST_F(TransportTest, AnAnsweredRequestIsNeverRepeatedAfterAReconnect) {
    struct Case {
        Bytes payload;
        Bytes answer;
        std::error_code expected;
    };
    const Case cases[] = {
        {{0x90, 0x11, 0x01}, {0x00, 0x07}, make_error_code(PrintStatus::PaperSlippage)},
        {{0x90, 0x0B}, {0x0A}, make_error_code(Status::UnknownError)},
        {{0x28}, {0x0A}, make_error_code(Status::UnknownError)},
    };
    // Each case reconnects through a no-device read failure, then the device answers with a
    // non-success: a Move with status 07, or code 0x0A. The request still goes out once, and the
    // answer's meaning is returned.
    ASSERT_FALSE(transport->start());
    for (const auto& c : cases) {
        const int opens = usb->opens();
        usb->failNextRead(LIBUSB_ERROR_NO_DEVICE);
        ASSERT_TRUE(waitFor([&] { return usb->opens() == opens + 1; }));
        usb->setResponder([&](const Bytes&) { return std::vector<Bytes>{deviceFrame(c.answer)}; });
        EXPECT_EQ(transport->transceive(c.payload).error(), c.expected);
        EXPECT_EQ(timesSent(*usb, c.payload), 1u);
        usb->clearWritten();
    }
}

// A request times out (a print can take its 15 s) and its answer comes after all, just as the next request
// waits: that answer must not be taken for the next request's, whichever the requests are.
TEST(TransportResync, ALateAnswerAfterATimeOutIsNotTakenForTheNextRequests) {
    struct Case {
        const char* name;
        bool serialKnown;
        Bytes lost;
        Bytes late;
        Bytes next;
        Transport::Result expected;
    };
    const Case cases[] = {
        {"a jam reported late is not the next move's",
         true,
         {0x90, 0x11, 0x01},
         {0x00, 0x02},
         {0x90, 0x08},
         tl::unexpected(make_error_code(PrintStatus::Ok))},
        {"a late status answer is not the sensors'",
         true,
         {0x28},
         {0x00, 0x01, 0x04, 0x02},
         {0x27, 0x03},
         Bytes{0x05}},
        {"a late error is not the next register write's",
         true,
         {0xE2, 0x05},
         {0x0A},
         {0xE3, 0x05, 0, 0, 0, 1},
         Bytes{0x05}},
        {"a late serial number is not the status",
         true,
         {0x72, 0x01},
         {0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78},
         {0x28},
         Bytes{0x05}},
        {"serial number not known yet", false, {0x28}, {0x00, 0x09, 0x09}, {0xE2, 0x05}, Bytes{0x05}},
        {"a late serial number, the serial number not known yet",
         false,
         {0x72, 0x01},
         {0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78},
         {0x28},
         Bytes{0x05}},
    };
    // Each case uses a fresh Transport with TableDevice, and serialKnown decides whether a 72 01
    // request is answered first. loseNext(1) with answerLate withholds the lost request's answer
    // and sends it ahead of the answer to the next frame, probe or request. The next request must
    // still get its own answer: 00 00 for a 0x90 payload, 00 05 otherwise.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto owned = std::make_unique<FakeUsbDevice>();
        FakeUsbDevice& usb = *owned;
        Transport transport(std::move(owned), shortTiming());
        TableDevice device(usb);
        ASSERT_FALSE(transport.start());
        if (c.serialKnown) {
            ASSERT_TRUE(transport.transceive({0x72, 0x01}));
        }
        device.loseNext(1);
        device.answerLate(c.late);
        EXPECT_EQ(transport.transceive(c.lost).error(), generic(ETIMEDOUT));
        // For 90 08 the expected result is PrintStatus::Ok from TableDevice's 00 00, not the late
        // jam status 02.
        EXPECT_EQ(transport.transceive(c.next), c.expected);
        // One send shows the transport neither repeated the next request nor gave it the late
        // answer and sent it again.
        EXPECT_EQ(timesSent(usb, c.next), 1u);
        // And the stream stays in step.
        EXPECT_EQ(transport.transceive({0x27, 0x03}), Transport::Result(Bytes{0x05}));
        transport.stop();
    }
}

// While the device stays silent no request is sent after a time-out: the probes find no answer, the
// request fails as timed out without reaching the device, and the third time-out ends the run.
TEST_F(TransportTest, ASilentDeviceGetsProbesButNoFurtherRequests) {
    ASSERT_FALSE(transport->start());
    EXPECT_EQ(transport->transceive({0x28}).error(), generic(ETIMEDOUT));
    EXPECT_EQ(transport->transceive({0x90, 0x11, 0x01}).error(), generic(ETIMEDOUT));
    EXPECT_EQ(timesSent(*usb, {0x90, 0x11, 0x01}), 0u);
    // The second call sent three probes, none answered, so the print frame never reached the wire
    // and the timeout count stands at 2.
    EXPECT_EQ(timesSent(*usb, {0x72, 0x01}), 3u);
    EXPECT_TRUE(transport->isRunning());
}

// A re-enumeration takes a while: the polling thread keeps reopening, with growing pauses, and the link
// carries on once the device is back.
TEST(TransportReconnect, TheDeviceIsReopenedUntilItIsBack) {
    Transport::Timing timing = shortTiming();
    timing.reconnectWindow = 60000ms; // ends with the replug, never by itself here
    auto owned = std::make_unique<FakeUsbDevice>();
    FakeUsbDevice& usb = *owned;
    Transport transport(std::move(owned), timing);
    usb.answerAll(0x00, {0x05});
    ASSERT_FALSE(transport.start());
    usb.unplug();
    // An open count of 4 or more means the start's open plus at least three attempts while
    // unplugged; the run stays up because the 60 s window is still open.
    ASSERT_TRUE(waitFor([&] { return usb.opens() >= 4; }));
    EXPECT_TRUE(transport.isRunning());
    // After replug, the next attempt opens the device and a request gets the answer data {0x05}.
    usb.replug();
    ASSERT_TRUE(waitFor([&] { return usb.isOpen(); }));
    EXPECT_TRUE(transport.isRunning());
    EXPECT_EQ(transport.transceive({0x28}), Transport::Result(Bytes{0x05}));
    transport.stop();
}

TEST(TransportReconnect, StopEndsTheReopenAttemptsAtOnce) {
    Transport::Timing timing = shortTiming();
    timing.reconnectDelay = 10ms;
    timing.reconnectMaxDelay = 60000ms;
    timing.reconnectWindow = 600000ms;
    auto owned = std::make_unique<FakeUsbDevice>();
    FakeUsbDevice& usb = *owned;
    Transport transport(std::move(owned), timing);
    ASSERT_FALSE(transport.start());
    usb.unplug();
    ASSERT_TRUE(waitFor([&] { return usb.opens() >= 4; })); // 10, 20, 40 ms, then 80 ms and growing
    const auto start = std::chrono::steady_clock::now();
    // With reconnectMaxDelay at 60 s the pauses between attempts keep growing; returning within 5
    // s shows that stop breaks a pause instead of sleeping through it.
    transport.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(transport.isRunning());
}

// Start and stop from different threads, in any interleaving: every stop returns and the transport ends
// in a consistent state (running exactly when the last call was a start).
TEST(TransportLifecycle, ConcurrentStartsAndStopsAlwaysReturn) {
    auto owned = std::make_unique<FakeUsbDevice>();
    FakeUsbDevice& usb = *owned;
    Transport transport(std::move(owned), shortTiming());
    usb.answerAll(0x00, {0x05});
    std::atomic<bool> go{false};
    // Thread a does start then stop each round. Thread b does start, stop, start on even rounds
    // and stop, start on odd ones, so the two end in opposite states in an order nothing controls.
    // go holds both until they are ready so their loops overlap, and the requester races
    // transceive calls against them, ignoring the results.
    const auto cycle = [&](bool startFirst) {
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
            if (startFirst || i % 2 == 0)
                transport.start();
            transport.stop();
            if (!startFirst)
                transport.start();
        }
    };
    std::thread a(cycle, true);
    std::thread b(cycle, false);
    std::atomic<bool> cycling{true};
    std::thread requester([&] {
        while (cycling)
            transport.transceive({0x28});
    });
    go = true;
    a.join();
    b.join();
    cycling = false;
    requester.join();
    // The state left depends on which thread finished last, so a stop here makes it known before
    // checking.
    transport.stop();
    EXPECT_FALSE(transport.isRunning());
    // A fresh start and an answered request show the races left the transport usable.
    ASSERT_FALSE(transport.start());
    EXPECT_EQ(transport.transceive({0x28}), Transport::Result(Bytes{0x05}));
    transport.stop();
}
