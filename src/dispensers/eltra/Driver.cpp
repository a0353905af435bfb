/*
 * Drives the Eltra printer over a serial ELX link held in the conf record. initLink fills conf
 * afresh, startLink and detectOperationalMode open and poll the device, and closeLink releases it.
 * Each of these runs under linkMutex. start() clears the stop request before opening. stop()
 * raises it and stops the link under mStopMutex, then wakes any pause waiting on mStopSignal.
 * running and connected are atomics. An exchange exits early through the abandon flag that
 * stopLink raises.
 */
#include "dispensers/eltra/Driver.h"

#include "Helpers.h"
#include "dispensers/eltra/Dimension.h"

#include <cstdarg>
#include <cstring>
#include <stdexcept>

namespace zelmo::Corvane::Dispensers::EltraSistemi::ELG150191 {

Driver::Driver(const std::string& device) : Driver(device, Timing{}) {}

Driver::Driver(const std::string& device, const Timing& timing) : device(device), timing(timing) {
    // An fd of -1 marks no open device, so destroying a driver that never started closes nothing.
    conf.fd = -1;
}

Driver::~Driver() {
    closeLink();
}

void Driver::ReplyDeleter::operator()(elx_reply* r) const {
    release_reply(&r);
}

void Driver::log(Log::Level level, const char* fmt, ...) const {
    va_list args;
    va_start(args, fmt);
    const std::string format = std::string("[EltraSistemi::ELG150191::Driver] ") + fmt;
    Log::vprint(level, format.c_str(), args);
    va_end(args);
}

void Driver::initLink(bool debug) {
    closeLink();
    // closeLink runs first so that re-initialising does not lose an open descriptor or debug log.
    init_conf(&conf, debug ? 1 : 0);
    std::memset(conf.port, 0, sizeof(conf.port));
    // The memset plus size-1 copy keeps port NUL-terminated; callers reject paths that would not
    // fit.
    std::strncpy(conf.port, device.c_str(), sizeof(conf.port) - 1);
    conf.baud = B9600;
    conf.poll_interval_ms = timing.pollIntervalMs;
    // Milliseconds are split into a timeval, e.g. 1500 gives 1 s and 500000 µs.
    conf.read_timeout.tv_sec = timing.readTimeoutMs / 1000;
    conf.read_timeout.tv_usec = (timing.readTimeoutMs % 1000) * 1000;
    // A limit that ran out earlier, or a stop, must not cut the new link short.
    abandon = false;
    conf.abandon = &abandon;
}

void Driver::closeLink() {
    // close_dev also closes a debug log left open by an earlier init_conf.
    if (conf.fd >= 0 || conf.log != nullptr)
        close_dev(&conf);
}

std::error_code Driver::start() {
    {
        std::lock_guard<std::mutex> lock(mStopMutex);
        stopRequested = false;
    }
    return startLink();
}

std::error_code Driver::startLink() {
    // A start on a running driver returns Success without reopening the link.
    if (running.exchange(true))
        return ErrorCode::Success;

    std::lock_guard<std::mutex> link(linkMutex);
    initLink(true);
    conf.debug = 0;
    // A path that does not fit the link record would open some other device.
    if (device.size() >= sizeof(conf.port) || open_dev(&conf) < 0) {
        running = false;
        closeLink();
        throw std::invalid_argument("Failed to open device! (You need to run as root)");
    }
    // Pending input is drained before the first poll; no poll reply counts as a failed start.
    consume_usb_inbuffer(&conf);
    reply.reset(poll_dev(&conf, nullptr));
    if (!reply) {
        running = false;
        closeLink();
        throw std::invalid_argument("Failed to initialize device");
    }
    reply.reset();

    const unsigned version = get_elx_version();
    log(Log::Info, "Device '%s' opened successfully (using ELX v%d.%d.%d)", device.c_str(),
        static_cast<int>((version >> 24) & 0xFF), static_cast<int>((version >> 16) & 0xFF),
        static_cast<int>(version & 0xFFFF));
    Helpers::createDefaultLastTicketsFile(lastTicketsFile);
    // connected is raised only once opening and polling have both succeeded.
    connected = true;
    return ErrorCode::Success;
}

void Driver::stop() {
    {
        std::lock_guard<std::mutex> lock(mStopMutex);
        stopRequested = true;
        // stopLink runs while mStopMutex is held, and the notify follows once it is released,
        // waking pauseUnlessStopped.
        stopLink();
    }
    mStopSignal.notify_all();
}

bool Driver::pauseUnlessStopped(std::chrono::milliseconds duration) {
    // With an injected sleep the whole duration passes, and a stop is seen only before or after
    // it. Otherwise the condition-variable wait ends as soon as stopRequested is raised.
    if (timing.sleep) {
        if (!stopRequested)
            timing.sleep(duration);
        return !stopRequested;
    }
    std::unique_lock<std::mutex> lock(mStopMutex);
    // wait_for returns the predicate's value, so true means stopped, which this turns into false.
    return !mStopSignal.wait_for(lock, duration, [this] { return stopRequested.load(); });
}

void Driver::endStoppedInstallation() {
    running = false;
    connected = false;
    std::lock_guard<std::mutex> link(linkMutex);
    closeLink();
    log(Log::Info, "Stopped");
}

void Driver::stopLink() {
    log(Log::Info, "Stopping...");
    // Only the first stop after a start closes the link; a repeated stop only logs "Stopping...".
    if (running.exchange(false)) {
        connected = false;
        // An exchange still running gives up within one wait slice and frees the link.
        abandon = true;
        std::lock_guard<std::mutex> lock(linkMutex);
        closeLink();
        log(Log::Info, "Stopped");
    }
}

OperationalMode Driver::detectOperationalMode() {
    log(Log::Info, "[Operational Mode]: Checking");
    // A running driver is reported as Normal without probing, so its open link is left alone.
    if (running) {
        log(Log::Info, "[Operational Mode]: Programming (Driver is running)");
        return Normal;
    }
    std::lock_guard<std::mutex> link(linkMutex);
    initLink(true);
    if (device.size() >= sizeof(conf.port) || open_dev(&conf) < 0) {
        log(Log::Info, "[Operational Mode]: Corrupted (failed to open device)");
        return Corrupted;
    }
    consume_usb_inbuffer(&conf);
    reply.reset(poll_dev(&conf, nullptr));
    // The device opened but did not answer the poll, which is read as the boot loader's mode.
    if (!reply) {
        log(Log::Info, "[Operational Mode]: Programming (failed to poll device)");
        return Programming;
    }
    reply.reset();
    log(Log::Info, "[Operational Mode]: Normal (opened and polled device)");
    return Normal;
}

std::error_code Driver::setOperationalMode(OperationalMode mode) {
    log(Log::Info, "Setting device mode: %s", mode == Normal ? "Normal" : "Programming");
    // The mode's value is its command letter, sent with no data.
    const std::error_code ec = waitAck(static_cast<char>(mode), "");
    if (ec) {
        log(Log::Error, "Could not set device mode: %s", ec.message().c_str());
        return ec;
    }
    return ErrorCode::Success;
}

std::error_code Driver::launchExtra() {
    return ErrorCode::Success;
}

void Driver::clearJamming() {
    jammed = false;
}

void Driver::clearMetrics() {
    metrics.clear();
}

Metrics Driver::getMetrics() const {
    return metrics;
}

nlohmann::json Driver::getConfig() const {
    return mConfig.toJson();
}

tl::expected<ConnectionType, std::error_code> Driver::getConnectionType() const {
    return Serial;
}

tl::expected<std::string, std::error_code> Driver::getManufacturer() const {
    return "EltraSistemi";
}

tl::expected<std::string, std::error_code> Driver::getModel() const {
    return "ELG150191";
}

std::error_code Driver::parseDimention(int value, int width, std::string& out) {
    return ELG150191::parseDimention(value, width, out);
}

} // namespace zelmo::Corvane::Dispensers::EltraSistemi::ELG150191
