/*
 * Holds the MQTT client settings as keyed values, filled with defaults when the object is built.
 * Each accessor reads one key and converts it to text; keepAlive and tlsVerify also check the
 * stored value's type. A value that is out of range or has the wrong type falls back to a safe
 * setting.
 */
#include "api/mqtt/Config.h"

#include <cstdarg>

namespace zelmo::Corvane::API::MQTT {

Config::Config() {
    defaults();
}

// The TLS file settings start empty and tls/verify starts true.
void Config::defaults() {
    log(Log::Info, "Loading default configuration.");
    set("url", "127.0.0.1:1883");
    set("username", "QuennetUser");
    set("password", "ambersnout");
    set("base", "zelmo/tvm/paperticket/dispenser");
    set("tollen/base", "");
    set("tollen/reset", "psu/action/ticketDispenserReset/request/corvane-parked-state");
    set("keepAlive", DefaultKeepAlive);
    set("tls/caFile", "");
    set("tls/certFile", "");
    set("tls/keyFile", "");
    set("tls/keyPassword", "");
    set("tls/verify", true);
}

std::string Config::url() const {
    return get("url").toString();
}
std::string Config::username() const {
    return get("username").toString();
}
std::string Config::password() const {
    return get("password").toString();
}
std::string Config::base() const {
    return get("base").toString();
}
std::string Config::tollenBase() const {
    return get("tollen/base").toString();
}
std::string Config::tollenReset() const {
    return get("tollen/reset").toString();
}
int Config::keepAlive() const {
    // The broker declares a silent daemon gone after one and a half of these; 0 would switch that off
    // and a killed daemon would stay "online".
    const auto value = get("keepAlive");
    int64_t seconds = 0;
    // An unsigned value above 65535 is clamped to 65536 so it fails the range check below rather
    // than wrapping. For example, UInt 70000 gives 65536 and then the default, Int -5 also gives
    // the default, and a string leaves 0 and falls to the default as well.
    if (value.type() == Variant::Int)
        seconds = value.toInt();
    else if (value.type() == Variant::UInt)
        seconds = value.toUInt() > 65535 ? 65536 : static_cast<int64_t>(value.toUInt());
    if (seconds < 1 || seconds > 65535) {
        log(Log::Warning, "keepAlive must be 1 to 65535 seconds: using %d", DefaultKeepAlive);
        return DefaultKeepAlive;
    }
    return static_cast<int>(seconds);
}

std::string Config::tlsCaFile() const {
    return get("tls/caFile").toString();
}
std::string Config::tlsCertFile() const {
    return get("tls/certFile").toString();
}
std::string Config::tlsKeyFile() const {
    return get("tls/keyFile").toString();
}
std::string Config::tlsKeyPassword() const {
    return get("tls/keyPassword").toString();
}
bool Config::tlsVerify() const {
    // Only an explicit false switches the checks off: a mistyped value keeps them.
    const auto value = get("tls/verify");
    // Bool false gives false, while the text "false" or a number gives true.
    return !(value.type() == Variant::Bool && !value.toBool());
}

void Config::log(Log::Level level, const char* fmt, ...) const {
    // Every message from this class gets the same prefix in the log.
    const std::string format = std::string("[MQTT::Config] ") + fmt;
    va_list args;
    va_start(args, fmt);
    Log::vprint(level, format.c_str(), args);
    va_end(args);
}

} // namespace zelmo::Corvane::API::MQTT
