#pragma once

#include "MQTTClient.h"
#include "api/mqtt/Config.h"

#include <chrono>
#include <string>

namespace zelmo::Corvane::API::MQTT {

// Hands the broker address, login, keep-alive and TLS settings of the "mqtt" section to a client, as
// the daemon and the control tool both connect. TLS files that cannot be read are reported here, once
// per call; the connection is still attempted, fails and is retried, so a file put right is picked up.
void applyConnectionSettings(MQTTClient& client, const Config& config);

// Why a TLS connection to the section's broker cannot be made, found by trying one (bounded by
// `limit`); empty when it can, or when the url is not a TLS one.
std::string diagnoseTls(const Config& config, std::chrono::milliseconds limit);

} // namespace zelmo::Corvane::API::MQTT
