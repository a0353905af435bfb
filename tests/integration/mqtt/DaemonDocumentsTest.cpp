/*
 * Checks what the daemon publishes under the base topic when it runs without a dispenser: the
 * order of the documents after connecting, their payloads, their quality of service and retain
 * flags, the masking of the broker password, and the answers to plain get requests. Most tests
 * start through the fixture. It writes the configuration, subscribes an observer to everything
 * under the base, and waits for the metrics document. The tests then read the observer's record,
 * or open late clients to see what the broker kept.
 */
#include "DaemonFixture.h"

#include <set>

namespace corvane::test {
namespace {

class DaemonDocuments : public DaemonFixture {};

TEST_F(DaemonDocuments, PublishesAvailabilityAndTheFourStateDocumentsInOrderAfterConnecting) {
    startAndObserve();
    const auto all = observer->all();
    std::vector<std::string> order;
    // rfind at position 0 matches only a prefix, so only topics under the base are kept, stripped
    // of the base and its slash, leaving names like "status".
    for (const auto& m : all)
        if (m.topic.rfind(std::string(Base) + "/", 0) == 0)
            order.push_back(m.topic.substr(std::string(Base).size() + 1));
    const std::vector<std::string> expected{"availability", "status", "config", "info", "metrics"};
    ASSERT_GE(order.size(), expected.size());
    // Only the first five relative topics are compared; whatever the daemon publishes after them
    // is not checked here.
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5), expected);

    EXPECT_EQ(observer->waitFor(topic("status"))->payload, noDriverStatus(true));
    EXPECT_EQ(observer->waitFor(topic("info"))->payload, NoDriverInfo);
    EXPECT_EQ(observer->waitFor(topic("metrics"))->payload, FreshMetrics);
}

// Seen by a client subscribed at qos 2, so the publication's own qos shows: the state documents go
// out at qos 2, the availability at qos 1, answers, error reports and events at qos 0; a client
// arriving later finds only the state documents and the availability retained.
TEST_F(DaemonDocuments, QualityOfServiceAndRetainFlagsPerKindOfMessage) {
    writeConfig();
    observe();
    // A delivered message carries the lower of the publication's and the subscription's qos, so
    // this client subscribes at 2 to see the qos the daemon chose.
    MqttTestClient full(broker.url(), "qos-2-observer");
    ASSERT_TRUE(full.connect());
    ASSERT_TRUE(full.subscribe(std::string(Base) + "/#", 2));
    startDaemon();
    ASSERT_TRUE(full.waitFor(topic("metrics"))) << daemon->log();

    // The loop below still checks every message this client holds, the documents from start-up
    // included; the mark only bounds the waits.
    const auto from = full.mark();
    EXPECT_EQ(rpc("status/get", "q1")["completed"], true);
    // A payload that is not JSON makes the daemon publish a report on the error topic.
    ASSERT_TRUE(observer->publish(topic("config/set"), "not json"));
    ASSERT_TRUE(full.waitFor(topic("error"), from));
    // An empty plain request is answered on the state topic itself, so a status after the mark
    // shows the daemon handled it.
    ASSERT_TRUE(observer->publish(topic("status/get"), ""));
    ASSERT_TRUE(full.waitFor(topic("status"), from));

    for (const auto& m : full.all()) {
        const std::string kind = m.topic.substr(std::string(Base).size() + 1);
        const bool state = kind == "status" || kind == "config" || kind == "info" || kind == "metrics";
        // For example the kind "status/get/response/q1" is neither a state document nor
        // availability, so it must arrive at qos 0.
        EXPECT_EQ(m.qos, state ? 2 : kind == "availability" ? 1 : 0) << kind;
    }

    // Connects after everything above, so it receives only what the broker retained plus anything
    // published from now on.
    MqttTestClient late(broker.url(), "late-everything");
    ASSERT_TRUE(late.connect());
    ASSERT_TRUE(late.subscribe(std::string(Base) + "/#", 2));
    ASSERT_TRUE(late.waitForCount(topic("metrics"), 1).size() == 1);
    EXPECT_EQ(rpc("status/get", "q2")["completed"], true); // everything retained has arrived by now
    std::set<std::string> kept;
    for (const auto& m : late.all())
        if (m.retained)
            kept.insert(m.topic.substr(std::string(Base).size() + 1));
    EXPECT_EQ(kept, (std::set<std::string>{"availability", "config", "info", "metrics", "status"}));
}

// retained() subscribes a fresh client, so a message it gets at once is one the broker kept.
TEST_F(DaemonDocuments, DocumentsAreRetained) {
    startAndObserve();
    const auto status = retained("status");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->retained);
    EXPECT_EQ(status->payload, noDriverStatus(true));
    const auto info = retained("info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->payload, NoDriverInfo);
    const auto metrics = retained("metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->payload, FreshMetrics);
    const auto config = retained("config");
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->retained);
}

TEST_F(DaemonDocuments, ConfigurationDocumentMasksTheBrokerPassword) {
    startAndObserve();
    const auto config = observer->waitFor(topic("config"));
    ASSERT_TRUE(config);
    // The daemon is given only url, username and password, yet the expected text holds keepAlive,
    // tls, tollen, statusPeriod and logDebug, so the document is the effective configuration with
    // its defaults. It is compared as text, so key order and spacing matter.
    const std::string expected =
        R"({"logDebug":false,"mqtt":{"base":"zelmo/tvm/paperticket/dispenser","keepAlive":20,"password":"********",)"
        R"("tls":{"caFile":"","certFile":"","keyFile":"","keyPassword":"","verify":true},)"
        R"("tollen":{"base":"","reset":"psu/action/ticketDispenserReset/request/corvane-parked-state"},)"
        R"("url":")" +
        broker.url() + R"(","username":"QuennetUser"},"statusPeriod":1000})";
    EXPECT_EQ(config->payload, expected);
    // Also fails if the real password shows up anywhere else in the document.
    EXPECT_EQ(config->payload.find(MosquittoBroker::Password), std::string::npos);
    // The file keeps the real password: the daemon must be able to log in after a restart.
    EXPECT_EQ(readConfigFile()["mqtt"]["password"], MosquittoBroker::Password);
}

struct PlainCase {
    const char* request;
    const char* answer;
};

class DaemonPlainRequests : public DaemonFixture, public testing::WithParamInterface<PlainCase> {};

TEST_P(DaemonPlainRequests, AnswerOnTheStateTopic) {
    startAndObserve();
    const auto from = observer->mark();
    ASSERT_TRUE(observer->publish(topic(GetParam().request), ""));
    const auto answer = observer->waitFor(topic(GetParam().answer), from);
    ASSERT_TRUE(answer) << daemon->log();
    EXPECT_EQ(answer->qos, 0); // limited by the observer's subscription
    const std::string kind = GetParam().answer;
    if (kind == "status") {
        EXPECT_EQ(answer->payload, noDriverStatus(true));
    } else if (kind == "info") {
        EXPECT_EQ(answer->payload, NoDriverInfo);
    } else if (kind == "metrics") {
        EXPECT_EQ(answer->payload, FreshMetrics);
    } else {
        // The config answer is checked only for its masked password; its other fields are compared
        // elsewhere.
        EXPECT_NE(answer->payload.find(R"("password":"********")"), std::string::npos);
    }
}

// One run per plain request, each paired with the state topic its answer must arrive on.
INSTANTIATE_TEST_SUITE_P(All, DaemonPlainRequests,
                         testing::Values(PlainCase{"status/get", "status"}, PlainCase{"info/get", "info"},
                                         PlainCase{"metrics/get", "metrics"},
                                         PlainCase{"config/get", "config"}));

} // namespace
} // namespace corvane::test
