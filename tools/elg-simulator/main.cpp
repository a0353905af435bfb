// ELG15019 printer simulator: a pseudo-terminal whose slave is published under a link path, with the
// printer behind its master side and a control socket beside it.

#include "Control.h"
#include "Printer.h"
#include "TicketArchive.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// Set by the handler and tested at each pass of the main loop, which waits at most 100 ms per
// pass.
volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) {
    stopRequested = 1;
}

void usage() {
    std::fprintf(stderr, "usage: elg-simulator <link-path> [--control <socket-path>] [--status <text>]\n"
                         "                     [--dles <count>] [--address <hex>] [--version <text>]\n"
                         "                     [--tickets <dir>] [--ccsid <code page>]\n");
}

// Loops over partial writes and retries on EINTR; any other error returns false with the rest
// unsent.
bool writeAll(int fd, const uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces an earlier link of ours; refuses to remove anything that is not a symbolic link.
bool publishLink(const std::string& link, const std::string& target) {
    struct stat info {};
    if (lstat(link.c_str(), &info) == 0) {
        if (!S_ISLNK(info.st_mode)) {
            std::fprintf(stderr, "elg-simulator: %s exists and is not a symbolic link\n", link.c_str());
            return false;
        }
        unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "elg-simulator: cannot create %s: %s\n", link.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

int listenOn(const std::string& path) {
    sockaddr_un addr{};
    // The path must fit sun_path together with its terminator.
    if (path.size() >= sizeof(addr.sun_path)) {
        std::fprintf(stderr, "elg-simulator: control path too long: %s\n", path.c_str());
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // A socket file left from an earlier run would make bind fail, so it is removed first.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0) {
        std::fprintf(stderr, "elg-simulator: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 2;
    }
    // The first argument is the link path; every later argument must be an option followed by a
    // value, or the program exits with status 2.
    const std::string link = argv[1];
    // By default the control socket sits beside the link, at the link path plus ".ctl".
    std::string controlPath = link + ".ctl";
    std::vector<std::string> setup;
    std::string tickets;
    unsigned ccsid = 1256;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const std::string value = argv[++i];
        if (option == "--control")
            controlPath = value;
        else if (option == "--status")
            setup.push_back("status " + value);
        else if (option == "--dles")
            setup.push_back("dles " + value);
        else if (option == "--version")
            setup.push_back("version " + value);
        else if (option == "--address")
            setup.push_back("address " + value);
        else if (option == "--tickets")
            tickets = value;
        else if (option == "--ccsid")
            ccsid = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        else {
            usage();
            return 2;
        }
    }

    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "elg-simulator: openpty failed: %s\n", std::strerror(errno));
        return 1;
    }
    // The slave stays open here too, so the master never sees a hang-up between two host sessions.
    termios raw{};
    tcgetattr(slave, &raw);
    // Raw mode passes bytes through unchanged, with no echo, line editing or character
    // translation.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    // If the name cannot be found, the link target is left empty.
    const std::string slaveName = ttyname(slave) != nullptr ? ttyname(slave) : "";

    elgsim::Printer printer(
        [master](const elgsim::Bytes& bytes) { writeAll(master, bytes.data(), bytes.size()); });
    elgsim::Control control(printer);
    // Each printed ticket kept as a picture, drawn from the layout the printer received.
    std::unique_ptr<corvane::preview::TicketArchive> archive;
    if (!tickets.empty()) {
        archive =
            std::make_unique<corvane::preview::TicketArchive>(tickets, corvane::preview::Paper{}, ccsid);
        // The handler is installed only when an archive exists, so archive is never null when it
        // runs.
        printer.onPrint([&archive](const std::string& layout) { archive->keepLayout(layout); });
    }
    for (const std::string& line : setup) {
        // The address option is parsed as hex and set directly rather than through the control
        // commands.
        if (line.rfind("address ", 0) == 0) {
            printer.setAddress(static_cast<uint8_t>(std::strtoul(line.c_str() + 8, nullptr, 16)));
            continue;
        }
        const auto answer = control.handle(line);
        // A setup command fails when its last answer line is not "ok"; an empty answer is
        // accepted.
        if (!answer.empty() && answer.back() != "ok") {
            std::fprintf(stderr, "elg-simulator: %s: %s\n", line.c_str(), answer.back().c_str());
            return 2;
        }
    }

    // The socket and link appear only after setup has succeeded, and "ready" is printed after both
    // exist.
    const int listener = listenOn(controlPath);
    if (listener < 0 || !publishLink(link, slaveName))
        return 1;

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    // Writing to a control client that has gone away then returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("ready %s %s\n", slaveName.c_str(), controlPath.c_str());
    std::fflush(stdout);

    std::map<int, std::string> clients;
    while (!stopRequested) {
        // While deaf, the master is not read, so host data piles up in the pseudo-terminal and the
        // line backs up.
        const short lineEvents = printer.deaf() ? 0 : POLLIN;
        std::vector<pollfd> fds = {{master, lineEvents, 0}, {listener, POLLIN, 0}};
        for (const auto& [fd, buffer] : clients)
            fds.push_back({fd, POLLIN, 0});
        // Waits at most 100 ms, or less when a scheduled send falls due sooner; tick() runs after
        // every wake-up, whatever caused it.
        const int waitMs = static_cast<int>(std::min<long>(100, printer.nextTick().count()));
        if (poll(fds.data(), fds.size(), waitMs) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        printer.tick();
        if (fds[0].revents & POLLIN) {
            uint8_t buffer[4096];
            const ssize_t n = read(master, buffer, sizeof(buffer));
            // On a read error n is negative and nothing is fed.
            for (ssize_t i = 0; i < n; ++i)
                printer.feed(buffer[i]);
        }
        if (fds[1].revents & POLLIN) {
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                clients.emplace(client, std::string());
        }
        // Entries from index 2 on are the clients, in the order fds was built; a client accepted
        // above is polled from the next pass.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            const int fd = fds[i].fd;
            char buffer[1024];
            const ssize_t n = read(fd, buffer, sizeof(buffer));
            // End of file or an error closes the client and forgets its buffered text.
            if (n <= 0) {
                close(fd);
                clients.erase(fd);
                continue;
            }
            std::string& pending = clients[fd];
            pending.append(buffer, static_cast<std::size_t>(n));
            // Text is buffered until a newline; each full line, with any trailing CR removed, is
            // handled, and its answer lines are written back together, each ending in a newline. A
            // partial line waits for the next read.
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                std::string answer;
                for (const std::string& out : control.handle(line))
                    answer += out + "\n";
                writeAll(fd, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
            }
        }
    }

    for (const auto& [fd, buffer] : clients)
        close(fd);
    close(listener);
    unlink(controlPath.c_str());
    unlink(link.c_str());
    close(slave);
    close(master);
    // The archive is destroyed first, so no drawing objects remain when the shared caches are
    // reset.
    if (archive) {
        archive.reset();
        corvane::preview::releaseCaches();
    }
    return 0;
}
