/*
 * Keeps logging state in file-scope atomics and writes every line through syslog, which also
 * copies it to standard error when LOG_PERROR is set. open() probes the syslog socket first,
 * because the openlog options depend on whether a daemon listens. Setters that change those
 * options reopen syslog. Each line gets an elapsed-seconds or logfmt prefix and optional colour.
 * Lines are filtered by a priority mask kept both here and in syslog's own mask.
 */
#include "Log.h"

#include "Clock.h"
#include "String.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Flags read by every logging thread; atomics keep the rare setter calls race-free.
std::string Log_id;
// The last level given to setLevel(), returned by level(); filtering uses Log_mask instead.
std::atomic<int> Log_level{0};
std::atomic<bool> Log_stdEnable{false};
std::atomic<bool> Log_colorEnable{false};
std::atomic<bool> logfmt_mode{false};
// Monotonic milliseconds at open(), the zero point for the elapsed-time prefix.
std::atomic<double> time_start{0.0};
// Syslog priorities that pass; every one until setLevel() narrows it (as syslog's own mask).
std::atomic<int> Log_mask{LOG_UPTO(LOG_DEBUG)};
std::atomic<bool> Log_syslogAvailable{true};
std::atomic<int> Log_options{0};
// Read only by open(), so setSyslogSocket must be called before it to take effect.
std::string Log_socketPath = "/dev/log";
// Limits the missing-daemon warning to once per process, even across repeated open() calls.
std::once_flag Log_missingWarned;

const char* const kReset = "\x1b[39m";

// The console fallback only while a syslog daemon exists: without one it would take every line.
int options() {
    // LOG_NDELAY opens the connection at once rather than at the first line; LOG_PERROR adds the
    // standard-error copy.
    return (Log_syslogAvailable ? LOG_CONS : 0) | LOG_NDELAY | (Log_stdEnable ? LOG_PERROR : 0);
}

void openSyslog() {
    Log_options = options();
    openlog(Log_id.c_str(), Log_options, LOG_LOCAL1);
}

bool socketListening(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return false;
    // The buffer is zeroed and the length checked above, so the copied path stays NUL-terminated.
    path.copy(addr.sun_path, path.size());
    // glibc tries a datagram socket first and a stream socket when the type does not match.
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        // errno is saved before close(), which may overwrite it.
        const int error = errno;
        close(fd);
        if (connected)
            return true;
        // EPROTOTYPE means a socket exists but of the other type, so the next type is tried; any
        // other error means no daemon.
        if (error != EPROTOTYPE)
            return false;
    }
    return false;
}

int priority(Log::Level level) {
    switch (level) {
    case Log::Error:
        return LOG_ERR;
    case Log::Warning:
        return LOG_WARNING;
    case Log::Info:
        return LOG_INFO;
    default:
        return LOG_DEBUG;
    }
}

const char* colorEscape(Log::Level level) {
    switch (level) {
    case Log::Error:
        return "\x1b[31m";
    case Log::Warning:
        return "\x1b[33m";
    case Log::Info:
        return "\x1b[39m";
    case Log::Debug:
        return "\x1b[35m";
    default:
        return "";
    }
}

std::string prefix(Log::Level level) {
    if (logfmt_mode) {
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        char stamp[32] = {0};
        std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &utc);
        // UTC to the second from the wall clock, unlike the monotonic elapsed prefix.
        return String::format("ts=%s level=%s ", stamp, Log::levelToStr(level).c_str());
    }
    // Seconds with milliseconds, right-aligned in nine columns: 12.5 s after open() prints '[
    // 12.500] '.
    return String::format("[%9.03f] ", (Clock::millis() - time_start) / 1000.0);
}

std::string decorate(Log::Level level, const char* text) {
    std::string line = prefix(level);
    if (Log_colorEnable)
        line += Log_formatColor(level, text);
    else
        line += text;
    return line;
}

} // namespace

std::string Log_formatColor(Log::Level level, const char* text) {
    std::string result = colorEscape(level);
    result += text;
    result += kReset;
    return result;
}

void Log::open(const char* name, bool stdErr, bool color) {
    Log_id = name ? name : "";
    Log_stdEnable = stdErr;
    Log_colorEnable = color;
    Log_syslogAvailable = socketListening(Log_socketPath);
    time_start = Clock::millis();
    if (!Log_syslogAvailable) {
        // Once, where glibc would have put every line: the console. Not on standard error, which
        // carries only the program's own lines (the control tool's output, for one).
        std::call_once(Log_missingWarned, [] {
            // LOG_CONS without LOG_PERROR: with no daemon, glibc sends this one line to the
            // console.
            openlog(Log_id.c_str(), LOG_CONS | LOG_NDELAY, LOG_LOCAL1);
            const std::string text = "No syslog daemon at " + Log_socketPath +
                                     ": log lines go to standard error with -e, else nowhere";
            syslog(priority(Warning), "%s", decorate(Warning, text.c_str()).c_str());
        });
    }
    // Reopened with options(), so after the warning the console fallback is off when no daemon was
    // found.
    openSyslog();
}

bool Log::enabled(Level level) {
    // With no daemon and no standard-error copy a line has nowhere to go, so callers can skip
    // formatting it.
    return (Log_mask.load(std::memory_order_relaxed) & LOG_MASK(priority(level))) != 0 &&
           (Log_syslogAvailable.load(std::memory_order_relaxed) ||
            Log_stdEnable.load(std::memory_order_relaxed));
}

void Log::setSyslogSocket(const std::string& path) {
    Log_socketPath = path;
}

bool Log::syslogAvailable() {
    return Log_syslogAvailable;
}

int Log::syslogOptions() {
    return Log_options;
}

void Log::close() {
    closelog();
    Log_id.clear();
}

void Log::setLevel(Level level) {
    Log_level = level;
    switch (level) {
    case Error:
        Log_mask = LOG_UPTO(LOG_ERR);
        break;
    case Warning:
        Log_mask = LOG_UPTO(LOG_WARNING);
        break;
    case Info:
        Log_mask = LOG_UPTO(LOG_INFO);
        break;
    default:
        Log_mask = LOG_UPTO(LOG_DEBUG);
        break;
    }
    // Syslog's own mask is set as well, so lines sent to syslog directly are filtered the same
    // way.
    setlogmask(Log_mask);
}

Log::Level Log::level() {
    return static_cast<Level>(Log_level.load());
}
const std::string& Log::id() {
    return Log_id;
}
bool Log::logFmt() {
    return logfmt_mode;
}
bool Log::color() {
    return Log_colorEnable;
}
bool Log::stdErr() {
    return Log_stdEnable;
}

void Log::setId(const std::string& id) {
    if (id == Log_id)
        return;
    Log_id = id;
    openSyslog();
}

void Log::setStdErr(bool enable) {
    if (enable == Log_stdEnable)
        return;
    Log_stdEnable = enable;
    // Reopens only once an id is set; otherwise open() applies the option when it calls openlog.
    if (!Log_id.empty())
        openSyslog();
}

void Log::setColor(bool enable) {
    Log_colorEnable = enable;
}
void Log::setLogfmt(bool enable) {
    logfmt_mode = enable;
}

std::string Log::levelToStr(Level level) {
    switch (level) {
    case Error:
        return "error";
    case Warning:
        return "warn";
    case Info:
        return "info";
    case Debug:
        return "debug";
    default:
        return String::format("<unknown-level(%d)>", static_cast<int>(level));
    }
}

Log::Level Log::levelFromStr(const std::string& text) {
    if (text == "error")
        return Error;
    if (text == "warn" || text == "warning")
        return Warning;
    if (text == "debug")
        return Debug;
    // Anything not recognised, the empty string included, falls back to Info.
    return Info;
}

void Log::vprint(Level level, const char* fmt, va_list args) {
    if (!enabled(level))
        return;
    // The prefix and colour escapes are joined to the format, not the arguments; they contain no
    // per cent sign, so vsyslog expands only the caller's conversions.
    const std::string format = decorate(level, fmt ? fmt : "");
    vsyslog(priority(level), format.c_str(), args);
}

void Log::print(Level level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vprint(level, fmt, args);
    va_end(args);
}

void Log::print(Level level, const std::string& text) {
    if (!enabled(level))
        return;
    const std::string line = decorate(level, text.c_str());
    // Passed as the argument of "%s", so per cent signs in the text are not read as conversions.
    syslog(priority(level), "%s", line.c_str());
}

void Log::error(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vprint(Error, fmt, args);
    va_end(args);
}

void Log::warning(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vprint(Warning, fmt, args);
    va_end(args);
}

void Log::info(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vprint(Info, fmt, args);
    va_end(args);
}

void Log::debug(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vprint(Debug, fmt, args);
    va_end(args);
}
