/*
 * Tests splitHostPort, which takes a broker URL apart into host and numeric port, and probeTls,
 * which returns text saying why a TLS connection with given settings would fail. The URL table
 * covers an optional scheme, bracketed IPv6 hosts and a trailing path. It also covers ports that
 * are missing, zero, above 65535, overflowing or not numeric. The probe cases check the messages
 * for unusable files and for a closed port.
 */
#include "TlsProbe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

TEST(SplitHostPort, TakesTheHostAndPortOfABrokerUrl) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
    };
    // The brackets around an IPv6 host are stripped, and everything after the port from the slash
    // on is dropped. A URL with no scheme is accepted. An unclosed bracket, or a bracket with no
    // colon after it, is refused.
    const std::vector<Case> cases = {
        {"ssl://127.0.0.1:8883", true, "127.0.0.1", 8883},
        {"mqtts://broker.example:8883", true, "broker.example", 8883},
        {"mqtts://[::1]:8883", true, "::1", 8883},
        {"broker:1", true, "broker", 1},
        {"ssl://broker:8883/path", true, "broker", 8883},
        {"ssl://broker", false, "", 0},
        {"ssl://:8883", false, "", 0},
        {"ssl://broker:0", false, "", 0},
        {"ssl://broker:65536", false, "", 0},
        {"ssl://broker:99999999999", false, "", 0},
        {"ssl://broker:88a3", false, "", 0},
        {"ssl://[::1]8883", false, "", 0},
        {"ssl://[::1", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string host;
        int port = 0;
        EXPECT_EQ(splitHostPort(c.url, host, port), c.ok) << c.url;
        // Host and port are compared only for accepted URLs, so splitHostPort may leave them in
        // any state when it returns false.
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.url;
            EXPECT_EQ(port, c.port) << c.url;
        }
    }
}

// Settings that cannot work are told before any connection is tried.
TEST(ProbeTls, UnusableFilesAreNamedWithoutConnecting) {
    TlsSettings settings;
    settings.caFile = "/nonexistent/ca.pem";
    // The search text includes the path in quotes, so the message must name the CA file exactly as
    // it was set.
    const auto why = probeTls("127.0.0.1", 1, settings, std::chrono::milliseconds(200));
    EXPECT_NE(why.find("CA file \"/nonexistent/ca.pem\" holds no usable certificate"), std::string::npos)
        << why;

    // Clearing caFile leaves the certificate file as the only bad setting, so the message found
    // must come from that check.
    settings.caFile.clear();
    settings.certFile = "/nonexistent/client.pem";
    EXPECT_NE(probeTls("127.0.0.1", 1, settings, std::chrono::milliseconds(200)).find("certificate file"),
              std::string::npos);
}

TEST(ProbeTls, ClosedPortIsReportedAsUnreachable) {
    const auto why = probeTls("127.0.0.1", 1, TlsSettings{}, std::chrono::milliseconds(200));
    // rfind with position 0 matches only at the start, so the message must begin with the prefix;
    // whatever follows it is not checked.
    EXPECT_EQ(why.rfind("broker not reachable: ", 0), 0u) << why;
}

} // namespace
