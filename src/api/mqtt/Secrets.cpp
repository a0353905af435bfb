#include "api/mqtt/Secrets.h"

#include <array>

namespace zelmo::Corvane::API::MQTT {

namespace {

// Where the secrets sit inside the "mqtt" section: the object holding one, and its key.
struct SecretPath {
    const char* section; // nullptr: the "mqtt" section itself
    const char* key;
};
constexpr std::array<SecretPath, 2> kSecrets{{{nullptr, "password"}, {"tls", "keyPassword"}}};

nlohmann::json* holder(nlohmann::json& section, const SecretPath& path) {
    if (!section.is_object())
        return nullptr;
    if (!path.section)
        return &section;
    auto inner = section.find(path.section);
    return inner != section.end() && inner->is_object() ? &*inner : nullptr;
}

} // namespace

nlohmann::json maskSecrets(nlohmann::json config) {
    if (!config.is_object())
        return config;
    auto section = config.find("mqtt");
    if (section == config.end())
        return config;
    for (const auto& path : kSecrets)
        // An empty secret is shown as it is: there is nothing to hide, and the reader sees that none is set.
        if (auto* object = holder(*section, path); object && object->contains(path.key)) {
            auto& secret = (*object)[path.key];
            if (!(secret.is_string() && secret.get_ref<const std::string&>().empty()))
                secret = PasswordMask;
        }
    return config;
}

void dropMaskedSectionSecrets(nlohmann::json& section) {
    for (const auto& path : kSecrets) {
        auto* object = holder(section, path);
        if (!object)
            continue;
        auto secret = object->find(path.key);
        if (secret != object->end() && secret->is_string() && secret->get<std::string>() == PasswordMask)
            object->erase(secret);
    }
}

void dropMaskedSecrets(nlohmann::json& config) {
    if (!config.is_object())
        return;
    auto section = config.find("mqtt");
    if (section != config.end())
        dropMaskedSectionSecrets(*section);
}

} // namespace zelmo::Corvane::API::MQTT
