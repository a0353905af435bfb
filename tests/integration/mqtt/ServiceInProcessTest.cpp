/*
 * Runs the MQTT service inside the test process against a real Mosquitto broker, around an engine
 * whose device path leads nowhere, so tests can emit the engine's signals themselves and read what
 * the service publishes. SetUp moves the working directory into a scratch directory, builds the
 * engine and then the service, hands the service the broker's URL and credentials, and connects an
 * observer subscribed to every topic under Base. Tests call startService before any request;
 * observer->mark() gives a position in the observer's received list, and waits and payload lists
 * only look at messages from that position on. TearDown destroys the service before the engine and
 * only then restores the working directory.
 */
#include "DaemonProcess.h"
#include "Engine.h"
#include "ErrorCode.h"
#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "MqttTestClient.h"
#include "api/mqtt/Service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>

namespace corvane::test {
namespace {

using json = nlohmann::json;
using zelmo::Corvane::Engine;
using zelmo::Corvane::ErrorCode;
using zelmo::Corvane::API::MQTT::Service;

// The service in this process around an engine without a dispenser, so the engine's signals can be
// emitted by the test.
class ServiceInProcess : public testing::Test {
protected:
    // Every topic the tests use is this prefix plus a relative path, built by topic().
    static constexpr const char* Base = "zelmo/tvm/paperticket/dispenser";

    void SetUp() override {
        // Saved so TearDown can put the process back where it was; the tests otherwise leave their
        // files in the scratch directory only.
        previous = std::filesystem::current_path();
        // The engine keeps its metrics file in the working directory.
        std::filesystem::current_path(dir.path());
        engine = std::make_shared<Engine>(dir.file("no-device"), dir.file("corvane.json"));
        service = std::make_unique<Service>(engine, std::chrono::milliseconds(200));
        // A section without a base, so the service uses its own base, which the test expects to be
        // Base; given before start so the first connection goes to this broker with these
        // credentials.
        service->setConfigCallback(json{{"url", broker.url()},
                                        {"username", MosquittoBroker::Username},
                                        {"password", MosquittoBroker::Password}});
        // The observer subscribes to the whole subtree, so every publication of the service lands
        // in its list and marks can index into it.
        observer = std::make_unique<MqttTestClient>(broker.url(), "in-process-observer");
        ASSERT_TRUE(observer->connect());
        ASSERT_TRUE(observer->subscribe(std::string(Base) + "/#"));
    }

    // The service goes first so nothing it holds outlives the engine; the working directory is
    // restored last, so anything either writes while being destroyed still lands in the scratch
    // directory.
    void TearDown() override {
        service.reset();
        engine.reset();
        std::filesystem::current_path(previous);
    }

    // The first metrics publication after the mark is taken as the sign that the service is
    // connected and publishing, which the signal tests rely on.
    void startService() {
        const auto from = observer->mark();
        service->start();
        ASSERT_TRUE(observer->waitFor(topic("metrics"), from));
    }

    // For example, topic("info") gives "zelmo/tvm/paperticket/dispenser/info".
    std::string topic(const std::string& relative) const { return std::string(Base) + "/" + relative; }

    // The mark is taken before publishing so an older response with the same id cannot satisfy the
    // wait; with no response it returns a null json, so a caller's field comparison fails instead
    // of a parse throwing.
    json rpc(const std::string& command, const std::string& id, const std::string& payload) {
        const auto from = observer->mark();
        EXPECT_TRUE(observer->publish(topic(command + "/request/" + id), payload));
        const auto response = observer->waitFor(topic(command + "/response/" + id), from);
        EXPECT_TRUE(response);
        return response ? json::parse(response->payload) : json();
    }

    // Round trip through the service's callback thread: everything published before is delivered.
    void flush() {
        // Marked before the request so an info message from an earlier flush does not end the
        // wait.
        const auto from = observer->mark();
        ASSERT_TRUE(observer->publish(topic("info/get"), ""));
        ASSERT_TRUE(observer->waitFor(topic("info"), from));
    }

    // Payloads on one topic from the given mark on, in arrival order, so tests can compare exact
    // sequences.
    std::vector<std::string> payloads(const std::string& relative, std::size_t from) const {
        std::vector<std::string> result;
        for (const auto& m : observer->messages(topic(relative), from))
            result.push_back(m.payload);
        return result;
    }

    // Declared first so it is destroyed last, after the observer that is connected to it.
    MosquittoBroker broker;
    ScratchDir dir;
    std::filesystem::path previous;
    std::shared_ptr<Engine> engine;
    std::unique_ptr<Service> service;
    std::unique_ptr<MqttTestClient> observer;
};

TEST_F(ServiceInProcess, TopicFunctions) {
    // With base "a/b", removeBase cuts everything up to and including the base even behind a
    // prefix such as "x/", and leaves a topic without the base as it is; isRpc needs a known
    // command followed by /request/ and an id.
    service->setConfigCallback(json{{"base", "a/b"}});
    EXPECT_EQ(service->removeBase("x/a/b/info/get"), "info/get");
    EXPECT_EQ(service->removeBase("a/b/park/request/42"), "park/request/42");
    EXPECT_EQ(service->removeBase("elsewhere/info/get"), "elsewhere/info/get");
    EXPECT_TRUE(Service::isRpc("park/request/42"));
    EXPECT_TRUE(Service::isRpc("metrics/clear/request/7"));
    EXPECT_FALSE(Service::isRpc("unknown/request/1"));
    EXPECT_FALSE(Service::isRpc("status/get"));
    EXPECT_EQ(Service::extractRpcCommand("metrics/clear/request/7"), "metrics/clear");
    EXPECT_EQ(Service::extractRpcID("metrics/clear/request/7"), "7");
    EXPECT_EQ(Service::extractRpcCommand("status/get"), "status/get");
}

TEST_F(ServiceInProcess, CompletionObjects) {
    // An empty error code gives only completed true; a set one adds an error object with its
    // numeric code and text.
    EXPECT_EQ(Service::codeToJson({}).dump(), R"({"completed":true})");
    EXPECT_EQ(Service::codeToJson(make_error_code(ErrorCode::Timeout)).dump(),
              R"({"completed":false,"error":{"code":21,"what":"Timeout"}})");
}

TEST_F(ServiceInProcess, MaskedPasswordInASectionKeepsTheStoredOne) {
    // The masked value in a section keeps the stored broker password, while the other fields of
    // the section still take effect; getConfigCallback hands back the stored value, not the mask.
    service->setConfigCallback(json{{"password", "********"}, {"username", "someone"}});
    EXPECT_EQ(service->config().password(), MosquittoBroker::Password);
    EXPECT_EQ(service->config().username(), "someone");
    EXPECT_EQ(service->getConfigCallback()["password"], MosquittoBroker::Password);
}

TEST_F(ServiceInProcess, FirmwareProgressClimbsByOneAndEndsUnderTheRequestId) {
    startService();
    ASSERT_EQ(rpc("firmwareUpgrade", "abc", R"({"firmware":"/nowhere.s19","crc16":"1a2b"})")["completed"],
              true);
    // Whatever the engine reports for the missing driver comes first.
    ASSERT_TRUE(observer->waitFor(topic("firmwareUpgrade/finished/abc")));
    // Marked after the first finished message, so only the progress produced by the emissions
    // below is counted.
    const auto from = observer->mark();
    for (float value : {0.0f, 0.5f, 1.0f, 2.0f, 3.0f})
        engine->firmwareUpgradeProgress.emit(value);
    engine->firmwareUpgradeFinished.emit(std::error_code());
    ASSERT_TRUE(observer->waitFor(topic("firmwareUpgrade/finished/abc"), from));
    // Five emitted values give four messages, each percent one above the one before, and a single
    // finished message under the request id abc.
    EXPECT_EQ(payloads("firmwareUpgrade/progress", from),
              (std::vector<std::string>{R"({"percent":1})", R"({"percent":2})", R"({"percent":3})",
                                        R"({"percent":4})"}));
    EXPECT_EQ(payloads("firmwareUpgrade/finished/abc", from),
              std::vector<std::string>{R"({"completed":true})"});
}

TEST_F(ServiceInProcess, ProgressJumpIsReportedOneStepAtATime) {
    startService();
    // Only the presence of "completed" is checked, because with a path that leads nowhere either
    // outcome is possible.
    ASSERT_EQ(rpc("resourcesLoad", "r", R"({"resources":"/nowhere"})").contains("completed"), true);
    // Whatever the load's own start produced is delivered before the mark.
    flush();
    const auto from = observer->mark();
    engine->resourceLoadProgress.emit(50.0f);
    engine->resourceLoadProgress.emit(50.0f);
    flush();
    // Two emissions of 50 give percent 1 and then 2: each emission moves the report by exactly one
    // step, however far the value jumped.
    EXPECT_EQ(payloads("resourceLoads/progress", from),
              (std::vector<std::string>{R"({"percent":1})", R"({"percent":2})"}));
}

TEST_F(ServiceInProcess, FinishedWithoutRequestPublishesNothing) {
    startService();
    const auto from = observer->mark();
    engine->resourceLoadFinished.emit(make_error_code(ErrorCode::Timeout));
    engine->firmwareUpgradeFinished.emit(std::error_code());
    flush();
    // The whole received list is searched, not just what came after the mark: no finished topic
    // may appear at all when no request is open.
    for (const auto& m : observer->all())
        EXPECT_EQ(m.topic.find("/finished"), std::string::npos) << m.topic;
    (void)from;
}

TEST_F(ServiceInProcess, FailedResourceLoadReportsCodeAndText) {
    startService();
    rpc("resourcesLoad", "r1", R"({"resources":"/nowhere"})");
    flush();
    const auto from = observer->mark();
    engine->resourceLoadFinished.emit(make_error_code(ErrorCode::Timeout));
    // The finished topic carries the id r1 the earlier request used.
    const auto finished = observer->waitFor(topic("resourceLoads/finished/r1"), from);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->payload, R"({"completed":false,"error":{"code":21,"what":"Timeout"}})");
}

TEST_F(ServiceInProcess, EngineEventsAreHandledOncePerEmissionAfterReconnects) {
    startService();
    rpc("firmwareUpgrade", "once", R"({"firmware":"/nowhere.s19"})");
    ASSERT_TRUE(observer->waitFor(topic("firmwareUpgrade/finished/once")));
    for (int round = 0; round < 2; ++round) {
        const auto before = observer->mark();
        observer.reset();
        // Each restart drops the service's connection; a duplicated subscription to the engine's
        // signals on reconnect would show up as doubled messages below.
        broker.stop();
        broker.start();
        observer = std::make_unique<MqttTestClient>(broker.url(), "in-process-observer");
        ASSERT_TRUE(observer->connect());
        ASSERT_TRUE(observer->subscribe(std::string(Base) + "/#"));
        // A fresh observer has an empty list, so position 0 is used; the long limit leaves time
        // for the service's reconnect.
        ASSERT_TRUE(observer->waitFor(topic("metrics"), 0, std::chrono::seconds(20)));
        (void)before;
    }
    const auto from = observer->mark();
    engine->firmwareUpgradeFinished.emit(std::error_code());
    engine->firmwareUpgradeProgress.emit(0.0f);
    flush();
    // One emission must produce exactly one message on each topic after two reconnects.
    EXPECT_EQ(payloads("firmwareUpgrade/finished/once", from).size(), 1u);
    EXPECT_EQ(payloads("firmwareUpgrade/progress", from).size(), 1u);
}

// An operator reads one line per request (command, id, outcome, duration) at the default level;
// the steps of the request are at Debug.
TEST_F(ServiceInProcess, OneInfoLinePerRequestWithItsStepsAtDebug) {
    startService();
    // Each round uses a fresh capture, and the id carries the level number so the lines of the two
    // rounds cannot be confused.
    for (const auto level : {Log::Info, Log::Debug}) {
        LogCapture capture;
        Log::setLevel(level);
        const std::string id = "lines" + std::to_string(level);
        EXPECT_EQ(rpc("status/get", id, "")["completed"], true);
        EXPECT_EQ(rpc("print", id, R"({"1":{"type":"text","data":{"text":"A"}}})")["completed"], false);
        // A summary line is written after its answer: two more requests and the first one's is out.
        flush();
        flush();
        const std::string text = capture.text();
        EXPECT_NE(text.find("Request status/get (id=" + id + "): completed in "), std::string::npos) << text;
        EXPECT_NE(text.find("Request print (id=" + id + "): failed: "), std::string::npos) << text;
        EXPECT_NE(text.find("Request info/get: completed in "), std::string::npos) << text;
        // Each step line must appear at Debug and be absent at Info.
        for (const std::string& step : std::vector<std::string>{
                 "New message received (qos=0): ", "Command: status/get", "ID     : " + id,
                 "Calling: info/get", "Publishing message ", "Published: true"})
            EXPECT_EQ(text.find(step) != std::string::npos, level == Log::Debug) << level << ": " << step;
    }
}

TEST_F(ServiceInProcess, StopPublishesTheFarewellAndDestructionIsQuiet) {
    startService();
    const auto from = observer->mark();
    // The stop publishes a status whose service field is false.
    service->stop();
    const auto status = observer->waitFor(topic("status"), from);
    ASSERT_TRUE(status);
    EXPECT_NE(status->payload.find(R"("service":false)"), std::string::npos);
    // Events after the service is gone reach nothing.
    service.reset();
    // The test passes if these emissions reach nothing and do not crash now that the service is
    // destroyed.
    engine->metricsChanged.emit();
    engine->powerCycleRequired.emit();
}

} // namespace
} // namespace corvane::test
