// The broker url of the configuration as the TLS diagnosis splits it: never throws, and what it accepts
// is a host without its brackets and a port of 1 to 65535 that is written in the url.
#include "TlsProbe.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    std::string host;
    int port = 0;
    if (!splitHostPort(url, host, port))
        return 0;
    if (host.empty() || port < 1 || port > 65535 || url.find(std::to_string(port)) == std::string::npos)
        std::abort();
    if (url.find(host) == std::string::npos)
        std::abort();
    return 0;
}
