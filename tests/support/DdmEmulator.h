#pragma once

#include "ControlConnection.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvane::test {

// Control client of a running build/tools/ddm-emulator (see tools/ddm-emulator/README.md).
class DdmEmulator {
public:
    struct Frame {
        bool toDevice = false;
        std::vector<uint8_t> bytes;
    };

    // The emulator this process runs under (DDM_EMULATOR_CONTROL). Throws std::runtime_error outside one.
    DdmEmulator();
    explicit DdmEmulator(std::string controlPath);

    // The answer lines; throws std::runtime_error on an "error" answer.
    std::vector<std::string> command(const std::string& line) { return mConnection.command(line); }
    // Every frame on the wire since the last clear(), both ways, in order.
    std::vector<Frame> frames();
    void clear() { command("clear"); }

private:
    ControlConnection mConnection;
};

// The emulator running a program (the daemon) in a working folder, as an integrator would run it: the
// device link is /dev/paperTicketDispenser in the program's emulated /dev (relative, as udev makes it),
// the control socket <workDir>/dev/ddm.ctl, and
// both programs' output goes to <workDir>/daemon.log. The program ends with the launcher (SIGTERM).
class DdmEmulatorLauncher {
public:
    explicit DdmEmulatorLauncher(std::string workDir);
    ~DdmEmulatorLauncher();
    DdmEmulatorLauncher(const DdmEmulatorLauncher&) = delete;
    DdmEmulatorLauncher& operator=(const DdmEmulatorLauncher&) = delete;

    static std::string binary();
    static std::string link() { return "/dev/paperTicketDispenser"; }
    std::string control() const { return mWorkDir + "/dev/ddm.ctl"; }

    // Starts and waits (up to 10 s) for the control socket. Throws std::runtime_error.
    void start(const std::vector<std::string>& program, const std::vector<std::string>& emulatorOptions = {});
    DdmEmulator& emulator();
    pid_t pid() const { return mPid; }
    // The program's process, a child of the emulator; -1 when it is not (yet) running.
    pid_t programPid() const;
    // Ends the emulator and its program; their exit status (128 + signal after a kill).
    int stop();

private:
    std::string mWorkDir;
    pid_t mPid = -1;
    std::unique_ptr<DdmEmulator> mEmulator;
};

} // namespace corvane::test
