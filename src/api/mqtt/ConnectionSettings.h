#pragma once

#include "MQTTClient.h"
#include "api/mqtt/Config.h"

namespace zelmo::Corvane::API::MQTT {

// Hands the broker address, login, keep-alive and TLS settings of the "mqtt" section to a client, as
// the daemon and the control tool both connect. TLS files that cannot be read are reported here, once
// per call; the connection is still attempted, fails and is retried, so a file put right is picked up.
void applyConnectionSettings(MQTTClient& client, const Config& config);

} // namespace zelmo::Corvane::API::MQTT
