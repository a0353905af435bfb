#include "DaemonFixture.h"
#include "TestCertificates.h"

#include <csignal>
#include <functional>
#include <memory>

namespace corvane::test {
namespace {

using json = nlohmann::json;

// One PKI for the whole program: made once, removed at exit with its directory.
const TestCertificates& certificates() {
    static const ScratchDir dir;
    static const TestCertificates pki(dir.path());
    return pki;
}

TlsListener brokerTls() {
    const auto& pki = certificates();
    return {pki.caFile, pki.serverCertFile, pki.serverKeyFile, true};
}

// The daemon against a broker that takes TLS with client certificates on its second port. The observer
// stays on the plain port, so what it sees does not depend on the daemon's TLS working.
class DaemonTls : public DaemonFixture {
protected:
    DaemonTls() : DaemonFixture(brokerTls()) {}

    json tlsSection(const std::string& scheme = "ssl") const {
        const auto& pki = certificates();
        return {{"url", broker.tlsUrl(scheme)},
                {"tls",
                 {{"caFile", pki.caFile},
                  {"certFile", pki.clientCertFile},
                  {"keyFile", pki.clientKeyFile},
                  {"keyPassword", TestCertificates::KeyPassphrase}}}};
    }
};

class DaemonTlsScheme : public DaemonTls, public testing::WithParamInterface<const char*> {};

TEST_P(DaemonTlsScheme, ConnectsWithAClientCertificateAndNeverShowsThePassphrase) {
    startAndObserve(tlsSection(GetParam()));
    const auto online = retained("availability");
    ASSERT_TRUE(online);
    EXPECT_EQ(online->payload, "online");

    const auto document = retained("config");
    ASSERT_TRUE(document);
    const json config = json::parse(document->payload);
    EXPECT_EQ(config["mqtt"]["tls"]["keyPassword"], "********");
    EXPECT_EQ(config["mqtt"]["tls"]["caFile"], certificates().caFile);
    EXPECT_EQ(config.dump().find(TestCertificates::KeyPassphrase), std::string::npos);

    daemon->signal(SIGTERM);
    const auto exit = daemon->waitExit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 0);
    EXPECT_EQ(retained("availability")->payload, "offline");
    EXPECT_EQ(daemon->log().find(TestCertificates::KeyPassphrase), std::string::npos);
    // The daemon needs the passphrase after a restart: the file keeps it.
    EXPECT_EQ(readConfigFile()["mqtt"]["tls"]["keyPassword"], TestCertificates::KeyPassphrase);
}

INSTANTIATE_TEST_SUITE_P(Schemes, DaemonTlsScheme, testing::Values("ssl", "mqtts"));

// Switching verification off is for a test bench only: the daemon connects to a broker it cannot
// authenticate and says so in the log.
TEST_F(DaemonTls, WithoutVerificationAnUnknownBrokerIsAcceptedWithAWarning) {
    json mqtt = tlsSection();
    mqtt.merge_patch({{"tls", {{"caFile", certificates().otherCaFile}, {"verify", false}}}});
    startAndObserve(mqtt);
    const auto online = retained("availability");
    ASSERT_TRUE(online);
    EXPECT_EQ(online->payload, "online");
    EXPECT_GE(daemon->countInLog("TLS without verification: the broker is not authenticated"), 1u);
}

// A TLS setting that cannot work is named in the log; the daemon keeps retrying and still stops at once.
struct BadSetting {
    const char* name;
    // Changes to the working TLS section, given the broker and the scratch directory.
    std::function<json(const MosquittoBroker&, const ScratchDir&)> change;
    std::function<std::string(const ScratchDir&)> logged;
};

class DaemonTlsBadSetting : public DaemonTls, public testing::WithParamInterface<BadSetting> {};

TEST_P(DaemonTlsBadSetting, IsLoggedAndRetriedWithoutACrash) {
    json mqtt = tlsSection();
    mqtt.merge_patch(GetParam().change(broker, dir));
    writeConfig(mqtt);
    observe();
    const auto from = observer->mark();
    startDaemon();
    EXPECT_TRUE(daemon->waitForLog(GetParam().logged(dir))) << daemon->log();
    // Retried: a second attempt fails the same way.
    EXPECT_TRUE(daemon->waitForLog("Connection failed", 2)) << daemon->log();
    EXPECT_TRUE(observer->messages(topic("availability"), from).empty());
    daemon->signal(SIGTERM);
    const auto exit = daemon->waitExit();
    ASSERT_TRUE(exit) << daemon->log();
    EXPECT_EQ(*exit, 0) << daemon->log();
    EXPECT_EQ(daemon->log().find(TestCertificates::KeyPassphrase), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonTlsBadSetting,
    testing::Values(
        BadSetting{"UnrelatedCa",
                   [](const MosquittoBroker&, const ScratchDir&) {
                       return json{{"tls", {{"caFile", certificates().otherCaFile}}}};
                   },
                   [](const ScratchDir&) {
                       return std::string(
                           "TLS connection to the broker not possible: broker certificate not accepted: ");
                   }},
        BadSetting{"MissingCaFile",
                   [](const MosquittoBroker&, const ScratchDir& dir) {
                       return json{{"tls", {{"caFile", dir.file("missing-ca.crt")}}}};
                   },
                   [](const ScratchDir& dir) {
                       return "TLS CA file \"" + dir.file("missing-ca.crt") +
                              "\" cannot be read: No such file or directory";
                   }},
        BadSetting{"WrongPassphrase",
                   [](const MosquittoBroker&, const ScratchDir&) {
                       return json{{"tls", {{"keyPassword", "not-the-passphrase"}}}};
                   },
                   [](const ScratchDir&) {
                       return std::string("TLS connection to the broker not possible: key file \"") +
                              certificates().clientKeyFile + "\" cannot be loaded (wrong keyPassword?)";
                   }},
        BadSetting{"NoClientCertificate",
                   [](const MosquittoBroker&, const ScratchDir&) {
                       return json{{"tls", {{"certFile", ""}, {"keyFile", ""}}}};
                   },
                   [](const ScratchDir&) {
                       return std::string(
                           "TLS connection to the broker not possible: TLS connection refused by the "
                           "broker: ");
                   }},
        BadSetting{"PlainListener",
                   [](const MosquittoBroker& broker, const ScratchDir&) {
                       return json{{"url", "ssl://127.0.0.1:" + std::to_string(broker.port())}};
                   },
                   [](const ScratchDir&) {
                       return std::string(
                           "TLS connection to the broker not possible: TLS handshake failed: ");
                   }}),
    [](const testing::TestParamInfo<BadSetting>& info) { return std::string(info.param.name); });

} // namespace
} // namespace corvane::test
