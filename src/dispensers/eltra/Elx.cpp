/*
 * Drives a printer over a serial line with a framed byte protocol: init_conf fills an elx_conf
 * with defaults and may open a debug log, open_dev puts the port into raw mode, and close_dev
 * releases both. Every wait is cut into 20 ms slices so that elx_abandoned can end an exchange
 * early. send_cmd writes one framed command and returns the single answer byte, poll_dev sends an
 * enquiry and parses one reply frame into a heap elx_reply, and wait_reply repeats polls until a
 * data frame arrives. Replies are calloc'ed and handed back both as the return value and through
 * the optional out pointer; release_reply frees them.
 */
#include "dispensers/eltra/Elx.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Longest single wait inside the link; the abandon flag is looked at between two slices.
constexpr long SLICE_US = 20000;

// A reply frame longer than this is not a printer reply: give up reading it.
constexpr int MAX_FRAME_BYTES = 4 * ELX_DATA_SIZE;

// Debug log names tried for one time stamp before the log is left off.
constexpr int MAX_LOG_NAME_TRIES = 100;

// Drained bytes after which draining stops even if the line keeps talking.
constexpr int MAX_DRAIN_BYTES = 64 * 1024;

// Converts a timeval to microseconds; the default one-second read timeout gives 1000000.
long toMicros(const timeval& tv) {
    return tv.tv_sec * 1000000L + tv.tv_usec;
}

// Sleeps ms milliseconds in slices; false when the exchange was abandoned meanwhile.
bool sliced_sleep(const elx_conf* conf, int ms) {
    // A 200 ms interval becomes 200000 us, slept as ten 20 ms slices with the abandon flag checked
    // before each one.
    long remaining = static_cast<long>(ms) * 1000L;
    while (remaining > 0) {
        if (elx_abandoned(conf))
            return false;
        const long step = remaining < SLICE_US ? remaining : SLICE_US;
        usleep(static_cast<useconds_t>(step));
        remaining -= step;
    }
    // The flag is checked once more after the last slice, so an abandon during that slice is still
    // reported.
    return !elx_abandoned(conf);
}

// One byte with the retry rule of the link: timeouts are retried up to max_retries times.
// Returns the byte, or -1 when it cannot be had. Timeouts are logged when log_timeouts is set.
int read_with_retries(elx_conf* conf, bool log_timeouts) {
    unsigned char byte = 0;
    int timeouts = 0;
    // With the defaults this waits through up to 10 timeouts of 1 s each; a max_retries of zero or
    // less gives -1 at once without reading.
    while (timeouts < conf->max_retries) {
        if (elx_abandoned(conf))
            return -1;
        // rdch_dev stores its negative results through an unsigned char: -1 (timeout) arrives as
        // 0xFF, -2 (no descriptor or poll failure) as 0xFE and -3 (failed read) as 0xFD, and only
        // 0xFF is retried.
        rdch_dev(conf, &byte);
        if (byte == 0xFD || byte == 0xFE)
            return -1;
        if (byte != 0xFF)
            return byte;
        ++timeouts;
        if (log_timeouts)
            dbg(conf, "rdch_dev timeout %d/%d\r\n", timeouts, conf->max_retries);
    }
    if (log_timeouts)
        dbg(conf, "Reached max retries %d\r\n", conf->max_retries);
    return -1;
}

// Zeroed, so type, error, data_len and any header field that is never received start at 0.
elx_reply* new_reply() {
    return static_cast<elx_reply*>(std::calloc(1, sizeof(elx_reply)));
}

// Parser stages of a reply frame after its STX: five header bytes, data up to ETX, two LRC
// characters, then anything until EOT.
enum class FrameState { Header, Data, Lrc, Trailer };

} // namespace

extern "C" {

// Sets the defaults the other functions read, including fd = -1 and no abandon flag, so it has to
// run before open_dev. The log is opened only when debug is nonzero.
void init_conf(elx_conf* conf, char debug) {
    conf->poll_interval_ms = 200;
    conf->max_polls = 100;
    conf->address = 0;
    conf->read_timeout.tv_sec = 1;
    conf->read_timeout.tv_usec = 0;
    conf->max_retries = 10;
    conf->debug = debug;
    std::memset(conf->log_name, 0, sizeof(conf->log_name));
    // elx_timefmt returns a malloc'ed string or null; null gives an empty stamp, and the string is
    // freed after the loop.
    char* stamp = elx_timefmt();
    std::snprintf(conf->log_name, sizeof(conf->log_name), "dbg_elx_%s.log", stamp != nullptr ? stamp : "");
    conf->log = nullptr;
    // Names have one-second stamps and a mode detection is often followed by a start in the same
    // second: each open gets a file of its own ("-2", "-3", ... after the stamp) instead of emptying
    // the previous one.
    for (int n = 1; debug && conf->log == nullptr && n <= MAX_LOG_NAME_TRIES; ++n) {
        if (n > 1)
            std::snprintf(conf->log_name, sizeof(conf->log_name), "dbg_elx_%s-%d.log",
                          stamp != nullptr ? stamp : "", n);
        // Mode "wx" creates the file only if it does not exist yet, so an existing name fails with
        // EEXIST and the next suffix is tried; any other error leaves the log off.
        conf->log = std::fopen(conf->log_name, "wx");
        if (conf->log == nullptr && errno != EEXIST)
            break;
    }
    std::free(stamp);
    std::memset(conf->port, 0, sizeof(conf->port));
    // Copying at most size - 1 bytes after the memset keeps the port string terminated.
    std::strncpy(conf->port, "/dev/ttyUSB0", sizeof(conf->port) - 1);
    conf->baud = B9600;
    conf->fd = -1;
    conf->abandon = nullptr;
}

// Opens conf->port and switches it to raw 8-bit mode; on success the descriptor is stored in
// conf->fd and returned, on any failure conf->fd is -1 and -1 is returned.
int open_dev(elx_conf* conf) {
    dbg(conf, "Opening serial port '%s'\r\n", conf->port);
    const int fd = open(conf->port, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        dbg(conf, "error opening %s\r\n", conf->port);
        conf->fd = -1;
        return -1;
    }
    dbg(conf, "Opened serial port (FD=%d)\r\n", fd);

    termios current{};
    tcgetattr(fd, &current);

    termios settings{};
    // Settings are built from zero: no echo, no canonical line editing and no output processing;
    // CLOCAL ignores modem control lines and IGNPAR drops bytes with framing or parity errors.
    settings.c_iflag = IGNPAR;
    settings.c_oflag = 0;
    settings.c_cflag = conf->baud | CS8 | CREAD | CLOCAL;
    settings.c_lflag = 0;
    // VMIN 1 with VTIME 0 makes read block for one byte; the code only reads after poll has
    // reported data.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    cfsetispeed(&settings, conf->baud);
    cfsetospeed(&settings, conf->baud);

    // A device that does not take line settings is not a serial line we can talk to.
    if (tcflush(fd, TCIFLUSH) != 0 || tcsetattr(fd, TCSANOW, &settings) != 0) {
        dbg(conf, "error configuring %s: %d\r\n", conf->port, errno);
        close(fd);
        conf->fd = -1;
        return -1;
    }
    conf->fd = fd;
    return fd;
}

// Returns the result of close, or -1 when no port was open; a second call finds fd -1 and log null
// and only returns -1.
int close_dev(elx_conf* conf) {
    int result = -1;
    if (conf->fd >= 0) {
        dbg(conf, "Closing serial port (FD=%d)\r\n", conf->fd);
        result = close(conf->fd);
        conf->fd = -1;
    }
    // The debug log belongs to the open link; a new init_conf opens the next one. A log that stayed
    // empty goes: a printer re-initialised every few seconds would otherwise fill the directory.
    if (conf->log != nullptr) {
        struct stat info {};
        const bool empty = fstat(fileno(conf->log), &info) == 0 && info.st_size == 0;
        std::fclose(conf->log);
        conf->log = nullptr;
        if (empty)
            std::remove(conf->log_name);
    }
    return result;
}

// Discards pending input: it reads until a timeout or error (negative result) or a byte with the
// high bit set, at most 65536 bytes. Each read waits up to read_timeout, so an idle line costs one
// full timeout.
void consume_usb_inbuffer(elx_conf* conf) {
    for (int drained = 0; drained < MAX_DRAIN_BYTES; ++drained) {
        const int byte = rdch_dev(conf, nullptr);
        if (byte < 0 || (byte & 0x80) != 0)
            return;
    }
}

// Waits up to read_timeout for one byte: returns it (0 to 255), -1 on timeout or abandon, -2 when
// no descriptor is open or poll fails, and -3 when read fails. out, when given, receives the
// result cast to unsigned char.
int rdch_dev(elx_conf* conf, unsigned char* out) {
    long remaining = toMicros(conf->read_timeout);
    int result = -1;
    for (;;) {
        if (conf->fd < 0) {
            result = -2;
            break;
        }
        if (elx_abandoned(conf))
            break;
        const long step = remaining < SLICE_US ? remaining : SLICE_US;
        // poll, not select: an fd_set cannot hold a descriptor at or above FD_SETSIZE.
        pollfd pfd{conf->fd, POLLIN, 0};
        // The slice is rounded up to whole milliseconds, so a remainder below 1 ms still waits 1
        // ms rather than 0.
        const int ready = poll(&pfd, 1, static_cast<int>((step + 999) / 1000));
        if (ready < 0 || (ready > 0 && (pfd.revents & POLLNVAL) != 0)) {
            // A signal that interrupts poll restarts the same slice without counting it against
            // the timeout.
            if (ready < 0 && errno == EINTR)
                continue;
            dbg(conf, "select error: %d.\r\n", ready < 0 ? errno : EBADF);
            result = -2;
            break;
        }
        if (ready > 0) {
            unsigned char byte = 0;
            result = read(conf->fd, &byte, 1) == 1 ? byte : -3;
            break;
        }
        remaining -= step;
        if (remaining <= 0)
            break;
    }
    if (out != nullptr)
        *out = static_cast<unsigned char>(result);
    return result;
}

// Writes one byte once the port reports it writable within read_timeout; returns 1 on success and
// -1 on timeout, abandon, closed port, or poll or write error.
int wrch_dev(elx_conf* conf, unsigned char byte) {
    long remaining = toMicros(conf->read_timeout);
    while (conf->fd >= 0 && !elx_abandoned(conf)) {
        pollfd pfd{conf->fd, POLLOUT, 0};
        const long step = remaining < SLICE_US ? remaining : SLICE_US;
        const int ready = poll(&pfd, 1, static_cast<int>(step / 1000));
        if (ready < 0 && errno != EINTR)
            return -1;
        if (ready > 0) {
            if ((pfd.revents & POLLOUT) == 0)
                return -1;
            return write(conf->fd, &byte, 1) == 1 ? 1 : -1;
        }
        remaining -= step;
        if (remaining <= 0)
            return -1;
    }
    return -1;
}

// Builds DC2, STX, address, command, data, ETX, two LRC characters and EOT, hence data_len + 8
// bytes, and writes them one by one. The result is the first reply byte, -1 when a write fails,
// and -2 on a read error or when every attempt timed out.
int send_cmd(const elx_cmd* cmd, elx_conf* conf) {
    // A null data pointer or a non-positive length sends no data bytes.
    const int data_len = cmd->data != nullptr && cmd->data_len > 0 ? cmd->data_len : 0;
    std::vector<unsigned char> frame(static_cast<std::size_t>(data_len) + 8);
    frame[0] = ELX_DC2;
    frame[1] = ELX_STX;
    // Address 0 in conf means the default address.
    frame[2] = conf->address != 0 ? static_cast<unsigned char>(conf->address) : ELX_DEFAULT_ADDRESS;
    frame[3] = static_cast<unsigned char>(cmd->cmd);
    if (data_len > 0)
        std::memcpy(&frame[4], cmd->data, static_cast<std::size_t>(data_len));
    const std::size_t etx = 4 + static_cast<std::size_t>(data_len);
    frame[etx] = ELX_ETX;
    frame[etx + 3] = ELX_EOT;

    dbg(conf, "TX> ");
    // The LRC is the XOR of every byte from DC2 through ETX, sent as two characters that are each
    // nibble plus 0x30; 0x3A gives 0x33 then 0x3A. Those two positions are filled inside the loop
    // because the LRC is complete only once ETX has been passed.
    unsigned char lrc = 0;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        if (i <= etx)
            lrc ^= frame[i];
        else if (i == etx + 1)
            frame[i] = static_cast<unsigned char>((lrc >> 4) + 0x30);
        else if (i == etx + 2)
            frame[i] = static_cast<unsigned char>((lrc & 0x0F) + 0x30);
        if (wrch_dev(conf, frame[i]) != 1) {
            dbg(conf, "%.2X ", frame[i]);
            return -1;
        }
        dbg(conf, "%.2X ", frame[i]);
    }
    dbg(conf, "\r\n");

    dbg(conf, "RX> ");
    // Starts as the timeout value, so zero retries or an abandon before the first read end in -2.
    unsigned char byte = 0xFF;
    for (int attempt = 0; attempt < conf->max_retries && !elx_abandoned(conf); ++attempt) {
        rdch_dev(conf, &byte);
        dbg(conf, "%.2X ", byte);
        if (byte == 0xFD || byte == 0xFE) {
            dbg(conf, "\r\n");
            return -2;
        }
        if (byte != 0xFF)
            break;
    }
    dbg(conf, "\r\n");
    return byte == 0xFF ? -2 : byte;
}

// Sends the enquiry and reads one reply. A DLE answer gives a reply with only type set, and an STX
// answer is parsed into header, data and LRC. Any other first byte, a read failure, a frame over
// MAX_FRAME_BYTES or data beyond ELX_MAX_DATA gives null. out mirrors the return value.
elx_reply* poll_dev(elx_conf* conf, elx_reply** out) {
    if (out != nullptr)
        *out = nullptr;

    unsigned char poll[3] = {ELX_DC2, ELX_ENQ, static_cast<unsigned char>(conf->address)};
    // With address 0 only DC2 ENQ is sent.
    const int poll_len = conf->address != 0 ? 3 : 2;
    dbg(conf, "TX> ");
    for (int i = 0; i < poll_len; ++i) {
        if (wrch_dev(conf, poll[i]) != 1) {
            dbg(conf, "%.2X \r\n", poll[i]);
            return nullptr;
        }
        dbg(conf, "%.2X ", poll[i]);
    }
    dbg(conf, "\r\n");
    dbg(conf, "RX> \r\n");

    // Timeouts on the first byte are logged; those inside the frame are not.
    const int first = read_with_retries(conf, true);
    if (first < 0)
        return nullptr;
    dbg(conf, "Got response\r\n");
    elx_reply* reply = new_reply();
    if (reply == nullptr)
        return nullptr;
    dbg(conf, "%.2X ", first);

    if (first == ELX_DLE) {
        reply->type = ELX_DLE;
        if (out != nullptr)
            *out = reply;
        return reply;
    }
    if (first != ELX_STX) {
        release_reply(&reply);
        return nullptr;
    }

    reply->type = ELX_STX;
    FrameState state = FrameState::Header;
    int header = 0;
    int lrc_chars = 0;
    int data_len = 0;
    bool overflow = false;
    // count limits the whole frame: once MAX_FRAME_BYTES is reached nothing more is read and the
    // frame fails like a read error.
    for (int count = 0;; ++count) {
        const int byte = count < MAX_FRAME_BYTES ? read_with_retries(conf, false) : -1;
        if (byte < 0) {
            dbg(conf, "\r\n");
            release_reply(&reply);
            return nullptr;
        }
        dbg(conf, "%.2X ", byte);
        const char c = static_cast<char>(byte);
        if (byte == ELX_EOT) {
            if (state == FrameState::Data) {
                if (data_len < ELX_MAX_DATA)
                    reply->data[data_len++] = c;
                else
                    overflow = true;
            }
            break;
        }
        switch (state) {
        case FrameState::Header: {
            // Header bytes fill addr, cmd and the three code characters in that order.
            char* fields[5] = {&reply->addr, &reply->cmd, &reply->code[0], &reply->code[1], &reply->code[2]};
            *fields[header++] = c;
            if (header == 5)
                state = FrameState::Data;
            break;
        }
        case FrameState::Data:
            if (byte == ELX_ETX)
                state = FrameState::Lrc;
            else if (data_len < ELX_MAX_DATA)
                reply->data[data_len++] = c;
            else
                overflow = true;
            break;
        case FrameState::Lrc:
            // The two LRC characters are packed as first << 8 | second; they are stored here, not
            // checked.
            if (lrc_chars++ == 0)
                reply->lrc = byte << 8;
            else
                reply->lrc |= byte;
            if (lrc_chars == 2)
                state = FrameState::Trailer;
            break;
        // Bytes between the LRC and EOT are ignored.
        case FrameState::Trailer:
            break;
        }
    }
    dbg(conf, "\r\n");

    // An EOT inside the header ends the frame early; the fields not received stay zero, and the
    // reply's reader refuses a code it did not get whole.
    if (state == FrameState::Header)
        dbg(conf, "Reply header cut short after %d bytes\r\n", header);
    // Handing out a cut reply would pass corrupted data on as a complete answer.
    if (overflow) {
        dbg(conf, "Reply data exceeds %d bytes\r\n", ELX_MAX_DATA);
        release_reply(&reply);
        return nullptr;
    }
    reply->data_len = static_cast<unsigned short>(data_len);
    reply->error = 0;
    if (out != nullptr)
        *out = reply;
    return reply;
}

// Polls up to max_polls times, sleeping poll_interval_ms between polls, and stops at the first STX
// reply. The callback sees each reply type, -1 when a poll fails and -2 when the polls run out.
// With the defaults that is 100 polls and at most 99 sleeps of 200 ms.
elx_reply* wait_reply(elx_conf* conf, elx_reply** out, void (*callback)(int)) {
    if (out != nullptr)
        *out = nullptr;
    elx_reply* last = nullptr;
    for (int i = 1; i <= conf->max_polls; ++i) {
        elx_reply* answer = poll_dev(conf, nullptr);
        if (answer == nullptr) {
            release_reply(&last);
            if (callback != nullptr)
                callback(-1);
            return nullptr;
        }
        // Only the newest reply is kept; the previous one is freed.
        release_reply(&last);
        last = answer;
        if (callback != nullptr)
            callback(last->type);
        if (last->type == ELX_STX) {
            if (out != nullptr)
                *out = last;
            return last;
        }
        // There is no sleep after the last poll.
        if (i == conf->max_polls)
            break;
        dbg(conf, "sleeping %d/%d\r\n", i, conf->max_polls);
        if (!sliced_sleep(conf, conf->poll_interval_ms)) {
            // The owner gave up on this exchange.
            release_reply(&last);
            return nullptr;
        }
    }
    if (callback != nullptr)
        callback(-2);
    // When the polls run out, the last reply is returned marked with error = 1, so the caller can
    // tell it apart from a data frame.
    if (last != nullptr)
        last->error = 1;
    if (out != nullptr)
        *out = last;
    return last;
}

// When the command is not acknowledged, a zeroed reply with error = 2 is returned without polling;
// it is null if the allocation fails.
elx_reply* send_cmd_and_wait_reply(const elx_cmd* cmd, elx_conf* conf, elx_reply** out,
                                   void (*callback)(int)) {
    if (send_cmd(cmd, conf) != ELX_ACK) {
        elx_reply* reply = new_reply();
        if (reply != nullptr)
            reply->error = 2;
        if (out != nullptr)
            *out = reply;
        return reply;
    }
    return wait_reply(conf, out, callback);
}

// Frees *reply and sets it to null, so a second release or a null *reply does nothing.
void release_reply(elx_reply** reply) {
    if (reply == nullptr)
        return;
    std::free(*reply);
    *reply = nullptr;
}

// Writes only when debug is on and a log was opened; flushing after each call keeps the file
// current.
void dbg(elx_conf* conf, const char* fmt, ...) {
    if (!conf->debug || conf->log == nullptr)
        return;
    va_list args;
    va_start(args, fmt);
    std::vfprintf(conf->log, fmt, args);
    va_end(args);
    std::fflush(conf->log);
}

// Returns a malloc'ed UTC stamp of the form year-month-day_hour.minute.second without zero
// padding, or null; the caller frees it.
char* elx_timefmt(void) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    constexpr std::size_t size = 64;
    char* text = static_cast<char*>(std::malloc(size));
    if (text == nullptr)
        return nullptr;
    std::snprintf(text, size, "%d-%d-%d_%d.%d.%d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

unsigned get_elx_version(void) {
    return 0x00030001;
}

} // extern "C"
