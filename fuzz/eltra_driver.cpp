// The serial printer's answers as the driver takes them: the driver runs one of its operations (start
// and status, firmware parameters, mode detection, a font upload, a firmware upgrade through the boot
// loader, a print) against a pseudo-terminal whose printer says what the input holds.
//
// Input: one byte that picks the operation, then the printer's answers, each a length byte and that
// many bytes. An answer goes out when the driver has sent a whole frame or poll, or when the line has
// been quiet a while (boot loader and font data have no frame end); a length of 0 answers nothing.
// When the answers are used up the printer hangs up, so every exchange after that fails at once.
#include "Log.h"
#include "PtyDevice.h"
#include "dispensers/eltra/Driver.h"
#include "dispensers/eltra/Resources.h"

#include <nlohmann/json.hpp>
#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

using nlohmann::json;
using zelmo::Corvane::Dispensers::EltraSistemi::Resources;
using zelmo::Corvane::Dispensers::EltraSistemi::ELG150191::Driver;
using zelmo::Corvane::Dispensers::EltraSistemi::ELG150191::OperationalMode;
using zelmo::Corvane::Dispensers::EltraSistemi::ELG150191::Timing;
namespace fs = std::filesystem;

namespace {

// Bounds the work of one input: a printer that answers DLE forever is polled a hundred times a reply.
constexpr int MaxAnswers = 400;

class ScriptedPrinter {
public:
    ScriptedPrinter(const uint8_t* data, std::size_t size) : mData(data), mSize(size) {}

    bool hear(const PtyDevice::Bytes& heard, PtyDevice::Bytes& answer) {
        std::lock_guard<std::mutex> lock(mMutex);
        mPending.insert(mPending.end(), heard.begin(), heard.end());
        if (!transmissionComplete())
            return false;
        mPending.clear();
        return next(answer);
    }

    // A partial transmission that stopped (boot loader, font data) is answered after 2 ms; a driver
    // that waits for more of an answer gets the next one after 10 ms.
    bool idle(int quietMs, PtyDevice::Bytes& answer) {
        std::lock_guard<std::mutex> lock(mMutex);
        if ((mPending.empty() || quietMs < 2) && quietMs < 10)
            return false;
        mPending.clear();
        return next(answer);
    }

private:
    // A command frame (DC2 STX ... EOT) or a poll (DC2 ENQ).
    bool transmissionComplete() const {
        const std::size_t n = mPending.size();
        if (n >= 2 && mPending[n - 2] == 0x12 && mPending[n - 1] == 0x05)
            return true;
        if (n == 0 || mPending.back() != 0x04)
            return false;
        for (std::size_t i = 0; i + 1 < n; ++i)
            if (mPending[i] == 0x12 && mPending[i + 1] == 0x02)
                return true;
        return false;
    }

    bool next(PtyDevice::Bytes& answer) {
        if (mAt >= mSize || ++mAnswers > MaxAnswers)
            return true;
        const std::size_t length = mData[mAt++];
        const std::size_t take = std::min(length, mSize - mAt);
        answer.assign(mData + mAt, mData + mAt + take);
        mAt += take;
        return false;
    }

    std::mutex mMutex;
    const uint8_t* mData;
    std::size_t mSize;
    std::size_t mAt = 0;
    int mAnswers = 0;
    PtyDevice::Bytes mPending;
};

fs::path gDir;
std::string gFirmware;
std::string gSetup;

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

void removeDir() {
    std::error_code ec;
    fs::remove_all(gDir, ec);
}

// Production limits are seconds; the scripted printer answers at once or hangs up.
Timing fastTiming() {
    Timing timing;
    // A byte wait (and the drain after opening) ends before the printer's next answer comes unasked.
    timing.ackLimit = std::chrono::milliseconds(300);
    timing.replyLimit = std::chrono::milliseconds(300);
    timing.pollIntervalMs = 0;
    timing.readTimeoutMs = 4;
    timing.bootLoaderReadLimit = std::chrono::milliseconds(60);
    timing.fontAckLimit = std::chrono::milliseconds(60);
    timing.fontWriteMargin = std::chrono::milliseconds(300);
    timing.sleep = [](std::chrono::milliseconds) {};
    return timing;
}

enum Operation { StartAndStatus, Settings, ModeDetection, FontUpload, FirmwareUpgrade, Print, Count };

void run(Driver& driver, Operation operation) {
    const auto started = [&driver] {
        try {
            return !driver.start();
        } catch (const std::exception&) {
            return false;
        }
    };
    switch (operation) {
    case StartAndStatus:
        if (started()) {
            (void)driver.getStatus();
            (void)driver.getFirmwareVersion();
            (void)driver.ping();
            (void)driver.getStatus();
        }
        break;
    case Settings:
        if (started())
            (void)driver.setConfig({{"params", {"530001", "0A0B0C"}},
                                    {"folder", 2},
                                    {"reel1", {{"cutOffsetType", "blackMarkTop"}}},
                                    {"qrEcc", "high"},
                                    {"thermalTime", 4}});
        break;
    case ModeDetection:
        if (driver.detectOperationalMode() == OperationalMode::Normal)
            (void)driver.setOperationalMode(OperationalMode::Programming);
        break;
    case FontUpload:
        if (started()) {
            Resources resources;
            if (resources.open(gSetup))
                (void)driver.loadResources(resources);
        }
        break;
    case FirmwareUpgrade:
        (void)driver.firmwareUpgrade(gFirmware, 0);
        break;
    case Print:
        if (started()) {
            static const json ticket = json::parse(
                R"([{"type": "text", "data": {"font": 0, "xpos": 300, "ypos": 16, "text": "Zone A"}}])");
            (void)driver.print(ticket);
            (void)driver.dispose();
            (void)driver.eject();
            (void)driver.park();
        }
        break;
    case Count:
        break;
    }
    driver.stop();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setlogmask(LOG_MASK(LOG_EMERG));
    Log::setLevel(Log::Error);
    const fs::path base = fs::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    gDir = base / ("corvane-fuzz-eltra-driver-" + std::to_string(getpid()));
    fs::create_directories(gDir / "pack");
    std::atexit(removeDir);
    // The driver keeps its metrics and last-ticket marks in the working folder.
    fs::current_path(gDir);
    gFirmware = (gDir / "firmware.s19").string();
    writeFile(gFirmware, "S00B0000454C4731353031391C\nS1040000A556\nS10500100102E7\nS9030000FC\n");
    gSetup = (gDir / "pack" / "setup.dat").string();
    writeFile(gSetup, "A\n1,200,100\n0,0,0\n0,0,0\nF\n0,font0.fnt,0\n1,font1.fnt,0\n");
    writeFile(gDir / "pack" / "font0.fnt", "FONT-ZERO");
    writeFile(gDir / "pack" / "font1.fnt", std::string(40, 'x'));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const auto operation = static_cast<Operation>(data[0] % Count);
    ScriptedPrinter printer(data + 1, size - 1);
    PtyDevice device(
        [&printer](const PtyDevice::Bytes& heard, PtyDevice::Bytes& answer) {
            return printer.hear(heard, answer);
        },
        [&printer](int quietMs, PtyDevice::Bytes& answer) { return printer.idle(quietMs, answer); });
    Driver::forgetReelLevels();
    Driver driver(device.path(), fastTiming());
    run(driver, operation);
    return 0;
}
