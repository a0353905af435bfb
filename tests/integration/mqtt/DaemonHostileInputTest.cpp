// Requests an outside client may send on purpose or by mistake: none may stop the daemon, break its
// configuration or put its answers out of order.
#include "DaemonFixture.h"

#include <algorithm>
#include <csignal>
#include <filesystem>

namespace corvane::test {
namespace {

using json = nlohmann::json;

std::string nested(std::size_t depth) {
    return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

std::string manyKeys(std::size_t count) {
    json doc = json::object();
    for (std::size_t i = 0; i < count; ++i)
        doc["junk" + std::to_string(i)] = i;
    return doc.dump();
}

class DaemonHostileInput : public DaemonFixture {
protected:
    // The index in the observer's record of the first message matching.
    std::size_t indexOf(const std::function<bool(const ReceivedMessage&)>& match) const {
        const auto all = observer->all();
        return static_cast<std::size_t>(std::find_if(all.begin(), all.end(), match) - all.begin());
    }
};

TEST_F(DaemonHostileInput, ConfigSetThatCannotBeAConfigurationIsRefusedAndChangesNothing) {
    startAndObserve();
    const json mqttBefore = readConfigFile()["mqtt"];
    int period = 600;
    for (const std::string& payload :
         {nested(21000), nested(8000), std::string("5"), std::string("\"x\""), std::string("true"),
          std::string(R"({"":1})"), std::string(R"({"mqtt":5})"), std::string(R"({"mqtt":{"tollen":5}})"),
          manyKeys(600)}) {
        SCOPED_TRACE(payload.substr(0, 40));
        auto from = observer->mark();
        ASSERT_TRUE(observer->publish(topic("config/set"), payload));
        const auto error = observer->waitFor(topic("error"), from);
        ASSERT_TRUE(error) << daemon->log();
        const json report = json::parse(error->payload);
        EXPECT_EQ(report["command"], topic("config/set"));
        EXPECT_EQ(report["error"].get<std::string>().rfind("MalformedRequest: ", 0), 0u) << report.dump();

        // Still answering, with the configuration as it was.
        from = observer->mark();
        ASSERT_TRUE(observer->publish(topic("config/get"), ""));
        const auto config = observer->waitFor(topic("config"), from);
        ASSERT_TRUE(config) << daemon->log();
        const json doc = json::parse(config->payload);
        EXPECT_EQ(doc["mqtt"]["url"], mqttBefore["url"]);
        EXPECT_TRUE(doc["mqtt"]["tollen"].is_object());
        EXPECT_FALSE(doc.contains("x"));
        EXPECT_FALSE(doc.contains("junk0"));

        // A later valid change still goes through, and the file keeps every section.
        ++period;
        from = observer->mark();
        ASSERT_TRUE(observer->publish(topic("config/set"), json{{"statusPeriod", period}}.dump()));
        ASSERT_TRUE(observer->waitFor(
            [&](const ReceivedMessage& m) {
                return m.topic == topic("config") && json::parse(m.payload)["statusPeriod"] == period;
            },
            from))
            << daemon->log();
        const json file = readConfigFile();
        EXPECT_EQ(file["mqtt"], mqttBefore);
        EXPECT_EQ(file["statusPeriod"], period);
    }
    EXPECT_EQ(rpc("status/get", "alive")["completed"], true);
    EXPECT_EQ(daemon->countInLog("Configuration change refused: "), 7u)
        << "the last two are refused unparsed";
    EXPECT_LT(std::filesystem::file_size(dir.file("corvane.json")), 4096u);
}

TEST_F(DaemonHostileInput, DeeplyNestedRpcPayloadIsMalformed) {
    startAndObserve();
    for (const char* command : {"print", "firmwareUpgrade", "resourcesLoad"}) {
        EXPECT_EQ(rpc(command, "deep", nested(21000)).dump(),
                  R"({"completed":false,"error":{"code":18,"description":"MalformedRequest"}})");
    }
    EXPECT_EQ(rpc("status/get", "alive")["completed"], true);
}

// The payloads are in the debug lines ("Publishing message ..."), so the daemon logs at debug level.
TEST_F(DaemonHostileInput, LogLinesCarryOnlyTheStartOfALongPayload) {
    writeConfig(json::object(), json{{"logDebug", true}});
    observe();
    const auto started = observer->mark();
    startDaemon();
    ASSERT_TRUE(observer->waitFor(topic("metrics"), started)) << daemon->log();
    const std::string padding(50000, 'p');
    const auto from = observer->mark();
    ASSERT_TRUE(observer->publish(topic("config/set"), json{{"padding", padding}}.dump()));
    ASSERT_TRUE(observer->waitFor(topic("config"), from)) << daemon->log();
    EXPECT_EQ(daemon->countInLog(padding.substr(0, 2000)), 0u);
    EXPECT_GE(daemon->countInLog(" bytes)"), 1u);
}

// Every retained status, the one answering a plain "status/get" included, is ordered against the
// farewell: a client never sees "service": true after "service": false.
TEST_F(DaemonHostileInput, NoStatusFollowsTheFarewell) {
    startAndObserve();
    const auto from = observer->mark();
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(observer->publish(topic("status/get"), ""));
    ASSERT_TRUE(observer->waitFor(topic("status"), from));
    daemon->signal(SIGTERM);
    // Requests still queued are dropped on the way out: the exit is prompt.
    ASSERT_EQ(daemon->waitExit(std::chrono::seconds(30)).value_or(-1), 0)
        << daemon->log().substr(daemon->log().size() > 4000 ? daemon->log().size() - 4000 : 0);
    // Published after the daemon is gone, so it arrives after everything the daemon sent.
    ASSERT_TRUE(observer->publish(topic("sentinel"), "end"));
    ASSERT_TRUE(observer->waitFor(topic("sentinel"), from));

    const auto statuses = observer->messages(topic("status"), from);
    const auto farewell = std::find_if(statuses.begin(), statuses.end(), [](const ReceivedMessage& m) {
        return json::parse(m.payload)["service"] == false;
    });
    ASSERT_NE(farewell, statuses.end());
    for (auto it = farewell; it != statuses.end(); ++it)
        EXPECT_EQ(json::parse(it->payload)["service"], false) << it->payload;
    EXPECT_EQ(retained("status")->payload, noDriverStatus(false));
}

// Without a driver the worker ends at once; its end still comes after the acceptance answer.
TEST_F(DaemonHostileInput, ResourceLoadAcceptanceComesBeforeItsEnd) {
    const std::string pack = dir.file("pack");
    std::filesystem::create_directories(pack);
    std::ofstream(pack + "/setup.dat") << "A\n0,0,0\n0,0,0\n0,0,0\nF\n5,f.fnt,0\n";
    std::ofstream(pack + "/f.fnt") << std::string(8, '\x11');
    startAndObserve();
    for (int i = 0; i < 20; ++i) {
        const std::string id = "r" + std::to_string(i);
        const auto from = observer->mark();
        EXPECT_EQ(rpc("resourcesLoad", id, json{{"resources", pack}}.dump())["completed"], true);
        const auto end = observer->waitFor(topic("resourceLoads/finished/" + id), from);
        ASSERT_TRUE(end) << daemon->log();
        EXPECT_EQ(json::parse(end->payload)["error"]["code"], 19);
        const auto answered = indexOf(
            [&](const ReceivedMessage& m) { return m.topic == topic("resourcesLoad/response/" + id); });
        const auto ended = indexOf(
            [&](const ReceivedMessage& m) { return m.topic == topic("resourceLoads/finished/" + id); });
        EXPECT_LT(answered, ended) << id;
    }
}

} // namespace
} // namespace corvane::test
