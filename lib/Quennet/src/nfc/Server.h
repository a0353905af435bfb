#pragma once

#include "AddressList.h"
#include "ddm/Codes.h"
#include "ddm/Parser.h"
#include "nfc/ServerConfig.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class CommandRunner;
namespace NFC {
class Driver;
}

namespace NfcServer {

// The TCP server of one dispenser antenna: one client at a time drives that antenna's NFC reader with
// framed TLV requests; a newcomer takes over and the previous client is disconnected. start() binds
// and opens the reader, then serves on a thread of its own; stop() ends it promptly and frees the port.
class Engine {
public:
    struct Options {
        bool samAccess = false;
        std::chrono::milliseconds detectionDelay{0};
        // Parent of the private directory each firmware upload is received into.
        std::filesystem::path storeDirectory = "/tmp";
        // Where an uploaded .tar.gz is extracted.
        std::string extractRoot = "/";
        std::string zmodemProgram = "rz";
        // An upload holding more is aborted and refused.
        std::uintmax_t maxUploadBytes = 64ull * 1024 * 1024;
        // An upload that brings no data for this long ends.
        std::chrono::milliseconds uploadIdleLimit{10000};
        // Listing and unpacking an update may take this long on slow flash before tar is killed.
        std::chrono::milliseconds unpackLimit = std::chrono::minutes(10);
        // Clients that may use the maintenance commands (SetConfig, UpdateFirmware, Reboot); the
        // card commands are open to every client.
        AddressList maintenanceClients = AddressList::loopback();
        // A client that does not take an answer within this is closed.
        std::chrono::milliseconds sendLimit{3000};
        // accept4 unless set: a listening socket in, a connection or -1 with errno out.
        std::function<int(int)> acceptCall;
        // Makes the reader's driver; unless set, the dispenser's antenna driver over the parser.
        std::function<std::shared_ptr<NFC::Driver>()> readerDriver;
    };

    // The configuration file (see Config::pathBeside) is read when it exists; port and the listening
    // interface default to the given port and any address. Programs (tar, reboot) run through runner.
    Engine(DdmHoptSchuler::ParkingTicketDispenser::Parser& parser,
           DdmHoptSchuler::ParkingTicketDispenser::Antena antenna, unsigned short port,
           const std::string& configPath, CommandRunner& runner, Options options);
    Engine(DdmHoptSchuler::ParkingTicketDispenser::Parser& parser,
           DdmHoptSchuler::ParkingTicketDispenser::Antena antenna, unsigned short port,
           const std::string& configPath, CommandRunner& runner);
    virtual ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // False, with an error line, when the address cannot be bound; the daemon goes on without this
    // server. Otherwise the server runs until stop().
    bool start();
    void stop();
    bool running() const;
    // The bound port (useful with port 0), 0 when not listening.
    unsigned short port() const;
    Config& config();

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace NfcServer
