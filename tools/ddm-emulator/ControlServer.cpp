/*
 * Serves one text command per line on a Unix stream socket from a single background thread, and
 * provides the one-shot client that talks to it. start removes any stale socket file, binds and
 * listens, makes a wake pipe and only then launches run. run polls the wake pipe, the listener and
 * every client, splits received bytes at newlines and sends back what answer makes of each line.
 * The destructor writes one byte to the wake pipe so that poll returns, joins the thread and only
 * then closes the descriptors it polled. The handler therefore runs on the server thread, not on
 * the thread that called start.
 */
#include "ControlServer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ddmemu {

namespace {

// sun_path must hold the path and its terminating NUL, so a path as long as the array or longer is
// refused; with the 108-byte array of Linux, 107 characters is the limit.
sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        throw std::runtime_error("control socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Loops because send may write only part of the text; EINTR is retried, and MSG_NOSIGNAL makes a
// peer that has gone away return an error instead of raising SIGPIPE. Returns false on an error or
// a zero-byte send.
bool sendAll(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

ControlServer::ControlServer(std::string path, Handler handler)
    : mPath(std::move(path)), mHandler(std::move(handler)) {}

// The thread exists only after a successful start; the byte on the wake pipe makes its poll
// return, and it is joined before the descriptors it polls are closed. The socket file is unlinked
// only if start got as far as creating the listener.
ControlServer::~ControlServer() {
    if (mThread.joinable()) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = write(mWake[1], &byte, 1);
        mThread.join();
    }
    for (const int fd : {mListener, mWake[0], mWake[1]})
        if (fd >= 0)
            close(fd);
    if (mListener >= 0)
        unlink(mPath.c_str());
}

void ControlServer::start() {
    const sockaddr_un address = addressOf(mPath);
    // Removes a socket file left by an earlier run, which would otherwise make bind fail.
    unlink(mPath.c_str());
    mListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListener < 0 || bind(mListener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(mListener, 16) != 0)
        throw std::runtime_error("cannot listen on " + mPath + ": " + std::strerror(errno));
    // If this throws, the listener is already open; the destructor closes it and unlinks the path.
    if (pipe2(mWake, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // Started last, once every descriptor that run polls exists.
    mThread = std::thread([this] { run(); });
}

// Each handler line gets a newline and the block ends with "ok": {"a","b"} gives "a\nb\nok\n". Any
// exception discards the partial output and becomes the single line "error <what>".
std::string ControlServer::answer(const Handler& handler, const std::string& line) {
    try {
        std::string out;
        for (const std::string& text : handler(line))
            out += text + "\n";
        return out + "ok\n";
    } catch (const std::exception& e) {
        return std::string("error ") + e.what() + "\n";
    }
}

void ControlServer::run() {
    // Holds, for each connected client, the bytes received after its last newline.
    std::map<int, std::string> clients; // pending input by socket
    for (;;) {
        // Rebuilt on every pass because clients come and go: index 0 is the wake pipe, 1 the
        // listener, and 2 onward the clients in map order.
        std::vector<pollfd> fds{{mWake[0], POLLIN, 0}, {mListener, POLLIN, 0}};
        for (const auto& [fd, pending] : clients)
            fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Any event on the wake pipe, including a hang-up, ends the loop.
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            const int client = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
            // Inserts the new client with no pending input, so that it is polled from the next
            // pass on.
            if (client >= 0)
                clients[client];
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            const int fd = fds[i].fd;
            char buffer[4096];
            // A read of 0 (the peer closed) or an error leaves keep false and drops the client;
            // hang-up events also land here.
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            std::string& pending = clients[fd];
            bool keep = n > 0;
            if (keep)
                pending.append(buffer, static_cast<std::size_t>(n));
            // Answers every complete line in arrival order and stops at the first failed send.
            for (auto end = pending.find('\n'); keep && end != std::string::npos; end = pending.find('\n')) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                // Strips a trailing CR so that clients sending CRLF get the same commands.
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                keep = sendAll(fd, answer(mHandler, line));
            }
            // Also drops a client that has sent more than 64 KiB without a newline.
            if (!keep || pending.size() > 65536) {
                close(fd);
                clients.erase(fd);
            }
        }
    }
    for (const auto& [fd, pending] : clients)
        close(fd);
}

// Returns 2 when it cannot connect, 0 when the server answers "ok", and 1 for an "error" line, a
// failed send, or a connection that closes before "ok".
int sendCommand(const std::string& path, const std::string& line) {
    const sockaddr_un address = addressOf(path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "ddm-emulator: cannot connect to %s: %s\n", path.c_str(), std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return 2;
    }
    int status = 1;
    if (sendAll(fd, line + "\n")) {
        std::string pending;
        char buffer[4096];
        for (bool done = false; !done;) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const std::string answer = pending.substr(0, end);
                pending.erase(0, end + 1);
                // "ok" itself is not printed; it only sets the status.
                if (answer == "ok") {
                    status = 0;
                    done = true;
                    break;
                }
                std::printf("%s\n", answer.c_str());
                // The error line is printed and ends the exchange, leaving the status at 1.
                if (answer.rfind("error", 0) == 0) {
                    done = true;
                    break;
                }
            }
        }
    }
    close(fd);
    return status;
}

} // namespace ddmemu
