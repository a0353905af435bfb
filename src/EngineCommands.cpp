/*
 * Implements the engine's commands by forwarding each one to the current dispenser driver.
 * Commands that talk to the device (dispose, eject, park, print, status, firmware version) hold
 * the command lock, so they run one at a time and never overlap a status poll. The others work on
 * a shared snapshot of the driver pointer and do not wait for a running command. Without a driver,
 * each command returns WrongDeviceConfiguration.
 */
#include "Engine.h"

#include "ErrorCode.h"

namespace zelmo::Corvane {

namespace {
std::error_code noDriver() {
    return make_error_code(ErrorCode::WrongDeviceConfiguration);
}
} // namespace

std::error_code Engine::dispose() {
    std::lock_guard<std::mutex> lock(mCommandMutex);
    if (!mDriver)
        return noDriver();
    return mDriver->dispose();
}

std::error_code Engine::eject() {
    std::lock_guard<std::mutex> lock(mCommandMutex);
    if (!mDriver)
        return noDriver();
    return mDriver->eject();
}

std::error_code Engine::park() {
    std::lock_guard<std::mutex> lock(mCommandMutex);
    if (!mDriver)
        return noDriver();
    return mDriver->park();
}

std::error_code Engine::print(const json& ticket) {
    std::error_code ec;
    {
        std::lock_guard<std::mutex> lock(mCommandMutex);
        if (!mDriver)
            return noDriver();
        ec = mDriver->print(ticket);
    }
    // The signal fires 20 ms later on a background thread, after the command lock above has been
    // released, so its handlers never run under this call's lock.
    emitLater(metricsChanged, 20);
    return ec;
}

std::error_code Engine::clearJamming() {
    // The snapshot keeps the driver alive even if setDriver replaces it while this call runs.
    const auto driver = driverSnapshot();
    if (!driver)
        return noDriver();
    driver->clearJamming();
    return {};
}

std::error_code Engine::clearMetrics() {
    const auto driver = driverSnapshot();
    if (!driver)
        return noDriver();
    driver->clearMetrics();
    emitLater(metricsChanged, 20);
    return {};
}

std::error_code Engine::reset() {
    // Parks without the command lock and ignores the result; the power-cycle signal is sent, and
    // success returned, even when there is no driver.
    if (const auto driver = driverSnapshot())
        driver->park();
    emitLater(powerCycleRequired, 0);
    return {};
}

Status Engine::getStatus() {
    std::lock_guard<std::mutex> lock(mCommandMutex);
    Status status;
    if (mDriver) {
        // A failed query leaves the default Status, and that default is still remembered as the
        // previous status.
        if (const auto answer = mDriver->getStatus())
            status = *answer;
    }
    std::lock_guard<std::mutex> remember(mPreviousStatusMutex);
    mPreviousStatus = status;
    return status;
}

Metrics Engine::getMetrics() const {
    std::lock_guard<std::mutex> lock(mDriverMutex);
    if (mDriver)
        return mDriver->getMetrics();
    // Read from "./metrics.json", relative to the working directory, only once; setDriver clears
    // the cache when it installs a driver.
    if (!mFallbackMetrics)
        mFallbackMetrics.emplace("./metrics.json");
    return *mFallbackMetrics;
}

tl::expected<std::string, std::error_code> Engine::getFirmwareVersion() {
    std::lock_guard<std::mutex> lock(mCommandMutex);
    if (!mDriver)
        return tl::unexpected<std::error_code>(noDriver());
    return mDriver->getFirmwareVersion();
}

tl::expected<std::string, std::error_code> Engine::getModel() const {
    const auto driver = driverSnapshot();
    if (!driver)
        return tl::unexpected<std::error_code>(noDriver());
    return driver->getModel();
}

tl::expected<std::string, std::error_code> Engine::getManufacturer() const {
    const auto driver = driverSnapshot();
    if (!driver)
        return tl::unexpected<std::error_code>(noDriver());
    return driver->getManufacturer();
}

tl::expected<std::string, std::error_code> Engine::getConnectionType() const {
    const auto driver = driverSnapshot();
    if (!driver)
        return tl::unexpected<std::error_code>(noDriver());
    const auto type = driver->getConnectionType();
    if (!type)
        return tl::unexpected<std::error_code>(type.error());
    switch (*type) {
    case Dispensers::Serial:
        return std::string("serial");
    case Dispensers::Usb:
        return std::string("usb");
    // Any other connection type gives "undefined" rather than an error.
    default:
        return std::string("undefined");
    }
}

} // namespace zelmo::Corvane
