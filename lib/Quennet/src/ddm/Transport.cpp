#include "ddm/Transport.h"

#include "String.h"
#include "ddm/Decode.h"
#include "ddm/UsbDev.h"

#include <libusb.h>

#include <cerrno>
#include <ctime>
#include <future>
#include <stdexcept>

namespace DdmHoptSchuler::ParkingTicketDispenser {

namespace {

std::error_code generic(int value) {
    return {value, std::generic_category()};
}

std::string localTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

} // namespace

Transport::Transport() : Transport(std::make_unique<UsbDev>()) {}

Transport::Transport(std::unique_ptr<UsbDevice> device) : Transport(std::move(device), Timing{}) {}

Transport::Transport(std::unique_ptr<UsbDevice> device, Timing t) : usb(std::move(device)), timing(t) {}

Transport::~Transport() {
    running = false;
    usb->interruptReads(true);
    sleepWake.notify_all();
    std::lock_guard lock(threadMutex);
    if (pollingThread.joinable())
        pollingThread.join();
}

Transport::Bytes Transport::serialize(const Bytes& payload) {
    if (payload.size() > 0xFFFF)
        throw std::length_error("payload of " + std::to_string(payload.size()) + " bytes");
    Bytes frame;
    frame.reserve(payload.size() + 5);
    frame.push_back(0x01);
    frame.push_back(0x01);
    frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<uint8_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(bcc(frame));
    return frame;
}

tl::expected<Message, std::error_code> Transport::parse(const Bytes& frame) {
    if (frame.size() < 6 || ((std::size_t{frame[2]} << 8) | frame[3]) != frame.size() - 5)
        return tl::unexpected(make_error_code(Status::TransmissionError));
    return Message{frame[4], Bytes(frame.begin() + 5, frame.end() - 1)};
}

uint8_t Transport::bcc(const Bytes& bytes) {
    uint8_t sum = 0;
    for (const uint8_t byte : bytes)
        sum ^= byte;
    return sum;
}

std::chrono::steady_clock::time_point Transport::getLastReceptionTime() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastReceptionTime.load()));
}

bool Transport::openDevice() {
    if (usb->open(vendorId, productId, outEndpoint, inEndpoint))
        return true;
    logger.log(Log::Error, "Failed to open USB: %s", usb->errorStr().c_str());
    active = false;
    return false;
}

bool Transport::open() {
    return openDevice();
}

std::error_code Transport::start() {
    logger.log(Log::Debug, "Polling thread: starting...");
    std::lock_guard lock(transceiveMutex);
    if (running)
        return {};
    {
        // A thread of an earlier run may still sit in its read (after a disconnect): end it before the
        // new run sets the flag that would keep it looping.
        std::lock_guard threadLock(threadMutex);
        if (pollingThread.joinable()) {
            usb->interruptReads(true);
            pollingThread.join();
        }
        usb->interruptReads(false);
        consecutiveTimeouts = 0;
        reconnectPending = false;
        running = true;
        if (!openDevice())
            return generic(ENOENT);
        pollingThread = std::thread([this] {
            while (running)
                poll();
        });
    }
    logger.log(Log::Debug, "Polling thread: started");
    return {};
}

void Transport::stop() {
    logger.log(Log::Debug, "Polling thread: stopping...");
    endRun();
    {
        std::lock_guard lock(threadMutex);
        if (pollingThread.joinable())
            pollingThread.join();
    }
    logger.log(Log::Debug, "Polling thread: stopped");
}

void Transport::disconnect() {
    endRun();
}

void Transport::endRun() {
    active = false;
    running = false;
    usb->interruptReads(true);
    { std::lock_guard lock(sleepMutex); }
    sleepWake.notify_all();
    // A request still waiting for its answer gives up now instead of at its timeout.
    std::lock_guard lock(responseMutex);
    if (responseSlot)
        responseSlot(Answer{{}, {}, true});
}

void Transport::sleepUnlessStopped(std::chrono::milliseconds duration) {
    std::unique_lock lock(sleepMutex);
    sleepWake.wait_for(lock, duration, [this] { return !running; });
}

void Transport::trace(const std::string& line) {
    const std::string entry = String::format("ts=%s %s", localTimeText().c_str(), line.c_str());
    std::lock_guard lock(traceMutex);
    ringBuffer.push(entry);
}

void Transport::printRingBuffer() {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(traceMutex);
        lines = ringBuffer.items();
        ringBuffer.clear();
    }
    logger.log(Log::Info, "Debug: printing last %zu transport messages:", lines.size());
    for (const auto& line : lines)
        logger.log(Log::Info, "Debug: %s", line.c_str());
}

bool Transport::deliver(const Bytes& frame, const Message& message) {
    std::lock_guard lock(responseMutex);
    if (!responseSlot)
        return false;
    responseSlot(Answer{frame, message, false});
    return true;
}

void Transport::poll() {
    Bytes frame;
    if (!usb->readBytes(frame, static_cast<int>(timing.readTimeout.count()))) {
        switch (usb->error()) {
        case LIBUSB_ERROR_TIMEOUT:
        case LIBUSB_ERROR_INTERRUPTED: // stop, or the device was reopened under the read
            return;
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_IO:
            reconnectPending = true;
            sleepUnlessStopped(timing.reconnectDelay);
            if (!running)
                return;
            if (!openDevice())
                running = false;
            return;
        default:
            logger.log(Log::Error, "Reading from USB failed with: %s", usb->errorStr().c_str());
            sleepUnlessStopped(timing.readErrorDelay);
            return;
        }
    }

    active = true;
    const std::string hex = String::toHex(frame);
    const auto message = parse(frame);
    if (!message) {
        logger.log(Log::Warning, "rx=%s error=\"skipping malformed packet\"", hex.c_str());
        return;
    }
    lastReceptionTime = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::string status = toStr(static_cast<Status>(message->code));

    if (isEventCode(message->code)) {
        const std::string line = String::format("rx=%s status=%s", hex.c_str(), status.c_str());
        logger.log(Log::Debug, "%s", line.c_str());
        trace(line);
        eventSignal.emit(*message);
        return;
    }
    if (deliver(frame, *message))
        return;
    const std::string line = String::format("seq=%zu rx=%s status=%s [ignored]", std::size_t{sequence.load()},
                                            hex.c_str(), status.c_str());
    logger.log(Log::Error, "%s", line.c_str());
    trace(line);
}

Transport::Result Transport::transceive(const Bytes& payload) {
    std::lock_guard lock(transceiveMutex);
    try {
        if (!running)
            return tl::unexpected(generic(ENOTCONN));
        bool answered = false;
        Result result = transceiveInternal(payload, answered);
        if (result || answered || !reconnectPending)
            return result;
        // The polling thread reopened the device under this request, which therefore never reached
        // the device or lost its answer: reopen once more and send it again. A request the device did
        // answer is never repeated (a second Move would move a second ticket).
        reconnectPending = false;
        if (!openDevice())
            return tl::unexpected(generic(ENOTCONN));
        return transceiveInternal(payload, answered);
    } catch (const std::exception& e) {
        logger.log(Log::Error, "transceive: %s", e.what());
        return tl::unexpected(generic(EPROTO));
    }
}

Transport::Result Transport::transceiveInternal(const Bytes& payload, bool& answered) {
    answered = false;
    if (!running)
        return tl::unexpected(generic(ENOTCONN));
    const uint8_t command = payload.at(0);
    const std::size_t seq = sequence.fetch_add(1);
    const Bytes frame = serialize(payload);
    const std::string txLine = String::format("seq=%zu tx=%s cmd=%s", seq, String::toHex(frame).c_str(),
                                              toStr(static_cast<Command>(command)).c_str());
    logger.log(Log::Debug, "%s", txLine.c_str());
    trace(txLine);

    std::chrono::milliseconds timeout = timing.answerTimeout;
    const bool printStatusAnswer = command == static_cast<uint8_t>(Command::Move);
    if (command == static_cast<uint8_t>(Command::GetInfo) && payload.size() > 1 && payload[1] == 0x01)
        timeout = timing.pingTimeout;
    else if (printStatusAnswer)
        timeout = timing.moveTimeout;

    std::promise<Answer> promise;
    std::future<Answer> future = promise.get_future();
    {
        std::lock_guard lock(responseMutex);
        responseSlot = [&promise, done = false](const Answer& answer) mutable {
            if (!done)
                promise.set_value(answer);
            done = true;
        };
    }
    const auto disconnectSlot = [this] {
        std::lock_guard lock(responseMutex);
        responseSlot = nullptr;
    };
    // A stop between the check above and the slot connection would leave nobody to wake this request.
    if (!running) {
        disconnectSlot();
        return tl::unexpected(generic(ENOTCONN));
    }

    const int written = usb->writeBytes(frame);
    if (written < static_cast<int>(frame.size())) {
        disconnectSlot();
        const int usbError = usb->error();
        logger.log(Log::Error, "Writing to USB failed with: %s", usb->errorStr().c_str());
        printRingBuffer();
        endRun();
        if (usbError == LIBUSB_ERROR_NO_DEVICE)
            return tl::unexpected(generic(ENOENT));
        return tl::unexpected(make_error_code(Status::UsbError));
    }

    const bool arrived = future.wait_for(timeout) == std::future_status::ready;
    disconnectSlot();
    if (!arrived) {
        if (++consecutiveTimeouts >= 3) {
            logger.log(Log::Error, "Disconnecting due to 3 consecutive timeouts");
            printRingBuffer();
            endRun();
        }
        return tl::unexpected(generic(ETIMEDOUT));
    }
    const Answer answer = future.get();
    if (answer.aborted)
        return tl::unexpected(generic(ENOTCONN));

    answered = true;
    consecutiveTimeouts = 0;
    reconnectPending = false;
    const std::string hex = String::toHex(answer.frame);
    const std::string status = toStr(static_cast<Status>(answer.message.code));
    const auto movePrintStatus =
        printStatusAnswer ? Decode::printStatus(answer.message.code, answer.message.data) : std::nullopt;
    if (movePrintStatus) {
        const std::error_code printStatus = make_error_code(*movePrintStatus);
        const std::string line = String::format("seq=%zu rx=%s status=%s print_status=%s", seq, hex.c_str(),
                                                status.c_str(), printStatus.message().c_str());
        logger.log(Log::Debug, "%s", line.c_str());
        trace(line);
        return tl::unexpected(printStatus);
    }
    const std::string line = String::format("seq=%zu rx=%s status=%s data=%s", seq, hex.c_str(),
                                            status.c_str(), String::toHex(answer.message.data).c_str());
    logger.log(Log::Debug, "%s", line.c_str());
    trace(line);
    if (answer.message.code != 0)
        return tl::unexpected(make_error_code(static_cast<Status>(answer.message.code)));
    return answer.message.data;
}

} // namespace DdmHoptSchuler::ParkingTicketDispenser
