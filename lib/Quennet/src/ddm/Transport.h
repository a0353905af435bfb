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
#include <functional>
#include <memory>
#include <mutex>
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
        std::chrono::milliseconds reconnectDelay{200};
        std::chrono::milliseconds readErrorDelay{1000};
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
    // The waiting request's hand-off: the polling thread delivers at most one answer to it.
    struct Answer {
        Bytes frame;
        Message message;
        bool aborted = false;
    };

    void poll();
    Result transceiveInternal(const Bytes& payload, bool& answered);
    bool openDevice();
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
    std::mutex threadMutex;
    std::mutex transceiveMutex;
    std::atomic<std::chrono::steady_clock::rep> lastReceptionTime{0};

    std::mutex traceMutex;
    Quennet::RingBuffer<std::string> ringBuffer{traceLines + 1};

    std::mutex responseMutex;
    std::function<void(const Answer&)> responseSlot;

    std::mutex sleepMutex;
    std::condition_variable sleepWake;

    Logger logger{"DDM::Transport"};
};

} // namespace DdmHoptSchuler::ParkingTicketDispenser
