/*
 * Runs a real mosquitto broker for tests as a child process, in a fresh temporary directory that
 * holds its password file, config and logs. The constructor creates the password file with
 * mosquitto_passwd, picks free loopback ports, writes mosquitto.conf and calls start(). start()
 * spawns the broker and polls until every configured port accepts a connection; stop() kills and
 * reaps it. mPid is the shared state: running() treats any positive pid as a live broker, so
 * start() does nothing while one runs and stop() does nothing while none does. The destructor
 * stops the broker before removing the directory.
 */
#include "MosquittoBroker.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Passed to posix_spawn so the children inherit the test process's environment.
extern char** environ;

namespace corvane::test {

namespace {
constexpr const char* kBroker = "/usr/sbin/mosquitto";
constexpr const char* kPasswdTool = "/usr/bin/mosquitto_passwd";
// Bounds how long start() polls for the listeners to open before it gives up.
constexpr auto kStartLimit = std::chrono::seconds(10);

// Starts args[0] with args as its argv; posix_spawn does not search PATH, so args[0] must be a
// full path. Throws when the spawn fails, and never waits for the child.
pid_t spawn(const std::vector<std::string>& args, const std::string& logFile) {
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    // posix_spawn needs argv to end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The file actions run in order, so fd 2 becomes a copy of the log file opened on fd 1 and
    // both streams append to one file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

} // namespace

int runCommand(const std::vector<std::string>& args, const std::string& logFile) {
    const pid_t pid = spawn(args, logFile);
    int status = 0;
    // Retries when a signal interrupts waitpid, so status is read only after the child has ended.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal gives -1 instead of an exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binding to port 0 lets the kernel choose an unused port, which getsockname then reads back; the
// socket is closed before the number is returned.
int freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("no free loopback port");
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

bool loopbackPortOpen(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Any failed connect, refused or otherwise, counts as closed; the socket is closed in both
    // cases.
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return open;
}

MosquittoBroker::MosquittoBroker(std::optional<TlsListener> tls) {
    // mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern holds the name of the
    // created directory.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-broker-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create broker directory");
    mDirectory = pattern;
    const std::string passwords = mDirectory + "/passwords";
    // -c creates the password file and -b takes the user and password from the command line; a
    // nonzero exit aborts construction.
    if (runCommand({kPasswdTool, "-b", "-c", passwords, Username, Password}, mDirectory + "/passwd.log") != 0)
        throw std::runtime_error("mosquitto_passwd failed");
    // The ports are chosen once, before the config is written, so url() matches the config and a
    // start() after stop() listens on the same ports.
    mPort = freeLoopbackPort();
    {
        std::ofstream conf(mDirectory + "/mosquitto.conf");
        conf << "listener " << mPort << " 127.0.0.1\n"
             << "allow_anonymous false\n"
             << "password_file " << passwords << "\n"
             << "persistence false\n"
             << "user root\n";
        // A TLS listener makes mTlsPort nonzero, and that is what tells start() to wait for the
        // second port as well.
        if (tls) {
            mTlsPort = freeLoopbackPort();
            // Listener options below apply to this listener only; the login settings above to both.
            conf << "listener " << mTlsPort << " 127.0.0.1\n"
                 << "cafile " << tls->caFile << "\n"
                 << "certfile " << tls->certFile << "\n"
                 << "keyfile " << tls->keyFile << "\n"
                 << "require_certificate " << (tls->requireClientCertificate ? "true" : "false") << "\n";
        }
    }
    start();
}

MosquittoBroker::~MosquittoBroker() {
    stop();
    std::error_code ignored;
    // The error_code overload turns removal failures into no-ops, so the destructor does not
    // throw.
    std::filesystem::remove_all(mDirectory, ignored);
}

std::string MosquittoBroker::url() const {
    return "tcp://127.0.0.1:" + std::to_string(mPort);
}

std::string MosquittoBroker::tlsUrl(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(mTlsPort);
}

void MosquittoBroker::start() {
    // Returns at once while a broker runs and keeps its pid.
    if (running())
        return;
    mPid = spawn({kBroker, "-c", mDirectory + "/mosquitto.conf"}, mDirectory + "/broker.log");
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        // The broker counts as ready only when the plain port accepts a connection and, if
        // configured, the TLS port does too.
        if (loopbackPortOpen(mPort) && (mTlsPort == 0 || loopbackPortOpen(mTlsPort)))
            return;
        int status = 0;
        // WNOHANG checks without blocking whether the broker has already exited, for example on a
        // bad config. That call reaps it, so mPid is cleared and no kill follows.
        if (waitpid(mPid, &status, WNOHANG) == mPid) {
            mPid = -1;
            throw std::runtime_error("mosquitto exited at start; see " + mDirectory + "/broker.log");
        }
        // Polling every 20 ms allows about 500 attempts within the 10 s limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On time-out the broker is killed and reaped before the throw, so running() is false
    // afterwards.
    stop();
    throw std::runtime_error("mosquitto did not open its port");
}

void MosquittoBroker::stop() {
    if (!running())
        return;
    // SIGKILL cannot be caught, so the broker ends at once without cleanup.
    kill(mPid, SIGKILL);
    int status = 0;
    while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
    }
    // Clearing mPid lets start() spawn again with the same config.
    mPid = -1;
}

} // namespace corvane::test
