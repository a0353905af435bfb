#include "Engine.h"

#include "ConfigLimits.h"
#include "ErrorCode.h"
#include "Log.h"
#include "Utils.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>

namespace zelmo::Corvane {

void Engine::addGetConfigCallback(const std::string& name, std::function<json()> producer) {
    mGetConfigCallbacks.emplace(name, std::move(producer));
}

void Engine::addSetConfigCallback(const std::string& name, std::function<void(json)> consumer) {
    mSetConfigCallbacks.emplace(name, std::move(consumer));
}

Engine::json Engine::getConfig() {
    json doc = mConfig.toJson();
    {
        std::lock_guard<std::mutex> lock(mCommandMutex);
        if (mDriver)
            doc["device"] = mDriver->getConfig();
    }
    for (const auto& [name, producer] : mGetConfigCallbacks)
        doc[name] = producer();
    return doc;
}

std::error_code Engine::setConfig(const json& config, std::string* refusal) {
    std::lock_guard<std::mutex> lock(mConfigMutex);
    return setConfigLocked(config, ConfigLimits::Request, refusal);
}

std::string Engine::checkConfigChange(const json& config, const JsonLimits& limits) {
    if (auto why = checkSettingsDocument(config, limits); !why.empty())
        return why;
    // Tried on a copy of the whole configuration, the sections' current values included: a member
    // whose shape differs from what it changes ("mqtt": 5) would push settings out of the file.
    SettingStore probe;
    probe.updateFromMap(mConfig.toMap());
    probe.updateFromJson(getConfig());
    const auto before = probe.collisions();
    probe.updateFromJson(config);
    for (const auto& key : probe.collisions()) {
        if (std::find(before.begin(), before.end(), key) == before.end())
            return "setting '" + key +
                   "' would be lost: a section cannot become a value, nor a value a section";
    }
    const auto& whole = ConfigLimits::File;
    if (probe.keys().size() > whole.maxEntries)
        return "the configuration would hold more than " + std::to_string(whole.maxEntries) + " settings";
    const auto size = probe.toJson().dump(4).size();
    if (size > whole.maxBytes)
        return "the configuration would grow to " + std::to_string(size) + " bytes, more than " +
               std::to_string(whole.maxBytes);
    return {};
}

// Callers hold mConfigMutex: a configuration pass of a driver initialisation (read the file, merge,
// write) must not interleave with a change from a client, or it writes the old values back.
std::error_code Engine::setConfigLocked(const json& config, const JsonLimits& limits, std::string* refusal) {
    if (const auto why = checkConfigChange(config, limits); !why.empty()) {
        log(Log::Warning, "Configuration change refused: %s", why.c_str());
        if (refusal)
            *refusal = why;
        return make_error_code(ErrorCode::MalformedRequest);
    }

    // The driver is asked first: a section it refuses leaves the stored configuration as it was, and
    // the driver is given back the section it had, since it may have taken part of the change.
    if (config.contains("device")) {
        std::lock_guard<std::mutex> lock(mCommandMutex);
        if (mDriver) {
            const json before = mDriver->getConfig();
            if (const auto ec = mDriver->setConfig(config["device"])) {
                log(Log::Warning, "Device configuration refused by the driver: %s", ec.message().c_str());
                if (const auto restore = mDriver->setConfig(before))
                    log(Log::Error, "Previous device configuration not restored: %s",
                        restore.message().c_str());
                return ec;
            }
        }
    }
    mConfig.updateFromJson(config);

    // Debug logging is switched on by configuration but never off again.
    if (mConfig.logDebug())
        Log::setLevel(Log::Debug);

    for (const auto& [name, consumer] : mSetConfigCallbacks) {
        if (config.contains(name))
            consumer(config[name]);
    }

    restart();

    // Failure leaves the old file in place; the settings in memory stay in force.
    if (!Utils::writeFileAtomically(mConfigFile, getConfig().dump(4)))
        log(Log::Error, "Could not write config file: '%s'.", mConfigFile.c_str());
    return make_error_code(ErrorCode::Success);
}

bool Engine::readConfigFile(json& out) {
    log(Log::Info, "Reading config file: '%s'", mConfigFile.c_str());
    if (const auto removed = Utils::removeStaleTemporaries(mConfigFile))
        log(Log::Info, "Removed %zu temporary file(s) of an interrupted write beside '%s'", removed,
            mConfigFile.c_str());
    std::ifstream file(mConfigFile, std::ios::binary);
    if (!file) {
        log(Log::Error, "Could not read config file: '%s'.", mConfigFile.c_str());
        return false;
    }
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (text.empty()) {
        log(Log::Error, "Config file '%s' is empty.", mConfigFile.c_str());
        return false;
    }
    // Measured before it is parsed: the depth of the text must never reach the parser's callers.
    if (const auto why = checkJsonText(text, ConfigLimits::File); !why.empty()) {
        log(Log::Error, "Config file '%s' refused: %s", mConfigFile.c_str(), why.c_str());
        setConfigFileAside();
        return false;
    }
    if (!json::accept(text)) {
        log(Log::Error, "Config file '%s' is empty.", mConfigFile.c_str());
        setConfigFileAside();
        return false;
    }
    json doc = json::parse(text);
    if (const auto why = checkSettingsDocument(doc, ConfigLimits::File); !why.empty()) {
        log(Log::Error, "Config file '%s' refused: %s", mConfigFile.c_str(), why.c_str());
        setConfigFileAside();
        return false;
    }
    out = std::move(doc);
    return true;
}

void Engine::setConfigFileAside() {
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string aside = mConfigFile + ".rejected-" + stamp;
    for (int n = 1; Utils::fileExists(aside); ++n)
        aside = mConfigFile + ".rejected-" + stamp + "-" + std::to_string(n);
    // A copy rather than a rename: the file may be a bind mount that cannot be renamed, and it is
    // replaced with defaults right after anyway.
    std::ifstream in(mConfigFile, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!Utils::writeFileAtomically(aside, text)) {
        log(Log::Error, "Could not keep the refused config file as '%s'.", aside.c_str());
        return;
    }
    log(Log::Warning, "Refused config file kept as '%s'; defaults are used.", aside.c_str());
}

void Engine::writeConfigFile(const std::string& path) {
    if (!Utils::writeFileAtomically(path, mConfig.toJson().dump(4))) {
        log(Log::Error, "Could not write config file: '%s'.", path.c_str());
        return;
    }
    log(Log::Info, "Saving updated config file");
}

void Engine::refreshSections(const json& doc) {
    for (const auto& item : doc.items()) {
        if (item.key() == "device" || mGetConfigCallbacks.contains(item.key()))
            mConfig.erase(item.key());
    }
    mConfig.updateFromJson(doc);
}

std::error_code Engine::applyConfig() {
    std::lock_guard<std::mutex> lock(mConfigMutex);
    json doc;
    bool driverConfigured = false;
    if (readConfigFile(doc)) {
        if (const auto why = checkConfigChange(doc, ConfigLimits::File); !why.empty()) {
            log(Log::Error, "Config file '%s' refused: %s", mConfigFile.c_str(), why.c_str());
            setConfigFileAside();
        } else {
            mConfig.updateFromJson(doc);
            const json whole = mConfig.toJson();
            driverConfigured =
                !setConfigLocked(whole, ConfigLimits::File, nullptr) && whole.contains("device");
        }
    }
    // A file without a device section (every fresh install) must still program the device: the
    // driver gets its own section, defaults included.
    if (!driverConfigured)
        configureDriverFromItsSection();
    // What the driver and the sections really run with replaces what the file said of them.
    refreshSections(getConfig());
    writeConfigFile(mConfigFile);
    return {};
}

void Engine::configureDriverFromItsSection() {
    std::lock_guard<std::mutex> lock(mCommandMutex);
    if (!mDriver)
        return;
    if (const auto ec = mDriver->setConfig(mDriver->getConfig()))
        log(Log::Warning, "Device configuration not applied: %s", ec.message().c_str());
}

void Engine::storeConfig(const json& doc) {
    mConfig.updateFromJson(doc);
}

} // namespace zelmo::Corvane
