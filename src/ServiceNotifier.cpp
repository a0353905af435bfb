#include "ServiceNotifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace zelmo::Corvane {

SystemdNotifier::SystemdNotifier() {
    // Read once: the environment is not touched again after start-up.
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        mWatchdog = std::chrono::microseconds(usec);
}

void SystemdNotifier::ready() {
    sd_notify(0, "READY=1");
}

void SystemdNotifier::stopping() {
    sd_notify(0, "STOPPING=1");
}

void SystemdNotifier::keepAlive() {
    if (mWatchdog)
        sd_notify(0, "WATCHDOG=1");
}

} // namespace zelmo::Corvane
