/*
 * Answers the framed requests that dispatch passes in, one handler per command. Each handler takes
 * its parameters from the request by TLV tag, and tags 21 and 23 carry the same meaning across
 * commands. It then calls the reader, or the reader's ISO14443 or ISO7816 objects, and sends a
 * Result with optional TLV data through respond. The slot commands share checkSlot, which answers
 * by itself when the slot is missing or out of range. SetConfig moves the listening socket and
 * stores the configuration, keeping the server bound somewhere whenever it can.
 */
#include "nfc/ServerImpl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace NfcServer {

using Command = Protocol::Command;
using Result = Protocol::Result;

// A command number that has no entry here gets UnknownCommand from dispatch.
const std::map<Protocol::Command, Engine::Impl::Handler> Engine::Impl::m_commandHandlers = {
    {Command::GetInfo, &Impl::handleCommandGetInfo},
    {Command::GetStatus, &Impl::handleCommandGetStatus},
    {Command::GetConfig, &Impl::handleCommandGetConfig},
    {Command::SetConfig, &Impl::handleCommandSetConfig},
    {Command::Beep, &Impl::handleCommandBeep},
    {Command::SetLEDs, &Impl::handleCommandSetLEDs},
    {Command::UpdateFirmware, &Impl::handleCommandUpdateFirmware},
    {Command::Reboot, &Impl::handleCommandReboot},
    {Command::Ping, &Impl::handleCommandPing},
    {Command::SetTagTypes, &Impl::handleCommandSetTagTypes},
    {Command::EnableRF, &Impl::handleCommandEnableRF},
    {Command::DisableRF, &Impl::handleCommandDisableRF},
    {Command::SearchTag, &Impl::handleCommandSearchTag},
    {Command::CheckPresence, &Impl::handleCommandCheckPresence},
    {Command::TDX3, &Impl::handleCommandTDX3},
    {Command::TDX4, &Impl::handleCommandTDX4},
    {Command::GetSlotStatus, &Impl::handleCommandGetSlotStatus},
    {Command::PowerOn, &Impl::handleCommandPowerOn},
    {Command::PowerOff, &Impl::handleCommandPowerOff},
    {Command::SetComSettings, &Impl::handleCommandSetComSettings},
    {Command::Transceive, &Impl::handleCommandTransceive},
    {Command::ExchangeTPDU, &Impl::handleCommandExchangeTPDU},
    {Command::ExchangeAPDU, &Impl::handleCommandExchangeAPDU},
};

namespace {
// Keeps only the low 8 bits: 0x1A5 becomes 0xA5.
uint8_t byteOf(Message& m, int tag) {
    return static_cast<uint8_t>(m.popInt(tag) & 0xFF);
}
} // namespace

// Tag 23 holds the slot, and it must lie in [0, numberOfSlots). With 2 slots, slot 2 gets
// InvalidParameter, and with no reader every slot does. On false the answer has already been sent,
// so the caller only returns.
bool Engine::Impl::checkSlot(Message& request, int& slot, bool logMissing) {
    if (!request.contains(23)) {
        if (logMissing)
            log(Log::Error, "ERROR: %d", reader.error().code());
        respond(Result::MissingParameter);
        return false;
    }
    slot = request.popInt(23);
    if (slot < 0 || slot >= reader.numberOfSlots()) {
        respond(Result::InvalidParameter);
        return false;
    }
    return true;
}

void Engine::Impl::handleCommandGetInfo(Message&) {
    log(Log::Debug, "Received command : GetInfo");
    Message data;
    // Slot and LED counts go as 1-byte values; a reader that is not open gives 0 and empty
    // strings.
    data.pushInt(3, 1, reader.numberOfSlots());
    data.pushInt(4, 1, reader.numberOfLEDs());
    data.pushStr(5, reader.firmware());
    data.pushStr(6, reader.model());
    data.pushStr(7, reader.manufacturer());
    respond(Result::Ok, std::move(data));
}

void Engine::Impl::handleCommandGetStatus(Message&) {
    Message data;
    // Tag 8 is 0 while the reader is open and 1 otherwise; tags 9, 10 and 32 are always 0.
    data.pushInt(8, 1, reader.isOpen() ? 0 : 1);
    data.pushInt(9, 1, 0);
    data.pushInt(10, 1, 0);
    data.pushInt(32, 1, 0);
    respond(Result::Ok, std::move(data));
}

void Engine::Impl::handleCommandGetConfig(Message&) {
    log(Log::Debug, "Received command : GetConfig");
    Message data;
    // Taken from the configuration, not from the socket that is bound.
    data.pushStr(33, config.interface());
    data.pushInt(34, 2, config.port());
    respond(Result::Ok, std::move(data));
}

namespace {
// Empty when the server listens; otherwise the reason it could not.
std::string listenOn(TCPServer& server, unsigned short port, const std::string& address) {
    try {
        server.listen(port, address);
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}
} // namespace

// The new address is bound before anything is stored, so an address the machine does not have leaves
// the server where it was instead of shutting the antenna out for good.
void Engine::Impl::handleCommandSetConfig(Message& request) {
    log(Log::Debug, "Received command : SetConfig");
    if (!maintenanceAllowed("SetConfig"))
        return;
    // Kept so the server can go back to this address and port when the move or the save fails.
    const std::string oldAddress = listenAddress;
    const unsigned short oldPort = listenPort;
    // A missing tag keeps the configured value.
    const std::string wanted = request.contains(33) ? request.popStr(33) : config.interface();
    const bool hasPort = request.contains(34);
    // The cast keeps 16 bits, so 70000 becomes 4464.
    const unsigned short wantedPort =
        hasPort ? static_cast<unsigned short>(request.popInt(34)) : config.port();
    if (hasPort)
        log(Log::Info, "Port      : %d", wantedPort);

    TCPServer candidate;
    bool moved = false; // the old socket was given up for one on the new address
    // When neither address nor port changes, nothing is bound and only the save below happens.
    if (wanted != oldAddress || wantedPort != oldPort) {
        // The new socket is bound while the old one still listens, so a failure costs nothing.
        std::string error = listenOn(candidate, wantedPort, wanted);
        // Another address on this server's own port: only free once this server lets go of it.
        if (!error.empty() && wantedPort == boundPort && wantedPort != 0 &&
            error == std::strerror(EADDRINUSE)) {
            // The own socket is closed to free the port, and the new address is bound on the
            // server itself. If that fails the old address is bound again, and if that fails too
            // the server loop ends.
            server.close();
            error = listenOn(server, wantedPort, wanted);
            moved = error.empty();
            if (!moved && !listen(oldAddress, oldPort))
                isRunning = false; // the old address is gone meanwhile: this server ends
        }
        if (!error.empty()) {
            log(Log::Error, "Cannot listen on %s:%u: %s; configuration unchanged", wanted.c_str(), wantedPort,
                error.c_str());
            respond(Result::ConfigNotSaved);
            return;
        }
    }
    // Set in memory before saving, because save writes what the configuration holds.
    config.setInterface(wanted);
    config.setPort(wantedPort);
    if (!config.save()) {
        // Not stored, so not used: the server stays (or goes back) where it was; the unsaved values stay
        // in memory, as GetConfig shows.
        if (moved) {
            server.close();
            if (!listen(oldAddress, oldPort))
                isRunning = false;
        }
        respond(Result::ConfigNotSaved);
        return;
    }
    Message data;
    data.pushStr(33, config.interface());
    data.pushInt(34, 2, config.port());
    // The answer goes out before the listening socket changes.
    respond(Result::Ok, std::move(data));
    // The candidate's socket replaces the old one. After a move the server is already on the new
    // address, and with nothing rebound there is nothing to log.
    if (candidate.listening())
        server.adopt(candidate);
    else if (!moved)
        return;
    // Later SetConfig calls compare against these values and fall back to them.
    listenAddress = wanted;
    listenPort = wantedPort;
    logListening();
}

void Engine::Impl::handleCommandBeep(Message& request) {
    const int frequency = request.popInt(14);
    const int duration = request.popInt(15);
    log(Log::Debug, "Received command : Beep (freq=%dHz, duration=%dms)", frequency, duration);
    // Frequency and duration are cut to 16 bits; the first and last arguments are fixed.
    if (!reader.beep(100, static_cast<uint16_t>(frequency), static_cast<uint16_t>(duration), 0)) {
        log(Log::Error, "ERROR: %d", reader.error().code());
        respond(Result::Failed);
        return;
    }
    respond(Result::Ok);
}

void Engine::Impl::handleCommandSetLEDs(Message& request) {
    const uint8_t mask = byteOf(request, 10);
    log(Log::Debug, "Received command : SetLEDs (mask=0x%02X)", mask);
    // The answer is Ok whatever setLEDs returns.
    reader.setLEDs(mask);
    respond(Result::Ok);
}

void Engine::Impl::handleCommandPing(Message& request) {
    // Echoes the tag 21 bytes back unchanged.
    const auto bytes = request.popVec(21);
    log(Log::Debug, "Received command : Ping (bytes=%d)", static_cast<int>(bytes.size()));
    Message data;
    data.pushVec(21, bytes);
    respond(Result::Ok, std::move(data));
}

void Engine::Impl::handleCommandSetTagTypes(Message& request) {
    log(Log::Debug, "Received command : SetTagTypes");
    if (!request.contains(18)) {
        log(Log::Error, "ERROR: Parameter is missing.");
        respond(Result::MissingParameter);
        return;
    }
    // Tag 18 is the mask; the first argument is fixed at 0.
    if (!reader.setTagTypes(0, static_cast<uint32_t>(request.popInt(18)))) {
        log(Log::Error, "ERROR: Operation failed");
        respond(Result::Failed);
        return;
    }
    respond(Result::Ok);
}

void Engine::Impl::handleCommandEnableRF(Message&) {
    log(Log::Debug, "Received command : EnableRF");
    respond(reader.enableRF() ? Result::Ok : Result::Failed);
}

void Engine::Impl::handleCommandDisableRF(Message&) {
    log(Log::Debug, "Received command : DisableRF");
    respond(reader.disableRF() ? Result::Ok : Result::Failed);
}

void Engine::Impl::handleCommandSearchTag(Message& request) {
    // The default is 200 ms. The clamp below turns a negative timeout into 0 and caps a long one
    // at longestWait.
    const int timeout = request.contains(16) ? request.popInt(16) : 200;
    log(Log::Debug, "Received command : SearchTag (timeout=%d msec)", timeout);
    // In slices, so that a newcomer takes over and stop() ends the search within one of them.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(std::clamp(timeout, 0, static_cast<int>(longestWait.count())));
    std::shared_ptr<NFC::Tag> tag;
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        const auto slice =
            std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), searchSlice);
        // Each call waits at most one searchSlice. A remainder that has already run out is passed
        // as 0.
        tag = reader.searchTag(static_cast<int>(std::max<long long>(slice.count(), 0)));
        // A search that ended before its slice did (no reader, a closed one) is not tried again.
        if (tag || slice.count() <= 0 || std::chrono::steady_clock::now() < now + slice || interrupted())
            break;
    }
    if (!tag) {
        respond(Result::NoTag);
        return;
    }
    Message data;
    // The type goes as 4 bytes, the UID as tag 19 and the ATS as tag 20.
    data.pushInt(18, 4, tag->type());
    data.pushVec(19, tag->uid());
    data.pushVec(20, tag->ats());
    respond(Result::Ok, std::move(data));
}

void Engine::Impl::handleCommandCheckPresence(Message&) {
    log(Log::Debug, "Received command : CheckPresence");
    const auto iso = reader.iso14443();
    // Without an ISO14443 object (the reader never opened) the answer is NoTag.
    respond(iso && iso->checkPresence() ? Result::Ok : Result::NoTag);
}

void Engine::Impl::handleCommandTDX3(Message& request) {
    log(Log::Debug, "Received command : TDX3");
    // The card exchange takes tag 21 in and sends tag 21 back, as TDX4 does.
    const auto in = request.popVec(21);
    std::vector<uint8_t> out;
    const auto iso = reader.iso14443();
    if (!iso || !iso->TDX3(in, out)) {
        log(Log::Error, "ERROR: %d", reader.error().code());
        respond(Result::Failed);
        return;
    }
    Message data;
    data.pushVec(21, out);
    respond(Result::Ok, std::move(data));
}

void Engine::Impl::handleCommandTDX4(Message& request) {
    log(Log::Debug, "Received command : TDX4");
    const auto in = request.popVec(21);
    std::vector<uint8_t> out;
    const auto iso = reader.iso14443();
    if (!iso || !iso->TDX4(in, out)) {
        log(Log::Error, "ERROR: %d", reader.error().code());
        respond(Result::Failed);
        return;
    }
    Message data;
    data.pushVec(21, out);
    respond(Result::Ok, std::move(data));
}

void Engine::Impl::handleCommandGetSlotStatus(Message& request) {
    int slot = 0;
    if (!checkSlot(request, slot, true))
        return;
    log(Log::Debug, "Received command : GetSlotStatus (slot=%d)", slot);
    Message data;
    // 0 when the slot is empty, 1 otherwise.
    data.pushInt(32, 1, reader.isSlotEmpty(slot) ? 0 : 1);
    respond(Result::Ok, std::move(data));
}

void Engine::Impl::handleCommandPowerOn(Message& request) {
    int slot = 0;
    if (!checkSlot(request, slot, true))
        return;
    log(Log::Debug, "Received command : PowerOn (slot=%d)", slot);
    std::vector<uint8_t> atr;
    const auto sam = reader.iso7816(slot);
    if (!sam || !sam->powerOn(&atr)) {
        respond(Result::PowerOnFailed);
        return;
    }
    Message data;
    // The ATR goes back as tag 22.
    data.pushVec(22, atr);
    respond(Result::Ok, std::move(data));
}

void Engine::Impl::handleCommandPowerOff(Message& request) {
    int slot = 0;
    if (!checkSlot(request, slot, false))
        return;
    log(Log::Debug, "Received command : PowerOff (slot=%d)", slot);
    const auto sam = reader.iso7816(slot);
    respond(sam && sam->powerOff() ? Result::Ok : Result::Failed);
}

void Engine::Impl::handleCommandSetComSettings(Message& request) {
    int slot = 0;
    if (!checkSlot(request, slot, false))
        return;
    log(Log::Debug, "Received command : SetComSettings (slot=%d)", slot);
    // Without tag 14 the slot keeps its current clock; the index used is echoed either way.
    const int clock = request.contains(14) ? request.popInt(14) : slotClocks[slot];
    // Clock indexes 0 to 6 are accepted.
    if (clock < 0 || clock > 6) {
        respond(Result::InvalidParameter);
        return;
    }
    const auto sam = reader.iso7816(slot);
    if (!sam || !sam->setCommSettings(NFC::Driver::CommSettings{clock})) {
        respond(Result::Failed);
        return;
    }
    // Stored only after the driver accepted it, so a failed setting leaves the earlier index to be
    // echoed.
    slotClocks[slot] = clock;
    Message data;
    data.pushInt(14, 2, clock);
    respond(Result::Ok, std::move(data));
}

void Engine::Impl::handleCommandTransceive(Message& request) {
    // Both the slot and the data must be present before the slot is checked.
    if (!request.contains({23, 21})) {
        respond(Result::MissingParameter);
        return;
    }
    int slot = 0;
    if (!checkSlot(request, slot, false))
        return;
    log(Log::Debug, "Received command : Tranceive (slot=%d)", slot);
    auto in = request.popVec(21);
    std::vector<uint8_t> out;
    const auto sam = reader.iso7816(slot);
    if (!sam || !sam->transceive(in, out)) {
        respond(Result::Failed);
        return;
    }
    Message data;
    data.pushVec(21, out);
    respond(Result::Ok, std::move(data));
}

void Engine::Impl::handleCommandExchangeTPDU(Message& request) {
    // The slot and all five header bytes are required, while tag 21 may be absent. The status word
    // goes back as 2 bytes in tag 24.
    if (!request.contains({23, 25, 26, 27, 28, 29})) {
        respond(Result::MissingParameter);
        return;
    }
    int slot = 0;
    if (!checkSlot(request, slot, false))
        return;
    log(Log::Debug, "Received command : ExchangeTPDU (slot=%d)", slot);
    NFC::Driver::TPDUHeader header;
    header.cla = byteOf(request, 25);
    header.ins = byteOf(request, 26);
    header.p1 = byteOf(request, 27);
    header.p2 = byteOf(request, 28);
    header.p3 = byteOf(request, 29);
    const auto in = request.popVec(21);
    std::vector<uint8_t> out;
    int sw = 0;
    const auto sam = reader.iso7816(slot);
    if (!sam || !sam->exchangeTPDU(header, &in, &out, sw)) {
        respond(Result::Failed);
        return;
    }
    Message data;
    data.pushInt(24, 2, sw);
    data.pushVec(21, out);
    respond(Result::Ok, std::move(data));
}

void Engine::Impl::handleCommandExchangeAPDU(Message& request) {
    // Lc (tag 30) is required and Le (tag 31) is optional; hasLe records whether Le was sent.
    if (!request.contains({23, 25, 26, 27, 28, 30})) {
        respond(Result::MissingParameter);
        return;
    }
    int slot = 0;
    if (!checkSlot(request, slot, false))
        return;
    log(Log::Debug, "Received command : ExchangeAPDU (slot=%d)", slot);
    NFC::Driver::APDUHeader header;
    header.cla = byteOf(request, 25);
    header.ins = byteOf(request, 26);
    header.p1 = byteOf(request, 27);
    header.p2 = byteOf(request, 28);
    header.lc = static_cast<uint16_t>(request.popInt(30));
    header.hasLe = request.contains(31);
    header.le = static_cast<uint16_t>(request.popInt(31));
    const auto in = request.popVec(21);
    std::vector<uint8_t> out;
    int sw = 0;
    const auto sam = reader.iso7816(slot);
    if (!sam || !sam->exchangeAPDU(header, &in, &out, sw)) {
        respond(Result::Failed);
        return;
    }
    Message data;
    data.pushInt(24, 2, sw);
    data.pushVec(21, out);
    respond(Result::Ok, std::move(data));
}

} // namespace NfcServer
