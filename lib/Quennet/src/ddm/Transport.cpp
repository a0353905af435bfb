/*
 * Frames requests to the dispenser over USB and matches its answers back, with one polling thread
 * reading every incoming frame. The polling thread parses frames, emits events on eventSignal and
 * hands everything else to the mailbox that a waiting transceive opened; frames with nobody
 * waiting are logged and dropped. transceive lets one caller at a time through transceiveMutex;
 * after a timeout or a short write it marks the stream out of step, and the next request first
 * sends read-only probes until an answer can be matched again. start, stop, disconnect and the
 * destructor hold lifecycleMutex and end a run through endRun, which wakes every sleeper and
 * waiter.
 */
#include "ddm/Transport.h"

#include "String.h"
#include "ddm/Decode.h"
#include "ddm/UsbDev.h"

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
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
    std::lock_guard lock(lifecycleMutex);
    endRun();
    if (pollingThread.joinable())
        pollingThread.join();
}

// Frame layout: 0x01 0x01, the payload length big-endian, the payload, then the XOR of all bytes
// before it; a 3-byte payload gives an 8-byte frame. The length field has 16 bits, hence the
// throw, which transceive turns into EPROTO.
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

// Needs at least header, one code byte and the last byte, and a length field equal to size - 5;
// e.g. a 7-byte frame carries length 2: the code at index 4 and one data byte at index 5.
tl::expected<Message, std::error_code> Transport::parse(const Bytes& frame) {
    if (frame.size() < 6 || ((std::size_t{frame[2]} << 8) | frame[3]) != frame.size() - 5)
        return tl::unexpected(make_error_code(Status::TransmissionError));
    return Message{frame[4], Bytes(frame.begin() + 5, frame.end() - 1)};
}

// XOR of every byte; an empty input gives 0.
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

// Takes lifecycleMutex, then transceiveMutex, so a start waits until any request in flight has
// finished.
std::error_code Transport::start() {
    logger.log(Log::Debug, "Polling thread: starting...");
    std::lock_guard lifecycle(lifecycleMutex);
    std::lock_guard lock(transceiveMutex);
    if (running)
        return {};
    // A thread of an earlier run may still sit in its read (after a disconnect): end it before the
    // new run sets the flag that would keep it looping.
    if (pollingThread.joinable()) {
        usb->interruptReads(true);
        pollingThread.join();
    }
    // Reads must be re-enabled before the new thread starts, or each of its reads would come back
    // interrupted.
    usb->interruptReads(false);
    consecutiveTimeouts = 0;
    reconnectPending = false;
    // Set before the thread exists so its loop does not end at once.
    running = true;
    if (!openDevice())
        return generic(ENOENT);
    pollingThread = std::thread([this] {
        while (running)
            poll();
    });
    logger.log(Log::Debug, "Polling thread: started");
    return {};
}

void Transport::stop() {
    logger.log(Log::Debug, "Polling thread: stopping...");
    {
        std::lock_guard lock(lifecycleMutex);
        endRun();
        if (pollingThread.joinable())
            pollingThread.join();
    }
    logger.log(Log::Debug, "Polling thread: stopped");
}

// Ends the run without joining; the thread leaves its loop by itself and the next start, stop or
// destructor joins it.
void Transport::disconnect() {
    std::lock_guard lock(lifecycleMutex);
    endRun();
}

// Each empty lock before a notify makes a waiter that checked its predicate under that mutex
// before running was cleared already be waiting, so the wake-up is not lost.
void Transport::endRun() {
    active = false;
    running = false;
    usb->interruptReads(true);
    { std::lock_guard lock(sleepMutex); }
    sleepWake.notify_all();
    // A request still waiting for its answer gives up now instead of at its timeout.
    { std::lock_guard lock(responseMutex); }
    responseArrived.notify_all();
}

// Retries with doubling pauses up to reconnectMaxDelay until reconnectWindow has passed; e.g. with
// 100 ms and a cap of 1 s the pauses are 100, 200, 400, 800, 1000, 1000 ms. Returns false at once
// when the run is ended during a pause.
bool Transport::reopenAfterLoss() {
    const auto giveUp = std::chrono::steady_clock::now() + timing.reconnectWindow;
    for (auto pause = timing.reconnectDelay;; pause = std::min(pause * 2, timing.reconnectMaxDelay)) {
        sleepUnlessStopped(pause);
        if (!running)
            return false;
        if (usb->open(vendorId, productId, outEndpoint, inEndpoint))
            return true;
        active = false;
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        logger.log(Log::Debug, "Reopening USB failed (%s), trying again", usb->errorStr().c_str());
    }
}

// Returns early when endRun clears running and notifies.
void Transport::sleepUnlessStopped(std::chrono::milliseconds duration) {
    std::unique_lock lock(sleepMutex);
    sleepWake.wait_for(lock, duration, [this] { return !running; });
}

// The timestamp is formatted outside the lock; only the push is shared with printRingBuffer.
void Transport::trace(const std::string& line) {
    const std::string entry = String::format("ts=%s %s", localTimeText().c_str(), line.c_str());
    std::lock_guard lock(traceMutex);
    ringBuffer.push(entry);
}

// Copies and clears under the lock, then logs outside it, so each line is printed once and tracing
// is not held up by logging.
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

// Queues the answer only while a request has its mailbox open; false tells poll to log the frame
// as dropped.
bool Transport::deliver(const Bytes& frame, const Message& message) {
    {
        std::lock_guard lock(responseMutex);
        if (!waiting)
            return false;
        answers.push_back(Answer{frame, message});
    }
    responseArrived.notify_all();
    return true;
}

// Starts every request with an empty queue, so nothing left from an earlier request is read as
// this one's answer.
void Transport::openMailbox() {
    std::lock_guard lock(responseMutex);
    answers.clear();
    waiting = true;
}

void Transport::closeMailbox() {
    std::lock_guard lock(responseMutex);
    waiting = false;
    answers.clear();
}

// Nothing queued by the deadline, or the run ended with nothing queued, gives nullopt; answers
// already queued are still returned after a stop.
std::optional<Transport::Answer> Transport::nextAnswer(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(responseMutex);
    responseArrived.wait_until(lock, deadline, [this] { return !answers.empty() || !running; });
    if (answers.empty())
        return std::nullopt;
    Answer answer = std::move(answers.front());
    answers.pop_front();
    return answer;
}

// One read per loop turn. Timeouts and interrupts return so the loop rechecks running; a lost
// device sets reconnectPending and is reopened, and a reopen that fails while still running ends
// the run. Other read errors pause readErrorDelay so the loop does not spin.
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
            if (!reopenAfterLoss() && running) {
                logger.log(Log::Error, "Failed to open USB: %s", usb->errorStr().c_str());
                active = false;
                running = false;
            }
            return;
        default:
            logger.log(Log::Error, "Reading from USB failed with: %s", usb->errorStr().c_str());
            sleepUnlessStopped(timing.readErrorDelay);
            return;
        }
    }

    // Any received frame, even a malformed one, marks the device active; only a well-formed one
    // updates the reception time below.
    active = true;
    const std::string hex = String::toHex(frame);
    const auto message = parse(frame);
    if (!message) {
        logger.log(Log::Warning, "rx=%s error=\"skipping malformed packet\"", hex.c_str());
        return;
    }
    lastReceptionTime = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::string status = toStr(static_cast<Status>(message->code));

    // Events go only to the signal, on this thread, and never into a request's mailbox.
    if (isEventCode(message->code)) {
        const std::string line = String::format("rx=%s status=%s", hex.c_str(), status.c_str());
        logger.log(Log::Debug, "%s", line.c_str());
        trace(line);
        eventSignal.emit(*message);
        return;
    }
    if (!deliver(frame, *message))
        logDropped(Answer{frame, *message});
}

// answered tells a device error status (an answer came) from a request that got nothing back; only
// the latter may be sent once more.
Transport::Result Transport::transceive(const Bytes& payload) {
    std::lock_guard lock(transceiveMutex);
    try {
        if (!running)
            return tl::unexpected(generic(ENOTCONN));
        bool answered = false;
        Result result = transceiveInternal(payload, answered);
        if (result || answered)
            return result;
        // The polling thread reopened the device since the last answer, so this request may have been
        // lost on the way: the mark is spent on this failure, whatever comes of it.
        if (!reconnectPending.exchange(false) || !running)
            return result;
        // Only a request that reads is sent again. Any other may have reached the device whole and been
        // carried out (a time-out loses only the answer): a second Move would be a second ticket, so the
        // caller gets the error and the status poll finds out what the device did.
        if (!isReadRequest(payload))
            return result;
        // The device is reopened on the caller's thread before the single resend.
        if (!openDevice())
            return tl::unexpected(generic(ENOTCONN));
        return transceiveInternal(payload, answered);
    } catch (const std::exception& e) {
        logger.log(Log::Error, "transceive: %s", e.what());
        return tl::unexpected(generic(EPROTO));
    }
}

// Ends the run; ENOENT when the device is gone, UsbError for any other write failure.
std::error_code Transport::writeFailed() {
    const int usbError = usb->error();
    logger.log(Log::Error, "Writing to USB failed with: %s", usb->errorStr().c_str());
    printRingBuffer();
    endRun();
    if (usbError == LIBUSB_ERROR_NO_DEVICE)
        return generic(ENOENT);
    return make_error_code(Status::UsbError);
}

// The third timeout in a row ends the run; any answer in transceiveInternal, and each start, reset
// the count.
void Transport::countTimeout() {
    if (++consecutiveTimeouts >= 3) {
        logger.log(Log::Error, "Disconnecting due to 3 consecutive timeouts");
        printRingBuffer();
        endRun();
    }
}

// seq shown is the counter's current value, not the number of the request the dropped answer
// belonged to.
void Transport::logDropped(const Answer& answer) {
    const std::string line = String::format("seq=%zu rx=%s status=%s [ignored]", std::size_t{sequence.load()},
                                            String::toHex(answer.frame).c_str(),
                                            toStr(static_cast<Status>(answer.message.code)).c_str());
    logger.log(Log::Error, "%s", line.c_str());
    trace(line);
}

namespace {

// Read-only requests whose answers never change: the serial number, then the model.
const Transport::Bytes probes[] = {{static_cast<uint8_t>(Command::GetInfo), 0x01},
                                   {static_cast<uint8_t>(Command::GetInfo), 0x04}};

} // namespace

// Only probe payloads are recorded, each once: a lost probe may still get a late answer, so its
// answer can no longer prove the stream is in step.
void Transport::markLost(const Bytes& payload) {
    const bool probe = std::find(std::begin(probes), std::end(probes), payload) != std::end(probes);
    if (probe && std::find(lost.begin(), lost.end(), payload) == lost.end())
        lost.push_back(payload);
}

// Prefers a probe that is not lost and has a known answer, then the first one not lost; when both
// are lost it falls back to probes[0].
const Transport::Bytes& Transport::chooseProbe() const {
    const Bytes* unknown = nullptr;
    for (const Bytes& probe : probes) {
        if (std::find(lost.begin(), lost.end(), probe) != lost.end())
            continue;
        if (probeAnswers.count(probe))
            return probe;
        if (!unknown)
            unknown = &probe;
    }
    return unknown ? *unknown : probes[0];
}

// Up to resyncProbes rounds, each sending one probe and collecting answers until pingTimeout. With
// no known answer: round one gets a single clean answer A, round two gets A again, so A is stored
// and the stream is in step; if round two gets A plus a late answer, the window is not clean and
// previous is reset.
std::error_code Transport::resynchronise() {
    // Without a known answer a probe's answer is only recognised when two probes in a row each got
    // exactly one answer, the same one: a late answer in between shows as a second answer or a change.
    std::optional<Bytes> previous;
    int sent = 0;
    bool inStep = false;
    while (!inStep && sent < timing.resyncProbes && running) {
        const Bytes& probe = chooseProbe();
        const auto known = probeAnswers.find(probe);
        const bool recognisable =
            known != probeAnswers.end() && std::find(lost.begin(), lost.end(), probe) == lost.end();
        const Bytes frame = serialize(probe);
        const std::size_t seq = sequence.fetch_add(1);
        const std::string txLine =
            String::format("seq=%zu tx=%s cmd=%s [resync]", seq, String::toHex(frame).c_str(),
                           toStr(Command::GetInfo).c_str());
        logger.log(Log::Debug, "%s", txLine.c_str());
        trace(txLine);
        openMailbox();
        if (usb->writeBytes(frame) < static_cast<int>(frame.size())) {
            closeMailbox();
            return writeFailed();
        }
        ++sent;
        const auto deadline = std::chrono::steady_clock::now() + timing.pingTimeout;
        std::vector<Answer> window;
        if (recognisable) {
            // No earlier request of this kind is outstanding: its one answer shows the stream in step.
            while (const auto answer = nextAnswer(deadline)) {
                // Stops at the first answer matching the known one; anything before it is dropped,
                // and anything after is cleared with the mailbox.
                if (answer->message.code == 0 && answer->message.data == known->second) {
                    inStep = true;
                    break;
                }
                logDropped(*answer);
            }
        } else {
            while (const auto answer = nextAnswer(deadline))
                window.push_back(*answer);
            const bool clean = window.size() == 1 && window[0].message.code == 0;
            if (clean && previous && *previous == window[0].message.data) {
                probeAnswers[probe] = window[0].message.data;
                inStep = true;
            }
            previous = clean ? std::optional<Bytes>(window[0].message.data) : std::nullopt;
            if (!clean)
                for (const auto& answer : window)
                    logDropped(answer);
        }
        // Answers arriving after the deadline are discarded with the mailbox.
        closeMailbox();
        if (!inStep && recognisable)
            markLost(probe); // its answer may come late: not a probe to recognise any more
    }
    if (!running)
        return generic(ENOTCONN);
    if (!inStep) {
        // Still out of step: the request is not sent, so nothing is carried out twice.
        countTimeout();
        return generic(ETIMEDOUT);
    }
    logger.log(Log::Debug, "resync: in step after %d probe(s)", sent);
    // Back in step, both probes become usable again.
    outOfStep = false;
    lost.clear();
    return {};
}

Transport::Result Transport::transceiveInternal(const Bytes& payload, bool& answered) {
    answered = false;
    if (!running)
        return tl::unexpected(generic(ENOTCONN));
    // An empty payload throws out_of_range here, which transceive turns into EPROTO.
    const uint8_t command = payload.at(0);
    if (outOfStep)
        if (const std::error_code error = resynchronise())
            return tl::unexpected(error);
    const std::size_t seq = sequence.fetch_add(1);
    const Bytes frame = serialize(payload);
    const std::string txLine = String::format("seq=%zu tx=%s cmd=%s", seq, String::toHex(frame).c_str(),
                                              toStr(static_cast<Command>(command)).c_str());
    logger.log(Log::Debug, "%s", txLine.c_str());
    trace(txLine);

    std::chrono::milliseconds timeout = timing.answerTimeout;
    const bool printStatusAnswer = command == static_cast<uint8_t>(Command::Move);
    // GetInfo with sub-code 0x01 (the serial-number probe) waits pingTimeout, Move waits
    // moveTimeout, every other request answerTimeout.
    if (command == static_cast<uint8_t>(Command::GetInfo) && payload.size() > 1 && payload[1] == 0x01)
        timeout = timing.pingTimeout;
    else if (printStatusAnswer)
        timeout = timing.moveTimeout;

    openMailbox();
    // A stop between the check above and opening the mailbox would leave nobody to wake this request.
    if (!running) {
        closeMailbox();
        return tl::unexpected(generic(ENOTCONN));
    }

    if (usb->writeBytes(frame) < static_cast<int>(frame.size())) {
        closeMailbox();
        // The device may answer a partial frame later, so the stream can no longer be trusted to
        // pair answers with requests.
        outOfStep = true; // part of the frame may have gone out, and the device may answer it
        markLost(payload);
        return tl::unexpected(writeFailed());
    }

    // The first answer is this request's; later ones for it are dropped with the mailbox.
    const auto answer = nextAnswer(std::chrono::steady_clock::now() + timeout);
    closeMailbox();
    if (!answer) {
        // The answer may still come, also after a stop and a new start.
        outOfStep = true;
        markLost(payload);
        if (!running)
            return tl::unexpected(generic(ENOTCONN));
        countTimeout();
        return tl::unexpected(generic(ETIMEDOUT));
    }

    // An answer, even an error status, proves the link works: the timeout count and the reconnect
    // mark are reset.
    answered = true;
    consecutiveTimeouts = 0;
    reconnectPending = false;
    // Only a successful probe answer is kept, for later recognition in resynchronise.
    if (answer->message.code == 0 &&
        std::find(std::begin(probes), std::end(probes), payload) != std::end(probes))
        probeAnswers[payload] = answer->message.data;
    const std::string hex = String::toHex(answer->frame);
    const std::string status = toStr(static_cast<Status>(answer->message.code));
    const auto movePrintStatus =
        printStatusAnswer ? Decode::printStatus(answer->message.code, answer->message.data) : std::nullopt;
    // When Decode::printStatus yields a value for a Move answer, that value is returned as the
    // error instead of the data.
    if (movePrintStatus) {
        const std::error_code printStatus = make_error_code(*movePrintStatus);
        const std::string line = String::format("seq=%zu rx=%s status=%s print_status=%s", seq, hex.c_str(),
                                                status.c_str(), printStatus.message().c_str());
        logger.log(Log::Debug, "%s", line.c_str());
        trace(line);
        return tl::unexpected(printStatus);
    }
    const std::string line = String::format("seq=%zu rx=%s status=%s data=%s", seq, hex.c_str(),
                                            status.c_str(), String::toHex(answer->message.data).c_str());
    logger.log(Log::Debug, "%s", line.c_str());
    trace(line);
    // A non-zero code becomes a Status error; answered stays true, so transceive does not resend.
    if (answer->message.code != 0)
        return tl::unexpected(make_error_code(static_cast<Status>(answer->message.code)));
    return answer->message.data;
}

} // namespace DdmHoptSchuler::ParkingTicketDispenser
