// The built daemon under the USB dispenser emulator with a real broker: the whole road of a request to
// the USB dispenser, its status, its registers, a firmware upload, and unplugging it.

#include "DaemonProcess.h"
#include "DdmEmulator.h"
#include "MosquittoBroker.h"
#include "MqttTestClient.h"
#include "NfcClient.h"
#include "nfc/Message.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace corvane::test;
using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;
using testing::ElementsAre;

constexpr const char* kBase = "zelmo/tvm/paperticket/dispenser";
constexpr int kStatusPeriodMs = 200;

const char* const kTicket = R"({"1": {"type": "text", "data": {"xpos": 10, "ypos": 20, "text": "AB"}}})";

class DaemonWithDispenser : public testing::Test {
protected:
    void SetUp() override {
        const json config = {
            {"statusPeriod", kStatusPeriodMs},
            {"mqtt",
             {{"url", broker.url()},
              {"username", MosquittoBroker::Username},
              {"password", MosquittoBroker::Password}}},
            {"device",
             {{"rfid", {{"internal", {{"port", internalPort}}}, {"external", {{"port", externalPort}}}}}}}};
        std::ofstream(dir.file("corvane.json")) << config.dump(4);
        observer = std::make_unique<MqttTestClient>(broker.url(), "observer");
        ASSERT_TRUE(observer->connect());
        ASSERT_TRUE(observer->subscribe(std::string(kBase) + "/#"));
    }

    void startDaemon(const std::vector<std::string>& emulatorOptions = {}) {
        launcher.start({DaemonProcess::defaultBinary(), "-e", "-f", "corvane.json", "-d", launcher.link()},
                       emulatorOptions);
        waitForActive(true);
        waitForInitialised();
    }

    // The driver reports active before its initialisation ends with the clean-up move and the NFC
    // servers: once the internal server listens, no frame of the initialisation is still to come.
    void waitForInitialised() {
        for (int i = 0; i < 600 && !loopbackPortOpen(internalPort); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(loopbackPortOpen(internalPort)) << log();
    }

    std::string log() const {
        std::ifstream in(dir.file("daemon.log"));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::string topic(const std::string& relative) const { return std::string(kBase) + "/" + relative; }

    void waitForActive(bool active, std::size_t from = 0) {
        const auto status = observer->waitFor(
            [&](const ReceivedMessage& m) {
                return m.topic == topic("status") && json::parse(m.payload)["device"]["active"] == active;
            },
            from, std::chrono::seconds(30));
        ASSERT_TRUE(status) << "no status with active=" << active << "\n" << log();
    }

    json rpc(const std::string& command, const std::string& id, const std::string& payload = "{}") {
        const auto from = observer->mark();
        EXPECT_TRUE(observer->publish(topic(command + "/request/" + id), payload));
        const auto response =
            observer->waitFor(topic(command + "/response/" + id), from, std::chrono::seconds(30));
        EXPECT_TRUE(response) << command << " not answered\n" << log();
        return response ? json::parse(response->payload) : json();
    }

    // The frames the daemon sent to the dispenser since the last clear, as payloads.
    std::vector<Bytes> sent() {
        std::vector<Bytes> payloads;
        for (const auto& frame : launcher.emulator().frames())
            if (frame.toDevice && frame.bytes.size() >= 5)
                payloads.emplace_back(frame.bytes.begin() + 4, frame.bytes.end() - 1);
        return payloads;
    }

    std::vector<Bytes> sentWith(uint8_t command) {
        std::vector<Bytes> out;
        for (const auto& p : sent())
            if (p[0] == command)
                out.push_back(p);
        return out;
    }

    // The retained document of a topic, as it stands now.
    json retained(const std::string& relative) {
        MqttTestClient late(broker.url(), "late-" + relative);
        EXPECT_TRUE(late.connect());
        EXPECT_TRUE(late.subscribe(topic(relative)));
        const auto message = late.waitFor(topic(relative));
        return message ? json::parse(message->payload) : json();
    }

    // Pulls the cable and puts it back; the status goes inactive, then active again.
    void replug() {
        auto from = observer->mark();
        launcher.emulator().command("unplug");
        waitForActive(false, from);
        from = observer->mark();
        launcher.emulator().command("replug");
        waitForActive(true, from);
        waitForInitialised();
    }

    // What an NFC server of the daemon answers to GetInfo (command 1); empty without an answer.
    static Message nfcGetInfo(int port) {
        NfcClient client(static_cast<unsigned short>(port));
        return client.connected() ? client.call(NfcClient::command(1)) : Message();
    }

    MosquittoBroker broker;
    const int internalPort = freeLoopbackPort();
    const int externalPort = freeLoopbackPort();
    ScratchDir dir;
    DdmEmulatorLauncher launcher{dir.path()};
    std::unique_ptr<MqttTestClient> observer;
};

} // namespace

TEST_F(DaemonWithDispenser, TheInfoDocumentNamesTheDispenser) {
    startDaemon({"--command", "firmware 1.0.9"});
    const json info = retained("info");
    EXPECT_EQ(info["device"]["manufacturer"], "ddm hopt+schuler");
    EXPECT_EQ(info["device"]["model"], "900 Parking Ticket Dispenser");
    EXPECT_EQ(info["device"]["type"], "usb");
    EXPECT_EQ(info["device"]["firmware"], "1.0.9");
}

TEST_F(DaemonWithDispenser, APrintGoesThroughThePrintBuffer) {
    startDaemon();
    launcher.emulator().clear();
    EXPECT_EQ(rpc("print", "p1", kTicket), json({{"completed", true}}));
    const auto printing = [&] {
        std::vector<Bytes> out;
        for (const auto& p : sent())
            if (p[0] == 0xCD || p[0] == 0x90)
                out.push_back(p);
        return out;
    };
    EXPECT_THAT(printing(), ElementsAre(Bytes{0xCD, 0x00},
                                        Bytes{0xCD, 0x01, 0x00, 0x02, 0x00, 0x00, 0x14, 0x00, 0x0A, 0x01,
                                              0x01, 0x00, 0x00, 0x00, 0x02, 0x41, 0x42},
                                        Bytes{0x90, 0x11, 0x01}));
    EXPECT_EQ(rpc("eject", "e1")["completed"], true);

    launcher.emulator().clear();
    const json upside =
        rpc("print", "p2",
            R"([{"type": "text", "data": {"xpos": 1, "ypos": 2, "text": "A", "mode": "upside"}}])");
    EXPECT_EQ(upside["completed"], false);
    EXPECT_EQ(upside["error"]["code"], 18);
    EXPECT_THAT(sentWith(0xCD), ElementsAre(Bytes{0xCD, 0x00}));
    EXPECT_TRUE(sentWith(0x90).empty());
}

TEST_F(DaemonWithDispenser, PaperSlippagePrintsTwice) {
    startDaemon();
    launcher.emulator().command("printstatus 7");
    launcher.emulator().clear();
    EXPECT_EQ(rpc("print", "p1", kTicket), json({{"completed", true}}));
    EXPECT_EQ(sentWith(0x90).size(), 2u);
}

TEST_F(DaemonWithDispenser, TheLastTicketSucceedsAndParkingWaitsForANewReel) {
    startDaemon({"--command", "paper 1"});
    EXPECT_EQ(rpc("print", "p1", kTicket), json({{"completed", true}}));
    const json refused = rpc("park", "k1");
    EXPECT_EQ(refused["completed"], false);
    EXPECT_EQ(refused["error"]["code"], 12);
    // The poll sees the empty feeder and then the new reel, which clears the empty mark.
    const auto from = observer->mark();
    launcher.emulator().command("reel");
    ASSERT_TRUE(observer->waitFor(
        [&](const ReceivedMessage& m) {
            return m.topic == topic("status") &&
                   json::parse(m.payload)["device"]["reelLevels"] == json({"normal"});
        },
        from, std::chrono::seconds(30)))
        << log();
    EXPECT_EQ(rpc("park", "k2")["completed"], true);
}

TEST_F(DaemonWithDispenser, MovesJamsAndParkingShowInTheStatus) {
    startDaemon();
    ASSERT_EQ(rpc("print", "p1", kTicket)["completed"], true);
    auto from = observer->mark();
    ASSERT_EQ(rpc("park", "k1")["completed"], true);
    ASSERT_TRUE(observer->waitFor(
        [&](const ReceivedMessage& m) {
            return m.topic == topic("status") && json::parse(m.payload)["device"]["isParked"] == true;
        },
        from, std::chrono::seconds(30)));
    ASSERT_EQ(rpc("dispose", "d1")["completed"], true);
    EXPECT_THAT(sentWith(0x90), testing::Contains(Bytes{0x90, 0x0B}));

    from = observer->mark();
    launcher.emulator().command("jam path");
    ASSERT_TRUE(observer->waitFor(
        [&](const ReceivedMessage& m) {
            if (m.topic != topic("status"))
                return false;
            const json device = json::parse(m.payload)["device"];
            return device["isJammed"] == true && device["sensors"][0] == true && device["sensors"][1] == true;
        },
        from, std::chrono::seconds(30)))
        << log();
    const json jammed = rpc("dispose", "d2");
    EXPECT_EQ(jammed["error"]["code"], 5);
}

// The registers are written from the dispenser's section at the driver's initialisation, also from a
// file that has no such section yet (a fresh install): then from the section's defaults.
TEST_F(DaemonWithDispenser, TheCutterOffsetFollowsTheFirmware) {
    struct Case {
        const char* version;
        bool deviceSection;
        Bytes write;
    };
    const Case cases[] = {
        {"1.0.9", true, {0xE3, 0x05, 0x00, 0x00, 0xFF, 0xDC}},
        {"1.1.0", true, {0xE3, 0x05, 0x00, 0x00, 0x55, 0xF0}},
        {"1.1.0", false, {0xE3, 0x05, 0x00, 0x00, 0x55, 0xF0}},
        {"1.10.0", false, {0xE3, 0x05, 0x00, 0x00, 0x55, 0xF0}},
    };
    for (const auto& c : cases) {
        ScratchDir scratch;
        std::ifstream in(dir.file("corvane.json"));
        json config = json::parse(in);
        if (c.deviceSection)
            config["device"] = {{"toleranceNegative", 10000}};
        else
            config.erase("device");
        std::ofstream(scratch.file("corvane.json")) << config.dump(4);
        DdmEmulatorLauncher own(scratch.path());
        own.start({DaemonProcess::defaultBinary(), "-e", "-f", "corvane.json", "-d", own.link()},
                  {"--command", std::string("firmware ") + c.version, "--command", "register 5 1"});
        bool written = false;
        for (int i = 0; i < 300 && !written; ++i) {
            for (const auto& frame : own.emulator().frames())
                written = written || (frame.toDevice && frame.bytes.size() == 11 &&
                                      Bytes(frame.bytes.begin() + 4, frame.bytes.end() - 1) == c.write);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::ifstream logFile(scratch.file("daemon.log"));
        EXPECT_TRUE(written) << c.version << (c.deviceSection ? " with" : " without") << " a device section\n"
                             << std::string(std::istreambuf_iterator<char>(logFile), {});
    }
}

TEST_F(DaemonWithDispenser, AFirmwareUploadReportsProgressAndCompletes) {
    startDaemon();
    const std::string image = dir.file("update.bin");
    {
        std::ofstream file(image, std::ios::binary);
        for (int i = 0; i < 3000; ++i)
            file.put(static_cast<char>(i * 7));
    }
    const auto from = observer->mark();
    EXPECT_EQ(rpc("firmwareUpgrade", "f1", json({{"firmware", image}, {"crc16", 0}}).dump())["completed"],
              true);
    const auto finished =
        observer->waitFor(topic("firmwareUpgrade/finished/f1"), from, std::chrono::seconds(60));
    ASSERT_TRUE(finished) << log();
    EXPECT_EQ(json::parse(finished->payload)["completed"], true);
    std::vector<int> percents;
    for (const auto& m : observer->messages(topic("firmwareUpgrade/progress"), from))
        percents.push_back(json::parse(m.payload)["percent"].get<int>());
    // One event per written block (two whole blocks and the remainder); the topic climbs by one each.
    EXPECT_THAT(percents, ElementsAre(1, 2, 3));
    const auto image_ = launcher.emulator().command("image");
    ASSERT_FALSE(image_.empty());
    EXPECT_EQ(image_[0].rfind("image 3072 ", 0), 0u) << image_[0];
}

// An upgrade across 1.1.0: the info document names the new firmware, and the cutter offset is written
// again with the value for it.
TEST_F(DaemonWithDispenser, AFirmwareUpgradeBringsTheNewVersionIntoInfoAndRegisters) {
    startDaemon({"--command", "firmware 1.0.9", "--command", "firmware next 1.1.0"});
    const Bytes oldOffset{0xE3, 0x05, 0x00, 0x00, 0xFF, 0xDC};
    const Bytes newOffset{0xE3, 0x05, 0x00, 0x00, 0x55, 0xF0};
    EXPECT_THAT(sentWith(0xE3), testing::Contains(oldOffset));
    const std::string image = dir.file("update.bin");
    std::ofstream(image, std::ios::binary) << std::string(1500, '\x5A');

    launcher.emulator().clear();
    const auto from = observer->mark();
    EXPECT_EQ(rpc("firmwareUpgrade", "f2", json({{"firmware", image}, {"crc16", 0}}).dump())["completed"],
              true);
    const auto finished =
        observer->waitFor(topic("firmwareUpgrade/finished/f2"), from, std::chrono::seconds(60));
    ASSERT_TRUE(finished) << log();
    EXPECT_EQ(json::parse(finished->payload)["completed"], true);
    const auto info = observer->waitFor(
        [&](const ReceivedMessage& m) {
            return m.topic == topic("info") && json::parse(m.payload)["device"]["firmware"] == "1.1.0";
        },
        from, std::chrono::seconds(30));
    EXPECT_TRUE(info) << log();
    EXPECT_THAT(sentWith(0xE3), ElementsAre(newOffset)) << log();
    EXPECT_EQ(retained("info")["device"]["firmware"], "1.1.0");
}

TEST_F(DaemonWithDispenser, AnUnpluggedDispenserIsReportedAndFoundAgain) {
    startDaemon();
    for (int cycle = 0; cycle < 3; ++cycle)
        replug();
    EXPECT_EQ(rpc("print", "p1", kTicket)["completed"], true);
}

// Both antenna servers listen once the driver is up, and end with it: after an unplug the next driver's
// servers take the same ports again.
TEST_F(DaemonWithDispenser, TheNfcServersAnswerAndComeBackWithTheDriver) {
    startDaemon();
    for (int cycle = 0; cycle < 2; ++cycle) {
        for (const int port : {internalPort, externalPort}) {
            // The servers start at the end of the driver's initialisation, just after it reports active.
            Message answer;
            for (int i = 0; i < 100 && !answer.valid(); ++i) {
                answer = nfcGetInfo(port);
                if (!answer.valid())
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ASSERT_TRUE(answer.valid()) << "cycle " << cycle << " port " << port << "\n" << log();
            EXPECT_EQ(answer.popInt(2), 0);
            EXPECT_FALSE(answer.popStr(6).empty()); // the model
        }
        replug();
    }
}

// Unplugging and replugging the dispenser many times leaves the daemon with the threads, descriptors and
// memory it had: none is kept per driver.
TEST_F(DaemonWithDispenser, TwentyReplugsLeakNothingInTheDaemon) {
    startDaemon();
    const pid_t daemon = launcher.programPid();
    ASSERT_GT(daemon, 0);
    const auto count = [&](const char* what) {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e :
             std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/" + what))
            ++n;
        return n;
    };
    const auto listFds = [&] {
        std::string out;
        for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/fd")) {
            std::error_code ec;
            out += e.path().filename().string() + " -> " +
                   std::filesystem::read_symlink(e.path(), ec).string() + "\n";
        }
        return out;
    };
    // A descriptor or thread may be open for a moment (a metrics write, a broker round trip): a leak is
    // what does not go away, so each count is given a few seconds to come back down.
    const auto settlesAt = [&](const char* what, std::size_t limit) {
        for (int i = 0; i < 50; ++i) {
            if (count(what) <= limit)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    const auto rssKiB = [&] {
        std::ifstream status("/proc/" + std::to_string(daemon) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        return 0L;
    };
    replug(); // the first driver's lazy allocations are not a leak
    replug();
    const std::size_t fds = count("fd");
    const std::size_t threads = count("task");
    const std::string before = listFds();
    const long rssBefore = rssKiB();
    for (int i = 0; i < 20; ++i)
        replug();
    const long rssGrowth = rssKiB() - rssBefore;
    RecordProperty("rssGrowthKiB", std::to_string(rssGrowth));
// The sanitizers' allocators keep freed memory resident on purpose (ASan's quarantine, TSan's history):
// the bound is for the daemon as it ships.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Allocator noise stays near 100 KiB here however many cycles run (20 or 80); keeping 50 KiB per
    // driver (its buffers, a thread's stack) would pass 1 MiB. Small leaks are LeakSanitizer's to find.
    EXPECT_LT(rssGrowth, 1024) << "resident memory grew by " << rssGrowth << " KiB over 20 replugs";
#endif
    EXPECT_TRUE(settlesAt("fd", fds)) << count("fd") << " descriptors, " << fds << " before\nbefore:\n"
                                      << before << "after:\n"
                                      << listFds();
    EXPECT_TRUE(settlesAt("task", threads)) << count("task") << " threads, " << threads << " before";
}

TEST_F(DaemonWithDispenser, TheEmulatorKeepsAPicturePerPrintedTicket) {
    const std::filesystem::path tickets = dir.file("tickets");
    startDaemon({"--tickets", tickets.string()});
    EXPECT_EQ(rpc("print", "p1", kTicket), json({{"completed", true}}));
    EXPECT_EQ(rpc("eject", "e1")["completed"], true);
    EXPECT_EQ(rpc("print", "p2", kTicket), json({{"completed", true}}));

    std::ifstream records(tickets / "0001.records", std::ios::binary);
    const Bytes kept((std::istreambuf_iterator<char>(records)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, (Bytes{0x00, 0x02, 0x00, 0x00, 0x14, 0x00, 0x0A, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x41,
                           0x42}));
    for (const char* picture : {"0001.png", "0002.png"}) {
        std::ifstream png(tickets / picture, std::ios::binary);
        std::string head(4, '\0');
        png.read(head.data(), 4);
        EXPECT_EQ(head, "\x89PNG") << picture;
    }
    EXPECT_FALSE(std::filesystem::exists(tickets / "0003.png"));
}
