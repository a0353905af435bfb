#pragma once

#include "api/mqtt/Config.h"

#include <string>

namespace corvane::ctl {

// Reads the "mqtt" member of the daemon's configuration file into config. A file that does not exist
// leaves the defaults unless it was asked for by name (`required`); false with `error` set otherwise.
bool loadMqttConfig(const std::string& path, bool required, zelmo::Corvane::API::MQTT::Config& config,
                    std::string& error);

// The contents of a file, or of standard input for "-"; false with `error` set when it cannot be read.
bool readInput(const std::string& path, std::string& text, std::string& error);

} // namespace corvane::ctl
