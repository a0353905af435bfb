// corvane-ctl run as a child process against a real broker, the built daemon and the printer simulator.

#include "ChildProcess.h"
#include "DaemonProcess.h"
#include "ElgSimulator.h"
#include "MosquittoBroker.h"
#include "MqttTestClient.h"
#include "S19.h"
#include "TestCertificates.h"
#include "WaitFor.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace corvane::test;
using json = nlohmann::json;
using testing::HasSubstr;
namespace fs = std::filesystem;

// The daemon publishes and answers under this prefix; topic() builds full topics from it.
constexpr const char* kBase = "zelmo/tvm/paperticket/dispenser";
const std::string kTool = std::string(CORVANE_BINARY_DIR) + "/tools/corvane-ctl";
// The firmware upgrade runs with the printer's real pauses (10.5 s before the flash is written).
constexpr std::chrono::seconds kInstallLimit{120};

// kLayout is this ticket as the daemon sends it to the printer: one line per element, with values
// as fixed-width hex (300 becomes 012c and 500 becomes 01f4) and each line ending in '\n'.
const char* const kTicket = R"([
    {"type": "text", "data": {"font": 2, "xpos": 10, "ypos": 20, "text": "Hello"}},
    {"type": "line", "data": {"fromX": 0, "fromY": 300, "toX": 500, "toY": 300}}
])";
const char* const kLayout = "102000a001400001Hello\n30000012c01f4012c02\n";

// status stays -1 when wait() returns no exit status within the limit.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The tool with the given arguments in dir, to its end.
ToolRun runTool(const std::string& dir, std::vector<std::string> args, const std::string& input = {},
                std::chrono::seconds limit = std::chrono::seconds(60)) {
    // The tool's path goes first as argv[0].
    args.insert(args.begin(), kTool);
    ChildProcess tool(args, dir, input);
    const auto status = tool.wait(limit);
    return ToolRun{status.value_or(-1), tool.out(), tool.err()};
}

// getline drops the final newline, so text ending in '\n' yields no trailing empty line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    return all;
}

// Broker and scratch directory, with a configuration file for the daemon and the tool alike.
class ToolWithBroker : public testing::Test {
protected:
    // The daemon and the tool read this same file, so both reach the test broker with the same
    // credentials.
    void SetUp() override {
        const json config = {{"mqtt",
                              {{"url", broker.url()},
                               {"username", MosquittoBroker::Username},
                               {"password", MosquittoBroker::Password}}}};
        std::ofstream(dir.file("corvane.json")) << config.dump(4);
    }

    ToolRun tool(std::vector<std::string> args, const std::string& input = {}) {
        return runTool(dir.path(), std::move(args), input);
    }

    MosquittoBroker broker;
    ScratchDir dir;
};

class ToolWithDaemon : public ToolWithBroker {
protected:
    // The observer subscribes before the daemon starts, so the first status is not missed. Setup
    // waits for a status whose device is active, which means the simulator's link is open. It then
    // clears the simulator so each test sees only its own frames.
    void SetUp() override {
        ToolWithBroker::SetUp();
        observer = std::make_unique<MqttTestClient>(broker.url(), "observer");
        ASSERT_TRUE(observer->connect());
        ASSERT_TRUE(observer->subscribe(std::string(kBase) + "/#"));
        daemon = std::make_unique<DaemonProcess>(
            dir.path(), std::vector<std::string>{"-f", "corvane.json", "-d", sim.link()});
        const auto status = observer->waitFor(
            [&](const ReceivedMessage& m) {
                return m.topic == topic("status") && json::parse(m.payload)["device"]["active"] == true;
            },
            0, std::chrono::seconds(30));
        ASSERT_TRUE(status) << daemon->log();
        sim.clear();
    }

    static std::string topic(const std::string& relative) { return std::string(kBase) + "/" + relative; }

    // Frames with letter 'L' carry the ticket layouts the daemon sent.
    std::vector<std::string> layouts() {
        std::vector<std::string> sent;
        for (const auto& frame : sim.frames())
            if (frame.letter == 'L')
                sent.push_back(frame.data);
        return sent;
    }

    ElgSimulator sim;
    std::unique_ptr<MqttTestClient> observer;
    std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(ToolWithDaemon, PrintsATicketFromAFileOrStandardInput) {
    std::ofstream(dir.file("ticket.json")) << kTicket;
    for (const char* source : {"ticket.json", "-"}) {
        sim.clear();
        // "-" makes the tool read the ticket from standard input, so the ticket text is piped in
        // only in that case.
        const ToolRun run = tool({"print", source}, source == std::string("-") ? kTicket : "");
        EXPECT_EQ(run.status, 0) << source << ": " << run.err << daemon->log();
        EXPECT_EQ(json::parse(run.out), json({{"completed", true}})) << run.out;
        EXPECT_THAT(layouts(), testing::ElementsAre(kLayout)) << source;
    }
}

TEST_F(ToolWithDaemon, RefusedPrintExitsWithTheDaemonsErrorCodeAndDescription) {
    std::ofstream(dir.file("ticket.json")) << kTicket;
    sim.command("reply L 010"); // out of paper
    const ToolRun run = tool({"print", "ticket.json"});
    // A refused print exits with 1 and the daemon's error code and name, and the JSON answer still
    // goes to stdout.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("error 12: NoMoreTickets"));
    EXPECT_EQ(json::parse(run.out)["completed"], false) << run.out;
}

// pointer is a JSON pointer such as "/device/active"; value() returns null when the path is
// missing, so a missing member fails the comparison.
struct Case {
    std::vector<std::string> args;
    int status;
    // A member path of the answer and its expected value.
    std::string pointer;
    json value;
};

// Each case checks one command's exit status and one member of its answer. "config get" masks the
// password. A refused "config set" exits 1, and its answer names the request topic under
// "/command".
TEST_F(ToolWithDaemon, CommandsPrintTheirAnswerAndExitStatus) {
    const Case cases[] = {
        {{"status"}, 0, "/device/active", true},
        {{"info"}, 0, "/service/type", "dispenser"},
        {{"config", "get"}, 0, "/mqtt/password", "********"},
        {{"config", "set", R"({"statusPeriod": 1500})"}, 0, "/statusPeriod", 1500},
        {{"config", "set", R"({"mqtt": 5})"}, 1, "/command", topic("config/set")},
        {{"metrics"}, 0, "/print/Ok", 0},
        {{"eject"}, 0, "/completed", true},
        {{"clear-jam"}, 0, "/completed", true},
    };
    for (const auto& c : cases) {
        const ToolRun run = tool(c.args);
        const std::string what = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(run.status, c.status) << what << ": " << run.err;
        // With exceptions turned off, output that is not JSON comes back as a discarded value and
        // does not throw.
        const json answer = json::parse(run.out, nullptr, false);
        ASSERT_FALSE(answer.is_discarded()) << what << ": " << run.out;
        EXPECT_EQ(answer.value(json::json_pointer(c.pointer), json()), c.value) << what << ": " << run.out;
    }
    // A refused plain request names the daemon's reason.
    EXPECT_THAT(tool({"config", "set", R"({"mqtt": 5})"}).err, HasSubstr("MalformedRequest"));
}

// The image is saved in the scratch directory and named relative to it, and the run gets
// kInstallLimit instead of the 60 s default. Each stderr line i must read "i+1 %", so the progress
// steps count up from 1 with no gap or repeat. The boot packets the simulator recorded must equal
// the image's packets, in the same order.
TEST_F(ToolWithDaemon, FirmwareUpgradeShowsOneProgressLinePerStep) {
    const S19 source = S19().realistic(60);
    source.save(dir.file("image.s19"));
    // A relative name is the file beside the tool; the daemon is told where that is.
    const ToolRun run = runTool(dir.path(), {"firmware", "image.s19"}, {}, kInstallLimit);
    ASSERT_EQ(run.status, 0) << run.err << daemon->log();
    EXPECT_EQ(json::parse(run.out), json({{"completed", true}}));
    const auto shown = lines(run.err);
    ASSERT_FALSE(shown.empty());
    for (std::size_t i = 0; i < shown.size(); ++i)
        EXPECT_EQ(shown[i], std::to_string(i + 1) + " %");
    std::vector<std::string> packets;
    for (const auto& line : sim.records())
        if (line.rfind("boot packet ", 0) == 0)
            packets.push_back(line.substr(12));
    EXPECT_EQ(packets, source.packets());
}

// The file does not exist and the checksum is valid hex, so the tool sends the request and the
// daemon refuses it with exit 1. A checksum that is not hex is refused by the tool itself with 2,
// as FailuresHaveTheirOwnExitStatus shows.
TEST_F(ToolWithDaemon, RefusedFirmwareRequestExitsWithTheError) {
    const ToolRun run = tool({"firmware", "image.s19", "--crc16", "1a2b"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("error "));
    EXPECT_EQ(json::parse(run.out)["completed"], false) << run.out;
}

// watch prints each message as indented JSON with its members in key order. A JSON payload appears
// as an object, and a plain-text payload such as "online" as a string.
TEST_F(ToolWithDaemon, WatchShowsMessagesUnderTheBaseUntilStopped) {
    ChildProcess watch({kTool, "watch"}, dir.path());
    // The retained availability arrives once the subscription stands.
    ASSERT_TRUE(waitFor([&] { return watch.out().find(topic("availability")) != std::string::npos; }))
        << watch.err();
    ASSERT_TRUE(observer->publish(topic("note"), R"({"hello":1})"));
    ASSERT_TRUE(waitFor([&] { return watch.out().find(topic("note")) != std::string::npos; })) << watch.out();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);
    EXPECT_THAT(
        watch.out(),
        HasSubstr(
            json({{"payload", {{"hello", 1}}}, {"retained", false}, {"topic", topic("note")}}).dump(4)));
    EXPECT_THAT(watch.out(), HasSubstr(R"("payload": "online")"));

    // With --count 1 the tool ends after one message, and the retained availability message is
    // enough for that.
    const ToolRun counted = tool({"watch", "--count", "1"});
    EXPECT_EQ(counted.status, 0) << counted.err;
    EXPECT_TRUE(json::parse(counted.out).contains("topic")) << counted.out;
}

// The tool gets 60 s to answer, and runTool also stops waiting after 60 s. Status 3 with "offline"
// therefore shows the tool went by the daemon's availability instead of waiting for its time-out.
TEST_F(ToolWithDaemon, StoppedDaemonIsReportedOfflineAtOnce) {
    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->waitExit(), 0);
    const ToolRun run = tool({"status", "--timeout", "60"});
    EXPECT_EQ(run.status, 3);
    EXPECT_THAT(run.err, HasSubstr("offline"));
}

struct FailureCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
};

// Status 3 marks a broker, connection or time-out failure and status 2 a usage or input error
// caught before any request is sent. The broker password must never show in the error text. "[1,
// 2" is cut off so that it fails to parse, and freeLoopbackPort() gives a port with no broker on
// it.
TEST_F(ToolWithBroker, FailuresHaveTheirOwnExitStatus) {
    std::ofstream(dir.file("bad.json")) << "[1, 2";
    const std::string closed = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    const FailureCase cases[] = {
        {"no broker", {"status", "--url", closed}, 3, "cannot connect"},
        {"wrong password", {"status", "--password", "wrong"}, 3, "cannot connect"},
        {"no daemon", {"status", "--timeout", "0.5"}, 3, "time-out"},
        {"no daemon, plain request", {"info", "--timeout", "0.5"}, 3, "time-out"},
        {"unknown command", {"fly"}, 2, ""},
        {"missing ticket file", {"print", "nowhere.json"}, 2, "nowhere.json"},
        {"ticket not JSON", {"print", "bad.json"}, 2, "not JSON"},
        {"configuration not JSON", {"status", "-f", "bad.json"}, 2, "bad.json"},
        {"missing named configuration", {"status", "-f", "nowhere.json"}, 2, "nowhere.json"},
        {"bad checksum", {"firmware", "x.s19", "--crc16", "xyz"}, 2, "hexadecimal"},
    };
    for (const auto& c : cases) {
        const ToolRun run = tool(c.args);
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.message)) << c.name;
        EXPECT_THAT(run.err, testing::Not(HasSubstr(MosquittoBroker::Password))) << c.name;
    }
}

// The tool reaches a broker over TLS with the same "mqtt/tls" keys as the daemon; the daemon itself
// stays on the plain listener, so only the tool's TLS is under test.
class ToolOverTls : public testing::Test {
protected:
    // Function-local statics make one certificate set for every test in this class, built on first
    // use. pkiDir is declared first, so its directory exists before pki writes into it.
    static const TestCertificates& certificates() {
        static const ScratchDir pkiDir;
        static const TestCertificates pki(pkiDir.path());
        return pki;
    }

    // The TLS listener has to exist when the broker is built, so it is set up in the initializer
    // list, before SetUp() runs.
    ToolOverTls()
        : broker(TlsListener{certificates().caFile, certificates().serverCertFile,
                             certificates().serverKeyFile, true}) {}

    // The daemon gets a device that does not exist and talks to the plain listener. A metrics
    // message on the observer shows it has connected.
    void SetUp() override {
        const json plain = {{"mqtt",
                             {{"url", broker.url()},
                              {"username", MosquittoBroker::Username},
                              {"password", MosquittoBroker::Password}}}};
        std::ofstream(dir.file("corvane.json")) << plain.dump(4);
        observer = std::make_unique<MqttTestClient>(broker.url(), "observer");
        ASSERT_TRUE(observer->connect());
        ASSERT_TRUE(observer->subscribe(std::string(kBase) + "/metrics"));
        daemon = std::make_unique<DaemonProcess>(
            dir.path(), std::vector<std::string>{"-f", "corvane.json", "-d", dir.file("no-such-device")});
        ASSERT_TRUE(observer->waitFor(std::string(kBase) + "/metrics")) << daemon->log();
    }

    // The tool's own configuration file, with its TLS section changed by `change`.
    void writeToolConfig(const json& change) {
        const auto& pki = certificates();
        json mqtt = {{"url", broker.tlsUrl("mqtts")},
                     {"username", MosquittoBroker::Username},
                     {"password", MosquittoBroker::Password},
                     {"tls",
                      {{"caFile", pki.caFile},
                       {"certFile", pki.clientCertFile},
                       {"keyFile", pki.clientKeyFile},
                       {"keyPassword", TestCertificates::KeyPassphrase}}}};
        // merge_patch merges nested objects, so {"tls": {"caFile": x}} replaces only caFile and
        // keeps the other TLS keys; a null value would delete a key.
        mqtt.merge_patch(change);
        std::ofstream(dir.file("tool.json")) << json{{"mqtt", mqtt}}.dump(4);
    }

    MosquittoBroker broker;
    ScratchDir dir;
    std::unique_ptr<MqttTestClient> observer;
    std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(ToolOverTls, AsksTheDaemonOverTlsAndTellsWhyATlsConnectionFails) {
    writeToolConfig(json::object());
    const ToolRun good = runTool(dir.path(), {"-f", "tool.json", "info"});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(json::parse(good.out)["service"]["type"], "dispenser") << good.out;

    // A CA that did not sign the broker's certificate makes the tool exit 3 with the reason. The
    // key passphrase from the file must not leak into that message.
    writeToolConfig({{"tls", {{"caFile", certificates().otherCaFile}}}});
    const ToolRun refused = runTool(dir.path(), {"-f", "tool.json", "info"});
    EXPECT_EQ(refused.status, 3) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("broker certificate not accepted"));
    EXPECT_THAT(refused.err, testing::Not(HasSubstr(TestCertificates::KeyPassphrase)));
}

} // namespace
