/*
 * Starts the elg-simulator tool in a fresh temporary directory, waits until its printer link
 * appears and its control socket answers "ping", then forwards control lines through one
 * ControlConnection. Query helpers parse the answers to "dump" and "raw", and the wait helpers
 * poll those answers every 20 ms until a deadline. Line opens the published link as a raw terminal
 * for tests that exchange bytes directly. The destructor closes the connection, ends the tool with
 * SIGTERM, waits for it and removes the directory.
 */
#include "ElgSimulator.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#ifndef CORVANE_BINARY_DIR
#define CORVANE_BINARY_DIR "."
#endif

namespace {

std::vector<uint8_t> fromHex(const std::string& text) {
    std::vector<uint8_t> bytes;
    // Two characters make one byte, so "0a1B" gives {0x0A, 0x1B}; a trailing odd character is
    // dropped.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

} // namespace

ElgSimulator::ElgSimulator(const std::vector<std::string>& options) {
    char pattern[] = "/tmp/elgsim-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("cannot create a temporary directory");
    mDirectory = pattern;
    mLink = mDirectory + "/printer";
    mControl = mDirectory + "/printer.ctl";

    const std::string program = std::string(CORVANE_BINARY_DIR) + "/tools/elg-simulator";
    std::vector<std::string> args = {program, mLink, "--control", mControl};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    mPid = fork();
    if (mPid < 0)
        throw std::runtime_error("fork failed");
    if (mPid == 0) {
        // Keep the test output clean of the simulator's ready line.
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0)
            dup2(devNull, STDOUT_FILENO);
        execv(program.c_str(), argv.data());
        // 127 is the exit status the parent sees when execv fails.
        _exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // A connection is tried only once the link exists; a connect or ping that fails is retried
        // every 20 ms, and a child that has exited ends the wait at once.
        if (std::filesystem::is_symlink(mLink)) {
            try {
                mControlConnection = std::make_unique<corvane::test::ControlConnection>(mControl);
                mControlConnection->connect();
                command("ping");
                return;
            } catch (const std::exception&) {
            }
        }
        int status = 0;
        if (waitpid(mPid, &status, WNOHANG) == mPid) {
            mPid = -1;
            throw std::runtime_error("elg-simulator exited early");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("elg-simulator did not come up");
}

ElgSimulator::~ElgSimulator() {
    mControlConnection.reset();
    if (mPid > 0) {
        kill(mPid, SIGTERM);
        int status = 0;
        // The blocking waitpid reaps the tool before its directory, which holds the link and the
        // control socket, is removed.
        waitpid(mPid, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(mDirectory, ec);
}

std::vector<std::string> ElgSimulator::command(const std::string& line) {
    return mControlConnection->command(line);
}

std::vector<std::string> ElgSimulator::records() {
    return command("dump");
}

std::vector<ElgSimulator::Frame> ElgSimulator::frames() {
    std::vector<Frame> frames;
    for (const std::string& line : records()) {
        std::istringstream in(line);
        std::string kind, letter, lrc;
        in >> kind >> letter >> lrc;
        if (kind != "cmd")
            continue;
        Frame frame;
        frame.letter = static_cast<char>(std::stoi(letter, nullptr, 16));
        frame.lrcOk = lrc == "ok";
        std::string field;
        while (in >> field)
            if (field.rfind("addr=", 0) != 0) {
                const auto bytes = fromHex(field);
                frame.data.assign(bytes.begin(), bytes.end());
            }
        frames.push_back(frame);
    }
    return frames;
}

std::vector<uint8_t> ElgSimulator::raw() {
    const auto lines = command("raw");
    // The bytes follow a four-character prefix on the first answer line; a missing or shorter line
    // yields an empty result.
    if (lines.empty() || lines.front().size() < 4)
        return {};
    return fromHex(lines.front().substr(4));
}

void ElgSimulator::clear() {
    command("clear");
}

bool ElgSimulator::waitForFrames(std::size_t count, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (frames().size() >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool ElgSimulator::waitForMode(const std::string& mode, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // Only an answer of exactly one line equal to "mode <mode>" counts.
        if (command("mode") == std::vector<std::string>{"mode " + mode})
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

ElgSimulator::Line::Line(const std::string& path) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal, and
    // cfmakeraw turns off echo, line buffering and character translation so bytes pass unchanged.
    mFd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (mFd < 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    termios settings{};
    tcgetattr(mFd, &settings);
    cfmakeraw(&settings);
    tcsetattr(mFd, TCSANOW, &settings);
}

ElgSimulator::Line::~Line() {
    close(mFd);
}

void ElgSimulator::Line::write(const std::vector<uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(mFd, bytes.data() + done, bytes.size() - done);
        // An interrupted write is retried; a zero or failed write throws, and a partial one
        // continues where it stopped.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(std::string("write to the printer line failed: ") +
                                     std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
}

std::vector<uint8_t> ElgSimulator::Line::read(std::size_t count, int timeoutMs) {
    std::vector<uint8_t> bytes;
    while (bytes.size() < count) {
        pollfd ready{mFd, POLLIN, 0};
        // The timeout applies to each wait, so a reply arriving in pieces can take longer than
        // timeoutMs in total; each read asks for no more than the bytes still missing, at most
        // 256.
        const int n = poll(&ready, 1, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        uint8_t buffer[256];
        const ssize_t got = ::read(mFd, buffer, std::min(sizeof(buffer), count - bytes.size()));
        if (got <= 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
}
