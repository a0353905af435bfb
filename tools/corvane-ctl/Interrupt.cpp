/*
 * Turns SIGINT and SIGTERM into a flag that waiting code polls through interrupted(). The handler
 * only stores to a lock-free atomic, which is permitted inside a signal handler.
 */
#include "Interrupt.h"

#include <atomic>
#include <csignal>

namespace corvane::ctl {

namespace {
std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void onSignal(int) {
    gInterrupted.store(true);
}
} // namespace

void catchInterrupts() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() {
    return gInterrupted.load();
}

} // namespace corvane::ctl
