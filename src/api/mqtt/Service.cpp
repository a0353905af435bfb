/*
 * Links the engine to an MQTT broker. start() applies the configured connection settings and
 * connects, and the client's callbacks drive the rest. onConnected subscribes to the request
 * topics, connects the engine's progress signals once and publishes availability, status, config,
 * info and metrics. A lost or failed connection retries after growing back-off pauses on mRetries'
 * thread. Engine callbacks reach the service only through a Pass on the shared LifetimeGate, which
 * the destructor closes.
 */
#include "api/mqtt/Service.h"

#include "String.h"
#include "Utils.h"
#include "api/mqtt/ConnectionSettings.h"
#include "api/mqtt/JsonText.h"
#include "api/mqtt/Secrets.h"

#include <thread>

namespace zelmo::Corvane::API::MQTT {

// Per thread, so setConfigCallback can tell a change made while a request is handled on this same
// thread from any other change.
thread_local bool Service::sHandlingRequest = false;

namespace {
// Longest wait for the farewell status to reach the broker before disconnecting.
constexpr int kFarewellWaitMs = 1000;
// Retained "online" while connected; "offline" in the farewell and as the connection's will.
constexpr const char* kAvailabilityTopic = "availability";
constexpr const char* kOnline = "online";
constexpr const char* kOffline = "offline";
// Longest trial handshake when a TLS connection failed.
constexpr std::chrono::milliseconds kTlsProbeLimit{2000};
} // namespace

Service::Service(std::shared_ptr<Engine> engine) : Service(std::move(engine), DefaultRetryDelay) {}

// retryDelay is both the back-off's first ceiling and mRetries' fixed delay for (un)subscribe
// retries. mControl has no delay, so a restart it is given runs as soon as its thread takes it,
// off the MQTT callback thread.
Service::Service(std::shared_ptr<Engine> engine, std::chrono::milliseconds retryDelay,
                 ReconnectBackoff::Random random)
    : Logger("MQTT::Service"), mEngine(std::move(engine)), mClient(this),
      mGate(std::make_shared<LifetimeGate<Service>>(this)),
      mBackoff(retryDelay, ReconnectBackoff::DefaultCap, std::move(random)), mRetries(retryDelay),
      mControl(std::chrono::milliseconds(0)) {
    // Each lambda captures the shared gate rather than this, so calling it after the service is
    // gone stays valid.
    auto gate = mGate;

    const int metricsId = mEngine->metricsChanged.connect([gate] {
        if (LifetimeGate<Service>::Pass service{*gate})
            service->onMetricsChanged();
    });
    // Undone in the destructor through the same list that connectEngineHandlers adds to.
    mSignalDisconnects.push_back(
        [engine = mEngine.get(), metricsId] { engine->metricsChanged.disconnect(metricsId); });

    mEngine->addStatusCallback([gate](const Status& status) {
        if (LifetimeGate<Service>::Pass service{*gate})
            service->statusCallback(status);
    });
    mEngine->addGetConfigCallback("mqtt", [gate]() -> json {
        LifetimeGate<Service>::Pass service{*gate};
        // When the gate does not pass, an empty object is answered and the service is not touched.
        return service ? service->getConfigCallback() : json::object();
    });
    mEngine->addSetConfigCallback("mqtt", [gate](json section) {
        if (LifetimeGate<Service>::Pass service{*gate})
            service->setConfigCallback(section);
    });
}

// Order matters: pending retries and restarts are dropped and the client stops calling back before
// the engine signals are disconnected and the gate is closed. A task already running is not
// stopped by cancel().
Service::~Service() {
    mRetries.cancel();
    mControl.cancel();
    mClient.setListener(nullptr);
    {
        std::lock_guard<std::mutex> lock(mConnectionsMutex);
        for (const auto& disconnect : mSignalDisconnects)
            disconnect();
        mSignalDisconnects.clear();
    }
    mGate->close();
}

void Service::start() {
    std::lock_guard<std::recursive_mutex> lock(mLifecycleMutex);
    // A second start() does nothing. mStarted is set before connecting, so onConnected sees a
    // started service.
    if (mStarted)
        return;
    mStarted = true;
    log(Log::Info, "MQTT::Service starting...");
    // The process id in the client id keeps two processes on one host from using the same broker
    // session.
    const std::string clientId = "corvane" + Utils::getProcessId();
    log(Log::Info, "Connecting to MQTT broker %s (clientId=%s).", mConfig.url().c_str(), clientId.c_str());
    mClient.setClientId(clientId);
    applyConnectionSettings();
    mClient.connect();
}

void Service::applyConnectionSettings() {
    MQTT::applyConnectionSettings(mClient, mConfig);
    // A daemon that dies without its farewell (killed, power lost) is reported by the broker.
    mClient.setWill(Utils::combinePath(mConfig.base(), kAvailabilityTopic), kOffline, 1, true);
}

void Service::stop() {
    std::lock_guard<std::recursive_mutex> lock(mLifecycleMutex);
    // mStarted is cleared first, so onDisconnected and onConnectFailed no longer schedule
    // reconnects, and a connection made now is dropped in onConnected.
    if (!mStarted)
        return;
    mStarted = false;
    mRetries.cancel();
    log(Log::Info, "Publishing last will...");
    try {
        // The final status goes out at QoS 2 and the retained offline marker at QoS 1. wait()
        // gives them up to kFarewellWaitMs. If one throws, it is logged and the disconnect still
        // happens.
        publishStatus(mEngine->getStatus(), 2);
        publish(Message{kAvailabilityTopic, kOffline, 1, true});
        mClient.wait(kFarewellWaitMs);
    } catch (const std::exception& e) {
        log(Log::Error, "Farewell status failed: %s", e.what());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log(Log::Info, "Stopping MQTT::Service...");
    mClient.disconnect(0);
    log(Log::Info, "MQTT::Service stopped");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void Service::restart() {
    // Recursive because stop() and start() take the same lock again. A stopped service is left
    // stopped; only the log lines appear.
    std::lock_guard<std::recursive_mutex> lock(mLifecycleMutex);
    log(Log::Info, "Restarting...");
    if (mStarted) {
        stop();
        start();
    }
    log(Log::Info, "Restarted!");
}

void Service::publish(const Message& message) {
    // The base is read from the configuration on every publish.
    const std::string topic = Utils::combinePath(mConfig.base(), message.topic);
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "Publishing message %s : %s", topic.c_str(),
            String::abbreviate(message.payload).c_str());
    const bool published = mClient.publish(topic, message.payload, message.qos, message.retained);
    // A publication that did not go out stays visible at the default level.
    log(published ? Log::Debug : Log::Info, "Published: %s", published ? "true" : "false");
}

Service::json Service::getConfigCallback() {
    return mConfig.toJson();
}

void Service::setConfigCallback(const json& section) {
    log(Log::Debug, "setConfigCallback()");
    json change = section;
    // A document read back from a publication carries the masks, not the secrets.
    dropMaskedSectionSecrets(change);
    // Two checks: a change equal to the stored section returns at once, and so does one after
    // which updateFromJson leaves the section as it was. Neither reconnects.
    const json before = mConfig.toJson();
    if (change == before)
        return;
    mConfig.updateFromJson(change);
    if (mConfig.toJson() == before)
        return;
    if (!mStarted) {
        restart();
        return;
    }
    // A change made by a request ("config/set") reconnects only once that request's answer is out:
    // onMessageReceived schedules the restart when it is done. Any other change reconnects now, on
    // the control thread.
    if (sHandlingRequest) {
        mRestartAfterRequest = true;
        return;
    }
    // Runs on mControl's thread, so stop()'s waits and sleeps do not block the callback thread
    // that delivered the change.
    mControl.schedule([this] { restart(); });
}

void Service::reconnect() {
    std::lock_guard<std::recursive_mutex> lock(mLifecycleMutex);
    // Does nothing once stopped or when a connection already came up. Settings are applied again
    // so that configuration changes reach this attempt.
    if (!mStarted || mClient.isConnected())
        return;
    applyConnectionSettings();
    mClient.connect();
}

void Service::scheduleReconnect(std::function<void()> before) {
    // The ceiling doubles on each call. With the defaults (1000 ms first, 30000 ms cap) the
    // ceilings run 1000, 2000, 4000, 8000, 16000, then 30000, and each pause is drawn between half
    // the ceiling and the ceiling.
    const auto pause = mBackoff.next();
    log(Log::Debug, "Reconnecting in %lld ms.", static_cast<long long>(pause.count()));
    mRetries.schedule(
        [this, before = std::move(before)] {
            if (before)
                before();
            reconnect();
        },
        pause);
}

void Service::onConnected() {
    log(Log::Info, "Connected to MQTT Broker");
    // Resets even for a connection that stop() is about to drop.
    mBackoff.reset();
    if (!mStarted) {
        // stop() came while this connection was being made: it must not serve requests.
        mClient.disconnect(0);
        return;
    }
    // Subscriptions are renewed on every connection; the engine handlers are connected only the
    // first time.
    connectEngineHandlers();
    subscribeAll();
    publish(Message{kAvailabilityTopic, kOnline, 1, true});
    try {
        publishStatus(mEngine->getStatus(), 2);
    } catch (const std::exception& e) {
        log(Log::Error, "Publishing state failed: %s", e.what());
    }
    Message message;
    const Message none;
    // Each producer answers an empty request, and the message it fills is published. The message
    // is cleared first, and each publication is tried on its own, so one that throws does not hold
    // back the others.
    for (auto producer : {&Service::getConfig, &Service::getInfo, &Service::getMetrics}) {
        try {
            message = Message{};
            (this->*producer)(none, message);
            publish(message);
        } catch (const std::exception& e) {
            log(Log::Error, "Publishing state failed: %s", e.what());
        }
    }
}

void Service::onDisconnected() {
    log(Log::Info, "Disconnected from MQTT Broker.");
    // After stop() the disconnect is final.
    if (mStarted)
        scheduleReconnect();
}

void Service::onConnectFailed(const std::string& reason) {
    log(Log::Error, "Connection failed (reason=%s).", reason.c_str());
    if (!mStarted)
        return;
    // Plain connections retry directly; only a TLS failure gets the trial handshake, bounded by
    // kTlsProbeLimit.
    if (!MQTTClient::isTlsUrl(mConfig.url())) {
        scheduleReconnect();
        return;
    }
    // The library does not say why a TLS connection failed: one trial handshake of our own does, on
    // the retry thread and outside the lifecycle lock, so it delays neither requests nor a stop.
    scheduleReconnect([this] {
        // Only a non-empty reason is logged; reconnect() follows either way.
        if (const auto why = diagnoseTls(mConfig, kTlsProbeLimit); !why.empty())
            log(Log::Error, "TLS connection to the broker not possible: %s", why.c_str());
    });
}

void Service::onSubscribeFailed(const std::string& topic) {
    log(Log::Error, "Failed to subscribe to topic '%s'", topic.c_str());
    // Retried after the fixed retry delay, not the back-off, and again on every failure while the
    // service runs.
    if (mStarted)
        mRetries.schedule([this, topic] { mClient.subscribe(topic, 0); });
}

void Service::onUnsubscribeFailed(const std::string& topic) {
    log(Log::Error, "Failed to unsubscribe from topic '%s'", topic.c_str());
    if (mStarted)
        mRetries.schedule([this, topic] { mClient.unsubscribe(topic); });
}

void Service::onSubscribed(const std::string& topic) {
    log(Log::Info, "Subscribed to topic '%s'.", topic.c_str());
}

void Service::onUnsubscribed(const std::string& topic) {
    log(Log::Info, "Unsubscribed from topic '%s'.", topic.c_str());
}

void Service::onMessageSent(int id) {
    log(Log::Debug, "MQTT message sent (id=%d).", id);
}

void Service::onMessageDelivered(int id) {
    log(Log::Debug, "MQTT message delivered (id=%d).", id);
}

void Service::onMessageSendFailed(int id) {
    log(Log::Error, "Message send failed (id=%d).", id);
}

void Service::subscribeAll() {
    const std::string base = mConfig.base();
    auto subscribe = [this](const std::string& topic) {
        log(Log::Info, "Subscribing to topic '%s'.", topic.c_str());
        mClient.subscribe(topic, 0);
    };
    for (const auto& [key, handler] : mSubscriptions)
        subscribe(Utils::combinePath(base, key));
    // Each RPC command gets a one-level wildcard under its "/request/" topic, so one subscription
    // covers every request of that command.
    for (const auto& [key, handler] : mRpcSubscriptions)
        subscribe(Utils::combinePath(base, key) + "/request/+");
    if (!mConfig.tollenBase().empty())
        subscribe(tollenStateMachineTopic());
}

// Once per service: handlers connected again on every connection would publish every event once
// per connection made so far.
void Service::connectEngineHandlers() {
    // call_once keeps this to one run, even if two connections come up at once.
    std::call_once(mEngineHandlersOnce, [this] {
        auto gate = mGate;
        auto forward = [gate](auto method) {
            // Turns a member pointer into a callable that reaches the service only through the
            // gate. Each signal wraps it again with its own parameter type.
            return [gate, method](auto... args) {
                if (LifetimeGate<Service>::Pass service{*gate})
                    ((*service).*method)(args...);
            };
        };
        Engine& engine = *mEngine;
        // Guards mSignalDisconnects against the destructor running its entries at the same time.
        std::lock_guard<std::mutex> lock(mConnectionsMutex);
        const int fwProgress = engine.firmwareUpgradeProgress.connect(
            [f = forward(&Service::onFirmwareUpgradeProgress)](float p) { f(p); });
        const int fwFinished = engine.firmwareUpgradeFinished.connect(
            [f = forward(&Service::onFirmwareUpgradeFinished)](std::error_code ec) { f(ec); });
        const int resProgress = engine.resourceLoadProgress.connect(
            [f = forward(&Service::onResourceLoadProgress)](float p) { f(p); });
        const int resFinished = engine.resourceLoadFinished.connect(
            [f = forward(&Service::onResourceLoadFinished)](std::error_code ec) { f(ec); });
        const int powerCycle =
            engine.powerCycleRequired.connect([f = forward(&Service::onPowerCycleRequired)] { f(); });
        // Captures the engine by reference; the destructor runs this while mEngine still holds the
        // engine.
        mSignalDisconnects.push_back([&engine, fwProgress, fwFinished, resProgress, resFinished, powerCycle] {
            engine.firmwareUpgradeProgress.disconnect(fwProgress);
            engine.firmwareUpgradeFinished.disconnect(fwFinished);
            engine.resourceLoadProgress.disconnect(resProgress);
            engine.resourceLoadFinished.disconnect(resFinished);
            engine.powerCycleRequired.disconnect(powerCycle);
        });
    });
}

} // namespace zelmo::Corvane::API::MQTT
