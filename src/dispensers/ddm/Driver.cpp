#include "dispensers/ddm/Driver.h"

#include "CommandRunner.h"

#include "String.h"
#include "ddm/UsbDev.h"

#include <fstream>
#include <iterator>

namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser {

namespace {

std::unique_ptr<Device::UsbDevice> orLibusb(std::unique_ptr<Device::UsbDevice> usb) {
    return usb ? std::move(usb) : std::make_unique<Device::UsbDev>();
}

} // namespace

std::shared_ptr<StatusMemory> StatusMemory::process() {
    static const auto memory = std::make_shared<StatusMemory>();
    return memory;
}

Driver::Driver(const std::string& path) : Driver(path, Options{}) {}

Driver::Driver(const std::string& path, Options options)
    : devicePath(path), metrics(options.metricsPath),
      transport(orLibusb(std::move(options.usb)), options.timing.value_or(Device::Transport::Timing{})),
      parser(transport, std::move(options.sleep)),
      statusMemory(options.statusMemory ? options.statusMemory : StatusMemory::process()),
      configFile(std::move(options.configFile)),
      runner(options.runner ? std::move(options.runner) : std::make_shared<CommandRunner>()),
      nfcOptions(std::move(options.nfc)) {
    metrics.setOfflineAfterFailures(config.offlineAfterFailures());
    metrics.clearFailuresAfterConsecutiveSuccess(config.clearAfterConsecutiveSuccess());
    parser.intakeAck.connect([this](const Device::Parser::Bytes& data) {
        logger.log(Log::Info, "event IntakeAck: %s", String::toHex(data).c_str());
    });
    parser.intakeNack.connect([this](const Device::Parser::Bytes& data) {
        logger.log(Log::Info, "event IntakeNack: %s", String::toHex(data).c_str());
    });
    parser.firmwareProgress.connect([this](float percent) { firmwareUpgradeProgress.emit(percent); });
}

Driver::~Driver() {
    stop();
    stopServers();
    // The polling thread runs the parser's event handlers: it must be gone before the parser is.
    transport.stop();
}

// The two antenna servers; exactly one of them may use the SAM slots. A server that cannot listen
// (its port taken) says so in the log and the other one serves on.
std::error_code Driver::launchExtra() {
    (void)parser.getInfo();
    (void)dispose();
    const bool samInternal = config.samOwner() == Device::Antena::Internal;
    const struct {
        Device::Antena antenna;
        unsigned short port;
        bool samAccess;
        std::chrono::milliseconds delay;
        std::unique_ptr<NfcServer::Engine> Driver::*server;
    } servers[] = {
        {Device::Antena::Internal, config.rfidInternalPort(), samInternal, std::chrono::milliseconds(0),
         &Driver::internalServer},
        {Device::Antena::External, config.rfidExternalPort(), !samInternal, config.detectionDelay(),
         &Driver::externalServer},
    };
    AddressList maintenanceClients = nfcOptions.maintenanceClients;
    for (const auto& entry : maintenanceClients.add(config.maintenanceClients()))
        logger.log(Log::Warning, "rfid/maintenanceClients: '%s' is not an address or network; ignored",
                   entry.c_str());
    std::lock_guard lock(serversMutex);
    for (const auto& s : servers) {
        NfcServer::Engine::Options options = nfcOptions;
        options.maintenanceClients = maintenanceClients;
        options.samAccess = s.samAccess;
        options.detectionDelay = s.delay;
        auto& server = this->*s.server;
        server.reset(); // stops an earlier one and frees its port first
        server = std::make_unique<NfcServer::Engine>(parser, s.antenna, s.port,
                                                     NfcServer::Config::pathBeside(configFile, s.antenna),
                                                     *runner, std::move(options));
        // The dispenser's section decides the port, over what a server saved in its own file.
        server->config().setPort(s.port);
        server->start();
    }
    return {};
}

void Driver::stopServers() {
    std::lock_guard lock(serversMutex);
    for (auto* server : {&internalServer, &externalServer})
        if (*server)
            (*server)->stop();
}

std::error_code Driver::start() {
    if (started.exchange(true))
        return {};
    return transport.start();
}

void Driver::stop() {
    if (!started.exchange(false)) {
        logger.log(Log::Debug, "stop: skipped");
        return;
    }
    logger.log(Log::Debug, "stop");
    stopServers();
    transport.stop();
    logger.log(Log::Debug, "stop: done");
}

void Driver::clearJamming() {}

void Driver::clearMetrics() {
    metrics.clear();
}

std::error_code Driver::dispose() {
    const auto result = parser.moveCaptureToRear();
    if (result == make_error_code(Device::Status::UnknownError))
        return ErrorCode::JammingError;
    return result;
}

std::error_code Driver::eject() {
    return parser.moveCaptureToFront();
}

std::error_code Driver::park() {
    if (metrics.getMarkedEmpty())
        return ErrorCode::NoMoreTickets;
    return parser.moveCaptureToInner();
}

std::error_code Driver::ping() {
    return parser.ping();
}

std::error_code Driver::firmwareUpgrade(const std::string& path, unsigned short) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        logger.log(Log::Warning, " - Could not open file: %s", path.c_str());
        return ErrorCode::MalformedRequest;
    }
    const Device::Parser::Bytes image((std::istreambuf_iterator<char>(file)),
                                      std::istreambuf_iterator<char>());
    const auto result = parser.firmwareUpload(image);
    logger.log(Log::Error, "firmware_update=%s", result.message().c_str());
    if (result)
        return result;
    // The registers depend on the firmware generation (the cutter offset changes at 1.1.0): the new
    // firmware gets the values meant for it now, not at the next driver initialisation.
    if (const auto version = getFirmwareVersion()) {
        if (const auto ec = writeRegisters(*version))
            logger.log(Log::Warning, "Registers after the firmware upgrade: %s", ec.message().c_str());
    } else {
        logger.log(Log::Warning, "Firmware version after the upgrade unknown: %s",
                   version.error().message().c_str());
    }
    return result;
}

std::error_code Driver::loadResources(const EltraSistemi::Resources&) {
    return {};
}

// The parser keeps the device's info until the device restarts its firmware, so a version read here
// is never older than the firmware running.
tl::expected<std::string, std::error_code> Driver::getFirmwareVersion() {
    const auto read = parser.getInfo();
    if (!read)
        return tl::unexpected(make_error_code(ErrorCode::Timeout));
    return read->firmware;
}

tl::expected<ConnectionType, std::error_code> Driver::getConnectionType() const {
    return Usb;
}

tl::expected<std::string, std::error_code> Driver::getManufacturer() const {
    return manufacturer;
}

tl::expected<std::string, std::error_code> Driver::getModel() const {
    return model;
}

Metrics Driver::getMetrics() const {
    return metrics;
}

nlohmann::json Driver::getConfig() const {
    return config.toJson();
}

} // namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser
