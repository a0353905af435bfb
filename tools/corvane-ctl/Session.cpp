/*
 * Wraps an MQTT client into blocking calls with deadlines. The client's listener callbacks record
 * state under mMutex and then notify mChanged; that state is connection, loss, failure reason,
 * subscribed and refused topics, and an inbox of messages. connect, subscribe and next wait on
 * that state through waitUntil, which wakes in short slices to notice interrupts. Control calls
 * connect before the other calls.
 */
#include "Session.h"

#include "Interrupt.h"
#include "api/mqtt/ConnectionSettings.h"

#include <random>
#include <unistd.h>

namespace corvane::ctl {

namespace {
// Short slices so that an interrupt is noticed while waiting.
constexpr std::chrono::milliseconds kSlice{100};
// Used both for the disconnect request and for the wait that follows, so closing can take about
// two seconds.
constexpr int kDisconnectMs = 1000;
constexpr std::chrono::milliseconds kTlsProbeLimit{2000};

// Unique among tools run at once on many machines against one broker: the same id would make the
// broker drop the other connection.
std::string makeClientId() {
    std::random_device random;
    char suffix[9];
    std::snprintf(suffix, sizeof suffix, "%08x", random());
    // Gives ids such as corvane-ctl-4242-0a1b2c3d: the process id plus a random suffix.
    return "corvane-ctl-" + std::to_string(::getpid()) + "-" + suffix;
}
} // namespace

Session::Session(const zelmo::Corvane::API::MQTT::Config& config) : mConfig(config), mClient(this) {
    mClient.setClientId(makeClientId());
    zelmo::Corvane::API::MQTT::applyConnectionSettings(mClient, config);
}

Session::~Session() {
    bool connected = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Only a live connection is disconnected; after a loss or a failed connect there is
        // nothing to close.
        connected = mConnected && !mLost;
    }
    if (connected && mClient.disconnect(kDisconnectMs))
        mClient.wait(kDisconnectMs);
    // No listener call may run once the members it uses are gone.
    mClient.setListener(nullptr);
}

template <typename Ready>
Session::Wait Session::waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                                 Ready ready) {
    // The predicate is checked under the lock before each wait, so a notify that came before the
    // wait is not missed.
    while (!ready()) {
        if (interrupted())
            return Wait::Interrupted;
        const auto now = Clock::now();
        if (now >= deadline)
            return Wait::TimedOut;
        // Sleeping at most kSlice, for example 100 ms of a 10 s deadline, lets an interrupt end
        // the wait within about a tenth of a second, because the signal handler does not notify
        // mChanged.
        mChanged.wait_until(lock, std::min(deadline, now + kSlice));
    }
    return Wait::Done;
}

Session::Wait Session::connect(Clock::time_point deadline, std::string& reason) {
    // This only starts the attempt; the result arrives through onConnected or onConnectFailed.
    mClient.connect();
    std::unique_lock<std::mutex> lock(mMutex);
    const auto wait = waitUntil(lock, deadline, [this] { return mConnected || !mFailure.empty(); });
    if (wait != Wait::Done)
        return wait;
    // Done without mConnected means onConnectFailed has stored a reason.
    if (!mConnected) {
        reason = mFailure;
        // The lock is released before the probe, so callbacks are not blocked during a handshake
        // of up to two seconds.
        lock.unlock();
        // The library does not say why a TLS connection failed; a trial handshake does.
        if (const auto why = zelmo::Corvane::API::MQTT::diagnoseTls(mConfig, kTlsProbeLimit); !why.empty())
            reason += " (TLS: " + why + ")";
        return Wait::Failed;
    }
    return Wait::Done;
}

Session::Wait Session::subscribe(const std::vector<std::string>& topics, Clock::time_point deadline) {
    for (const auto& topic : topics)
        if (!mClient.subscribe(topic, 1))
            return Wait::Failed;
    std::unique_lock<std::mutex> lock(mMutex);
    bool failed = false;
    const auto wait = waitUntil(lock, deadline, [&] {
        // A lost connection or any refused topic ends the wait, and the result is then Failed
        // instead of Done.
        failed = mLost || !mRefused.empty();
        if (failed)
            return true;
        for (const auto& topic : topics)
            if (!mSubscribed.contains(topic))
                return false;
        return true;
    });
    return wait == Wait::Done && failed ? Wait::Failed : wait;
}

bool Session::publish(const std::string& topic, const std::string& payload) {
    // Publishes with QoS 1 and without retain, so a request is not replayed to later subscribers.
    return mClient.publish(topic, payload, 1, false);
}

Session::Wait Session::next(Clock::time_point deadline, Incoming& message) {
    std::unique_lock<std::mutex> lock(mMutex);
    const auto wait = waitUntil(lock, deadline, [this] { return !mInbox.empty() || mLost; });
    if (wait != Wait::Done)
        return wait;
    // What arrived before the connection was lost is still handed out.
    if (mInbox.empty())
        return Wait::Failed;
    message = std::move(mInbox.front());
    mInbox.pop_front();
    return Wait::Done;
}

void Session::onConnected() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mConnected = true;
    }
    mChanged.notify_all();
}

void Session::onDisconnected() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLost = true;
    }
    mChanged.notify_all();
}

void Session::onSubscribed(const std::string& topic) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSubscribed.insert(topic);
    }
    mChanged.notify_all();
}

void Session::onMessageReceived(const std::string& topic, const std::string& payload, int, bool retained) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Messages queue in arrival order, and next hands them out first in, first out.
        mInbox.push_back(Incoming{topic, payload, retained});
    }
    mChanged.notify_all();
}

void Session::onConnectFailed(const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // An empty reason is replaced, so connect's wait, which tests for a non-empty mFailure,
        // still ends.
        mFailure = reason.empty() ? "connection failed" : reason;
    }
    mChanged.notify_all();
}

void Session::onSubscribeFailed(const std::string& topic) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRefused.insert(topic);
    }
    mChanged.notify_all();
}

} // namespace corvane::ctl
