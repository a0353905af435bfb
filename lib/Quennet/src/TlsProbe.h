#pragma once

#include <chrono>
#include <string>

// The TLS settings of a client connection: PEM files, the key's passphrase, whether the server is
// authenticated.
struct TlsSettings {
    std::string caFile;   // empty: the system's trust store
    std::string certFile; // empty: no client certificate
    std::string keyFile;
    std::string keyPassword;
    bool verify = true; // chain and host name
};

// "host:port", "[v6]:port" or "scheme://" followed by either. False when it names no port.
bool splitHostPort(const std::string& url, std::string& host, int& port);

// Opens a TLS connection to host:port with these settings, as a client library would, and tells in
// words why it cannot be made; empty when the handshake succeeds. The MQTT library reports a failed TLS
// connection without its reason, so this is how the log gets one. Every wait is bounded by `limit`.
std::string probeTls(const std::string& host, int port, const TlsSettings& settings,
                     std::chrono::milliseconds limit);
