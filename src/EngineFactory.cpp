#include "Engine.h"

#include "CommandRunner.h"
#include "Helpers.h"
#include "dispensers/ddm/Driver.h"
#include "dispensers/eltra/Driver.h"

#include <libudev.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace zelmo::Corvane {

namespace {

struct UdevDeleter {
    void operator()(udev* context) const { udev_unref(context); }
    void operator()(udev_device* device) const { udev_device_unref(device); }
};
using UdevContext = std::unique_ptr<udev, UdevDeleter>;
using UdevDevice = std::unique_ptr<udev_device, UdevDeleter>;

// A relative target is relative to the link's own folder, as the kernel follows it:
// /dev/serial/by-id/x -> ../../ttyUSB0 is /dev/ttyUSB0. An absolute target is a full path already.
std::string resolveLink(const std::string& device) {
    if (!Helpers::isSymlink(device))
        return device;
    const std::filesystem::path target = Helpers::readSymlink(device);
    if (target.empty() || target.is_absolute())
        return target.string();
    return (std::filesystem::path(device).parent_path() / target).lexically_normal().string();
}

// Whether the node is a terminal (a serial port or a pseudo-terminal): only those can be the serial
// printer. Opened without becoming the controlling terminal and without waiting for a carrier.
bool isTerminal(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool terminal = ::isatty(fd) == 1;
    ::close(fd);
    return terminal;
}

} // namespace

std::unique_ptr<Dispensers::Driver> Engine::terminalOrNothing(const std::string& device,
                                                              const std::string& resolved, const char* why) {
    if (isTerminal(resolved)) {
        log(Log::Debug, "'%s' %s; a terminal: served as the serial printer", resolved.c_str(), why);
        return serialDriver(device);
    }
    // A USB node whose udev entry is not ready yet comes here too; the next poll tries again.
    const auto now = mClock();
    if (now - mLastUnknownReport > std::chrono::seconds(60)) {
        log(Log::Warning, "No driver for '%s': %s, and it is not a terminal", resolved.c_str(), why);
        mLastUnknownReport = now;
    }
    return nullptr;
}

std::vector<Engine::FactoryEntry> Engine::factoryTable() const {
    return {
        {{{"idVendor", "1f36"}, {"idProduct", "0900"}},
         [this](const std::string& path) -> std::unique_ptr<Dispensers::Driver> {
             Dispensers::DdmHoptSchuler::ParkingTicketDispenser::Driver::Options options;
             options.configFile = mConfigFile;
             options.runner = mRunner;
             return std::make_unique<Dispensers::DdmHoptSchuler::ParkingTicketDispenser::Driver>(
                 path, std::move(options));
         }},
    };
}

std::unique_ptr<Dispensers::Driver> Engine::serialDriver(const std::string& device) const {
    return std::make_unique<Dispensers::EltraSistemi::ELG150191::Driver>(device);
}

std::unique_ptr<Dispensers::Driver> Engine::driverFactory(const std::string& device) {
    log(Log::Debug, "Running factory on '%s'", device.c_str());

    // Replays the add event of an attached DDM dispenser so that its rule recreates the device link.
    mRunner->run("udevadm", {"trigger", "--action=add", "--subsystem-match=usb", "--attr-match=idVendor=1f36",
                             "--attr-match=idProduct=0900"});

    if (::access(device.c_str(), F_OK) != 0) {
        // The poll retries every period; once a minute is enough to say so.
        const auto now = mClock();
        if (now - mLastMissingReport > std::chrono::seconds(60)) {
            log(Log::Error, "Could not open device '%s': No such file or directory", device.c_str());
            mLastMissingReport = now;
        }
        throw std::runtime_error("Could not open device");
    }

    const auto table = factoryTable();
    const auto resolved = resolveLink(device);
    log(Log::Debug, "Opening device %s -> %s", device.c_str(), resolved.c_str());

    struct stat info {};
    if (::stat(resolved.c_str(), &info) != 0) {
        log(Log::Error, "stat(%s) failed: %s", resolved.c_str(), std::strerror(errno));
        return nullptr;
    }

    UdevContext context(udev_new());
    UdevDevice udevDevice(context ? udev_device_new_from_devnum(context.get(), 'c', info.st_rdev) : nullptr);
    if (!udevDevice) {
        // Pseudo-terminals, forwarded serial ports and devices inside containers have no sysfs entry:
        // nothing identifies them as a USB dispenser.
        return terminalOrNothing(device, resolved, "has no udev entry");
    }

    // Matches are counted over the device and all its ancestors: the USB identity sits on a parent.
    std::vector<std::size_t> matches(table.size(), 0);
    for (udev_device* level = udevDevice.get(); level; level = udev_device_get_parent(level)) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            for (const auto& [name, value] : table[i].attributes) {
                const char* actual = udev_device_get_sysattr_value(level, name.c_str());
                if (actual && value == actual)
                    ++matches[i];
            }
        }
    }
    udevDevice.reset();
    context.reset();

    for (std::size_t i = 0; i < table.size(); ++i) {
        if (matches[i] == table[i].attributes.size())
            return table[i].create(resolved);
    }
    return terminalOrNothing(device, resolved, "is no known USB dispenser");
}

} // namespace zelmo::Corvane
