#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace zelmo::Corvane::API::MQTT {

// What every published, answered or logged configuration shows instead of a secret: the broker
// password ("mqtt"/"password") and the TLS key's passphrase ("mqtt"/"tls"/"keyPassword").
inline constexpr const char* PasswordMask = "********";

// The configuration document with the secrets masked.
nlohmann::json maskSecrets(nlohmann::json config);
// Removes masked secrets from a configuration change, so the stored ones stay.
void dropMaskedSecrets(nlohmann::json& config);
// The same for the "mqtt" section alone.
void dropMaskedSectionSecrets(nlohmann::json& section);

} // namespace zelmo::Corvane::API::MQTT
