/*
 * Reads text from a file or standard input and takes the broker settings out of the daemon's JSON
 * configuration. loadMqttConfig gets the bytes through readInput and the document through
 * parsePayload, then hands the "mqtt" member to the config object. If that member is missing or
 * not an object, config is left untouched.
 */
#include "ConfigFile.h"

#include "Answer.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>

namespace corvane::ctl {

bool readInput(const std::string& path, std::string& text, std::string& error) {
    std::ostringstream contents;
    if (path == "-") {
        // Standard input is read to its end, so "-" blocks until the input is closed.
        contents << std::cin.rdbuf();
        text = contents.str();
        return true;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    contents << file.rdbuf();
    text = contents.str();
    return true;
}

bool loadMqttConfig(const std::string& path, bool required, zelmo::Corvane::API::MQTT::Config& config,
                    std::string& error) {
    struct stat info {};
    // Only a confirmed ENOENT for an optional file skips loading. Any other stat failure, such as
    // a permission error, falls through so that readInput reports it.
    if (!required && ::stat(path.c_str(), &info) != 0 && errno == ENOENT)
        return true;
    std::string text;
    if (!readInput(path, text, error))
        return false;
    const auto doc = parsePayload(text);
    if (!doc || !doc->is_object()) {
        error = path + ": not a JSON object";
        return false;
    }
    if (const auto mqtt = doc->find("mqtt"); mqtt != doc->end() && mqtt->is_object())
        config.updateFromJson(*mqtt);
    return true;
}

} // namespace corvane::ctl
