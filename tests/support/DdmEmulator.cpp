/*
 * Runs the ddm-emulator tool around a program and talks to it over its control socket.
 * DdmEmulatorLauncher forks the tool in the working directory with both output streams appended to
 * daemon.log, polls until a DdmEmulator client connects and gets an answer to "status", and on
 * stop() sends SIGTERM, escalating to SIGKILL for the program and the tool after 20 s. DdmEmulator
 * turns the answer lines of "dump" into frames.
 */
#include "DdmEmulator.h"

#include "String.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef CORVANE_BINARY_DIR
#define CORVANE_BINARY_DIR "."
#endif

namespace corvane::test {

namespace {

std::string controlFromEnvironment() {
    const char* path = std::getenv("DDM_EMULATOR_CONTROL");
    if (!path || !*path)
        throw std::runtime_error("not running under ddm-emulator (DDM_EMULATOR_CONTROL is not set)");
    return path;
}

} // namespace

DdmEmulator::DdmEmulator() : DdmEmulator(controlFromEnvironment()) {}

DdmEmulator::DdmEmulator(std::string controlPath) : mConnection(std::move(controlPath)) {
    mConnection.connect();
}

std::vector<DdmEmulator::Frame> DdmEmulator::frames() {
    std::vector<Frame> frames;
    // A dump line is a direction mark, one separator character and hex bytes; '>' means toward the
    // device, and lines of two characters or fewer are skipped.
    for (const std::string& line : command("dump"))
        if (line.size() > 2)
            frames.push_back({line[0] == '>', String::fromHex(line.substr(2))});
    return frames;
}

DdmEmulatorLauncher::DdmEmulatorLauncher(std::string workDir) : mWorkDir(std::move(workDir)) {}

DdmEmulatorLauncher::~DdmEmulatorLauncher() {
    stop();
}

std::string DdmEmulatorLauncher::binary() {
    return std::string(CORVANE_BINARY_DIR) + "/tools/ddm-emulator";
}

void DdmEmulatorLauncher::start(const std::vector<std::string>& program,
                                const std::vector<std::string>& emulatorOptions) {
    // The control socket path lies in <workDir>/dev, so that directory is created before the tool
    // starts.
    std::filesystem::create_directories(mWorkDir + "/dev");
    std::vector<std::string> args = {binary(), "--link", link(), "--control", control()};
    args.insert(args.end(), emulatorOptions.begin(), emulatorOptions.end());
    args.emplace_back("--");
    args.insert(args.end(), program.begin(), program.end());
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string log = mWorkDir + "/daemon.log";

    mPid = fork();
    if (mPid < 0)
        throw std::runtime_error("fork failed");
    if (mPid == 0) {
        if (chdir(mWorkDir.c_str()) != 0)
            _exit(127);
        // dup2 copies lack O_CLOEXEC, so stdout and stderr stay on the log after execv while the
        // original descriptor closes; if the open fails the child keeps the test's streams.
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A connection that fails or gets no answer is retried every 20 ms; a child that has already
    // exited ends the wait at once rather than after 10 s.
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            auto client = std::make_unique<DdmEmulator>(control());
            client->command("status");
            mEmulator = std::move(client);
            return;
        } catch (const std::exception&) {
        }
        int status = 0;
        if (waitpid(mPid, &status, WNOHANG) == mPid) {
            mPid = -1;
            throw std::runtime_error("ddm-emulator exited early, see " + log);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // mPid stays set on this path, so the destructor's stop() still ends the tool.
    throw std::runtime_error("ddm-emulator did not come up, see " + log);
}

DdmEmulator& DdmEmulatorLauncher::emulator() {
    if (!mEmulator)
        throw std::runtime_error("ddm-emulator is not running");
    return *mEmulator;
}

pid_t DdmEmulatorLauncher::programPid() const {
    if (mPid <= 0)
        return -1;
    // Linux lists a task's child PIDs in this file; the first one read is taken as the program.
    std::ifstream children("/proc/" + std::to_string(mPid) + "/task/" + std::to_string(mPid) + "/children");
    pid_t child = -1;
    return children >> child ? child : -1;
}

int DdmEmulatorLauncher::stop() {
    mEmulator.reset();
    if (mPid <= 0)
        return 0;
    kill(mPid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(mPid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // The program's PID is looked up while the emulator is still alive, since its children
            // list is gone once the emulator is killed.
            if (const pid_t child = programPid(); child > 0)
                kill(child, SIGKILL);
            kill(mPid, SIGKILL);
            waitpid(mPid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    mPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace corvane::test
