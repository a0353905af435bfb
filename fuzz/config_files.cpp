// The files the daemon reads at start, as they lie on disk: its configuration file (read and applied by
// the engine, with the MQTT service's section registered), an NFC server's own configuration file and
// the metrics file. Whatever a file holds, reading it never throws, and what the daemon writes back is
// a file the next start reads the same way.
//
// Input: one byte that picks the file, then the file's content.
#include "ConfigLimits.h"
#include "Engine.h"
#include "JsonLimits.h"
#include "Log.h"
#include "Metrics.h"
#include "api/mqtt/Service.h"
#include "nfc/ServerConfig.h"

#include <nlohmann/json.hpp>
#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

using nlohmann::json;
using zelmo::Corvane::Engine;
using zelmo::Corvane::Metrics;
using zelmo::Corvane::API::MQTT::Service;
namespace fs = std::filesystem;

fs::path gDir;

void fail(const char* what, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", what, why.c_str());
    std::abort();
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool writeFile(const fs::path& path, const uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out.flush());
}

// A refused file is kept beside the original; the folder must not fill up over a run.
void removeAsides() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(gDir, ec))
        if (entry.path().filename().string().find(".rejected-") != std::string::npos)
            fs::remove(entry.path(), ec);
}

void removeDir() {
    std::error_code ec;
    fs::remove_all(gDir, ec);
}

struct Daemon {
    Daemon() : configFile((gDir / "corvane.json").string()) {
        Engine::Options options;
        options.driverFactory = [](const std::string&) {
            return std::unique_ptr<zelmo::Corvane::Dispensers::Driver>();
        };
        options.applicationDirectory = gDir.string();
        engine = std::make_shared<Engine>("/nonexistent", configFile, options);
        // Registers the "mqtt" section.
        service = std::make_unique<Service>(engine);
    }

    std::string configFile;
    std::shared_ptr<Engine> engine;
    std::unique_ptr<Service> service;
};

void daemonConfiguration(const uint8_t* data, std::size_t size) {
    static Daemon daemon;
    if (!writeFile(daemon.configFile, data, size))
        return;
    (void)daemon.engine->applyConfig();
    // "logDebug" only ever raises the level; keep it low for speed.
    Log::setLevel(Log::Error);
    removeAsides();

    // The file written back is within the limits and reads back as the configuration it came from.
    const std::string text = readFile(daemon.configFile);
    if (const auto why = checkJsonText(text, zelmo::Corvane::ConfigLimits::File); !why.empty())
        fail("configuration file", why);
    const auto doc = json::parse(text, nullptr, false);
    if (doc.is_discarded())
        fail("configuration file", "not JSON");
    if (const auto why = checkSettingsDocument(doc, zelmo::Corvane::ConfigLimits::File); !why.empty())
        fail("configuration file", why);
    json again;
    if (!daemon.engine->readConfigFile(again))
        fail("configuration file", "refused when read back");
}

void nfcConfiguration(const uint8_t* data, std::size_t size) {
    const fs::path path = gDir / "nfc-internal.json";
    if (!writeFile(path, data, size))
        return;
    NfcServer::Config config(path.string());
    (void)config.load();
    const auto port = config.port();
    const auto address = config.interface();
    (void)config.toJson();
    if (!config.save())
        return;
    NfcServer::Config again(path.string());
    if (!again.load())
        fail("NFC configuration", "written file not read back");
    if (again.port() != port || again.interface() != address)
        fail("NFC configuration", "port or interface changed on the way through the file");
}

void metricsFile(const uint8_t* data, std::size_t size) {
    const fs::path path = gDir / "metrics.json";
    if (!writeFile(path, data, size))
        return;
    // Loads and writes back at once.
    const Metrics metrics(path.string());
    const Metrics again(path.string());
    if (again.toJson() != metrics.toJson())
        fail("metrics file", "read differently after it was written back");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setlogmask(LOG_MASK(LOG_EMERG));
    Log::setLevel(Log::Error);
    const fs::path base = fs::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    gDir = base / ("corvane-fuzz-config-files-" + std::to_string(getpid()));
    fs::create_directories(gDir);
    std::atexit(removeDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    switch (data[0] % 3) {
    case 0:
        daemonConfiguration(data + 1, size - 1);
        break;
    case 1:
        nfcConfiguration(data + 1, size - 1);
        break;
    default:
        metricsFile(data + 1, size - 1);
        break;
    }
    return 0;
}
