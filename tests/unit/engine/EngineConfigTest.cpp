/*
 * Checks how the engine keeps its JSON configuration file. activate reads the file, completes it
 * with the defaults of the registered sections and writes it back. Unparsable or refused files are
 * replaced by defaults, and setConfig applies a change whole or not at all. Sections register get
 * and set callbacks under a name and receive only their own member, while "device" goes to the
 * driver created after activation, which pollUntilDriver waits for. Further tests cover locking
 * between a configuration pass and a change, and that a rewrite leaves no temporary file.
 */
#include "EngineTestSupport.h"

#include <future>

namespace engine_test {
namespace {

// The mqtt section the fixture's getter starts from; every expected file carries it unchanged.
const json kMqtt = {{"base", "zelmo/tvm/paperticket/dispenser"},
                    {"tollen", {{"base", ""}, {"reset", "psu/reset"}}},
                    {"url", "tcp://127.0.0.1:1883"}};

// Produces valid JSON nested depth + 1 levels, for example depth 2 gives {"x":[[1]]}.
std::string deeplyNested(std::size_t depth) {
    return R"({"x":)" + std::string(depth, '[') + "1" + std::string(depth, ']') + "}";
}

// An object whose members prefix0 to prefix(count-1) each hold their index, for example
// manyKeys(2, "a") is {"a0":0,"a1":1}.
json manyKeys(std::size_t count, const std::string& prefix = "junk") {
    json doc = json::object();
    for (std::size_t i = 0; i < count; ++i)
        doc[prefix + std::to_string(i)] = i;
    return doc;
}

// Full paths of the copies kept of refused files, recognised by name prefix alone.
std::vector<std::string> rejectedCopies(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const auto name = entry.path().filename().string();
        if (name.rfind("corvane.json.rejected-", 0) == 0)
            names.push_back(entry.path().string());
    }
    return names;
}

class EngineConfigTest : public EngineTest {
protected:
    // Registers an "mqtt" section the way the MQTT service does.
    void registerMqtt(Engine& e) {
        // The getter returns the current mqttSection. The setter records each section and merges
        // it in with update, so getConfig shows the change.
        e.addGetConfigCallback("mqtt", [this] { return mqttSection; });
        e.addSetConfigCallback("mqtt", [this](json section) {
            mqttReceived.push_back(section);
            mqttSection.update(section);
        });
    }

    json mqttSection = kMqtt;
    std::vector<json> mqttReceived;
};

// With no file, the read failure is logged and the getters' defaults are written. dump(4) fixes
// four-space indent, sorted keys and no final newline, and the setters are never handed these
// defaults.
TEST_F(EngineConfigTest, MissingFileIsCreatedWithDefaults) {
    auto& e = makeEngine();
    registerMqtt(e);
    LogCapture log;
    EXPECT_EQ(e.activate().value(), 0);
    EXPECT_TRUE(log.contains("[Engine] Could not read config file: '" + configFile.string() + "'."));
    EXPECT_TRUE(log.contains("[Engine] Saving updated config file"));
    const json expected = {{"logDebug", false}, {"mqtt", kMqtt}, {"statusPeriod", 1000}};
    EXPECT_EQ(readText(configFile), expected.dump(4)) << "indent 4, key order, no trailing newline";
    EXPECT_TRUE(mqttReceived.empty()) << "defaults are not handed to the sections";
}

// A partial file keeps its members and gains the missing defaults; the stored 500 ms becomes the
// status timer interval after start.
TEST_F(EngineConfigTest, FileWithOnlyTheStatusPeriodIsCompletedAndUsed) {
    writeText(configFile, R"({"statusPeriod": 500})");
    auto& e = makeEngine();
    registerMqtt(e);
    ASSERT_EQ(e.activate().value(), 0);
    const json expected = {{"logDebug", false}, {"mqtt", kMqtt}, {"statusPeriod", 500}};
    EXPECT_EQ(configOnDisk(), expected);
    e.start();
    EXPECT_EQ(e.statusTimer().interval(), 500);
}

// Members no section claims survive activation and a later change to another member.
TEST_F(EngineConfigTest, UnknownMembersAreKept) {
    writeText(configFile, R"({"custom": {"a": 1, "list": [1, 2]}, "statusPeriod": 40})");
    auto& e = makeEngine();
    registerMqtt(e);
    ASSERT_EQ(e.activate().value(), 0);
    EXPECT_EQ(configOnDisk()["custom"], json({{"a", 1}, {"list", {1, 2}}}));
    ASSERT_EQ(e.setConfig({{"statusPeriod", 60}}).value(), 0);
    const auto doc = configOnDisk();
    EXPECT_EQ(doc["custom"], json({{"a", 1}, {"list", {1, 2}}}));
    EXPECT_EQ(doc["statusPeriod"], 60);
}

class BrokenFileTest : public EngineConfigTest, public ::testing::WithParamInterface<std::string> {};

// Text that does not parse, whether garbage, empty or a truncated object, gives the same "is
// empty" log line and a file rewritten with defaults.
TEST_P(BrokenFileTest, IsReportedAndReplacedByDefaults) {
    writeText(configFile, GetParam());
    auto& e = makeEngine();
    registerMqtt(e);
    LogCapture log;
    ASSERT_EQ(e.activate().value(), 0);
    EXPECT_TRUE(log.contains("[Engine] Config file '" + configFile.string() + "' is empty.")) << log.text();
    EXPECT_EQ(configOnDisk(), json({{"logDebug", false}, {"mqtt", kMqtt}, {"statusPeriod", 1000}}));
}

INSTANTIATE_TEST_SUITE_P(Contents, BrokenFileTest, ::testing::Values("abc", "", "{\"statusPeriod\": "));

// Valid JSON that cannot be a configuration: kept beside the file, replaced by defaults, never an abort.
class RefusedFileTest : public EngineConfigTest, public ::testing::WithParamInterface<std::string> {};

// The refused text is copied once, byte for byte, beside the file. The second applyConfig finds
// the defaults just written, so no second copy appears.
TEST_P(RefusedFileTest, IsKeptAsideAndReplacedByDefaults) {
    writeText(configFile, GetParam());
    auto& e = makeEngine();
    registerMqtt(e);
    LogCapture log;
    ASSERT_EQ(e.activate().value(), 0);
    EXPECT_TRUE(log.contains("[Engine] Config file '" + configFile.string() + "' refused: ")) << log.text();
    EXPECT_EQ(configOnDisk(), json({{"logDebug", false}, {"mqtt", kMqtt}, {"statusPeriod", 1000}}));
    const auto copies = rejectedCopies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readText(copies[0]), GetParam());
    // The next start finds a good file and keeps it.
    ASSERT_EQ(e.applyConfig().value(), 0);
    EXPECT_EQ(rejectedCopies(dir.path()).size(), 1u);
}

// Each is valid JSON but refused as a file: a non-object top level, an empty key, a non-object
// mqtt or tollen, a key containing a slash, 30000 nesting levels, 2000 members, and a
// 300000-character string.
INSTANTIATE_TEST_SUITE_P(Contents, RefusedFileTest,
                         ::testing::Values("5", "\"abc\"", "true", "[1]", R"({"":1})", R"({"mqtt":5})",
                                           R"({"mqtt":{"tollen":5}})", R"({"a/b":1})", deeplyNested(30000),
                                           manyKeys(2000).dump(),
                                           R"({"pad":")" + std::string(300000, 'x') + "\"}"));

// A change is applied whole or not at all: a refused one leaves the sections, the file and later
// changes as they were.
class RefusedChangeTest : public EngineConfigTest, public ::testing::WithParamInterface<std::string> {};

// Records the file, the configuration and what each consumer has received, so all can be compared
// after the refused change. A valid change and a later applyConfig then show the engine still
// works.
TEST_P(RefusedChangeTest, StoresNothingAndLaterChangesStillWork) {
    writeText(configFile, json{{"statusPeriod", 40}, {"mqtt", kMqtt}}.dump());
    auto& e = makeEngine();
    registerMqtt(e);
    ASSERT_EQ(e.activate().value(), 0);
    ASSERT_TRUE(pollUntilDriver());
    const std::string fileBefore = readText(configFile);
    const json configBefore = e.getConfig();
    const auto mqttBefore = mqttReceived.size();
    const auto driverBefore = device->read(device->receivedSections).size();

    std::string refusal;
    // The reason for the refusal comes back through the second argument.
    EXPECT_EQ(e.setConfig(json::parse(GetParam()), &refusal), make_error_code(ErrorCode::MalformedRequest));
    EXPECT_FALSE(refusal.empty());
    EXPECT_EQ(readText(configFile), fileBefore);
    EXPECT_EQ(e.getConfig(), configBefore);
    EXPECT_EQ(mqttReceived.size(), mqttBefore);
    EXPECT_EQ(device->read(device->receivedSections).size(), driverBefore);

    ASSERT_EQ(e.setConfig({{"statusPeriod", 41}}).value(), 0);
    EXPECT_EQ(configOnDisk()["statusPeriod"], 41);
    EXPECT_EQ(configOnDisk()["mqtt"], kMqtt);
    // A driver initialisation takes the stored configuration as it is.
    EXPECT_EQ(e.applyConfig().value(), 0);
    EXPECT_EQ(configOnDisk()["mqtt"], kMqtt);
    EXPECT_EQ(configOnDisk()["statusPeriod"], 41);
}

// Refused as changes, besides the file cases: null, objects nested in url, statusPeriod, a device
// member or a list element, 20 nesting levels, and 600 keys at once.
INSTANTIATE_TEST_SUITE_P(Payloads, RefusedChangeTest,
                         ::testing::Values("5", "\"x\"", "true", "null", "[1]", R"({"":1})", R"({"mqtt":5})",
                                           R"({"mqtt":{"tollen":5}})", R"({"mqtt":{"url":{"host":"h"}}})",
                                           R"({"statusPeriod":{"ms":5}})", R"({"device":{"speed":{"a":1}}})",
                                           R"({"list":[{"a":1}]})", R"({"a/b":1})", deeplyNested(20),
                                           manyKeys(600).dump()));

// Two changes of 500 keys each are accepted; a third would take the total past 1024 settings and
// is refused with nothing stored. applyConfig then reads back all 1000 keys without a rejected
// copy, so a file the engine wrote is one it accepts.
TEST_F(EngineConfigTest, KeysAccumulateOnlyUpToTheLimit) {
    auto& e = makeEngine();
    registerMqtt(e);
    ASSERT_EQ(e.activate().value(), 0);
    ASSERT_EQ(e.setConfig(manyKeys(500, "a")).value(), 0);
    ASSERT_EQ(e.setConfig(manyKeys(500, "b")).value(), 0);
    std::string refusal;
    EXPECT_EQ(e.setConfig(manyKeys(500, "c"), &refusal), make_error_code(ErrorCode::MalformedRequest));
    EXPECT_EQ(refusal, "the configuration would hold more than 1024 settings");
    EXPECT_FALSE(configOnDisk().contains("c0"));
    // What the daemon wrote it reads back at the next start.
    ASSERT_EQ(e.applyConfig().value(), 0);
    EXPECT_TRUE(configOnDisk().contains("b499"));
    EXPECT_TRUE(rejectedCopies(dir.path()).empty());
}

// The mqtt setter is given only the mqtt member, once at activation. A change without mqtt does
// not call it and leaves the stored section as it was.
TEST_F(EngineConfigTest, SectionsReceiveOnlyTheirOwnMember) {
    writeText(configFile, R"({"mqtt": {"url": "tcp://10.0.0.1:1883"}, "statusPeriod": 40})");
    auto& e = makeEngine();
    registerMqtt(e);
    ASSERT_EQ(e.activate().value(), 0);
    ASSERT_EQ(mqttReceived.size(), 1u);
    EXPECT_EQ(mqttReceived[0]["url"], "tcp://10.0.0.1:1883");

    ASSERT_EQ(e.setConfig({{"statusPeriod", 50}}).value(), 0);
    EXPECT_EQ(mqttReceived.size(), 1u) << "a document without \"mqtt\" leaves the section alone";
    EXPECT_EQ(configOnDisk()["mqtt"]["url"], "tcp://10.0.0.1:1883");
}

// The first registration under a name wins. The second getter is never used, and any call to the
// second setter would fail the test.
TEST_F(EngineConfigTest, SecondRegistrationUnderANameIsIgnored) {
    auto& e = makeEngine();
    registerMqtt(e);
    e.addGetConfigCallback("mqtt", [] { return json("replacement"); });
    e.addSetConfigCallback("mqtt", [](json) { FAIL() << "second consumer called"; });
    ASSERT_EQ(e.activate().value(), 0);
    e.setConfig({{"mqtt", {{"url", "x"}}}});
    EXPECT_EQ(e.getConfig()["mqtt"]["url"], "x");
}

// logDebug true raises the level to Debug. false is stored but leaves the level where it already
// is.
TEST_F(EngineConfigTest, LogDebugOnlyRaisesTheLevel) {
    auto& e = makeEngine();
    ASSERT_EQ(e.activate().value(), 0);
    Log::setLevel(Log::Info);
    ASSERT_EQ(e.setConfig({{"logDebug", true}}).value(), 0);
    EXPECT_EQ(Log::level(), Log::Debug);
    ASSERT_EQ(e.setConfig({{"logDebug", false}}).value(), 0);
    EXPECT_EQ(Log::level(), Log::Debug);
    EXPECT_EQ(configOnDisk()["logDebug"], false);
}

// While no driver exists, the device section is only kept in the file. At initialisation the
// driver receives it first, and getConfig reports the driver's own config.
TEST_F(EngineConfigTest, DeviceSectionOfTheFileReachesTheDriverAtInitialisation) {
    writeText(configFile, R"({"device": {"speed": 3, "mode": "fast"}, "statusPeriod": 40})");
    auto& e = makeEngine();
    registerMqtt(e);
    ASSERT_EQ(e.activate().value(), 0);
    EXPECT_EQ(configOnDisk()["device"], json({{"mode", "fast"}, {"speed", 3}}))
        << "kept while no driver exists";

    ASSERT_TRUE(pollUntilDriver());
    const auto sections = device->read(device->receivedSections);
    ASSERT_FALSE(sections.empty());
    EXPECT_EQ(sections.front(), json({{"mode", "fast"}, {"speed", 3}}));
    EXPECT_EQ(configOnDisk()["device"], json({{"mode", "fast"}, {"speed", 3}}));
    EXPECT_EQ(e.getConfig()["device"], device->read(device->config));
}

// A fresh install has no "device" section (or no file at all): the driver is still handed its own
// section, defaults included, at every initialisation, so that the device gets its settings.
TEST_F(EngineConfigTest, EveryInitialisationConfiguresTheDriverEvenWithoutADeviceSection) {
    const struct {
        const char* name;
        const char* file; // nullptr: no file
    } cases[] = {
        {"no file", nullptr},
        {"no device section", R"({"statusPeriod": 40})"},
        {"not JSON", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(configFile);
        if (c.file)
            writeText(configFile, c.file);
        // Each case gets a fresh FakeDevice and engine, and the engine is reset at the loop's end
        // so the section count starts at zero. {"speed":1} is what the driver receives and what is
        // written back when nothing is stored.
        device = std::make_shared<FakeDevice>();
        auto& e = makeEngine();
        registerMqtt(e);
        ASSERT_EQ(e.activate().value(), 0);
        ASSERT_TRUE(pollUntilDriver());
        const auto sections = device->read(device->receivedSections);
        ASSERT_EQ(sections.size(), 1u);
        EXPECT_EQ(sections.front(), json({{"speed", 1}}));
        EXPECT_EQ(configOnDisk()["device"], json({{"speed", 1}}));
        engine.reset();
    }
}

// Only a change naming device reaches the driver, and that change reaches no other section.
TEST_F(EngineConfigTest, DeviceMemberGoesOnlyToTheDriver) {
    auto& e = makeEngine();
    registerMqtt(e);
    ASSERT_EQ(e.activate().value(), 0);
    ASSERT_TRUE(pollUntilDriver());
    const auto before = device->read(device->receivedSections).size();
    const auto mqttBefore = mqttReceived.size();

    ASSERT_EQ(e.setConfig({{"statusPeriod", 70}}).value(), 0);
    EXPECT_EQ(device->read(device->receivedSections).size(), before) << "no \"device\": driver untouched";

    ASSERT_EQ(e.setConfig({{"device", {{"speed", 9}}}}).value(), 0);
    const auto sections = device->read(device->receivedSections);
    ASSERT_EQ(sections.size(), before + 1);
    EXPECT_EQ(sections.back(), json({{"speed", 9}}));
    EXPECT_EQ(configOnDisk()["device"], json({{"speed", 9}}));
    EXPECT_EQ(mqttReceived.size(), mqttBefore);
}

// The driver refuses the change. setConfig returns its error, the file and other sections stay
// unchanged, and the driver is given the refused section and then its previous one.
TEST_F(EngineConfigTest, RejectedDeviceSectionWritesNothing) {
    auto& e = makeEngine();
    registerMqtt(e);
    ASSERT_EQ(e.activate().value(), 0);
    ASSERT_TRUE(pollUntilDriver());
    const std::string before = readText(configFile);
    const auto mqttBefore = mqttReceived.size();
    {
        std::lock_guard<std::mutex> lock(device->mutex);
        device->setConfigResult = make_error_code(ErrorCode::ValueOutOfRange);
    }
    const json change = {{"device", {{"speed", 99}}}, {"mqtt", {{"url", "y"}}}, {"statusPeriod", 777}};
    EXPECT_EQ(e.setConfig(change), make_error_code(ErrorCode::ValueOutOfRange));
    EXPECT_EQ(readText(configFile), before);
    EXPECT_EQ(mqttReceived.size(), mqttBefore) << "the other sections are not called";
    EXPECT_EQ(e.getConfig()["statusPeriod"], 1000) << "the application section is left as it was";
    const auto sections = device->read(device->receivedSections);
    ASSERT_GE(sections.size(), 2u);
    EXPECT_EQ(sections[sections.size() - 2], change["device"]);
    EXPECT_EQ(sections.back()["speed"], 1) << "the driver is given its previous section back";

    // The refused section is not stored, so the next initialisation's pass is accepted.
    {
        std::lock_guard<std::mutex> lock(device->mutex);
        device->setConfigResult = {};
    }
    // With the driver accepting again, the next pass hands it speed 1, which shows 99 was never
    // stored.
    ASSERT_EQ(e.applyConfig().value(), 0);
    EXPECT_EQ(device->read(device->receivedSections).back()["speed"], 1) << "the refused 99 was not kept";
    EXPECT_EQ(configOnDisk()["statusPeriod"], 1000);
    EXPECT_EQ(configOnDisk()["mqtt"]["url"], kMqtt["url"]);
}

// Comparing with make_error_code, rather than value(), also checks the category. No activate is
// needed for setConfig to write the file.
TEST_F(EngineConfigTest, SetConfigAnswersSuccessOfTheDaemonCategory) {
    auto& e = makeEngine();
    const auto ec = e.setConfig({{"statusPeriod", 80}});
    EXPECT_EQ(ec, make_error_code(ErrorCode::Success));
    EXPECT_EQ(configOnDisk()["statusPeriod"], 80);
}

// The file's directory does not exist, so every write fails. Activation and changes still succeed
// and keep the values in memory, and the failure is only logged.
TEST_F(EngineConfigTest, UnwritableFileIsReportedAndTheSettingsStay) {
    configFile = dir.path() / "missing-dir" / "corvane.json";
    auto& e = makeEngine();
    LogCapture log;
    EXPECT_EQ(e.activate().value(), 0);
    EXPECT_TRUE(log.contains("[Engine] Could not write config file: '" + configFile.string() + "'."));
    EXPECT_EQ(e.setConfig({{"statusPeriod", 90}}), make_error_code(ErrorCode::Success));
    EXPECT_EQ(e.getConfig()["statusPeriod"], 90);
}

// After a rewrite only the fixture's "app" entry and the config file remain.
TEST_F(EngineConfigTest, RewriteLeavesNoTemporaryFileBehind) {
    writeText(configFile, R"({"statusPeriod": 40})");
    auto& e = makeEngine();
    ASSERT_EQ(e.activate().value(), 0);
    ASSERT_EQ(e.setConfig({{"statusPeriod", 41}}).value(), 0);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"app", "corvane.json"}));
}

// A configuration pass (read the file, merge, hand out, write) and a client's change do not
// interleave: the pass could otherwise write the old values back over the change.
TEST_F(EngineConfigTest, ChangeWaitsForARunningConfigurationPass) {
    writeText(configFile, json{{"statusPeriod", 500}, {"probe", {{"x", 1}}}}.dump());
    auto& e = makeEngine();
    Gate probeGate;
    // The probe setter blocks on the closed gate while applyConfig is handing out sections, which
    // holds the pass open.
    e.addSetConfigCallback("probe", [&](json) { probeGate.pass(); });
    probeGate.close();
    auto pass = std::async(std::launch::async, [&] { return e.applyConfig(); });
    ASSERT_TRUE(waitUntil([&] { return probeGate.entered() == 1; }));

    // The change must still be pending after 500 ms. Once the gate opens the pass ends, and the
    // change applies after it, so 250 is what disk and memory both hold.
    auto change = std::async(std::launch::async, [&] { return e.setConfig(json{{"statusPeriod", 250}}); });
    EXPECT_EQ(change.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
        << "the change ran inside the pass";
    probeGate.open();
    // An error_code that converts to false means the pass reported no error.
    EXPECT_FALSE(pass.get());
    EXPECT_EQ(change.get().value(), 0);
    EXPECT_EQ(configOnDisk()["statusPeriod"], 250);
    EXPECT_EQ(e.getConfig()["statusPeriod"], 250);
}

// storeConfig updates only the application section in memory: the mqtt setter is not called and no
// file is written.
TEST_F(EngineConfigTest, StoreConfigChangesOnlyTheApplicationSection) {
    auto& e = makeEngine();
    registerMqtt(e);
    e.storeConfig({{"statusPeriod", 123}, {"mqtt", {{"url", "z"}}}});
    EXPECT_EQ(e.getConfig()["statusPeriod"], 123);
    EXPECT_TRUE(mqttReceived.empty());
    EXPECT_FALSE(fs::exists(configFile));
}

} // namespace
} // namespace engine_test
