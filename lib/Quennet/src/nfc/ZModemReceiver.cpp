/*
 * Receives uploaded files by running an external receive program in a fresh temporary directory,
 * with the client socket as its stdout and a pipe as its stdin. receive() pumps socket bytes,
 * starting with any already buffered, into that pipe. It reads the program's stderr to count
 * progress and collect announced file names. The program is killed on deadline, idle time, size
 * limit, a stop signal or a waiting newcomer. After a zero exit, receive() returns the announced
 * names that are plain names of regular files in the directory, which the destructor removes.
 */
#include "nfc/ZModemReceiver.h"

#include "Log.h"
#include "SpawnAttributes.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The end of a pipe, closed with its owner.
struct Fd {
    // -1 means no descriptor; reset() closes it at most once.
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

bool makePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    // O_CLOEXEC keeps these ends out of the child except where dup2 places them on descriptors 0
    // and 2, which clears the flag.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    readEnd.fd = fds[0];
    writeEnd.fd = fds[1];
    return true;
}

// Caps one stderr line; extra characters are dropped until the line ends.
constexpr std::size_t maxLine = 4096;
// Reading from the socket pauses while this many bytes wait for the pipe, so a slow child bounds
// memory.
constexpr std::size_t maxPending = 64 * 1024;

} // namespace

ZModemReceiver::ZModemReceiver(TCPClient client, std::vector<unsigned char> buffered, int wakeFd)
    : mClient(client), mBuffered(std::move(buffered)), mWakeFd(wakeFd) {}

ZModemReceiver::~ZModemReceiver() {
    // Removes the directory with every received file, so paths from receive() are only usable
    // while the receiver lives.
    if (!mDirectory.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(mDirectory, ec);
    }
}

bool ZModemReceiver::isSafeName(const std::string& name) {
    // "fw.tar.gz" passes; "-x", "a/b", "a..b" and names with control characters fail.
    if (name.empty() || name == "." || name.front() == '-' || name.find('/') != std::string::npos ||
        name.find("..") != std::string::npos)
        return false;
    for (const unsigned char c : name)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

void ZModemReceiver::onOutput(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        // Both CR and LF end a line, so CRLF yields an extra empty line, which matches neither
        // prefix.
        if (c != '\r' && c != '\n') {
            if (mLine.size() < maxLine)
                mLine.push_back(c);
            continue;
        }
        if (mLine.rfind("Bytes received:", 0) == 0) {
            if (mProgress)
                mProgress();
        } else if (mLine.rfind("Receiving: ", 0) == 0) {
            // 11 is the length of "Receiving: ". "Receiving: fw.tar.gz  " gives "fw.tar.gz", and
            // names past maxFiles are dropped.
            std::string name = mLine.substr(11);
            while (!name.empty() && name.back() == ' ')
                name.pop_back();
            if (mNames.size() < maxFiles)
                mNames.push_back(name);
        }
        mLine.clear();
    }
}

std::uintmax_t ZModemReceiver::storedBytes() const {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(mDirectory, ec)) {
        // Only regular files directly in the directory count; an entry whose size cannot be read
        // adds 0.
        const auto size = entry.is_regular_file(ec) ? entry.file_size(ec) : 0;
        total += ec ? 0 : size;
    }
    return total;
}

bool ZModemReceiver::receive(std::vector<std::string>& files, int timeoutSeconds) {
    files.clear();
    if (!mClient.connected())
        return false;
    if (mDirectory.empty()) {
        // mkdtemp replaces the trailing XXXXXX in place, so pattern becomes the created path. A
        // later receive() reuses the directory.
        std::string pattern = (mStore / "corvane-nfc-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            Log::error("ZModem: cannot create a directory under %s: %s", mStore.c_str(),
                       std::strerror(errno));
            return false;
        }
        mDirectory = pattern;
    }

    Fd inRead, inWrite, errRead, errWrite;
    if (!makePipe(inRead, inWrite) || !makePipe(errRead, errWrite))
        return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads the pipe, writes straight to the client socket, reports on stderr through
    // the second pipe, and runs in the temporary directory.
    posix_spawn_file_actions_adddup2(&actions, inRead.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, mClient.getNative(), 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite.fd, 2);
    posix_spawn_file_actions_addchdir_np(&actions, mDirectory.c_str());
    const SpawnAttributes attributes;

    std::vector<std::string> args{mProgram, "--restricted", "--binary", "-vv"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, mProgram.c_str(), &actions, &attributes.attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        Log::error("ZModem: cannot run %s: %s", mProgram.c_str(), std::strerror(rc));
        return false;
    }
    // Closing the child's ends here lets errRead reach EOF once the child exits, and lets a later
    // close of inWrite end the child's input.
    inRead.reset();
    errWrite.reset();
    // Non-blocking, so a full pipe makes write() return EAGAIN instead of stalling the loop.
    fcntl(inWrite.fd, F_SETFL, O_NONBLOCK);

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::max(timeoutSeconds, 1));
    std::vector<unsigned char> pending = std::move(mBuffered);
    bool socketOpen = true;
    int status = -1;
    bool exited = false;
    std::vector<unsigned char> chunk(4096);
    auto lastSizeCheck = std::chrono::steady_clock::now();
    bool tooBig = false;
    bool idle = false;
    bool takenOver = false;
    auto lastActivity = std::chrono::steady_clock::now();
    while (!exited) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        if (now - lastActivity >= mIdleLimit) {
            idle = true;
            break;
        }
        // Disk usage is checked at most every 250 ms to limit directory scans.
        if (now - lastSizeCheck >= std::chrono::milliseconds(250)) {
            lastSizeCheck = now;
            if (storedBytes() > mMaxBytes) {
                tooBig = true;
                break;
            }
        }
        // Waits at most 100 ms, or until just past the deadline: with 30 ms left, wait is 31.
        const int wait = static_cast<int>(std::min<long long>(
            100, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
        // Slots are socket, stderr, pipe input, wake and takeover. poll ignores a -1 descriptor,
        // which is how slots 0 and 2 are switched off.
        pollfd fds[5] = {{-1, POLLIN, 0},
                         {errRead.fd, POLLIN, 0},
                         {-1, POLLOUT, 0},
                         {mWakeFd, POLLIN, 0},
                         {mTakeOverFd, POLLIN, 0}};
        if (socketOpen && pending.size() < maxPending)
            fds[0].fd = mClient.getNative();
        if (!pending.empty())
            fds[2].fd = inWrite.fd;
        const int ready = ::poll(fds, 5, wait);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0) {
            // Stop and takeover are checked before data, so they win when they arrive in the same
            // round.
            if (fds[3].revents & POLLIN)
                break; // stopping
            if (fds[4].revents & POLLIN) {
                takenOver = true;
                break;
            }
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(mClient.getNative(), chunk.data(), chunk.size(), MSG_DONTWAIT);
                // A zero read means the client closed. EAGAIN or EINTR leave the socket open; any
                // other error closes it.
                if (n > 0) {
                    pending.insert(pending.end(), chunk.begin(), chunk.begin() + n);
                    lastActivity = std::chrono::steady_clock::now();
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    socketOpen = false;
            }
            if (fds[2].revents & (POLLOUT | POLLERR)) {
                // A partial write keeps the rest for the next round, while a hard error drops
                // everything pending.
                const ssize_t n = ::write(inWrite.fd, pending.data(), pending.size());
                if (n > 0)
                    pending.erase(pending.begin(), pending.begin() + n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    pending.clear();
            }
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                char text[1024];
                const ssize_t n = ::read(errRead.fd, text, sizeof text);
                // Progress output also resets the idle timer, not only socket data.
                if (n > 0) {
                    onOutput(text, static_cast<std::size_t>(n));
                    lastActivity = std::chrono::steady_clock::now();
                }
            }
        }
        if (!socketOpen && pending.empty() && inWrite.fd >= 0)
            inWrite.reset(); // the sender is gone: rz sees the end of its input
        // Non-blocking reap; the loop ends normally only once the child has been collected.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        exited = done == pid;
    }
    if (!exited) {
        if (tooBig)
            Log::error("ZModem: upload larger than %ju bytes, aborted", mMaxBytes);
        else if (takenOver)
            Log::error("ZModem: another client connected, transfer aborted");
        else if (idle)
            Log::error("ZModem: no data for %lld ms, transfer aborted",
                       static_cast<long long>(mIdleLimit.count()));
        else
            Log::error("ZModem: transfer did not finish in time");
        // SIGKILL and a blocking wait leave no child behind; EINTR restarts the wait.
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return false;
    }
    char text[1024];
    ssize_t n = 0;
    // Drains the remaining stderr; the parent closed its write end, so read() stops at EOF.
    while ((n = ::read(errRead.fd, text, sizeof text)) > 0)
        onOutput(text, static_cast<std::size_t>(n));
    // The extra newline completes a last line that had no line end.
    onOutput("\n", 1);
    // Death by a signal or a nonzero exit counts as failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    // Checked again after exit, because the check in the loop runs at most every 250 ms.
    if (storedBytes() > mMaxBytes) {
        Log::error("ZModem: upload larger than %ju bytes, refused", mMaxBytes);
        return false;
    }
    // Names come from the program's output, so each is checked again and must name a regular file,
    // not a symlink, in the directory.
    for (const auto& name : mNames) {
        if (!isSafeName(name))
            continue;
        const auto path = mDirectory / name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.push_back(path.string());
    }
    return true;
}
