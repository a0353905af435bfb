#pragma once

#include "Logger.h"
#include "SettingStore.h"
#include "VariantMap.h"
#include "ddm/Codes.h"

#include <string>

namespace NfcServer {

// Settings of one NFC server: "interface" (listening address) and "port", kept in a JSON file of its
// own so that SetConfig can persist them. The daemon keeps one file per antenna beside its
// configuration file (see pathBeside).
class Config : public SettingStore {
public:
    explicit Config(std::string path = {});

    VariantMap defaults() const;
    std::string interface() const;
    unsigned short port() const;
    // Both write the stored value without the change signal.
    void setInterface(const std::string& address);
    void setPort(const unsigned short& port);

    const std::string& path() const { return mPath; }
    // False without a path or when the file cannot be written.
    bool save();
    // Reads the file when it exists; the defaults stay for keys it lacks.
    bool load();

    // "<directory of configFile>/nfc-internal.json" or ".../nfc-external.json".
    static std::string pathBeside(const std::string& configFile,
                                  DdmHoptSchuler::ParkingTicketDispenser::Antena antenna);

private:
    std::string mPath;
    Logger logger{"Config"};
};

} // namespace NfcServer
