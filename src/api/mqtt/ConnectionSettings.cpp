/*
 * Copies the "mqtt" section's broker address, login, keep-alive and TLS settings onto a client.
 * For TLS urls it also checks that the named files can be opened and warns when verification is
 * off. diagnoseTls splits the url into host and port and leaves the real check to probeTls; a
 * plain url returns empty without any network attempt.
 */
#include "api/mqtt/ConnectionSettings.h"

#include "Log.h"
#include "TlsProbe.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zelmo::Corvane::API::MQTT {

namespace {

// Opens the file only to learn whether it can be read, then closes it at once. An empty path means
// the file is unset and gives no message.
void checkReadable(const char* what, const std::string& path) {
    if (path.empty())
        return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Log::print(Log::Error, "[MQTT::Config] TLS %s \"%s\" cannot be read: %s", what, path.c_str(),
                   std::strerror(errno));
        return;
    }
    ::close(fd);
}

} // namespace

void applyConnectionSettings(MQTTClient& client, const Config& config) {
    const std::string url = config.url();
    client.setUrl(url);
    client.setUsername(config.username());
    client.setPassword(config.password());
    client.setKeepAlive(config.keepAlive());

    const bool verify = config.tlsVerify();
    // The TLS settings go to the client even for a plain url; only the file checks and the warning
    // depend on the scheme.
    client.setTrustStore(config.tlsCaFile());
    client.setKeyStore(config.tlsCertFile());
    client.setPrivateKey(config.tlsKeyFile());
    client.setPrivateKeyPassword(config.tlsKeyPassword());
    client.setEnableServerCertAuth(verify);
    client.setVerifyHostName(verify);
    if (!MQTTClient::isTlsUrl(url))
        return;
    checkReadable("CA file", config.tlsCaFile());
    checkReadable("certificate file", config.tlsCertFile());
    checkReadable("key file", config.tlsKeyFile());
    if (!verify)
        Log::print(Log::Warning, "[MQTT::Config] TLS without verification: the broker is not authenticated");
}

std::string diagnoseTls(const Config& config, std::chrono::milliseconds limit) {
    const std::string url = config.url();
    if (!MQTTClient::isTlsUrl(url))
        return {};
    std::string host;
    int port = 0;
    // A url with no host and port that can be parsed cannot be probed, so the reason names the url
    // itself.
    if (!splitHostPort(url, host, port))
        return "the url \"" + url + "\" names no host and port";
    const TlsSettings settings{config.tlsCaFile(), config.tlsCertFile(), config.tlsKeyFile(),
                               config.tlsKeyPassword(), config.tlsVerify()};
    return probeTls(host, port, settings, limit);
}

} // namespace zelmo::Corvane::API::MQTT
