#pragma once

#include "ErrorCode.h"
#include "Logger.h"
#include "Metrics.h"
#include "Status.h"
#include "ddm/Codes.h"
#include "ddm/Info.h"
#include "ddm/Parser.h"
#include "ddm/Transport.h"
#include "ddm/UsbDevice.h"
#include "dispensers/Driver.h"
#include "dispensers/ddm/Config.h"
#include "nfc/Server.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser {

namespace Device = ::DdmHoptSchuler::ParkingTicketDispenser;

// What getStatus remembers between calls: the last status built and the last feeder state seen. One
// copy serves every driver of the process, so a reel loaded while the driver was re-created still
// clears the metrics.
struct StatusMemory {
    std::mutex mutex;
    std::optional<Status> previous; // none until a status was built from the device
    std::optional<Device::FeederStatus> previousFeeder;

    static std::shared_ptr<StatusMemory> process();
};

// Driver of the DDM Hopt+Schuler 900 Parking Ticket Dispenser on USB: ticket moves, printing through
// the device's print buffer, status from its sensors and path states, register setup from the
// configuration, firmware upload, and the two NFC antenna servers.
class Driver : public Dispensers::Driver {
public:
    // Seams; the defaults are the real device and the daemon's files.
    struct Options {
        std::unique_ptr<Device::UsbDevice> usb; // empty: the dispenser through libusb
        std::optional<Device::Transport::Timing> timing;
        Device::Parser::Sleep sleep;
        std::string metricsPath = "./metrics.json";
        std::shared_ptr<StatusMemory> statusMemory; // empty: the process-wide one
        // The daemon's configuration file: the NFC servers keep their settings in files beside it.
        std::string configFile = "./corvane.json";
        std::shared_ptr<CommandRunner> runner; // tar and reboot of the NFC servers; empty: a plain one
        NfcServer::Engine::Options nfc;        // upload store, extraction root, receiver program
    };

    explicit Driver(const std::string& devicePath);
    Driver(const std::string& devicePath, Options options);
    ~Driver() override;
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    std::error_code launchExtra() override;
    std::error_code start() override;
    void stop() override;
    void clearJamming() override;
    void clearMetrics() override;
    std::error_code dispose() override;
    std::error_code eject() override;
    std::error_code park() override;
    std::error_code print(const nlohmann::json& ticket) override;
    std::error_code ping() override;
    std::error_code setConfig(const nlohmann::json& section) override;
    std::error_code firmwareUpgrade(const std::string& path, unsigned short crc) override;
    std::error_code loadResources(const EltraSistemi::Resources& resources) override;
    tl::expected<std::string, std::error_code> getFirmwareVersion() override;
    tl::expected<Status, std::error_code> getStatus() override;
    tl::expected<ConnectionType, std::error_code> getConnectionType() const override;
    tl::expected<std::string, std::error_code> getManufacturer() const override;
    tl::expected<std::string, std::error_code> getModel() const override;
    Metrics getMetrics() const override;
    nlohmann::json getConfig() const override;

    static constexpr const char* manufacturer = "ddm hopt+schuler";
    static constexpr const char* model = "900 Parking Ticket Dispenser";

private:
    std::error_code printInternal(const nlohmann::json& ticket);
    void countPrint(std::error_code result);
    std::error_code writeRegisters(const std::string& version);
    void stopServers();

    std::string devicePath;
    Metrics metrics;
    Config config;
    std::atomic<bool> started{false};
    Device::Transport transport;
    Device::Parser parser;
    std::shared_ptr<StatusMemory> statusMemory;

    std::string configFile;
    std::shared_ptr<CommandRunner> runner;
    NfcServer::Engine::Options nfcOptions;
    std::mutex serversMutex;
    std::unique_ptr<NfcServer::Engine> internalServer;
    std::unique_ptr<NfcServer::Engine> externalServer;
    Logger logger{"DDM::Driver"};
};

} // namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser
