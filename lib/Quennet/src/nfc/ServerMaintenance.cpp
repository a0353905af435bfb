/*
 * Handles the maintenance commands. Reboot waits, then runs the system reboot command.
 * UpdateFirmware receives an archive over the client connection through a ZModem receiver, checks
 * it and unpacks it. Both first check the client's address and answer through respond() once on
 * each path. During an update the reader LEDs show progress, and unpacking lists the archive
 * before extracting it.
 */
#include "nfc/ArchiveCheck.h"
#include "nfc/ServerImpl.h"
#include "nfc/ZModemReceiver.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace NfcServer {

using Result = Protocol::Result;

namespace {
// Plain suffix test: endsWith("fw.tar.gz", ".tar.gz") is true. A text shorter than the tail is
// false before compare() could be given a negative offset.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}
} // namespace

// Maintenance changes the machine (a reboot, files unpacked as root, the listening address): only the
// listed clients (the machine itself unless configured otherwise) may ask for it.
bool Engine::Impl::maintenanceAllowed(const char* command) {
    if (options.maintenanceClients.contains(peer))
        return true;
    log(Log::Warning, "%s refused: client %s may not use maintenance commands", command, peer.c_str());
    // A refused client gets the same answer as an unknown command.
    respond(Result::UnknownCommand);
    return false;
}

void Engine::Impl::handleCommandReboot(Message& request) {
    if (!maintenanceAllowed("Reboot"))
        return;
    // Field 16 is the delay in milliseconds, 1000 when absent. It is clamped to 0..longestWait, so
    // a negative delay reboots at once and 90000 waits 60000.
    const int delay = request.contains(16) ? request.popInt(16) : 1000;
    if (!pause(std::clamp(std::chrono::milliseconds(delay), std::chrono::milliseconds(0), longestWait))) {
        respond(Result::RebootFailed); // stopping: no reboot
        return;
    }
    log(Log::Warning, "System is rebooting...");
    const int status = runner.run("/sbin/reboot", {});
    // A negative status is treated as a failure to run the command, and any nonzero status as a
    // failed reboot; only 0 leads to Ok.
    if (status < 0) {
        log(Log::Error, "Could not perform reboot: %s", std::strerror(errno));
        respond(Result::RebootFailed);
        return;
    }
    if (status != 0) {
        log(Log::Error, "Could not perform reboot: returned status code %d", status);
        respond(Result::RebootFailed);
        return;
    }
    respond(Result::Ok);
}

void Engine::Impl::handleCommandUpdateFirmware(Message& request) {
    // Whole seconds, at least 10; at most 10 minutes, so a client cannot keep the server for ever.
    const int timeout = request.contains(16) ? std::clamp(request.popInt(16) / 1000, 10, 600) : 10;
    // A missing field 17 means the reader is reset after a successful update; any nonzero value
    // means the same.
    const bool autoReset = request.contains(17) ? request.popInt(17) != 0 : true;
    log(Log::Debug, "Received command : UpdateFirmware (timeout=%d sec, autoreboot=%d)", timeout,
        autoReset ? 1 : 0);
    // The fields are popped and logged before the permission check, so a refused request still has
    // them consumed.
    if (!maintenanceAllowed("UpdateFirmware"))
        return;
    // RF is switched off and the LEDs cleared before the transfer, which then uses the LEDs for
    // progress.
    reader.disableRF();
    reader.setLEDs(0);

    // The receiver gets the client socket and any bytes the protocol had already read past the
    // request, so the upload stream starts where the request ended. wakeFd lets stop() end the
    // transfer.
    ZModemReceiver receiver(protocol.client(), protocol.takeBuffered(), wakeFd);
    receiver.setStoreDirectory(options.storeDirectory);
    receiver.setProgram(options.zmodemProgram);
    receiver.setMaxBytes(options.maxUploadBytes);
    receiver.setIdleLimit(options.uploadIdleLimit);
    // The listening socket becoming readable means a newcomer waits, which aborts the transfer.
    receiver.setTakeOverFd(server.getNative());
    uint8_t chase = 1;
    // Each progress line lights the next LED value in 1→2→4→8→16, then wraps back to 1.
    receiver.setProgress([&] {
        reader.setLEDs(chase);
        chase = chase >= 16 ? 1 : static_cast<uint8_t>(chase * 2);
    });
    std::vector<std::string> files;
    if (!receiver.receive(files, timeout)) {
        respond(Result::NoFile);
        return;
    }
    log(Log::Debug, "Received %d file(s).", static_cast<int>(files.size()));
    if (files.empty()) {
        // 8 is shown on each failure path, 15 while unpacking and 0 after success.
        reader.setLEDs(8);
        respond(Result::NoFile);
        return;
    }
    // Only the first received file is used; any others are ignored.
    const std::filesystem::path file = files.front();
    const std::string fileName = file.filename().string();
    if (!endsWith(fileName, ".tar.gz")) {
        log(Log::Error, "ERROR: Not a .tar.gz file : %s", file.c_str());
        reader.setLEDs(8);
        respond(Result::UpdateFailed);
        return;
    }
    // Only a regular file with a plain name that the receiver stored in its own directory is unpacked.
    struct stat st {};
    // Together these checks reject a name with a slash or "..", a file outside the receiver's own
    // directory, and a symlink or other non-regular file.
    if (!ZModemReceiver::isSafeName(fileName) || file.parent_path() != receiver.directory() ||
        ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        log(Log::Error, "ERROR: Refusing update file : %s", file.c_str());
        reader.setLEDs(8);
        respond(Result::UpdateFailed);
        return;
    }
    reader.setLEDs(15);
    if (!unpack(file)) {
        reader.setLEDs(8);
        respond(Result::UpdateFailed);
        return;
    }
    Message data;
    data.pushInt(17, 1, 1);
    // The answer is sent before reader.reset() is called.
    respond(Result::Ok, std::move(data));
    reader.setLEDs(0);
    if (autoReset) {
        log(Log::Warning, "System is rebooting...");
        reader.reset();
    }
}

// Lists the archive first and unpacks it only when every member stays inside the extraction root.
bool Engine::Impl::unpack(const std::filesystem::path& file) {
    std::string listing;
    // Listing runs under the same unpackLimit as extraction, and its output is kept for
    // unsafeMember().
    const int listed =
        runner.run("/bin/tar", archiveListingArgs(file.string()), options.unpackLimit, &listing);
    if (listed < 0) {
        log(Log::Error, "Could not list update %s: %s", file.c_str(), std::strerror(errno));
        return false;
    }
    if (listed != 0) {
        log(Log::Error, "Could not list update %s: returned status code %d", file.c_str(), listed);
        return false;
    }
    // A returned reason refuses the whole archive; no reason means every listed member passed.
    if (const auto reason = unsafeMember(listing)) {
        log(Log::Error, "ERROR: Refusing update file : %s: %s", file.c_str(), reason->c_str());
        return false;
    }
    // The string logged next is built apart from args and only shows the command.
    const std::vector<std::string> args{"-xzvf", file.string(), "-C", options.extractRoot};
    log(Log::Info, "Executing: '%s'",
        ("/bin/tar -xzvf " + file.string() + " -C " + options.extractRoot).c_str());
    const int status = runner.run("/bin/tar", args, options.unpackLimit, nullptr);
    if (status < 0) {
        log(Log::Error, "Could not extract update: %s", std::strerror(errno));
        return false;
    }
    if (status != 0) {
        log(Log::Error, "Could not extract update: returned status code %d", status);
        return false;
    }
    return true;
}

} // namespace NfcServer
