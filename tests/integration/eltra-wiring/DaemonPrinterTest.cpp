// The built daemon against a real broker and the printer simulator: the whole road of a request.

#include "DaemonProcess.h"
#include "ElgSimulator.h"
#include "MosquittoBroker.h"
#include "MqttTestClient.h"
#include "S19.h"
#include "SimulatedPrinter.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace corvane::test;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Every topic the tests publish or wait for is built under this root by topic().
constexpr const char* kBase = "zelmo/tvm/paperticket/dispenser";
// Installations run with the printer's real pauses (10.5 s for firmware, 11 s for fonts).
constexpr std::chrono::seconds kInstallLimit{90};

// One element of each kind the tests print: text, barcode, QR, line and square.
const char* const kTicket = R"([
    {"type": "text", "data": {"font": 2, "xpos": 10, "ypos": 20, "text": "Hello"}},
    {"type": "barcode", "data": {"code": "EAN13", "xpos": 10, "ypos": 20, "height": 80, "barcode": "5901234123457"}},
    {"type": "qr", "data": {"xpos": 100, "ypos": 200, "qr": "HELLO WORLD"}},
    {"type": "line", "data": {"fromX": 0, "fromY": 300, "toX": 500, "toY": 300}},
    {"type": "square", "data": {"fromX": 10, "fromY": 400, "toX": 200, "toY": 350, "width": 3}}
])";

// The one layout frame the print test expects for kTicket, one line per element, with the QR line
// first, so the daemon's sending order is pinned too. Changing either constant means changing the
// other.
const char* const kLayout = "51006400c861HELLO WORLD\n"
                            "102000a001400001Hello\n"
                            "014000a00140000505901234123457\n"
                            "30000012c01f4012c02\n"
                            "4000a019000c8015e03\n";

// Each test gets its own broker, scratch folder and printer simulator. Members are built in
// declaration order, so the broker exists before SetUp connects the observer, and the daemon,
// declared last, is destroyed first.
class DaemonWithPrinter : public testing::Test {
protected:
    // The daemon runs from a private copy, so its "firmwares" and "resources" folders are the test's.
    void SetUp() override {
        // The copy's folder is the scratch folder, so the firmwares and resources folders the
        // daemon looks in are ones the test can fill.
        binary = dir.file("corvane");
        fs::copy_file(DaemonProcess::defaultBinary(), binary);
        // Gives the owner read, write and execute on the copy, so it can be launched whatever
        // permissions copy_file left.
        fs::permissions(binary, fs::perms::owner_all);
        // Only the MQTT section is written. Every device setting starts from the daemon's
        // defaults, and the configuration test reads this file back afterwards.
        const json config = {{"mqtt",
                              {{"url", broker.url()},
                               {"username", MosquittoBroker::Username},
                               {"password", MosquittoBroker::Password}}}};
        std::ofstream(dir.file("corvane.json")) << config.dump(4);
        // The observer subscribes to the whole tree before any daemon runs, so the first status
        // document is among its messages and waitForPrinter can search from 0.
        observer = std::make_unique<MqttTestClient>(broker.url(), "observer");
        ASSERT_TRUE(observer->connect());
        ASSERT_TRUE(observer->subscribe(std::string(kBase) + "/#"));
    }

    // Not waiting here lets a test watch what happens at start, as the firmware-folder test does;
    // the others call waitForPrinter next.
    void startDaemon() {
        daemon = std::make_unique<DaemonProcess>(
            dir.path(), std::vector<std::string>{"-f", "corvane.json", "-d", sim.link()}, binary);
    }

    // Waits until the daemon has its printer: a status document with an active device.
    void waitForPrinter(std::chrono::seconds limit = std::chrono::seconds(30)) {
        // Searching from 0 accepts any active status seen since the observer connected, including
        // one that came before the call.
        const auto status = observer->waitFor(
            [&](const ReceivedMessage& m) {
                return m.topic == topic("status") && json::parse(m.payload)["device"]["active"] == true;
            },
            0, limit);
        ASSERT_TRUE(status) << daemon->log();
    }

    std::string topic(const std::string& relative) const { return std::string(kBase) + "/" + relative; }

    // The mark is taken before publishing, so a fast response cannot fall before it. Without a
    // response the call fails the test and returns null JSON, and the caller's comparison fails
    // instead of crashing.
    json rpc(const std::string& command, const std::string& id, const std::string& payload) {
        const auto from = observer->mark();
        EXPECT_TRUE(observer->publish(topic(command + "/request/" + id), payload));
        const auto response =
            observer->waitFor(topic(command + "/response/" + id), from, std::chrono::seconds(30));
        EXPECT_TRUE(response) << command << " not answered\n" << daemon->log();
        return response ? json::parse(response->payload) : json();
    }

    // Waits for a status document whose print statistics count `count` of `outcome`.
    bool waitForPrintStat(const std::string& outcome, unsigned count, std::size_t from) {
        // Uses waitFor's default time limit. A missing counter reads as 0, so with a count of 0
        // any status that has printStats matches at once.
        return observer
            ->waitFor(
                [&](const ReceivedMessage& m) {
                    if (m.topic != topic("status"))
                        return false;
                    const json stats = json::parse(m.payload)["device"]["printStats"];
                    return stats.is_object() && stats.value(outcome, 0u) == count;
                },
                from)
            .has_value();
    }

    // The percent values of the progress events since from, in order.
    std::vector<int> percents(const std::string& relative, std::size_t from) {
        // get<int> throws if an event has no numeric percent, which fails the test.
        std::vector<int> values;
        for (const auto& m : observer->messages(topic(relative), from))
            values.push_back(json::parse(m.payload)["percent"].get<int>());
        return values;
    }

    // Keeps only the simulator's boot-packet records; substr(12) drops the 12-character "boot
    // packet " prefix so they compare with S19::packets().
    std::vector<std::string> bootPackets() {
        std::vector<std::string> packets;
        for (const auto& line : sim.records())
            if (line.rfind("boot packet ", 0) == 0)
                packets.push_back(line.substr(12));
        return packets;
    }

    MosquittoBroker broker;
    ScratchDir dir;
    ElgSimulator sim;
    std::string binary;
    std::unique_ptr<MqttTestClient> observer;
    std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(DaemonWithPrinter, PrintRequestsArePrintedAndCounted) {
    startDaemon();
    waitForPrinter();
    // Drops the frames of the start, so only this print's layout frame is collected below.
    sim.clear();

    auto from = observer->mark();
    // Comparing dumps also fails on any extra field in the response.
    EXPECT_EQ(rpc("print", "t1", kTicket).dump(), R"({"completed":true})");
    std::vector<std::string> layouts;
    for (const auto& frame : sim.frames())
        if (frame.letter == 'L')
            layouts.push_back(frame.data);
    EXPECT_THAT(layouts, testing::ElementsAre(kLayout));
    EXPECT_TRUE(waitForPrintStat("Ok", 1, from)) << daemon->log();

    // From here the simulator answers layout frames with 010, which the daemon reports as error 12
    // and counts as NoPaper.
    sim.command("reply L 010");
    from = observer->mark();
    EXPECT_EQ(rpc("print", "t2", kTicket).dump(),
              R"({"completed":false,"error":{"code":12,"description":"NoMoreTickets"}})");
    EXPECT_TRUE(waitForPrintStat("NoPaper", 1, from)) << daemon->log();
}

TEST_F(DaemonWithPrinter, FirmwareUpgradeRequestStreamsProgressAndCompletes) {
    const std::string image = dir.file("image.s19");
    const S19 source = S19().realistic(60);
    source.save(image);
    startDaemon();
    waitForPrinter();
    sim.clear();

    const auto from = observer->mark();
    EXPECT_EQ(rpc("firmwareUpgrade", "fw1", json{{"firmware", image}}.dump()).dump(),
              R"({"completed":true})");
    const auto finished = observer->waitFor(topic("firmwareUpgrade/finished/fw1"), from, kInstallLimit);
    ASSERT_TRUE(finished) << daemon->log();
    EXPECT_EQ(finished->payload, R"({"completed":true})");

    const auto values = percents("firmwareUpgrade/progress", from);
    ASSERT_FALSE(values.empty());
    // The events must run 1, 2, … with no gap or repeat.
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(values[i], static_cast<int>(i) + 1);
    // The packets that reached the boot loader are the image's, in the same order.
    EXPECT_EQ(bootPackets(), source.packets());
    // The printer is back in service.
    EXPECT_EQ(rpc("print", "after", "[]").dump(), R"({"completed":true})");
}

TEST_F(DaemonWithPrinter, ResourceLoadRequestStreamsProgressAndCompletes) {
    const fs::path pack = fs::path(dir.path()) / "pack";
    fs::create_directories(pack);
    std::ofstream(pack / "a.fnt") << std::string(700, 'a');
    std::ofstream(pack / "b.fnt") << std::string(90, 'b');
    // Both fonts in the F section name files in the pack, so two font loads are expected.
    std::ofstream(pack / "setup.dat") << "G\n0,0,0\n0,0,0\n0,0,0\nF\n1,a.fnt,0\n2,b.fnt,0\n";
    startDaemon();
    waitForPrinter();
    sim.clear();

    const auto from = observer->mark();
    EXPECT_EQ(rpc("resourcesLoad", "r1", json{{"resources", pack.string()}}.dump()).dump(),
              R"({"completed":true})");
    // The finished and progress topics are under resourceLoads, not under the request's name,
    // resourcesLoad.
    const auto finished = observer->waitFor(topic("resourceLoads/finished/r1"), from, kInstallLimit);
    ASSERT_TRUE(finished) << daemon->log();
    EXPECT_EQ(finished->payload, R"({"completed":true})");
    // Eleven steps (3 + 4 per font), one event each.
    EXPECT_THAT(percents("resourceLoads/progress", from),
                testing::ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11));

    std::size_t fonts = 0;
    // Counts the simulator's records of a font being loaded.
    for (const auto& line : sim.records())
        fonts += line.rfind("font ", 0) == 0;
    EXPECT_EQ(fonts, 2u);
}

TEST_F(DaemonWithPrinter, FirmwareInItsFolderIsInstalledAtFirstStart) {
    // The firmwares folder sits beside the private copy of the binary, so the daemon finds this
    // image when it starts.
    const fs::path firmwares = fs::path(dir.path()) / "firmwares";
    fs::create_directories(firmwares);
    const fs::path image = firmwares / "release-2.s19";
    const S19 source = S19().realistic(30);
    source.save(image.string());

    startDaemon();
    // The move into accepted is logged once the installation has run. The limit allows for the
    // printer's real firmware pause.
    ASSERT_TRUE(daemon->waitForLog("Moved 'release-2.s19'", 1, kInstallLimit)) << daemon->log();
    EXPECT_TRUE(fs::exists(firmwares / "accepted" / "release-2.s19"));
    EXPECT_FALSE(fs::exists(image));
    EXPECT_EQ(bootPackets(), source.packets());
    // Sixty seconds, because the printer only comes into service after the installation.
    waitForPrinter(std::chrono::seconds(60));
}

} // namespace

namespace {

// A printer that refuses one of the settings must not split a configuration request: the client hears
// success, and memory, file and the rest of the request all hold what was asked; the printer has been
// sent every setting.
TEST_F(DaemonWithPrinter, ConfigurationRequestWithARefusedPrinterSettingIsKeptWhole) {
    startDaemon();
    waitForPrinter();
    // Clears the start's frames, so the check below looks at what follows. A late start pass may
    // still appear, hence the last-three comparison.
    sim.command("clear");
    sim.command("reply I 010"); // the thermal time is refused
    const auto from = observer->mark();
    ASSERT_TRUE(observer->publish(topic("config/set"),
                                  R"({"statusPeriod": 1500, "device": {"thermalTime": 7, "qrEcc": "low"}})"));
    // The configuration pass of the driver's start publishes the document too, maybe only now: the answer
    // is the document with the request in it, or an error report.
    const auto answer = observer->waitFor(
        [&](const ReceivedMessage& m) {
            // Accepting the error topic ends the wait quickly on a failure. The next assertion
            // then shows that payload.
            return m.topic == topic("error") ||
                   (m.topic == topic("config") && json::parse(m.payload).value("statusPeriod", 0) == 1500);
        },
        from, std::chrono::seconds(30));
    ASSERT_TRUE(answer) << daemon->log();
    ASSERT_EQ(answer->topic, topic("config")) << answer->payload;
    const json told = json::parse(answer->payload);
    EXPECT_EQ(told["statusPeriod"], 1500);
    EXPECT_EQ(told["device"]["thermalTime"], 7);
    EXPECT_EQ(told["device"]["qrEcc"], "low");

    // Pairs of frame letter and data, so the order of the settings is compared too.
    std::vector<std::pair<char, std::string>> sent;
    for (const auto& frame : sim.frames())
        if (frame.letter != '?' && frame.letter != '}') // status polls run in between
            sent.emplace_back(frame.letter, frame.data);
    // The request's settings are the last ones sent (a slow start may still have had its own pass after
    // the clear).
    const std::vector<std::pair<char, std::string>> expected{{'y', "530001"}, {'y', "200001"}, {'I', "07"}};
    // Guards the iterator arithmetic of the next line.
    ASSERT_GE(sent.size(), expected.size());
    const std::vector<std::pair<char, std::string>> last(sent.end() - 3, sent.end());
    EXPECT_EQ(last, expected);

    // Read after the answer, so the file must already hold the request.
    const json file = json::parse(std::ifstream(dir.file("corvane.json")));
    EXPECT_EQ(file["statusPeriod"], 1500);
    EXPECT_EQ(file["device"]["thermalTime"], 7);
    EXPECT_EQ(file["device"]["qrEcc"], "low");

    const auto mark = observer->mark();
    // An empty payload asks for the document held in memory, which must equal the one sent as the
    // answer.
    ASSERT_TRUE(observer->publish(topic("config/get"), ""));
    const auto memory = observer->waitFor(topic("config"), mark, std::chrono::seconds(30));
    ASSERT_TRUE(memory);
    EXPECT_EQ(json::parse(memory->payload), told);
    // The refusal is only logged; the client was told success.
    EXPECT_THAT(daemon->log(), testing::HasSubstr("Printer setting not applied"));
}

} // namespace
