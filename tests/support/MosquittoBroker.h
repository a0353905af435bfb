#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvane::test {

// A second listener of the broker that speaks TLS only, with these files.
struct TlsListener {
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    // Clients must show a certificate signed by caFile.
    bool requireClientCertificate = false;
};

// A real mosquitto broker on a free loopback port, with a password file and anonymous access off, and
// optionally a TLS listener on a second port. stop() kills it, start() brings it back on the same ports.
class MosquittoBroker {
public:
    static constexpr const char* Username = "QuennetUser";
    static constexpr const char* Password = "ambersnout";

    explicit MosquittoBroker(std::optional<TlsListener> tls = std::nullopt);
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts the broker and waits until it accepts connections; throws on failure.
    void start();
    // Kills the broker (SIGKILL, like a crash) and reaps it.
    void stop();
    bool running() const { return mPid > 0; }

    int port() const { return mPort; }
    std::string url() const;
    // The TLS listener's address with the given scheme ("ssl" or "mqtts").
    std::string tlsUrl(const std::string& scheme = "ssl") const;
    const std::string& directory() const { return mDirectory; }

private:
    std::string mDirectory;
    int mPort = 0;
    int mTlsPort = 0;
    pid_t mPid = -1;
};

// A free TCP port on 127.0.0.1 at the time of the call.
int freeLoopbackPort();
// True when a TCP connection to 127.0.0.1:port succeeds.
bool loopbackPortOpen(int port);
// Runs a program (full path) to its end with standard output and error appended to logFile; returns its
// exit status, -1 when it did not exit normally.
int runCommand(const std::vector<std::string>& args, const std::string& logFile);

} // namespace corvane::test
