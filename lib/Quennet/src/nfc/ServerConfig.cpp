/*
 * Keeps an NFC server's listening address and port in the inherited setting store, seeded with
 * defaults at construction and saved as JSON at the path given to the constructor. pathBeside
 * derives one such path per antenna, next to a main configuration file.
 */
#include "nfc/ServerConfig.h"

#include "TCPServer.h"

#include <filesystem>

namespace NfcServer {

Config::Config(std::string path) : mPath(std::move(path)) {
    logger.log(Log::Info, "Loading default configuration.");
    // Runs before load() can be called, so interface() and port() have values even when no file
    // exists.
    merge(defaults());
}

VariantMap Config::defaults() const {
    VariantMap values;
    values.set("interface", TCPServer::ANY_ADDRESS);
    values.set("port", 1973u);
    return values;
}

std::string Config::interface() const {
    return get("interface").toString();
}

unsigned short Config::port() const {
    // The port is stored as an unsigned int and narrowed here to 16 bits.
    return static_cast<unsigned short>(get("port").toInt());
}

void Config::setInterface(const std::string& address) {
    setValue("interface", Variant(address));
}

void Config::setPort(const unsigned short& port) {
    // Widened to unsigned so the stored type matches the one set in defaults().
    setValue("port", Variant(static_cast<unsigned>(port)));
}

bool Config::save() {
    if (mPath.empty())
        return false;
    return SettingStore::save(mPath, JSON);
}

bool Config::load() {
    std::error_code ec;
    // A missing file gives false and leaves the values as they are. The error_code form keeps
    // exists() from throwing when the path cannot be checked.
    if (mPath.empty() || !std::filesystem::exists(mPath, ec))
        return false;
    return SettingStore::load(mPath, JSON);
}

std::string Config::pathBeside(const std::string& configFile,
                               DdmHoptSchuler::ParkingTicketDispenser::Antena antenna) {
    // For "/etc/app/main.json" and the internal antenna this gives "/etc/app/nfc-internal.json". A
    // bare file name has an empty parent, giving just "nfc-internal.json". Any antenna other than
    // Internal gets the external name.
    const auto directory = std::filesystem::path(configFile).parent_path();
    const char* name = antenna == DdmHoptSchuler::ParkingTicketDispenser::Antena::Internal
                           ? "nfc-internal.json"
                           : "nfc-external.json";
    return (directory / name).string();
}

} // namespace NfcServer
