/*
 * Wraps a process-private POSIX semaphore whose starting count is clamped to max. If sem_init
 * fails the handle is dropped, so every later call returns false and the destructor does nothing.
 */
#include "Semaphore.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

Semaphore::Semaphore(const std::string& name, unsigned initial, unsigned max)
    : mName(name), mMax(max), mSem(std::make_unique<sem_t>()) {
    if (sem_init(mSem.get(), 0, std::min(initial, max)) != 0)
        mSem.reset();
}

Semaphore::~Semaphore() {
    if (mSem)
        sem_destroy(mSem.get());
}

bool Semaphore::Post(unsigned count) {
    if (!mSem)
        return false;
    // A count of zero is treated as a single post.
    if (count == 0)
        count = 1;
    for (unsigned i = 0; i < count; ++i) {
        // Posting stops at the first failure, but earlier posts from the same call stay counted.
        if (sem_post(mSem.get()) != 0)
            return false;
    }
    return true;
}

bool Semaphore::Wait(int ms) {
    if (!mSem)
        return false;
    // Zero only polls; a negative value waits without limit, retrying after signal interruptions.
    if (ms == 0)
        return sem_trywait(mSem.get()) == 0;
    if (ms < 0) {
        while (sem_wait(mSem.get()) != 0) {
            if (errno != EINTR)
                return false;
        }
        return true;
    }
    // The deadline is on the monotonic clock: a board without a real-time clock has its wall clock
    // stepped by NTP, which must neither stretch nor cut a wait.
    timespec deadline{};
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0)
        return false;
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Example: ms 1500 and tv_nsec 800000000 give tv_sec +1 and tv_nsec 1300000000, normalised to
    // +2 s and 300000000.
    if (deadline.tv_nsec > 999999999L) {
        deadline.tv_sec += deadline.tv_nsec / 1000000000L;
        deadline.tv_nsec %= 1000000000L;
    }
    // Retries after EINTR reuse the same absolute deadline, so interruptions never lengthen the
    // wait.
    while (sem_clockwait(mSem.get(), CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

bool Semaphore::Try() {
    return Wait(0);
}
