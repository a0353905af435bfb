#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ddmemu {

using Bytes = std::vector<uint8_t>;

// The 900 Parking Ticket Dispenser as its USB host sees it: frames in, frames out. It keeps the paper
// path, feeder, registers, print buffer, firmware memory, NFC tags and SAM slots, and can be told to
// misbehave. Not thread-safe: the USB side serialises every call.
class Dispenser {
public:
    struct Out {
        Bytes frame;
        std::chrono::milliseconds delay{0};
    };

    Dispenser();

    // One OUT transfer from the host, taken as one whole request frame; returns what the device sends
    // back (nothing when silent). A frame with other leading bytes, a length that lies or a wrong BCC is
    // answered with status 22, as the device does; in lenient mode only the length is checked and a
    // bad frame is not answered.
    std::vector<Out> onFrame(const Bytes& frame);
    // The old leniency: the USB side joins bytes across transfers into frames, headers and BCCs pass.
    bool lenient() const { return mLenient; }

    // One control line (see README.md); answers lines, or throws std::invalid_argument.
    std::vector<std::string> control(const std::string& line);

    // Unsolicited frames (events) queued by control commands since the last call.
    std::vector<Bytes> takeEvents();

    static Bytes frameOf(const Bytes& payload);

    // Called with the print buffer's records each time a ticket is printed.
    void onPrint(std::function<void(const std::vector<Bytes>& records)> handler) {
        mOnPrint = std::move(handler);
    }

private:
    struct TagState {
        uint8_t handle = 1;
        Bytes uid;
        std::string type;
        std::map<uint8_t, Bytes> blocks;
    };
    struct SamSlot {
        bool present = false;
        bool enabled = false;
        Bytes atr{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F};
    };

    Bytes answer(const Bytes& payload);
    Bytes ok(const Bytes& data = {}) const;
    Bytes status(uint8_t code) const { return {code}; }
    Bytes info(uint8_t sub) const;
    Bytes move(uint8_t where, const Bytes& payload);
    Bytes nfc(const Bytes& payload);
    Bytes blockExchange(const Bytes& payload);
    Bytes sam(const Bytes& payload);
    uint8_t printStatus();
    uint16_t sensorWord() const;
    void event(uint8_t code, const Bytes& data);
    std::string describe() const;

    // Device state
    std::map<std::string, std::string> mInfo;
    std::string mFirmware = "1.1.0";
    std::string mNextFirmware;
    std::map<uint8_t, uint32_t> mRegisters;
    std::vector<Bytes> mPrintBuffer;
    std::map<uint32_t, Bytes> mFlash;
    bool mFlashErased = false;
    uint8_t mActivity = 0;
    uint8_t mPath = 0;
    uint8_t mFeeder = 1;
    int mPaper = -1; // tickets left; -1 without end
    std::optional<uint16_t> mSensorOverride;
    std::optional<std::array<uint8_t, 3>> mStatusOverride;
    std::map<uint8_t, TagState> mTags; // by antenna
    uint8_t mNextHandle = 1;
    std::map<std::size_t, SamSlot> mSams;
    std::size_t mSelectedSam = 0;

    // Misbehaviour
    bool mSilent = false;
    bool mLenient = false;
    std::chrono::milliseconds mDelay{0};
    int mMalformed = 0;
    std::optional<uint8_t> mNextStatus;
    std::optional<uint8_t> mNextPrintStatus;
    std::optional<uint8_t> mShortFor;

    std::deque<Bytes> mEvents;
    std::function<void(const std::vector<Bytes>&)> mOnPrint;
};

} // namespace ddmemu
