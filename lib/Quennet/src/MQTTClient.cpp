/*
 * Wraps the mqtt library's asynchronous client so that connection attempts run on their own
 * connect thread and every listener event runs on one delivery thread. Each connection lives in a
 * Session. Requests borrow the current session through a Lease, and Call counts each entry from
 * the library. A replaced session waits in mRetired until both counts reach zero, then the connect
 * thread destroys it outside the lock. mMutex guards sessions, settings, the last token and
 * listener use; mInboxMutex guards the event queue.
 */
#include "MQTTClient.h"

#include "MQTTConnectListener.h"
#include "MQTTDisconnectListener.h"
#include "MQTTMemoryPersistence.h"
#include "MQTTPublishListener.h"
#include "MQTTSubscribeListener.h"
#include "MQTTUnSubscribeListener.h"
#include "String.h"

#include <mqtt/async_client.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <map>

namespace {
// Bounds for the waits of the destructor: a request the library never completes must not keep the
// process from ending.
constexpr auto kPendingRequestLimit = std::chrono::seconds(10);
constexpr auto kDisconnectLimit = std::chrono::seconds(5);
// Incoming messages waiting for the listener; more are dropped.
constexpr std::size_t kInboxMessageLimit = 1000;
constexpr const char* kMqttsScheme = "mqtts://";
} // namespace

bool MQTTClient::isTlsUrl(const std::string& url) {
    return url.rfind("ssl://", 0) == 0 || url.rfind(kMqttsScheme, 0) == 0 || url.rfind("wss://", 0) == 0;
}

// One library client object with the callback and action listeners that report for it. Every
// entry from the library is counted, so the object is destroyed only while nothing runs in it; once
// retired it reports nothing to the listener.
class MQTTClient::Session : public MQTTClientListener, public mqtt::callback {
public:
    // Each action listener is built with this session, itself an MQTTClientListener, so request
    // results pass through the overrides below before reaching the owner.
    Session(MQTTClient& owner, const std::string& url, const std::string& id,
            MQTTMemoryPersistence* persistence)
        : owner(owner), connectListener(this), disconnectListener(this), subscribeListener(this),
          unsubscribeListener(this), publishListener(this),
          client(std::make_unique<mqtt::async_client>(url, id, persistence)) {
        // The session is the library's connection and message callback as well.
        client->set_callback(*this);
    }

    // The library client goes first: it may still report pending requests to the listeners below
    // while it is being destroyed.
    ~Session() override { client.reset(); }

    // Counts one entry from the library; `forward` is false once the session is retired and nothing
    // it reports may reach the listener any more.
    struct Call {
        explicit Call(Session& session) : session(session) {
            std::lock_guard<std::mutex> lock(session.owner.mMutex);
            ++session.calls;
            // Sampled once on entry, under the lock that retirement takes: an event whose call
            // began before retirement is still forwarded.
            forward = !session.retired;
        }
        ~Call() {
            {
                std::lock_guard<std::mutex> lock(session.owner.mMutex);
                --session.calls;
            }
            // Notified outside the lock; waitIdle and the connect thread's predicate wake to
            // recheck idle().
            session.owner.mChanged.notify_all();
        }
        Session& session;
        bool forward = false;
    };

    // Hands an event to the wrapper's delivery thread: the listener is never called on the library's
    // own threads (see MQTTClient::post).
    void forward(Call& call, std::function<void(MQTTClientListener&)> event, bool message = false) {
        if (call.forward)
            owner.post(std::move(event), message);
    }

    // Read under owner.mMutex. A session may be destroyed only when no library call and no request
    // lease is active.
    bool idle() const { return calls == 0 && leases == 0; }

    // MQTTClientListener, reached from the action listeners.
    void onConnected() override {
        Call call(*this);
        forward(call, [](MQTTClientListener& l) { l.onConnected(); });
    }
    void onDisconnected() override {
        Call call(*this);
        forward(call, [](MQTTClientListener& l) { l.onDisconnected(); });
    }
    void onSubscribed(const std::string& topic) override {
        Call call(*this);
        forward(call, [topic](MQTTClientListener& l) { l.onSubscribed(topic); });
    }
    void onUnsubscribed(const std::string& topic) override {
        Call call(*this);
        forward(call, [topic](MQTTClientListener& l) { l.onUnsubscribed(topic); });
    }
    void onMessageSent(int id) override {
        Call call(*this);
        forward(call, [id](MQTTClientListener& l) { l.onMessageSent(id); });
    }
    void onMessageDelivered(int id) override {
        Call call(*this);
        forward(call, [id](MQTTClientListener& l) { l.onMessageDelivered(id); });
    }
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                           bool retained) override {
        Call call(*this);
        // Marked as a message so the inbox limit and the shutdown drop apply to it.
        forward(
            call, [=](MQTTClientListener& l) { l.onMessageReceived(topic, payload, qos, retained); }, true);
    }
    void onConnectFailed(const std::string& reason) override {
        Call call(*this);
        forward(call, [reason](MQTTClientListener& l) { l.onConnectFailed(reason); });
    }
    void onSubscribeFailed(const std::string& topic) override {
        Call call(*this);
        forward(call, [topic](MQTTClientListener& l) { l.onSubscribeFailed(topic); });
    }
    void onUnsubscribeFailed(const std::string& topic) override {
        Call call(*this);
        forward(call, [topic](MQTTClientListener& l) { l.onUnsubscribeFailed(topic); });
    }
    void onMessageSendFailed(int id) override {
        Call call(*this);
        forward(call, [id](MQTTClientListener& l) { l.onMessageSendFailed(id); });
    }

    // mqtt::callback
    void connected(const std::string& cause) override {
        Call call(*this);
        owner.log(Log::Debug, "Connected (cause=%s).", cause.c_str());
        forward(call, [](MQTTClientListener& l) { l.onConnected(); });
    }
    void connection_lost(const std::string& cause) override {
        Call call(*this);
        owner.log(Log::Debug, "Disconnected (cause=%s)!", cause.c_str());
        forward(call, [](MQTTClientListener& l) { l.onDisconnected(); });
    }
    void message_arrived(mqtt::const_message_ptr message) override {
        Call call(*this);
        // A null message is tolerated and reported as an empty topic and payload at QoS 0.
        const std::string topic = message ? message->get_topic() : std::string();
        const std::string payload = message ? message->to_string() : std::string();
        const int qos = message ? message->get_qos() : 0;
        const bool retained = message && message->is_retained();
        // Checked once, so the six debug lines and the payload abbreviation are skipped when debug
        // is off.
        if (owner.logging(Log::Debug)) {
            owner.log(Log::Debug, "New message received.");
            owner.log(Log::Debug, "Topic     = %s", topic.c_str());
            owner.log(Log::Debug, "QoS       = %d", qos);
            owner.log(Log::Debug, "Retained  = %s", retained ? "yes" : "no");
            owner.log(Log::Debug, "Duplicate = %s", message && message->is_duplicate() ? "yes" : "no");
            owner.log(Log::Debug, "Data      = '%s'", String::abbreviate(payload).c_str());
        }
        forward(
            call, [=](MQTTClientListener& l) { l.onMessageReceived(topic, payload, qos, retained); }, true);
    }
    void delivery_complete(mqtt::delivery_token_ptr token) override {
        Call call(*this);
        const int id = token ? token->get_message_id() : 0;
        owner.log(Log::Debug, "Message delivered (id=%d)", id);
        forward(call, [id](MQTTClientListener& l) { l.onMessageDelivered(id); });
    }

    MQTTClient& owner;
    MQTTConnectListener connectListener;
    MQTTDisconnectListener disconnectListener;
    MQTTSubscribeListener subscribeListener;
    MQTTUnSubscribeListener unsubscribeListener;
    MQTTPublishListener publishListener;
    // Reset first in the destructor, while the listeners above still exist.
    std::unique_ptr<mqtt::async_client> client;

    // Guarded by owner.mMutex.
    int calls = 0;
    // leases counts requests holding the session through a Lease, the connect attempt included;
    // calls counts entries from the library.
    int leases = 0;
    // Set when the session is replaced or the client shuts down; never cleared.
    bool retired = false;
};

// Keeps the current session in use for the length of one request.
struct MQTTClient::Lease {
    // acquire() returns null while no session exists; the lease then holds nothing and releases
    // nothing.
    explicit Lease(MQTTClient& owner) : owner(owner), session(owner.acquire()) {}
    ~Lease() {
        if (session)
            owner.release(session);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    MQTTClient& owner;
    std::shared_ptr<Session> session;
};

MQTTClient::MQTTClient(MQTTClientListener* listener)
    : mListener(listener), mConnectOptions(std::make_unique<mqtt::connect_options>()),
      mWillOptions(std::make_unique<mqtt::will_options>()),
      mPersistence(std::make_unique<MQTTMemoryPersistence>()) {
    // Keep-alive 20 s, clean session and a 5 s connect timeout, unless the setters change them
    // before connect().
    mConnectOptions->set_keep_alive_interval(20);
    mConnectOptions->set_clean_session(true);
    mConnectOptions->set_connect_timeout(5);
    // Both threads start here and use the members set above; the destructor joins both.
    mDeliveryThread = std::thread([this] { deliveryThread(); });
    mConnectThread = std::jthread([this](std::stop_token stop) { connectThread(stop); });
}

MQTTClient::~MQTTClient() {
    // Incoming messages still waiting are dropped (requests queued behind a stop are not served); what
    // the library reports about the end of the connection is still delivered, below.
    {
        std::lock_guard<std::mutex> lock(mInboxMutex);
        mInboxClosed = true;
        // Only messages are dropped; connection and request events stay queued, so the listener
        // still learns how requests ended.
        std::erase_if(mInbox, [](const InboxEvent& event) { return event.message; });
        mInboxMessages = 0;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Requested under mMutex so the connect thread cannot check its predicate and go to sleep
        // between the request and the notify.
        mConnectThread.request_stop();
    }
    mChanged.notify_all();
    mConnectThread.join();

    try {
        // Gives the last request up to ten seconds to finish before disconnecting; its outcome is
        // ignored here.
        if (auto token = lastToken(); token && !token->is_complete())
            token->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kPendingRequestLimit));
    } catch (const std::exception&) {
        // The outcome was reported to the listener already.
    }
    // disconnect(500) only issues the request; its token then bounds the wait to five seconds.
    if (isConnected() && disconnect(500)) {
        try {
            if (auto token = lastToken())
                token->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kDisconnectLimit));
        } catch (const std::exception&) {
        }
    }

    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // Every session, retired or current, is marked retired so nothing more is forwarded, then
        // waited on until no library call or lease uses it.
        sessions = std::move(mRetired);
        mRetired.clear();
        if (mSession)
            sessions.push_back(std::move(mSession));
        mSession.reset();
        for (const auto& session : sessions) {
            session->retired = true;
            waitIdle(session, lock);
        }
    }
    // Destroyed outside mMutex, because destroying a library client may call Session methods that
    // take it.
    sessions.clear();
    {
        std::lock_guard<std::mutex> lock(mInboxMutex);
        // Stopping lets the delivery thread hand over what is still queued, end-of-connection
        // events included, then return.
        mInboxStopping = true;
    }
    mInboxChanged.notify_all();
    mDeliveryThread.join();
}

// Queues an event for the delivery thread. Message events can be refused, once shutdown has begun
// or while 1000 are waiting; other events are always queued.
void MQTTClient::post(std::function<void(MQTTClientListener&)> event, bool message) {
    {
        std::lock_guard<std::mutex> lock(mInboxMutex);
        if (message && mInboxClosed)
            return;
        // With 1000 waiting, the 1st, 1001st, 2001st and later such dropped messages each log one
        // warning.
        if (message && mInboxMessages >= kInboxMessageLimit) {
            // Bounded memory under a flood; QoS 0 requests carry no promise of delivery.
            if (mDroppedMessages++ % kInboxMessageLimit == 0)
                Log::warning("[MQTTClient] Incoming messages dropped: %zu are waiting to be handled.",
                             mInboxMessages);
            return;
        }
        mInbox.push_back({std::move(event), message});
        mInboxMessages += message ? 1 : 0;
    }
    // Only one delivery thread waits, so one wake-up suffices.
    mInboxChanged.notify_one();
}

void MQTTClient::deliveryThread() {
    for (;;) {
        InboxEvent event;
        {
            // Ends once stopped with nothing left to deliver.
            std::unique_lock<std::mutex> lock(mInboxMutex);
            // Returns only when the queue is empty after stopping, so every queued event is
            // delivered before the thread ends.
            mInboxChanged.wait(lock, [this] { return !mInbox.empty() || mInboxStopping; });
            if (mInbox.empty())
                return;
            event = std::move(mInbox.front());
            mInbox.pop_front();
            mInboxMessages -= event.message ? 1 : 0;
        }
        MQTTClientListener* listener = nullptr;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // The listener is read for each event under mMutex and counted, so
            // setListener(nullptr) can wait until no delivery still uses the old one.
            listener = mListener;
            if (listener)
                ++mListenerCalls;
        }
        if (listener) {
            // Listener exceptions are logged and swallowed so the thread keeps delivering.
            try {
                event.deliver(*listener);
            } catch (const std::exception& e) {
                Log::error("[MQTTClient] Listener failed: %s", e.what());
            } catch (...) {
                Log::error("[MQTTClient] Listener failed: %s", "unknown exception");
            }
            {
                std::lock_guard<std::mutex> lock(mMutex);
                --mListenerCalls;
            }
            mChanged.notify_all();
        }
    }
}

void MQTTClient::setListener(MQTTClientListener* listener) {
    std::unique_lock<std::mutex> lock(mMutex);
    mListener = listener;
    if (!listener)
        mChanged.wait(lock, [this] { return mListenerCalls == 0; });
}

void MQTTClient::setClientId(const std::string& id) {
    std::lock_guard<std::mutex> lock(mMutex);
    mClientId = id;
}

std::string MQTTClient::clientId() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mClientId;
}

void MQTTClient::setUrl(const std::string& url) {
    std::lock_guard<std::mutex> lock(mMutex);
    mUrl = url;
}

std::string MQTTClient::url() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mUrl;
}

void MQTTClient::setUsername(const std::string& username) {
    std::lock_guard<std::mutex> lock(mMutex);
    mConnectOptions->set_user_name(username);
}

std::string MQTTClient::username() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mConnectOptions->get_user_name();
}

void MQTTClient::setPassword(const std::string& password) {
    std::lock_guard<std::mutex> lock(mMutex);
    mConnectOptions->set_password(password);
}

std::string MQTTClient::password() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mConnectOptions->get_password_str();
}

void MQTTClient::setKeepAlive(int seconds) {
    std::lock_guard<std::mutex> lock(mMutex);
    mConnectOptions->set_keep_alive_interval(seconds);
}

void MQTTClient::setCleanSession(bool clean) {
    std::lock_guard<std::mutex> lock(mMutex);
    mConnectOptions->set_clean_session(clean);
}

void MQTTClient::setTrustStore(const std::string& path) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSslOptions.set_trust_store(path);
}

void MQTTClient::setKeyStore(const std::string& path) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSslOptions.set_key_store(path);
}

void MQTTClient::setPrivateKey(const std::string& path) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSslOptions.set_private_key(path);
}

void MQTTClient::setPrivateKeyPassword(const std::string& password) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSslOptions.set_private_key_password(password);
}

void MQTTClient::setEnabledCipherSuites(const std::string& suites) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSslOptions.set_enabled_cipher_suites(suites);
}

void MQTTClient::setEnableServerCertAuth(bool enable) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSslOptions.set_enable_server_cert_auth(enable);
}

void MQTTClient::setVerifyHostName(bool enable) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSslOptions.set_verify(enable);
}

void MQTTClient::setWill(const std::string& topic, const std::string& payload, int qos, bool retained) {
    std::lock_guard<std::mutex> lock(mMutex);
    mWillOptions->set_topic(topic);
    mWillOptions->set_payload(payload);
    mWillOptions->set_retained(retained);
    mWillOptions->set_qos(qos);
    // Stored in the connect options, which each connection attempt copies, so the will applies
    // from the next connect().
    mConnectOptions->set_will(*mWillOptions);
}

void MQTTClient::setLogEnabled(bool enabled) {
    mLogEnabled = enabled;
}

// Only queues an attempt: the connect thread performs it and the outcome reaches the listener
// later, so true means queued, not connected.
bool MQTTClient::connect() {
    log(Log::Debug, "Connecting to '%s'", url().c_str());
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Counted, so several calls queue several attempts, each replacing the previous session.
        ++mPendingConnects;
    }
    mChanged.notify_all();
    return true;
}

bool MQTTClient::disconnect(int timeoutMs) {
    log(Log::Debug, "Disconnecting from '%s'", url().c_str());
    // The lease keeps this session alive while the request is issued, even if a new attempt
    // replaces it meanwhile.
    Lease lease(*this);
    if (!lease.session) {
        log(Log::Error, "Client not connected.");
        return false;
    }
    try {
        // The token is kept so that wait() and the destructor can wait for this request.
        setLastToken(
            lease.session->client->disconnect(timeoutMs, nullptr, lease.session->disconnectListener));
        return true;
    } catch (const mqtt::exception& e) {
        log(Log::Error, "[ERROR] %s", e.what());
        return false;
    }
}

bool MQTTClient::subscribe(const std::string& topic, int qos) {
    log(Log::Debug, "Subscribing to '%s' (qos=%d)", topic.c_str(), qos);
    Lease lease(*this);
    if (!lease.session) {
        log(Log::Error, "Client not connected.");
        return false;
    }
    try {
        setLastToken(lease.session->client->subscribe(topic, qos, nullptr, lease.session->subscribeListener));
        return true;
    } catch (const mqtt::exception& e) {
        log(Log::Error, "[ERROR] %s", e.what());
        return false;
    }
}

bool MQTTClient::unsubscribe(const std::string& topic) {
    log(Log::Debug, "Unsubscribing from '%s'", topic.c_str());
    Lease lease(*this);
    if (!lease.session) {
        log(Log::Error, "Client not connected.");
        return false;
    }
    try {
        setLastToken(lease.session->client->unsubscribe(topic, nullptr, lease.session->unsubscribeListener));
        return true;
    } catch (const mqtt::exception& e) {
        log(Log::Error, "[ERROR] %s", e.what());
        return false;
    }
}

bool MQTTClient::publish(const std::string& topic, const std::string& payload, int qos, bool retained) {
    if (logging(Log::Debug)) {
        log(Log::Debug, "Publishing message.");
        log(Log::Debug, "Topic     = %s", topic.c_str());
        log(Log::Debug, "QoS       = %d", qos);
        log(Log::Debug, "Retained  = %s", retained ? "yes" : "no");
        log(Log::Debug, "Data      = '%s'", String::abbreviate(payload).c_str());
    }
    Lease lease(*this);
    if (!lease.session) {
        log(Log::Error, "Client not connected.");
        return false;
    }
    try {
        auto message = mqtt::make_message(topic, payload, qos, retained);
        auto token = lease.session->client->publish(message, nullptr, lease.session->publishListener);
        setLastToken(token);
        log(Log::Debug, "ID        = '%d'", token->get_message_id());
        return true;
    } catch (const mqtt::exception& e) {
        log(Log::Error, "[ERROR] %s", e.what());
        return false;
    }
}

bool MQTTClient::isConnected() const {
    // Taking and returning a lease changes counters under mMutex, hence the cast.
    auto& self = const_cast<MQTTClient&>(*this);
    Lease lease(self);
    return lease.session && lease.session->client->is_connected();
}

// Waits on the most recent request of any kind: -1 blocks without limit, 0 only polls, anything
// else waits that many milliseconds. Returns false when no request was made.
bool MQTTClient::wait(int timeoutMs) {
    const auto token = lastToken();
    if (!token)
        return false;
    try {
        if (token->is_complete())
            return true;
        if (timeoutMs == -1) {
            token->wait();
            return true;
        }
        if (timeoutMs == 0)
            return token->try_wait();
        return token->wait_for(std::chrono::milliseconds(timeoutMs));
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: MQTTClient::wait() : %s", e.what());
        return false;
    }
}

std::string MQTTClient::connectFailureReason(int returnCode) {
    // Return codes of a refused connection; -1 reads as a timeout and anything unlisted as
    // unknown.
    static const std::map<int, std::string> reasons = {
        {0, "Connection accepted"}, {1, "Unacceptable protocol version"}, {2, "Identifier rejected"},
        {3, "Service unavailable"}, {4, "Bad user name or password"},     {5, "Not authorized"},
        {-1, "Connection timeout"},
    };
    const auto it = reasons.find(returnCode);
    return it == reasons.end() ? "Unknown reason" : it->second;
}

bool MQTTClient::logging(Log::Level level) const {
    return mLogEnabled && Log::enabled(level);
}

void MQTTClient::log(Log::Level level, const char* fmt, ...) const {
    if (!logging(level))
        return;
    // The tag is joined to the format, leaving the caller's arguments untouched.
    const std::string format = std::string("[MQTTClient] ") + fmt;
    va_list args;
    va_start(args, fmt);
    Log::vprint(level, format.c_str(), args);
    va_end(args);
}

void MQTTClient::connectThread(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mMutex);
    while (true) {
        // Wakes for a stop, a queued connect, or a retired session that has become idle.
        mChanged.wait(lock, [&] {
            if (stop.stop_requested() || mPendingConnects > 0)
                return true;
            for (const auto& session : mRetired)
                if (session->idle())
                    return true;
            return false;
        });
        std::vector<std::shared_ptr<Session>> idle;
        // Idle retired sessions leave the list under the lock but are destroyed below without it.
        std::erase_if(mRetired, [&](const std::shared_ptr<Session>& session) {
            if (!session->idle())
                return false;
            idle.push_back(session);
            return true;
        });
        if (!idle.empty()) {
            // Destroying a library client may report its pending requests, which takes mMutex.
            lock.unlock();
            // The last references drop here, destroying the sessions and their library clients
            // while mMutex is released.
            idle.clear();
            lock.lock();
            // Checks again before connecting, so idle sessions are cleaned up first and a stop
            // still ends the loop.
            continue;
        }
        if (stop.stop_requested())
            return;
        --mPendingConnects;
        // The attempt runs without the lock, since it builds and starts a library client and may
        // call the listener.
        lock.unlock();
        runConnectAttempt();
        lock.lock();
    }
}

void MQTTClient::runConnectAttempt() {
    std::string url;
    std::string id;
    mqtt::connect_options options;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        url = mUrl;
        id = mClientId;
        // Settings are copied under the lock, so setters called during the attempt affect only
        // later attempts.
        options = *mConnectOptions;
        // The library refuses TLS options on a plain connection and a TLS address without them.
        if (isTlsUrl(url))
            options.set_ssl(mSslOptions);
    }
    // Older library versions know only the "ssl" spelling of the scheme.
    if (url.rfind(kMqttsScheme, 0) == 0)
        url = "ssl://" + url.substr(std::strlen(kMqttsScheme));

    std::shared_ptr<Session> fresh;
    try {
        // A failure to build the client is reported straight to the listener on this thread, not
        // through the delivery queue.
        fresh = std::make_shared<Session>(*this, url, id, mPersistence.get());
    } catch (const mqtt::exception& e) {
        log(Log::Error, "[ERROR] %s", e.what());
        reportConnectFailure(connectFailureReason(e.get_return_code()));
        return;
    }

    std::shared_ptr<Session> previous;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        previous = std::move(mSession);
        if (previous) {
            // The old session stops forwarding at once. The extra lease keeps the connect thread
            // from destroying it while it is disconnected below.
            previous->retired = true;
            ++previous->leases;
            mRetired.push_back(previous);
        }
        mSession = fresh;
        // A lease for the connect request, returned at the end of the attempt like any request's
        // lease.
        ++fresh->leases;
    }
    if (previous) {
        // Say goodbye properly; the object itself goes once nothing runs in it any more.
        try {
            // A zero-timeout disconnect; errors are ignored because the session is being replaced
            // anyway.
            if (previous->client->is_connected())
                previous->client->disconnect(0);
        } catch (const mqtt::exception&) {
        }
        // Returning the lease lets the connect thread destroy the session once no library call
        // runs in it.
        release(previous);
    }

    try {
        setLastToken(fresh->client->connect(options, nullptr, fresh->connectListener));
    } catch (const mqtt::exception& e) {
        log(Log::Error, "[ERROR] %s", e.what());
        // Failures to start connecting go straight to the listener; later failures arrive through
        // connectListener.
        reportConnectFailure(connectFailureReason(e.get_return_code()));
    }
    release(fresh);
}

// Calls the listener directly rather than through the delivery queue, counted like a delivery so
// setListener(nullptr) waits for it.
void MQTTClient::reportConnectFailure(const std::string& reason) {
    MQTTClientListener* listener = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        listener = mListener;
        if (listener)
            ++mListenerCalls;
    }
    if (!listener)
        return;
    listener->onConnectFailed(reason);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        --mListenerCalls;
    }
    mChanged.notify_all();
}

// Returns null when there is no session; a non-null result must be handed back through release().
std::shared_ptr<MQTTClient::Session> MQTTClient::acquire() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mSession)
        ++mSession->leases;
    return mSession;
}

void MQTTClient::release(const std::shared_ptr<Session>& session) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        --session->leases;
    }
    // The waiters are waitIdle and the connect thread's predicate.
    mChanged.notify_all();
}

void MQTTClient::setLastToken(mqtt::token_ptr token) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLastToken = std::move(token);
}

mqtt::token_ptr MQTTClient::lastToken() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastToken;
}

void MQTTClient::waitIdle(const std::shared_ptr<Session>& session, std::unique_lock<std::mutex>& lock) {
    // Called with the lock held. The wait releases it while the destructors of Call and Lease
    // lower the counts.
    mChanged.wait(lock, [&] { return session->idle(); });
}
