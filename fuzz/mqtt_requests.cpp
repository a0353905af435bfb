// Requests as a client publishes them, through the MQTT service's topic parsing and dispatch into an
// engine that drives a real driver: the serial printer (on a pseudo-terminal played by the printer
// simulator) or the USB dispenser (on an in-memory device that accepts every request). So a print
// reaches the printer's renderer or the dispenser's text elements, a "device" section reaches the
// driver's setConfig, and firmwareUpgrade and resourcesLoad run their installation to its end.
//
// Input: one byte that picks the driver (even: printer, odd: dispenser), the topic up to the first
// newline, the payload after it. The topic is taken below the base, or as it stands when it starts
// with '!'.
#include "FakeUsbDevice.h"
#include "Log.h"
#include "Printer.h"
#include "PtyDevice.h"
#include "Utils.h"

#include "Engine.h"
#include "api/mqtt/Service.h"
#include "dispensers/ddm/Driver.h"
#include "dispensers/eltra/Driver.h"
#include "dispensers/eltra/Resources.h"

#include <nlohmann/json.hpp>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using nlohmann::json;
using zelmo::Corvane::Engine;
using zelmo::Corvane::API::MQTT::Service;
namespace Eltra = zelmo::Corvane::Dispensers::EltraSistemi::ELG150191;
namespace Ddm = zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser;
namespace fs = std::filesystem;

constexpr const char* Base = "zelmo/tvm/paperticket/dispenser";

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// The printer simulator on the pseudo-terminal's master side; it runs on the device's thread only.
class SimulatedPrinter {
public:
    bool hear(const PtyDevice::Bytes& heard, PtyDevice::Bytes& answer) {
        mOut = &answer;
        if (!mPrinter.deaf())
            for (const uint8_t byte : heard)
                mPrinter.feed(byte);
        mPrinter.tick();
        return false;
    }
    bool idle(int, PtyDevice::Bytes& answer) {
        mOut = &answer;
        mPrinter.tick();
        return false;
    }

private:
    PtyDevice::Bytes* mOut = nullptr;
    elgsim::Printer mPrinter{
        [this](const elgsim::Bytes& bytes) { mOut->insert(mOut->end(), bytes.begin(), bytes.end()); }};
};

struct Daemon {
    explicit Daemon(bool printer) {
        dir = fs::current_path() / (printer ? "elg" : "ddm");
        fs::create_directories(dir);
        const std::string configFile = (dir / "corvane.json").string();
        // The dispenser's NFC servers listen on ports of the system's choosing.
        writeFile(configFile, R"({"device": {"rfid": {"internal": {"port": 0}, "external": {"port": 0}}},)"
                              R"( "statusPeriod": 200})");

        Engine::Options options;
        options.applicationDirectory = dir.string();
        if (printer) {
            device = std::make_unique<PtyDevice>(
                [this](const PtyDevice::Bytes& heard, PtyDevice::Bytes& answer) {
                    return sim.hear(heard, answer);
                },
                [this](int quietMs, PtyDevice::Bytes& answer) { return sim.idle(quietMs, answer); });
            options.driverFactory = [this](const std::string&) {
                Eltra::Timing timing;
                timing.ackLimit = std::chrono::milliseconds(2000);
                timing.replyLimit = std::chrono::milliseconds(2000);
                timing.pollIntervalMs = 1;
                timing.readTimeoutMs = 100;
                timing.bootLoaderReadLimit = std::chrono::milliseconds(1000);
                timing.fontAckLimit = std::chrono::milliseconds(1000);
                timing.sleep = [](std::chrono::milliseconds) {};
                return std::make_unique<Eltra::Driver>(device->path(), timing);
            };
        } else {
            options.driverFactory = [this](const std::string&) {
                Ddm::Driver::Options driverOptions;
                auto usb = std::make_unique<corvane::test::FakeUsbDevice>();
                usb->answerAll(0x00);
                driverOptions.usb = std::move(usb);
                DdmHoptSchuler::ParkingTicketDispenser::Transport::Timing timing;
                timing.readTimeout = std::chrono::milliseconds(200);
                timing.readErrorDelay = std::chrono::milliseconds(10);
                driverOptions.timing = timing;
                driverOptions.sleep = [](std::chrono::milliseconds) {};
                driverOptions.metricsPath = (dir / "metrics.json").string();
                driverOptions.configFile = (dir / "corvane.json").string();
                driverOptions.statusMemory = std::make_shared<Ddm::StatusMemory>();
                driverOptions.nfc.storeDirectory = dir;
                driverOptions.nfc.extractRoot = (dir / "extract").string();
                driverOptions.nfc.zmodemProgram = "/nonexistent";
                return std::make_unique<Ddm::Driver>("/nonexistent", std::move(driverOptions));
            };
        }
        engine = std::make_shared<Engine>("/nonexistent", configFile, options);
        engine->firmwareUpgradeFinished.connect([this](std::error_code) { ++finished; });
        engine->resourceLoadFinished.connect([this](std::error_code) { ++finished; });
        service = std::make_unique<Service>(engine);
        engine->activate();
        engine->start();
        // The status poll creates and starts the driver.
        for (int i = 0; i < 500 && !engine->getModel(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Daemon() {
        service.reset();
        engine->stop();
        engine.reset();
        device.reset();
    }

    // An installation ends on a worker of the engine; the next input waits for it.
    void awaitInstallation(int before) {
        for (int i = 0; i < 3000 && finished == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    fs::path dir;
    SimulatedPrinter sim;
    std::unique_ptr<PtyDevice> device;
    std::atomic<int> finished{0};
    std::shared_ptr<Engine> engine;
    std::unique_ptr<Service> service;
};

// Whether the service hands this request to the engine's installation worker (it then always reports
// the end), as its own checks decide.
bool startsInstallation(const std::string& command, const std::string& payload) {
    const bool firmware = command == "firmwareUpgrade";
    if (!firmware && command != "resourcesLoad")
        return false;
    const auto doc = json::parse(payload, nullptr, false);
    const char* member = firmware ? "firmware" : "resources";
    if (doc.is_discarded() || !doc.is_object() || !doc.contains(member) || !doc[member].is_string())
        return false;
    if (firmware) {
        if (const auto it = doc.find("crc16"); it != doc.end() && it->is_string()) {
            try {
                (void)std::stoul(it->get<std::string>(), nullptr, 16);
            } catch (const std::exception&) {
                return false;
            }
        }
        return true;
    }
    const auto setup = Utils::combinePath(doc[member].get<std::string>(), "setup.dat");
    zelmo::Corvane::Dispensers::EltraSistemi::Resources pack;
    return Utils::fileExists(setup) && pack.open(setup);
}

Daemon& theDaemon(bool printer) {
    static Daemon elg(true);
    static Daemon ddm(false);
    return printer ? elg : ddm;
}

fs::path gRoot;

void removeRoot() {
    std::error_code ec;
    fs::remove_all(gRoot, ec);
}

} // namespace

// Requests name their files relative to the working folder: a firmware image "small.s19" and a
// resource pack "pack". The drivers keep their metrics and marks there too.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setlogmask(LOG_MASK(LOG_EMERG));
    Log::setLevel(Log::Error);
    const fs::path base = fs::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    gRoot = base / ("corvane-fuzz-mqtt-requests-" + std::to_string(getpid()));
    fs::create_directories(gRoot / "pack");
    std::atexit(removeRoot);
    fs::current_path(gRoot);
    writeFile("small.s19", "S00B0000454C4731353031391C\nS1040000A556\nS10500100102E7\nS9030000FC\n");
    writeFile("pack/setup.dat", "A\n1,200,100\n0,0,0\n0,0,0\nF\n0,font0.fnt,0\n");
    writeFile("pack/font0.fnt", "FONT-ZERO");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    Daemon& d = theDaemon((data[0] & 1) == 0);
    // "logDebug" only ever raises the level; keep it low for speed.
    Log::setLevel(Log::Error);
    if (d.service->config().base() != Base)
        d.engine->setConfig({{"mqtt", {{"base", Base}}}});

    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto newline = text.find('\n');
    std::string relative = text.substr(0, newline);
    const std::string payload = newline == std::string::npos ? std::string() : text.substr(newline + 1);
    std::string topic;
    if (!relative.empty() && relative.front() == '!') {
        topic = relative.substr(1);
        relative = d.service->removeBase(topic);
    } else {
        topic = Utils::combinePath(Base, relative);
    }
    const int before = d.finished;
    const bool installing =
        Service::isRpc(relative) && startsInstallation(Service::extractRpcCommand(relative), payload);
    d.service->onMessageReceived(topic, payload, 0, false);
    if (installing)
        d.awaitInstallation(before);
    return 0;
}
