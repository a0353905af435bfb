#pragma once

#include "FlashImage.h"
#include "Hex.h"

#include <functional>
#include <optional>
#include <string>

namespace elgsim {

// The printer's boot loader, entered with command '|'. It speaks a binary byte protocol instead of
// ELX frames (ELX polls get no answer here):
//   0x02               enter binary mode        -> one answer byte
//   0x00 0x02          erase the flash          -> 244 progress bytes ('*', '.' or '#'), then one byte
//   n 0x01 a2 a1 a0 d… write one record         -> one answer byte
//   0x00 0x03          report the flash CRC16   -> two bytes, most significant first
//   0x00 0x00          leave binary mode        -> none; the printer runs its firmware again
// A record of two data bytes also starts with 0x02, so what a leading byte means depends on how far
// the host has come: 0x02 asks for binary mode only before the erase, records are taken only after it.
class BootLoader {
public:
    using Sender = std::function<void(const Bytes&)>;
    using Recorder = std::function<void(const std::string&)>;

    BootLoader(Sender send, Recorder record);

    void enter();
    // Returns false once the host has left the boot loader.
    bool feed(uint8_t byte);

    // Reported instead of the CRC of the flash.
    void setCrc(uint16_t crc) { mCrc = crc; }
    void autoCrc() { mCrc.reset(); }

private:
    // How far the host has come since '|'.
    enum class Stage {
        Entered, // waiting for binary mode (or, from a host that skips it, the erase)
        Binary,  // binary mode, flash not erased yet
        Erased,  // erased: records are written
    };
    // Where the bytes of one request stand.
    enum class Rx { Start, Command, PacketFlag, PacketAddress, PacketData };

    void onStart(uint8_t byte);
    void onCommand(uint8_t byte);
    void startPacket(uint8_t count);
    void finishPacket();

    Sender mSend;
    Recorder mRecord;
    Stage mStage = Stage::Entered;
    Rx mRx = Rx::Start;
    uint8_t mPrevious = 0;
    Bytes mPacket;
    std::size_t mExpected = 0;
    std::optional<uint16_t> mCrc;
    FlashImage mFlash;
};

} // namespace elgsim
