#pragma once

#include <chrono>
#include <optional>

namespace zelmo::Corvane {

// What the daemon tells the service manager that started it: ready, stopping, still alive.
class ServiceNotifier {
public:
    virtual ~ServiceNotifier() = default;
    virtual void ready() = 0;
    virtual void stopping() = 0;
    // A watchdog keep-alive: the status poll has come round again.
    virtual void keepAlive() = 0;
};

// systemd's notification socket (sd_notify). Without NOTIFY_SOCKET every call does nothing; without a
// watchdog for this process (WATCHDOG_USEC, WATCHDOG_PID) keepAlive() does nothing.
class SystemdNotifier : public ServiceNotifier {
public:
    SystemdNotifier();
    void ready() override;
    void stopping() override;
    void keepAlive() override;
    // The service manager's watchdog limit, when it watches this process.
    std::optional<std::chrono::microseconds> watchdogLimit() const { return mWatchdog; }

private:
    std::optional<std::chrono::microseconds> mWatchdog;
};

} // namespace zelmo::Corvane
