/*
 * Runs one command exchange with the printer and turns reply codes into error codes. execute holds
 * commandMutex for the whole exchange. waitAck sends the frame on a worker thread and waits up to
 * timing.ackLimit for the acknowledge byte, then waitResponse reads the reply on a second worker
 * within timing.replyLimit. Each worker holds linkMutex around its link call and reports back
 * through a local mutex, flag and condition variable, and endWorker joins it, raising abandon
 * first if the wait ran out. dispose, eject, setters and print read the middle character or all of
 * the reply code; replyToString formats a reply for logging.
 */
#include "dispensers/eltra/Driver.h"

#include "Helpers.h"
#include "String.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <vector>

namespace zelmo::Corvane::Dispensers::EltraSistemi::ELG150191 {

namespace {

// Every byte of text as hex, passed with true to bytesToHex; it is logged beside the readable form
// of the command letter and its data.
std::string spacedHex(const std::string& text) {
    return Helpers::bytesToHex(std::vector<unsigned char>(text.begin(), text.end()), true);
}

// At least two lower-case hex digits; wider values keep all their digits.
std::string hex2(unsigned value) {
    // Sixteen bytes hold any unsigned value in hex, so snprintf never truncates: 5 gives "05",
    // 0x1ab gives "1ab".
    char text[16];
    std::snprintf(text, sizeof(text), "%02x", value);
    return text;
}

} // namespace

std::error_code Driver::execute(std::string& response, std::string& code, char command,
                                const std::string& data) {
    // Firmware upgrade and resource upload take this same mutex, so no acknowledge or reply of
    // another exchange can interleave with this one.
    std::lock_guard<std::mutex> lock(commandMutex);
    // Commands with the letter '?' are sent without this Info line.
    if (command != '?') {
        const std::string letter(1, command);
        log(Log::Info, "Sending command '%c' [%s] with data '%s' [%s]", command, spacedHex(letter).c_str(),
            data.c_str(), spacedHex(data).c_str());
    }
    // A missing or wrong acknowledge returns before any reply is read, leaving response and code
    // as the caller passed them.
    const std::error_code ec = waitAck(command, data);
    if (ec)
        return ec;
    return waitResponse(command, response, code);
}

// The worker is never killed: once the caller's limit has run out it raises the abandon flag, which
// every blocking step of the link looks at, so the worker returns within one wait slice and is joined.
void Driver::endWorker(std::thread& worker, std::mutex& mutex, const bool& done) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (done) {
            log(Log::Debug, "Wrapper thread was done. joining...");
        } else {
            log(Log::Warning, "Wrapper thread was not done. Killing!");
            abandon = true;
        }
    }
    worker.join();
}

std::error_code Driver::waitAck(char command, const std::string& data) {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int answer = 0;

    // Cleared before the worker starts, so a flag raised by an earlier timed-out exchange cannot
    // cut this one short.
    abandon = false;
    // The worker captures these locals by reference; every path below joins it through endWorker
    // before they go out of scope.
    std::thread worker([&] {
        const elx_cmd cmd{command, data.data(), static_cast<int>(data.size())};
        int result = 0;
        {
            std::lock_guard<std::mutex> link(linkMutex);
            // The first byte after the frame is taken as its acknowledge: a late answer of an exchange
            // given up earlier must not be that byte.
            if (conf.fd >= 0)
                tcflush(conf.fd, TCIFLUSH);
            result = send_cmd(&cmd, &conf);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            answer = result;
            done = true;
        }
        cv.notify_all();
    });

    bool answered = false;
    int received = 0;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // False only when the limit ran out with done still unset; answer is copied under the same
        // lock the worker wrote it under.
        answered = cv.wait_for(lock, timing.ackLimit, [&] { return done; });
        received = answer;
    }
    if (!answered) {
        log(Log::Warning, "ACK timed-out");
        // The join happens even on timeout, so Timeout is returned only once the worker has left
        // the link.
        endWorker(worker, mutex, done);
        return ErrorCode::Timeout;
    }
    endWorker(worker, mutex, done);
    if (received == ELX_ACK)
        return ErrorCode::Success;
    // The low byte is shown as signed: a received 0xFF logs as -1, 0x15 as 21.
    log(Log::Warning, "ACK failed. received: %d", static_cast<int>(static_cast<signed char>(received)));
    return ErrorCode::ModuleFailedToAcknowledge;
}

std::error_code Driver::waitResponse(char command, std::string& response, std::string& code) {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;

    abandon = false;
    // reply is the member the worker fills; emptying it first keeps a reply left from an earlier
    // exchange from passing as this one's.
    reply.reset();
    std::thread worker([&] {
        elx_reply* answer = nullptr;
        {
            std::lock_guard<std::mutex> link(linkMutex);
            answer = wait_reply(&conf, nullptr, &Driver::waitCallback);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            reply.reset(answer);
            done = true;
        }
        cv.notify_all();
    });

    bool finished = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        finished = cv.wait_for(lock, timing.replyLimit, [&] { return done; });
    }
    if (!finished) {
        log(Log::Warning, "Reply timed-out");
        endWorker(worker, mutex, done);
        // Whatever the worker stored before it was joined is dropped, so a Timeout never leaves a
        // reply behind.
        reply.reset();
        return ErrorCode::Timeout;
    }
    endWorker(worker, mutex, done);

    if (!reply)
        return ErrorCode::MalformedResponse;
    // Moving into a local empties the member and frees the reply on every return below.
    const ReplyPtr answer = std::move(reply);
    // The link gave up polling before the printer had its reply ready.
    if (answer->error == 1)
        return ErrorCode::Timeout;
    // An EOT inside the header cut the reply short: without its command letter and all three code
    // characters it says nothing about the outcome (a cut print reply must never count as printed).
    if (answer->cmd == 0 || std::memchr(answer->code, 0, sizeof(answer->code)) != nullptr) {
        log(Log::Warning, "Reply header cut short: refused");
        return ErrorCode::MalformedResponse;
    }
    // data is read up to its terminating NUL, while code keeps exactly sizeof(code) characters,
    // which the header check has shown to be non-NUL.
    response = std::string(answer->data);
    code = std::string(answer->code, sizeof(answer->code));
    // A whole reply to another command letter yields UnknownError, with response and code already
    // filled.
    return answer->cmd == command ? ErrorCode::Success : ErrorCode::UnknownError;
}

void Driver::waitCallback(int value) {
    // Only -1, -2 and ELX_DLE are logged; every other value passes silently.
    if (value == -1 || value == -2)
        Log::error("WaitCallback: Error(%d)", value);
    else if (value == ELX_DLE)
        // The printer asks for patience at least once in nearly every exchange, a status poll
        // included: at Info it would fill the journal of an idle machine.
        Log::debug("WaitCallback: Wait");
}

ErrorCode Driver::reportToEc(const std::string& code) {
    // Built once; codes match only as exact text. "020" and "100" both give JammingError, while
    // "000" or any unlisted code gives UnknownError, which print counts as a good print.
    static const std::vector<std::pair<const char*, ErrorCode>> table = {
        {"007", ErrorCode::LastTicket},
        {"006", ErrorCode::SecondFromLastTicket},
        {"008", ErrorCode::TicketInMouth},
        {"010", ErrorCode::NoMoreTickets},
        {"020", ErrorCode::JammingError},
        {"030", ErrorCode::TicketInTransport},
        {"040", ErrorCode::ValueOutOfRange},
        {"070", ErrorCode::FontNotPresent},
        {"100", ErrorCode::JammingError},
        {"500", ErrorCode::MalformedRequest},
        {"700", ErrorCode::WrongDeviceConfiguration},
        {"900", ErrorCode::WrongPrinterConfiguration},
    };
    for (const auto& [text, ec] : table)
        if (code == text)
            return ec;
    return ErrorCode::UnknownError;
}

// Byte fields print through hex2, the data only when data_len is positive and as exactly data_len
// bytes, and the LRC masked to four hex digits, so an lrc of 0x1A prints "001a".
std::string Driver::replyToString(const elx_reply& r) {
    std::string text;
    text += "Type    : 0x" + hex2(static_cast<unsigned char>(r.type)) + "\n";
    text += "Error   : 0x" + hex2(static_cast<unsigned char>(r.error)) + "\n";
    text += "Cmd     : 0x" + hex2(static_cast<unsigned char>(r.cmd)) + "\n";
    text += "Addr    : 0x" + hex2(static_cast<unsigned char>(r.addr)) + "\n";
    for (int i = 0; i < 3; ++i)
        text += "Code[" + std::to_string(i) + "] : 0x" + hex2(static_cast<unsigned char>(r.code[i])) + "\n";
    text += "Data len: 0x" + hex2(r.data_len) + "\n";
    if (r.data_len > 0)
        text += "Data    : " + std::string(r.data, r.data_len) + "\r\n";
    char lrc[16];
    std::snprintf(lrc, sizeof(lrc), "%04x", static_cast<unsigned>(r.lrc) & 0xFFFF);
    text += std::string("LRC     : 0x") + lrc + "\n";
    return text;
}

std::error_code Driver::dispose() {
    log(Log::Info, "Disposing paper ticket...");
    std::string response;
    std::string code;
    if (const std::error_code ec = execute(response, code, ':', ""))
        return ec;
    // The middle code character picks the outcome; '2' also sets jammed, which stays set after
    // this call.
    switch (code[1]) {
    case '0':
        return ErrorCode::Success;
    case '1':
        return ErrorCode::NoTicketInMouth;
    case '2':
        jammed = true;
        return ErrorCode::JammingError;
    case '4':
        return ErrorCode::TicketAlreadyDisposed;
    case '8':
        return ErrorCode::TicketNotDisposed;
    default:
        return ErrorCode::UnknownError;
    }
}

std::error_code Driver::eject() {
    log(Log::Info, "Ejecting paper ticket...");
    std::string response;
    std::string code;
    if (const std::error_code ec = execute(response, code, '@', ""))
        return ec;
    switch (code[1]) {
    case '0':
        log(Log::Info, "Ticket ejected successfully");
        return ErrorCode::Success;
    case '2':
        jammed = true;
        return ErrorCode::JammingError;
    case '4':
        return ErrorCode::NoTicketUnderAntena;
    default:
        return ErrorCode::UnknownError;
    }
}

// Refuses without sending anything to the printer.
std::error_code Driver::park() {
    log(Log::Error, "%s: Not implemented", "park");
    return ErrorCode::MalformedRequest;
}

// Any status answer counts as alive; only getStatus's error is passed on.
std::error_code Driver::ping() {
    const auto status = getStatus();
    if (!status)
        return status.error();
    return ErrorCode::Success;
}

tl::expected<std::string, std::error_code> Driver::getFirmwareVersion() {
    std::string response;
    std::string code;
    // The firmware version is the reply's data text; the reply code is not looked at.
    if (const std::error_code ec = execute(response, code, '}', ""))
        return tl::unexpected(ec);
    return response;
}

} // namespace zelmo::Corvane::Dispensers::EltraSistemi::ELG150191
