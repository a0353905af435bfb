/*
 * Keeps tasks in a deque sorted by due time. schedule fills it under the mutex, and run, on the
 * jthread, takes entries from the front. The worker waits on a condition variable tied to the stop
 * token, so the destructor's stop request ends any wait. Tasks run with the mutex released, so
 * they may schedule or cancel others.
 */
#include "api/mqtt/RetryScheduler.h"

#include <algorithm>

namespace zelmo::Corvane::API::MQTT {

RetryScheduler::RetryScheduler(std::chrono::milliseconds delay)
    : mDelay(delay), mThread([this](std::stop_token stop) { run(stop); }) {}

RetryScheduler::~RetryScheduler() {
    mThread.request_stop();
    mThread.join();
}

void RetryScheduler::schedule(std::function<void()> task) {
    schedule(std::move(task), mDelay);
}

void RetryScheduler::schedule(std::function<void()> task, std::chrono::milliseconds delay) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto due = std::chrono::steady_clock::now() + delay;
        // upper_bound places the new entry after every entry with the same due time, so equal due
        // times run in scheduling order.
        const auto later =
            std::upper_bound(mEntries.begin(), mEntries.end(), due,
                             [](const auto& time, const Entry& entry) { return time < entry.due; });
        mEntries.insert(later, {due, std::move(task)});
    }
    mChanged.notify_all();
}

void RetryScheduler::cancel() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.clear();
    }
    mChanged.notify_all();
}

void RetryScheduler::run(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mMutex);
    while (!stop.stop_requested()) {
        if (mEntries.empty()) {
            mChanged.wait(lock, stop, [this] { return !mEntries.empty(); });
            continue;
        }
        const auto due = mEntries.front().due;
        if (std::chrono::steady_clock::now() < due) {
            // Wakes early when the front changes, for example when an earlier task was inserted or
            // cancel() emptied the deque. The loop then reads the front again.
            mChanged.wait_until(lock, stop, due,
                                [&] { return mEntries.empty() || mEntries.front().due != due; });
            continue;
        }
        auto task = std::move(mEntries.front().task);
        mEntries.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

} // namespace zelmo::Corvane::API::MQTT
