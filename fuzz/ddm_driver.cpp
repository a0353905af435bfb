// The USB dispenser's answers and events through the dispenser driver: the Move print-status mapping
// (print, dispose, eject, park), getInfo with the firmware text through the strict version parse and
// the register setup, the status with its tag shortcut, and the driver's event consumers (intake
// acknowledgements, tag detected and removed) on the polling thread. Input: see ScriptedUsb.h; the
// operation bytes choose what the daemon asks, in turn.
#include "ScriptedUsb.h"

#include "dispensers/ddm/Driver.h"

#include <syslog.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using DdmDriver = zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser::Driver;

// The metrics file is saved with fsync after every print: in memory that costs nothing. The folder
// goes with the process.
class Scratch {
public:
    Scratch() {
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string pattern = (base / "fuzz-ddm-driver-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            dir = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::string file(const char* name) const { return (dir.empty() ? std::string(".") : dir) + "/" + name; }

private:
    std::string dir;
};

const Scratch& scratch() {
    static const Scratch folder;
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setlogmask(LOG_MASK(LOG_EMERG));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace std::chrono_literals;
    fuzzddm::Input input(data, size);
    DdmDriver::Options options;
    options.usb = fuzzddm::scriptedDevice(std::move(input.script));
    fuzzddm::Device::Transport::Timing timing;
    // Every request is answered at once; these only bound a fault of the harness.
    timing.pingTimeout = timing.answerTimeout = timing.moveTimeout = 2000ms;
    timing.reconnectDelay = timing.readErrorDelay = 1ms;
    options.timing = timing;
    options.sleep = [](std::chrono::milliseconds) {};
    options.metricsPath = scratch().file("metrics.json");
    options.configFile = scratch().file("corvane.json");
    options.statusMemory =
        std::make_shared<zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser::StatusMemory>();
    DdmDriver driver("/dev/bus/usb/001/002", std::move(options));
    if (driver.start())
        return 0;

    static const nlohmann::json ticket =
        nlohmann::json::parse(R"({"1": {"type": "text", "data": {"xpos": 10, "ypos": 20, "text": "AB"}}})");
    for (const uint8_t operation : input.operations) {
        switch (operation % 7) {
        case 0:
            (void)driver.print(ticket).message();
            break;
        case 1:
            (void)driver.dispose().message();
            break;
        case 2:
            (void)driver.eject().message();
            break;
        case 3:
            (void)driver.park().message();
            break;
        case 4:
            (void)driver.setConfig(nlohmann::json::object());
            break;
        case 5:
            if (const auto status = driver.getStatus())
                (void)status->toJson();
            break;
        default:
            (void)driver.getFirmwareVersion();
            break;
        }
    }
    (void)driver.getMetrics().toJson();
    driver.stop();
    return 0;
}
