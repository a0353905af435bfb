#pragma once

#include "Logger.h"
#include "RingBuffer.h"
#include "Signal.h"
#include "ddm/Codes.h"
#include "ddm/UsbDevice.h"
#include "expected.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace DdmHoptSchuler::ParkingTicketDispenser {

// The USB link to the dispenser: frames requests, reads every frame the device sends on one polling
// thread, hands events to eventSignal and the answer to the one request outstanding. Detects a lost
// device, reconnects, counts timeouts and keeps a trace of the last 30 messages for post-mortems.
class Transport {
public:
    static constexpr uint16_t vendorId = 0x1F36;
    static constexpr uint16_t productId = 0x0900;
    static constexpr uint8_t outEndpoint = 0x01;
    static constexpr uint8_t inEndpoint = 0x81;
    static constexpr std::size_t traceLines = 30;

    // How long the link waits. Tests shorten these; the device needs the defaults.
    struct Timing {
        std::chrono::milliseconds readTimeout{20000};
        std::chrono::milliseconds pingTimeout{500};
        std::chrono::milliseconds answerTimeout{2000};
        std::chrono::milliseconds moveTimeout{15000};
        // After a loss the device is reopened after reconnectDelay, then again with pauses doubling up
        // to reconnectMaxDelay until reconnectWindow has passed (a re-enumeration takes a second or more).
        std::chrono::milliseconds reconnectDelay{200};
        std::chrono::milliseconds reconnectMaxDelay{1000};
        std::chrono::milliseconds reconnectWindow{5000};
        std::chrono::milliseconds readErrorDelay{1000};
        // Probes sent to bring the stream back in step after a time-out, each waited for pingTimeout.
        int resyncProbes = 3;
    };

    using Bytes = std::vector<uint8_t>;
    using Result = tl::expected<Bytes, std::error_code>;

    // Every event frame, emitted on the polling thread: a slot must not wait for a request's answer.
    Signal<const Message&> eventSignal;

    Transport();
    explicit Transport(std::unique_ptr<UsbDevice> usb);
    Transport(std::unique_ptr<UsbDevice> usb, Timing timing);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    std::error_code start();
    void stop();
    // Sends one request payload (command code and arguments) and returns the answer data. Device
    // statuses other than Ok come back as errors; so does every printer status of a Move answer,
    // including Ok, which is a zero code that reads as success.
    Result transceive(const Bytes& payload);

    bool isActive() const { return active; }
    bool isRunning() const { return running; }
    std::chrono::steady_clock::time_point getLastReceptionTime() const;
    bool open();
    void disconnect();
    void printRingBuffer();

    static Bytes serialize(const Bytes& payload);
    static tl::expected<Message, std::error_code> parse(const Bytes& frame);
    static uint8_t bcc(const Bytes& bytes);

private:
    struct Answer {
        Bytes frame;
        Message message;
    };

    // The requester's side of the hand-off: while open, the polling thread queues every answer here.
    void openMailbox();
    void closeMailbox();
    // The next answer, or nothing at the deadline or when the run ends.
    std::optional<Answer> nextAnswer(std::chrono::steady_clock::time_point deadline);

    void poll();
    Result transceiveInternal(const Bytes& payload, bool& answered);
    // After a time-out the device may still send the lost answer, which the next request would take
    // for its own: probe until the probe's answers, and only they, have come back.
    std::error_code resynchronise();
    // The probe for the next resynchronising step: one whose earlier requests all had their answers,
    // preferably one whose answer is known.
    const Bytes& chooseProbe() const;
    void markLost(const Bytes& payload);
    void logDropped(const Answer& answer);
    void countTimeout();
    // Ends the run after a short write; ENOENT for a device that is gone, else the USB error status.
    std::error_code writeFailed();
    bool openDevice();
    // The polling thread's reopen after a lost device; false when the device stayed away (or on stop).
    bool reopenAfterLoss();
    // Ends the run: the polling thread leaves its loop at once, later requests fail with ENOTCONN.
    void endRun();
    void sleepUnlessStopped(std::chrono::milliseconds duration);
    bool deliver(const Bytes& frame, const Message& message);
    void trace(const std::string& line);

    std::unique_ptr<UsbDevice> usb;
    const Timing timing;
    std::atomic<bool> running{false};
    std::atomic<bool> active{false};
    std::atomic<uint64_t> consecutiveTimeouts{0};
    std::atomic<uint8_t> sequence{0};
    std::atomic<bool> reconnectPending{false};
    std::thread pollingThread;
    // Makes start, stop, disconnect and the destructor one step each, so that a stop never joins a
    // thread a concurrent start has just set running again.
    std::mutex lifecycleMutex;
    std::mutex transceiveMutex;
    std::atomic<std::chrono::steady_clock::rep> lastReceptionTime{0};

    std::mutex traceMutex;
    Quennet::RingBuffer<std::string> ringBuffer{traceLines + 1};

    std::mutex responseMutex;
    std::condition_variable responseArrived;
    bool waiting = false;
    std::deque<Answer> answers;

    // Set by a time-out, cleared once a probe found the stream in step (requester side only).
    bool outOfStep = false;
    // The probe kinds with a request (or probe) whose answer went missing since the stream was last in
    // step: its late answer may still come, so a probe of that kind could not be told from it.
    std::vector<Bytes> lost;
    // The answers of the probe requests (serial number, model) seen in step: what a probe's answer is.
    std::map<Bytes, Bytes> probeAnswers;

    std::mutex sleepMutex;
    std::condition_variable sleepWake;

    Logger logger{"DDM::Transport"};
};

} // namespace DdmHoptSchuler::ParkingTicketDispenser
