#pragma once

#include <string>

namespace corvane::test {

// A throw-away PKI made with the openssl command in a directory of the caller's: a CA, a broker
// certificate for 127.0.0.1 signed by it, a client certificate whose key is protected by a passphrase,
// and an unrelated CA that vouches for neither. Throws when openssl fails.
class TestCertificates {
public:
    static constexpr const char* KeyPassphrase = "tls-key-passphrase-42";

    explicit TestCertificates(const std::string& directory);

    std::string caFile;
    std::string serverCertFile;
    std::string serverKeyFile;
    std::string clientCertFile;
    std::string clientKeyFile; // encrypted with KeyPassphrase
    std::string otherCaFile;
};

} // namespace corvane::test
