// config/set payloads as a client publishes them, through the MQTT service's dispatch into an engine
// without a driver. Whatever arrives, the configuration file stays within its limits and readable.
#include "ConfigLimits.h"
#include "Engine.h"
#include "Log.h"
#include "Utils.h"
#include "api/mqtt/Service.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using zelmo::Corvane::Engine;
using zelmo::Corvane::API::MQTT::Service;

struct Daemon {
    Daemon() {
        // The file is rewritten with fsync after every accepted change: keep it in memory.
        const std::string base = Utils::fileExists("/dev/shm") ? "/dev/shm" : "/tmp";
        configFile = base + "/mqtt_config_set." + std::to_string(getpid()) + ".json";
        std::remove(configFile.c_str());
        Engine::Options options;
        options.driverFactory = [](const std::string&) {
            return std::unique_ptr<zelmo::Corvane::Dispensers::Driver>();
        };
        options.applicationDirectory = base;
        engine = std::make_shared<Engine>("/nonexistent", configFile, options);
        service = std::make_unique<Service>(engine);
        engine->activate();
    }
    ~Daemon() { std::remove(configFile.c_str()); }

    std::string configFile;
    std::shared_ptr<Engine> engine;
    std::unique_ptr<Service> service;
};

void fail(const std::string& why) {
    std::fprintf(stderr, "configuration file broken: %s\n", why.c_str());
    std::abort();
}

// Most inputs are refused and leave the file alone; reading a file of up to 256 KB back after every
// one of them would halve the harness's speed.
bool fileChanged(const std::string& path) {
    static struct stat last {};
    struct stat now {};
    if (stat(path.c_str(), &now) != 0)
        return false;
    const bool changed = now.st_ino != last.st_ino || now.st_size != last.st_size ||
                         now.st_mtim.tv_sec != last.st_mtim.tv_sec ||
                         now.st_mtim.tv_nsec != last.st_mtim.tv_nsec;
    last = now;
    return changed;
}

void checkFile(const std::string& path) {
    if (!fileChanged(path))
        return;
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (const auto why = checkJsonText(text, zelmo::Corvane::ConfigLimits::File); !why.empty())
        fail(why);
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded())
        fail("not JSON");
    if (const auto why = checkSettingsDocument(doc, zelmo::Corvane::ConfigLimits::File); !why.empty())
        fail(why);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Daemon daemon;
    // "logDebug" only ever raises the level; the harness keeps it low for speed.
    Log::setLevel(Log::Error);
    // An empty base leaves no topic the service recognises; put the default back so the run goes on.
    if (daemon.service->config().base().empty())
        daemon.engine->setConfig({{"mqtt", {{"base", "zelmo/tvm/paperticket/dispenser"}}}});
    const std::string payload(reinterpret_cast<const char*>(data), size);
    // A change of "mqtt/base" moves the topics; follow it.
    const std::string topic = Utils::combinePath(daemon.service->config().base(), "config/set");
    daemon.service->onMessageReceived(topic, payload, 0, false);
    checkFile(daemon.configFile);
    return 0;
}
