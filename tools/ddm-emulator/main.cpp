// ddm-emulator: the 900 Parking Ticket Dispenser on an emulated USB bus (umockdev), for tests, demos
// and integrators. It runs a program under the emulation and outlives it. See README.md.

#include "ControlServer.h"
#include "Dispenser.h"
#include "TicketArchive.h"
#include "UsbGadget.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";

void usage() {
    std::fprintf(stderr,
                 "usage: ddm-emulator [--link PATH] [--control SOCKET] [--command LINE]... [--tickets DIR]\n"
                 "                    [-- PROGRAM [ARG...]]\n"
                 "       ddm-emulator --send SOCKET LINE\n");
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The emulator itself runs with the preload so that its uevents reach the clients' libusb.
void ensurePreloaded(char** argv) {
    const std::string preload = env("LD_PRELOAD");
    if (preload.find("libumockdev-preload") != std::string::npos)
        return;
    setenv("LD_PRELOAD", preload.empty() ? kPreload : (std::string(kPreload) + ":" + preload).c_str(), 1);
    // A sanitizer runtime must otherwise come first in the list.
    std::string asan = env("ASAN_OPTIONS");
    if (asan.find("verify_asan_link_order") == std::string::npos)
        setenv("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":").append("verify_asan_link_order=0").c_str(),
               1);
    execv("/proc/self/exe", argv);
    std::perror("ddm-emulator: execv");
    std::exit(2);
}

// Where the device link lives: a path under /dev is the emulated /dev of the program (what the program
// sees as /dev/x is <root>/dev/x), as on a machine where udev makes /dev/paperTicketDispenser.
fs::path linkLocation(const std::string& link, const std::string& root) {
    return fs::path(root) / fs::path(link).relative_path();
}

// The device link as the udev rule makes it: relative to the link's own folder, pointing at the node
// (/dev/paperTicketDispenser -> bus/usb/001/002). Only the program under the emulation sees it.
void publishLink(const std::string& link, const std::string& root) {
    const fs::path where = linkLocation(link, root);
    fs::create_directories(where.parent_path());
    std::error_code ec;
    fs::remove(where, ec);
    const fs::path node = fs::path("/dev") / ddmemu::UsbGadget::nodeName;
    fs::create_symlink(node.lexically_relative(fs::path(link).parent_path()), where);
}

void unpublishLink(const std::string& link, const std::string& root) {
    std::error_code ec;
    fs::remove(linkLocation(link, root), ec);
}

// "udevadm trigger" under the emulation replays the device's "add" uevent.
std::string writeUdevadmStub(const std::string& root, const std::string& control) {
    const fs::path bin = fs::path(root) / "bin";
    fs::create_directories(bin);
    const std::string self = fs::read_symlink("/proc/self/exe");
    std::ofstream(bin / "udevadm") << "#!/bin/sh\nexec '" << self << "' --send '" << control
                                   << "' trigger >/dev/null\n";
    fs::permissions(bin / "udevadm", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    return bin.string();
}

} // namespace

int main(int argc, char** argv) {
    std::string link;
    std::string control;
    std::vector<std::string> commands;
    std::string tickets;
    std::vector<char*> program;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--send") {
            if (i + 2 >= argc) {
                usage();
                return 2;
            }
            return ddmemu::sendCommand(argv[i + 1], argv[i + 2]);
        }
        if (arg == "--") {
            program.assign(argv + i + 1, argv + argc);
            break;
        }
        if (arg == "--tickets" && i + 1 < argc) {
            tickets = argv[++i];
            continue;
        }
        if ((arg == "--link" || arg == "--control" || arg == "--command") && i + 1 < argc) {
            (arg == "--link" ? link : arg == "--control" ? control : commands.emplace_back()) = argv[++i];
            if (arg == "--link" && !fs::path(link).lexically_normal().string().starts_with("/dev/")) {
                std::fprintf(stderr, "ddm-emulator: --link %s: the link must be under /dev\n", link.c_str());
                return 2;
            }
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        }
        usage();
        return 2;
    }

    ensurePreloaded(argv);

    // Signals are taken by the main thread only; the threads started below inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int sig : {SIGTERM, SIGINT, SIGCHLD, SIGHUP})
        sigaddset(&signals, sig);
    sigprocmask(SIG_BLOCK, &signals, nullptr);

    // The test bed goes to memory: deleting it from a disk can hold up the exit by seconds.
    const std::string tmpdir = env("TMPDIR");
    if (fs::is_directory("/dev/shm"))
        setenv("TMPDIR", "/dev/shm", 1);

    ddmemu::Dispenser dispenser;
    // Each printed ticket kept as a picture, drawn from the print-buffer records the dispenser received.
    std::unique_ptr<corvane::preview::TicketArchive> archive;
    if (!tickets.empty()) {
        archive = std::make_unique<corvane::preview::TicketArchive>(fs::absolute(tickets),
                                                                    corvane::preview::Paper{});
        dispenser.onPrint([&archive](const std::vector<ddmemu::Bytes>& records) {
            ddmemu::Bytes all;
            for (const auto& record : records)
                all.insert(all.end(), record.begin(), record.end());
            archive->keepRecords(all);
        });
    }
    int status = 0;
    {
        ddmemu::UsbGadget gadget(dispenser);
        try {
            gadget.create();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ddm-emulator: %s\n", e.what());
            return 2;
        }
        for (const std::string& line : commands) {
            const std::string answer =
                ddmemu::ControlServer::answer([&](const std::string& l) { return gadget.control(l); }, line);
            if (answer.rfind("error", 0) == 0) {
                std::fprintf(stderr, "ddm-emulator: --command %s: %s", line.c_str(), answer.c_str());
                return 2;
            }
        }
        if (control.empty())
            control = gadget.rootDir() + "/control";
        ddmemu::ControlServer server(control, [&](const std::string& line) { return gadget.control(line); });
        try {
            server.start();
            if (!link.empty())
                publishLink(link, gadget.rootDir());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ddm-emulator: %s\n", e.what());
            return 2;
        }
        const std::string bin = writeUdevadmStub(gadget.rootDir(), control);
        setenv("PATH", (bin + ":" + env("PATH")).c_str(), 1);
        setenv("DDM_EMULATOR_CONTROL", control.c_str(), 1);
        if (tmpdir.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", tmpdir.c_str(), 1);

        pid_t child = -1;
        if (program.empty()) {
            std::printf("UMOCKDEV_DIR=%s\nLD_PRELOAD=%s\nDDM_EMULATOR_CONTROL=%s\nready\n",
                        gadget.rootDir().c_str(), env("LD_PRELOAD").c_str(), control.c_str());
            std::fflush(stdout);
        } else {
            program.push_back(nullptr);
            child = fork();
            if (child == 0) {
                sigprocmask(SIG_UNBLOCK, &signals, nullptr);
                execvp(program[0], program.data());
                std::fprintf(stderr, "ddm-emulator: cannot run %s: %s\n", program[0], std::strerror(errno));
                _exit(127);
            }
            if (child < 0) {
                std::perror("ddm-emulator: fork");
                status = 2;
            }
        }
        while (status == 0 || child > 0) {
            int sig = 0;
            if (sigwait(&signals, &sig) != 0)
                continue;
            if (sig == SIGCHLD) {
                int wstatus = 0;
                if (child > 0 && waitpid(child, &wstatus, WNOHANG) == child) {
                    status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
                    break;
                }
                continue;
            }
            if (child > 0) {
                kill(child, sig); // the program decides how to end; we end with it
                continue;
            }
            break;
        }
        if (!link.empty())
            unpublishLink(link, gadget.rootDir());
    }
    return status;
}
