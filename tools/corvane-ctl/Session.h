#pragma once

#include "MQTTClient.h"
#include "MQTTClientListener.h"
#include "api/mqtt/Config.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace corvane::ctl {

using Clock = std::chrono::steady_clock;

struct Incoming {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// What the requests of the control tool need of a connection to the broker: waits with a deadline.
class Channel {
public:
    enum class Wait { Done, TimedOut, Failed, Interrupted };

    virtual ~Channel() = default;
    // Failed with `reason` set when the broker refused or could not be reached.
    virtual Wait connect(Clock::time_point deadline, std::string& reason) = 0;
    // Done once the broker has acknowledged every subscription.
    virtual Wait subscribe(const std::vector<std::string>& topics, Clock::time_point deadline) = 0;
    virtual bool publish(const std::string& topic, const std::string& payload) = 0;
    // The next message; Failed when the connection is lost.
    virtual Wait next(Clock::time_point deadline, Incoming& message) = 0;
};

// One connection of the control tool: the listener of an MQTTClient that turns its reports into
// waits with a deadline. Every wait also ends on an interrupt (Ctrl-C, SIGTERM).
class Session : public Channel, public MQTTClientListener {
public:
    explicit Session(const zelmo::Corvane::API::MQTT::Config& config);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Wait connect(Clock::time_point deadline, std::string& reason) override;
    // Waits until the broker has acknowledged every subscription, so a request published next cannot
    // be answered unseen.
    Wait subscribe(const std::vector<std::string>& topics, Clock::time_point deadline) override;
    bool publish(const std::string& topic, const std::string& payload) override;
    Wait next(Clock::time_point deadline, Incoming& message) override;

    // MQTTClientListener, called on the client's delivery thread.
    void onConnected() override;
    void onDisconnected() override;
    void onSubscribed(const std::string& topic) override;
    void onUnsubscribed(const std::string&) override {}
    void onMessageSent(int) override {}
    void onMessageDelivered(int) override {}
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                           bool retained) override;
    void onConnectFailed(const std::string& reason) override;
    void onSubscribeFailed(const std::string& topic) override;
    void onUnsubscribeFailed(const std::string&) override {}
    void onMessageSendFailed(int) override {}

private:
    // Waits on mChanged until ready() holds, the deadline passes or an interrupt comes.
    template <typename Ready>
    Wait waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Ready ready);

    // The caller's; outlives the session.
    const zelmo::Corvane::API::MQTT::Config& mConfig;
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mConnected = false;
    bool mLost = false;
    std::string mFailure;
    std::set<std::string> mSubscribed;
    std::set<std::string> mRefused;
    std::deque<Incoming> mInbox;
    // Last, so it is destroyed first: its delivery thread calls back into the members above.
    MQTTClient mClient;
};

} // namespace corvane::ctl
