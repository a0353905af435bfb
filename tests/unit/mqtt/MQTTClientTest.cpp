/*
 * Tests MQTTClient, which reports connection state, subscriptions, sent and incoming messages to a
 * listener. Here that listener is a RecordingListener, which stores each event as text such as
 * "connected" or "message:topic=payload". The offline tests check the reason table, requests made
 * before any connect, setter round trips, and connect failures, which arrive through the listener
 * rather than the return value. The broker tests use a second MqttTestClient as peer. They cover
 * repeated connects, a lost broker, destruction, wills, message order, and a listener that waits
 * on another publishing thread.
 */
#include "MQTTClient.h"
#include "MosquittoBroker.h"
#include "MqttTestClient.h"
#include "RecordingListener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using corvane::test::MosquittoBroker;
using corvane::test::MqttTestClient;

namespace {

// One row of the reason table: a connect result code and the text connectFailureReason must give
// for it.
struct ReasonCase {
    int code;
    const char* text;
};

class ConnectFailureReason : public testing::TestWithParam<ReasonCase> {};

TEST_P(ConnectFailureReason, MapsReturnCodeToText) {
    EXPECT_EQ(MQTTClient::connectFailureReason(GetParam().code), GetParam().text);
}

// Codes 0 to 5 and -1 each have their own text. Any other value, above or below that range, falls
// back to "Unknown reason".
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectFailureReason,
    testing::Values(ReasonCase{0, "Connection accepted"}, ReasonCase{1, "Unacceptable protocol version"},
                    ReasonCase{2, "Identifier rejected"}, ReasonCase{3, "Service unavailable"},
                    ReasonCase{4, "Bad user name or password"}, ReasonCase{5, "Not authorized"},
                    ReasonCase{-1, "Connection timeout"}, ReasonCase{7, "Unknown reason"},
                    ReasonCase{-3, "Unknown reason"}));

TEST(MQTTClientOffline, RequestsBeforeAnyConnectAttemptFail) {
    RecordingListener listener;
    MQTTClient client(&listener);
    // Before any connect every request returns false, and none of them calls the listener.
    EXPECT_FALSE(client.publish("t", "p", 0, false));
    EXPECT_FALSE(client.subscribe("t", 0));
    EXPECT_FALSE(client.unsubscribe("t"));
    EXPECT_FALSE(client.disconnect(0));
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(listener.events().empty());
}

TEST(MQTTClientOffline, WaitWithoutAnyRequestIsFalse) {
    // A null listener is allowed. wait returns false for both 0 and 100 ms when nothing was
    // requested.
    MQTTClient client(nullptr);
    EXPECT_FALSE(client.wait(0));
    EXPECT_FALSE(client.wait(100));
}

TEST(MQTTClientOffline, SettersAreReadBack) {
    MQTTClient client(nullptr);
    // These are the defaults before any setter: a fixed client id and empty credentials.
    EXPECT_EQ(client.clientId(), "zelmo_mqtt_client");
    EXPECT_EQ(client.username(), "");
    EXPECT_EQ(client.password(), "");
    client.setClientId("id1");
    client.setUrl("tcp://127.0.0.1:1");
    client.setUsername("user");
    client.setPassword("secret");
    EXPECT_EQ(client.clientId(), "id1");
    EXPECT_EQ(client.url(), "tcp://127.0.0.1:1");
    EXPECT_EQ(client.username(), "user");
    EXPECT_EQ(client.password(), "secret");
}

TEST(MQTTClientOffline, MalformedUrlIsReportedAsFailedConnect) {
    RecordingListener listener;
    MQTTClient client(&listener);
    client.setUrl("bogus://nowhere");
    // connect returns true even for a URL with an unknown scheme. The failure arrives later as a
    // "failed:" event.
    EXPECT_TRUE(client.connect());
    EXPECT_TRUE(listener.waitFor([&] { return listener.countPrefix("failed:") >= 1; }));
}

TEST(MQTTClientOffline, ClosedPortIsReportedAsFailedConnect) {
    RecordingListener listener;
    MQTTClient client(&listener);
    // freeLoopbackPort gives a port where nothing listens, so the attempt fails and "connected" is
    // never recorded.
    client.setUrl("tcp://127.0.0.1:" + std::to_string(corvane::test::freeLoopbackPort()));
    client.connect();
    EXPECT_TRUE(listener.waitFor([&] { return listener.countPrefix("failed:") >= 1; }));
    EXPECT_EQ(listener.count("connected"), 0u);
}

// Reconnecting from inside the failure callback replaces the client object that is still
// delivering that callback; it must stay alive until the callback has returned.
TEST(MQTTClientOffline, ReconnectFromFailureCallbackIsSafe) {
    RecordingListener listener;
    MQTTClient client(&listener);
    std::atomic<int> attempts{0};
    // Each failure starts another connect from inside the callback, up to 15 attempts. The 30 s
    // limit leaves room for all of them.
    listener.onFailure = [&] {
        if (++attempts < 15)
            client.connect();
    };
    client.setUrl("tcp://127.0.0.1:" + std::to_string(corvane::test::freeLoopbackPort()));
    client.connect();
    EXPECT_TRUE(
        listener.waitFor([&] { return listener.countPrefix("failed:") >= 15; }, std::chrono::seconds(30)));
}

class MQTTClientWithBroker : public testing::Test {
protected:
    // Points a client at the fixture's broker with its fixed user name. The password can be
    // overridden to provoke a refused login.
    void configure(MQTTClient& client, const std::string& id,
                   const std::string& password = MosquittoBroker::Password) {
        client.setClientId(id);
        client.setUrl(broker.url());
        client.setUsername(MosquittoBroker::Username);
        client.setPassword(password);
    }
    MosquittoBroker broker;
};

TEST_F(MQTTClientWithBroker, ConnectSubscribeReceiveAndPublish) {
    RecordingListener listener;
    MQTTClient client(&listener);
    configure(client, "unit-basic");
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(listener.waitCount("connected", 1));
    EXPECT_TRUE(client.isConnected());

    ASSERT_TRUE(client.subscribe("unit/in", 0));
    EXPECT_TRUE(client.wait(5000));
    ASSERT_TRUE(listener.waitCount("subscribed:unit/in", 1));

    MqttTestClient peer(broker.url(), "unit-peer");
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.subscribe("unit/out"));
    ASSERT_TRUE(peer.publish("unit/in", "hello"));
    EXPECT_TRUE(listener.waitCount("message:unit/in=hello", 1));

    ASSERT_TRUE(client.publish("unit/out", "{\"a\":1}", 2, false));
    const auto got = peer.waitFor("unit/out");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "{\"a\":1}");
    EXPECT_TRUE(listener.waitCount("sent", 1));
    EXPECT_TRUE(client.wait(-1));

    ASSERT_TRUE(client.unsubscribe("unit/in"));
    EXPECT_TRUE(listener.waitCount("unsubscribed:unit/in", 1));
}

TEST_F(MQTTClientWithBroker, RefusedLoginGivesReasonAndNoConnection) {
    RecordingListener listener;
    MQTTClient client(&listener);
    configure(client, "unit-refused", "wrong");
    client.connect();
    ASSERT_TRUE(listener.waitFor([&] { return listener.countPrefix("failed:") >= 1; }));
    const auto events = listener.events();
    // Either refusal text is accepted, since a wrong password may be answered with either return
    // code.
    const bool refused =
        std::find(events.begin(), events.end(), "failed:Not authorized") != events.end() ||
        std::find(events.begin(), events.end(), "failed:Bad user name or password") != events.end();
    EXPECT_TRUE(refused) << events.front();
    EXPECT_EQ(listener.count("connected"), 0u);
}

TEST_F(MQTTClientWithBroker, SecondConnectReplacesTheClientAndOnlyTheNewOneReports) {
    RecordingListener listener;
    MQTTClient client(&listener);
    configure(client, "unit-twice");
    client.connect();
    ASSERT_TRUE(listener.waitCount("connected", 1));
    // A second connect on a live client must give a second "connected" event. Each later message
    // is then recorded exactly once, so the replaced client delivers nothing more.
    client.connect();
    ASSERT_TRUE(listener.waitCount("connected", 2));
    ASSERT_TRUE(client.subscribe("unit/twice", 0));
    ASSERT_TRUE(listener.waitCount("subscribed:unit/twice", 1));

    MqttTestClient peer(broker.url(), "unit-twice-peer");
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.publish("unit/twice", "one"));
    ASSERT_TRUE(peer.publish("unit/twice", "two"));
    ASSERT_TRUE(listener.waitCount("message:unit/twice=two", 1));
    EXPECT_EQ(listener.count("message:unit/twice=one"), 1u);
    EXPECT_TRUE(client.isConnected());
}

TEST_F(MQTTClientWithBroker, ManyQuickConnectsEndConnectedOnce) {
    RecordingListener listener;
    MQTTClient client(&listener);
    configure(client, "unit-many");
    // Ten connects in a row must end in one working connection, shown by "x" being recorded only
    // once.
    for (int i = 0; i < 10; ++i)
        client.connect();
    ASSERT_TRUE(listener.waitFor([&] { return client.isConnected(); }));
    ASSERT_TRUE(client.subscribe("unit/many", 0));
    ASSERT_TRUE(listener.waitCount("subscribed:unit/many", 1));
    MqttTestClient peer(broker.url(), "unit-many-peer");
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.publish("unit/many", "x"));
    ASSERT_TRUE(listener.waitCount("message:unit/many=x", 1));
    ASSERT_TRUE(peer.publish("unit/many", "y"));
    ASSERT_TRUE(listener.waitCount("message:unit/many=y", 1));
    EXPECT_EQ(listener.count("message:unit/many=x"), 1u);
}

TEST_F(MQTTClientWithBroker, LostConnectionIsReported) {
    RecordingListener listener;
    MQTTClient client(&listener);
    configure(client, "unit-lost");
    client.connect();
    ASSERT_TRUE(listener.waitCount("connected", 1));
    // Stopping the broker must give "disconnected" and make isConnected false. After the broker
    // restarts, the same object connects again and records a second "connected".
    broker.stop();
    EXPECT_TRUE(listener.waitCount("disconnected", 1));
    EXPECT_FALSE(client.isConnected());
    broker.start();
    client.connect();
    EXPECT_TRUE(listener.waitCount("connected", 2));
}

TEST_F(MQTTClientWithBroker, DestroyingAConnectedClientDisconnectsIt) {
    RecordingListener listener;
    {
        MQTTClient client(&listener);
        configure(client, "unit-destroy");
        client.connect();
        ASSERT_TRUE(listener.waitCount("connected", 1));
    }
    // The count is read right after the scope ends, without waiting, so "disconnected" has to be
    // reported during destruction.
    EXPECT_EQ(listener.count("disconnected"), 1u);
}

// A listener that waits for another thread which publishes meanwhile (a command waiting for the engine
// while the status poll publishes with QoS 2): the library reports incoming messages holding its own
// lock, which a QoS 1/2 publish of another thread needs, so neither would ever go on if the listener
// ran there.
TEST_F(MQTTClientWithBroker, AListenerMayWaitForAnotherThreadThatPublishes) {
    // onMessageReceived starts a thread that publishes with QoS 2 and joins it before recording
    // the message, so each delivery blocks until that publish returns. All three messages are
    // recorded only if delivery does not hold up the other thread.
    struct WaitingListener : RecordingListener {
        MQTTClient* client = nullptr;
        std::atomic<bool> published{false};
        void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                               bool retained) override {
            std::thread other(
                [this] { published = client->publish("unit/status", "from another thread", 2, false); });
            other.join();
            RecordingListener::onMessageReceived(topic, payload, qos, retained);
        }
    } listener;
    MQTTClient client(&listener);
    // The pointer is set after construction but before connect, so it is valid by the time any
    // message arrives.
    listener.client = &client;
    configure(client, "unit-waiting");
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(listener.waitCount("connected", 1));
    ASSERT_TRUE(client.subscribe("unit/command", 0));
    ASSERT_TRUE(listener.waitCount("subscribed:unit/command", 1));

    MqttTestClient peer(broker.url(), "unit-waiting-peer");
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.subscribe("unit/status"));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(peer.publish("unit/command", "go"));
    EXPECT_TRUE(listener.waitCount("message:unit/command=go", 3));
    EXPECT_TRUE(listener.published);
    // The status message from the listener's thread must actually reach the peer, not just report
    // success.
    EXPECT_TRUE(peer.waitFor("unit/status"));
}

// Incoming messages are delivered one at a time, in the order they arrived.
TEST_F(MQTTClientWithBroker, MessagesReachTheListenerInOrder) {
    RecordingListener listener;
    MQTTClient client(&listener);
    configure(client, "unit-order");
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(listener.waitCount("connected", 1));
    ASSERT_TRUE(client.subscribe("unit/seq", 0));
    ASSERT_TRUE(listener.waitCount("subscribed:unit/seq", 1));
    MqttTestClient peer(broker.url(), "unit-order-peer");
    ASSERT_TRUE(peer.connect());
    std::vector<std::string> expected;
    // 200 messages are sent from one peer. After the last one arrives, the "message:" events
    // filtered from the log must match the send order exactly.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(peer.publish("unit/seq", std::to_string(i)));
        expected.push_back("message:unit/seq=" + std::to_string(i));
    }
    ASSERT_TRUE(listener.waitCount("message:unit/seq=199", 1));
    std::vector<std::string> seen;
    for (const auto& event : listener.events())
        if (event.rfind("message:", 0) == 0)
            seen.push_back(event);
    EXPECT_EQ(seen, expected);
}

TEST_F(MQTTClientWithBroker, CleanDisconnectDoesNotFireTheWill) {
    MqttTestClient peer(broker.url(), "unit-will-peer");
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.subscribe("unit/will"));
    RecordingListener listener;
    {
        MQTTClient client(&listener);
        configure(client, "unit-will");
        // The will is set before connect. Leaving the scope disconnects, so the first message the
        // peer sees on the topic must be its own sentinel, with no will payload before it.
        client.setWill("unit/will", "gone", 0, false);
        client.connect();
        ASSERT_TRUE(listener.waitCount("connected", 1));
    }
    ASSERT_TRUE(peer.publish("unit/will", "sentinel"));
    ASSERT_TRUE(peer.waitFor("unit/will"));
    const auto seen = peer.messages("unit/will");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().payload, "sentinel");
}

TEST_F(MQTTClientWithBroker, DetachedListenerHearsNothingMore) {
    RecordingListener listener;
    MQTTClient client(&listener);
    configure(client, "unit-detach");
    client.connect();
    ASSERT_TRUE(listener.waitCount("connected", 1));
    // Clearing the listener after connecting must silence it: stopping the broker adds no event,
    // though isConnected still turns false.
    client.setListener(nullptr);
    const auto before = listener.events().size();
    broker.stop();
    ASSERT_TRUE(listener.waitFor([&] { return !client.isConnected(); }));
    EXPECT_EQ(listener.events().size(), before);
}

} // namespace
