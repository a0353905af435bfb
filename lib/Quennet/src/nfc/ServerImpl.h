#pragma once

#include "CommandRunner.h"
#include "TCPServer.h"
#include "nfc/Protocol.h"
#include "nfc/Reader.h"
#include "nfc/Server.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace NfcServer {

// The server's state; everything but the flags and the wake-up descriptor belongs to its thread.
class Engine::Impl {
public:
    using Handler = void (Impl::*)(Message&);
    static const std::map<Protocol::Command, Handler> m_commandHandlers;

    Impl(DdmHoptSchuler::ParkingTicketDispenser::Parser& parser,
         DdmHoptSchuler::ParkingTicketDispenser::Antena antenna, unsigned short port,
         const std::string& configPath, CommandRunner& runner, Options options);
    ~Impl();

    bool start();
    void stop();
    void run();

    // Client-chosen waits are cut to this, so a newcomer or stop() never waits long.
    static constexpr std::chrono::milliseconds longestWait{60000};
    // Long waits on the reader are cut into slices this long, checking for a newcomer between them.
    static constexpr std::chrono::milliseconds searchSlice{200};

    std::atomic<bool> isRunning{false};
    std::atomic<unsigned short> boundPort{0};
    Config config;

private:
    bool listen(const std::string& address, unsigned short port);
    void logListening();
    void initRFID();
    void greet();
    void handleIncomingClient();
    void dispatch(Message& request);
    // Sleeps; false when stop() or a waiting newcomer cut it short.
    bool pause(std::chrono::milliseconds d);
    // True once stop() was called or a newcomer waits to take over: long operations end early.
    bool interrupted() const;
    void respond(Protocol::Result result, Message data = {});
    void dropClient(const char* why);
    // True for a client that may use the maintenance command; otherwise answers and logs the refusal.
    bool maintenanceAllowed(const char* command);
    bool unpack(const std::filesystem::path& file);
    // Slot checks shared by the SAM commands; answers and returns false when they fail.
    bool checkSlot(Message& request, int& slot, bool logMissing);
    void log(Log::Level level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

    void handleCommandGetInfo(Message& request);
    void handleCommandGetStatus(Message& request);
    void handleCommandGetConfig(Message& request);
    void handleCommandSetConfig(Message& request);
    void handleCommandBeep(Message& request);
    void handleCommandSetLEDs(Message& request);
    void handleCommandUpdateFirmware(Message& request);
    void handleCommandReboot(Message& request);
    void handleCommandPing(Message& request);
    void handleCommandSetTagTypes(Message& request);
    void handleCommandEnableRF(Message& request);
    void handleCommandDisableRF(Message& request);
    void handleCommandSearchTag(Message& request);
    void handleCommandCheckPresence(Message& request);
    void handleCommandTDX3(Message& request);
    void handleCommandTDX4(Message& request);
    void handleCommandGetSlotStatus(Message& request);
    void handleCommandPowerOn(Message& request);
    void handleCommandPowerOff(Message& request);
    void handleCommandSetComSettings(Message& request);
    void handleCommandTransceive(Message& request);
    void handleCommandExchangeTPDU(Message& request);
    void handleCommandExchangeAPDU(Message& request);

    DdmHoptSchuler::ParkingTicketDispenser::Parser& parser;
    const DdmHoptSchuler::ParkingTicketDispenser::Antena antenna;
    CommandRunner& runner;
    const Options options;
    const std::string name;
    int wakeFd = -1;
    TCPServer server;
    Protocol protocol;
    std::string peer; // the connected client's address
    // Where the listening socket was bound as asked (port 0: any); unsaved SetConfig values stay in
    // the configuration, so this, not the configuration, is where the server goes back to.
    std::string listenAddress;
    unsigned short listenPort = 0;
    bool acceptFailing = false;
    NFC::Reader reader;
    bool readerOpen = false;
    std::map<int, int> slotClocks; // clock index last set per SAM slot
    std::thread thread;
    std::mutex startStop;
};

} // namespace NfcServer
