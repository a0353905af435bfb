/*
 * Checks the MQTT settings section and the application configuration against their defaults and
 * their handling of bad values. The MQTT cases cover the serialised defaults and the keepAlive
 * range. They also cover updates inside a nested object, which raise the changed signal once per
 * slash-joined key, and when TLS verification turns off. Two free functions mask secrets for
 * output and drop masked values on input; their round trip is checked on several document shapes.
 * The application cases cover Variant tags, conversion on read, the statusPeriod fallback and
 * sections it keeps without knowing them.
 */
#include "RecordsTestSupport.h"

#include "Config.h"
#include "api/mqtt/Config.h"
#include "api/mqtt/Secrets.h"

#include <gtest/gtest.h>

using json = nlohmann::json;
using records_test::LogCapture;

namespace {

TEST(MqttConfig, FreshSectionSerialisesToTheDefaults) {
    const zelmo::Corvane::API::MQTT::Config config;
    // nlohmann::json objects sort their keys, so the dump comes out in alphabetical order with
    // nested objects sorted too.
    EXPECT_EQ(
        config.toJson().dump(),
        R"({"base":"zelmo/tvm/paperticket/dispenser","keepAlive":20,"password":"ambersnout",)"
        R"("tls":{"caFile":"","certFile":"","keyFile":"","keyPassword":"","verify":true},"tollen":{"base":"",)"
        R"("reset":"psu/action/ticketDispenserReset/request/corvane-parked-state"},)"
        R"("url":"127.0.0.1:1883","username":"QuennetUser"})");
    EXPECT_EQ(config.url(), "127.0.0.1:1883");
    EXPECT_EQ(config.username(), "QuennetUser");
    EXPECT_EQ(config.password(), "ambersnout");
    EXPECT_EQ(config.base(), "zelmo/tvm/paperticket/dispenser");
    EXPECT_EQ(config.tollenBase(), "");
    EXPECT_EQ(config.tollenReset(), "psu/action/ticketDispenserReset/request/corvane-parked-state");
    // Nested settings are addressed by slash-separated paths. Every text setting carries the
    // String tag, empty ones included.
    for (const char* key : {"url", "username", "password", "base", "tollen/base", "tollen/reset",
                            "tls/caFile", "tls/certFile", "tls/keyFile", "tls/keyPassword"})
        EXPECT_EQ(config.get(key).type(), Variant::String) << key;
    EXPECT_TRUE(config.tlsVerify());
}

TEST(MqttConfig, KeepAliveOutsideOneTo65535SecondsFallsBackToTwenty) {
    // Only a whole number from 1 to 65535 is taken. 0, negatives, 65536, a quoted number and a
    // fraction all give 20.
    const std::vector<std::pair<const char*, int>> cases = {{"5", 5},       {"1", 1},   {"65535", 65535},
                                                            {"0", 20},      {"-3", 20}, {"65536", 20},
                                                            {"\"30\"", 20}, {"2.5", 20}};
    for (const auto& [value, expected] : cases) {
        zelmo::Corvane::API::MQTT::Config config;
        // Each value is spliced into a one-key document, so its raw text is exactly what the
        // parser sees.
        config.updateFromJson(json::parse(std::string(R"({"keepAlive": )") + value + "}"));
        EXPECT_EQ(config.keepAlive(), expected) << value;
    }
}

TEST(MqttConfig, PartialTollenUpdateChangesOnlyThatKey) {
    zelmo::Corvane::API::MQTT::Config config;
    std::vector<std::string> changed;
    // Collects every key the changed signal reports during the update.
    config.changed.connect([&](const std::string& key) { changed.push_back(key); });
    config.updateFromJson(json::parse(R"({"tollen": {"base": "power"}})"));
    // Only the given key fires. Its nested sibling and the top-level url keep their defaults.
    EXPECT_EQ(changed, std::vector<std::string>{"tollen/base"});
    EXPECT_EQ(config.tollenBase(), "power");
    EXPECT_EQ(config.tollenReset(), "psu/action/ticketDispenserReset/request/corvane-parked-state");
    EXPECT_EQ(config.url(), "127.0.0.1:1883");
}

TEST(MqttConfig, MissingKeyReadsAsEmptyText) {
    zelmo::Corvane::API::MQTT::Config config;
    // Once the key is erased, the accessor gives empty text rather than the default.
    config.erase("url");
    EXPECT_EQ(config.url(), "");
}

TEST(MqttConfig, LogsItsDefaultsWithItsPrefix) {
    LogCapture capture;
    const zelmo::Corvane::API::MQTT::Config config;
    // Construction alone logs, once, that the defaults were loaded.
    EXPECT_EQ(capture.linesFrom("[MQTT::Config] "),
              std::vector<std::string>{"[MQTT::Config] Loading default configuration."});
}

TEST(MqttConfig, TlsVerifyIsOffOnlyForAnExplicitFalse) {
    // Only the JSON literal false turns verification off. The number 0, the string "false" and
    // null all leave it on.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"false", false}, {"true", true}, {"0", true}, {"\"false\"", true}, {"null", true}};
    for (const auto& [value, expected] : cases) {
        zelmo::Corvane::API::MQTT::Config config;
        config.updateFromJson(json::parse(std::string(R"({"tls": {"verify": )") + value + "}}"));
        EXPECT_EQ(config.tlsVerify(), expected) << value;
    }
}

// Masked on the way out, dropped on the way back in, so a document read back and sent again keeps the
// stored secrets.
TEST(MqttSecrets, MaskedOnTheWayOutAndDroppedOnTheWayIn) {
    using namespace zelmo::Corvane::API::MQTT;
    struct Case {
        const char* config;
        const char* masked;
        const char* dropped;
    };
    // Both password and tls/keyPassword inside mqtt are replaced by the mask. Dropping removes
    // exactly the keys that hold it and leaves caFile.
    const std::vector<Case> cases = {
        {R"({"mqtt":{"password":"pw","tls":{"keyPassword":"kp","caFile":"ca"}}})",
         R"({"mqtt":{"password":"********","tls":{"caFile":"ca","keyPassword":"********"}}})",
         R"({"mqtt":{"tls":{"caFile":"ca"}}})"},
        // Nothing to hide: an empty secret shows that none is set.
        {R"({"mqtt":{"password":"","tls":{"keyPassword":""}}})",
         R"({"mqtt":{"password":"","tls":{"keyPassword":""}}})",
         R"({"mqtt":{"password":"","tls":{"keyPassword":""}}})"},
        // Shapes that hold no secret are left alone.
        {R"({"mqtt":{"tls":"x"}})", R"({"mqtt":{"tls":"x"}})", R"({"mqtt":{"tls":"x"}})"},
        {R"({"mqtt":5,"password":"top"})", R"({"mqtt":5,"password":"top"})",
         R"({"mqtt":5,"password":"top"})"},
        {R"([1,2])", R"([1,2])", R"([1,2])"},
    };
    for (const auto& c : cases) {
        // Masking returns a new document, while dropping edits its argument in place. The masked
        // result is therefore copied before it is dropped.
        const json masked = maskSecrets(json::parse(c.config));
        EXPECT_EQ(masked, json::parse(c.masked)) << c.config;
        json back = masked;
        dropMaskedSecrets(back);
        EXPECT_EQ(back, json::parse(c.dropped)) << c.config;
    }
    // A secret that merely looks like the mask in a shape that holds none stays.
    json text = json::parse(R"({"mqtt":{"tls":{"caFile":"********"}}})");
    dropMaskedSecrets(text);
    EXPECT_EQ(text["mqtt"]["tls"]["caFile"], PasswordMask);
}

TEST(ApplicationConfig, DefaultsAndTheirTags) {
    // statusPeriod defaults to 1000 tagged Int, and logDebug defaults to false. These two are all
    // toJson holds by default.
    const zelmo::Corvane::Config config;
    EXPECT_EQ(config.get("statusPeriod"), Variant(1000));
    EXPECT_EQ(config.get("statusPeriod").type(), Variant::Int);
    EXPECT_EQ(config.get("logDebug"), Variant(false));
    EXPECT_EQ(config.statusPeriod(), 1000u);
    EXPECT_FALSE(config.logDebug());
    EXPECT_EQ(config.toJson(), json::parse(R"({"logDebug": false, "statusPeriod": 1000})"));
}

TEST(ApplicationConfig, SetterStoresAnUnsignedValue) {
    zelmo::Corvane::Config config;
    config.setStatusPeriod(500);
    // The setter stores 500 as an unsigned long Variant, unlike the Int of the default.
    EXPECT_EQ(config.get("statusPeriod"), Variant(500UL));
    EXPECT_EQ(config.statusPeriod(), 500u);
}

TEST(ApplicationConfig, AccessorsConvertWhateverTheFileHeld) {
    zelmo::Corvane::Config config;
    // Strings from the file are converted on read: "250" gives 250 and "yes" gives true.
    config.updateFromJson(json::parse(R"({"statusPeriod": "250", "logDebug": "yes"})"));
    EXPECT_EQ(config.statusPeriod(), 250u);
    EXPECT_TRUE(config.logDebug());
}

// A period the timer cannot use (0 would spin, a negative or huge one would stop the poll for good)
// falls back to the default one; the value stays in the document as it was given.
TEST(ApplicationConfig, StatusPeriodOutsideItsRangeFallsBackToTheDefault) {
    struct Case {
        const char* value;
        unsigned expected;
    };
    // Values from 1 to 3600000 pass through. 0, -1, 3600001, 3000000000, a string and a fraction
    // read as 1000, while toJson still returns the value as given.
    for (const Case& c :
         {Case{"1", 1u}, Case{"250", 250u}, Case{"3600000", 3600000u}, Case{"0", 1000u}, Case{"-1", 1000u},
          Case{"3600001", 1000u}, Case{"3000000000", 1000u}, Case{"\"abc\"", 1000u}, Case{"0.5", 1000u}}) {
        zelmo::Corvane::Config config;
        config.updateFromJson(json::parse(std::string(R"({"statusPeriod": )") + c.value + "}"));
        EXPECT_EQ(config.statusPeriod(), c.expected) << c.value;
        EXPECT_EQ(config.toJson()["statusPeriod"], json::parse(c.value)) << c.value;
    }
}

TEST(ApplicationConfig, AccumulatesOtherSections) {
    zelmo::Corvane::Config config;
    // Unknown sections are kept whole and merged with the defaults, so toJson shows device and
    // mqtt next to logDebug.
    config.updateFromJson(
        json::parse(R"({"statusPeriod": 500, "mqtt": {"url": "h"}, "device": {"x": [1, 2]}})"));
    EXPECT_EQ(config.toJson(),
              json::parse(R"({"device": {"x": [1, 2]}, "logDebug": false, "mqtt": {"url": "h"},
                                               "statusPeriod": 500})"));
}

TEST(ApplicationConfig, LogsItsDefaultsWithItsPrefix) {
    LogCapture capture;
    const zelmo::Corvane::Config config;
    // Its line carries the [Config] prefix.
    EXPECT_EQ(capture.linesFrom("[Config] "),
              std::vector<std::string>{"[Config] Loading default configuration."});
}

} // namespace
