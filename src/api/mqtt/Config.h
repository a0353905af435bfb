#pragma once

#include "SettingStore.h"

#include <string>

namespace zelmo::Corvane::API::MQTT {

// Settings of the MQTT interface: broker, login, topic root and the power-board (tollen) topics.
// Appears in the configuration file as the "mqtt" member.
class Config : public SettingStore {
public:
    Config();

    void defaults();
    std::string url() const;
    std::string username() const;
    std::string password() const;
    std::string base() const;
    // Empty: the power-board service is neither followed nor asked for anything.
    std::string tollenBase() const;
    // Relative to tollenBase().
    std::string tollenReset() const;
    // MQTT keep-alive, seconds: the window in which the broker notices a daemon that died.
    int keepAlive() const;
    static constexpr int DefaultKeepAlive = 20;

    // TLS, used when url() starts with "ssl://" or "mqtts://". An empty CA file means the system's
    // trust store; empty certificate and key files mean no client certificate.
    std::string tlsCaFile() const;
    std::string tlsCertFile() const;
    std::string tlsKeyFile() const;
    std::string tlsKeyPassword() const;
    // Checks the broker's certificate chain and host name (default true).
    bool tlsVerify() const;

private:
    void log(Log::Level level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
};

} // namespace zelmo::Corvane::API::MQTT
