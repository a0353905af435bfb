/*
 * A byte-by-byte state machine for the boot loader: feed() dispatches on mRx, with onStart()
 * deciding what a leading byte means from mStage and onCommand() acting on the byte after an
 * escape. Record bytes gather in mPacket until the count from the first byte is reached, then
 * finishPacket() writes them into mFlash and answers ACK. mPrevious follows every byte, in every
 * state, for the DC2 check, and enter() must run before feeding so that a new '|' starts again
 * from Stage::Entered.
 */
#include "BootLoader.h"

#include <cstdio>

namespace elgsim {

namespace {
// DC2 only serves to recognise an ELX command frame, so that the STX (0x02) after it is not taken
// for binary mode.
constexpr uint8_t DC2 = 0x12, ACK = 0x06;
constexpr uint8_t EnterBinary = 0x02, Escape = 0x00;
constexpr uint8_t Leave = 0x00, Erase = 0x02, ReportCrc = 0x03, EmptyRecord = 0x01;
constexpr uint8_t RecordFlag = 0x01;
// mPacket keeps the header too, so the data bytes start at index 5.
constexpr std::size_t RecordHeader = 5; // n, 0x01, 24-bit address
} // namespace

BootLoader::BootLoader(Sender send, Recorder record) : mSend(std::move(send)), mRecord(std::move(record)) {}

// Only the receive state is reset here; the flash contents and any CRC set with setCrc() stay.
void BootLoader::enter() {
    mStage = Stage::Entered;
    mRx = Rx::Start;
    mPrevious = 0;
    mPacket.clear();
    mRecord("boot enter");
}

// Returns false only for an escape followed by 0x00.
bool BootLoader::feed(uint8_t byte) {
    bool stay = true;
    switch (mRx) {
    case Rx::Start:
        onStart(byte);
        break;
    case Rx::Command:
        // Reset before the dispatch, so that onCommand() can still switch to another state, as
        // EmptyRecord does.
        mRx = Rx::Start;
        if (byte == Leave) {
            mRecord("boot exit");
            stay = false;
        } else {
            onCommand(byte);
        }
        break;
    case Rx::PacketFlag:
        // Anything but a record header is dropped.
        if (byte == RecordFlag) {
            mPacket.push_back(byte);
            mRx = Rx::PacketAddress;
        } else {
            mRx = Rx::Start;
        }
        break;
    case Rx::PacketAddress:
        mPacket.push_back(byte);
        // For a count of 2 the header is complete at size 5, and the packet finishes at size 7.
        if (mPacket.size() == RecordHeader) {
            // A count of 0 never arrives through startPacket(), because a leading 0x00 is the
            // escape; it only comes from EmptyRecord.
            if (mExpected == 0)
                finishPacket();
            else
                mRx = Rx::PacketData;
        }
        break;
    case Rx::PacketData:
        mPacket.push_back(byte);
        if (mPacket.size() == RecordHeader + mExpected)
            finishPacket();
        break;
    }
    mPrevious = byte;
    return stay;
}

void BootLoader::onStart(uint8_t byte) {
    if (byte == Escape) {
        mRx = Rx::Command;
        return;
    }
    // After the erase, any byte but the escape is a record count, so 0x02 starts a two-byte record
    // here.
    if (mStage == Stage::Erased) {
        startPacket(byte);
        return;
    }
    // Before the erase the loader only listens for binary mode. ELX traffic that still reaches it
    // (polls, or a command frame, whose STX follows DC2) is not answered.
    if (byte == EnterBinary && mPrevious != DC2) {
        mRecord("boot binary");
        mStage = Stage::Binary;
        mSend({ACK});
    }
}

void BootLoader::onCommand(uint8_t byte) {
    switch (byte) {
    case Erase:
        mRecord("boot erase");
        mFlash.erase();
        mStage = Stage::Erased;
        mSend(Bytes(244, '*'));
        mSend({'#'});
        break;
    case ReportCrc: {
        // setCrc() overrides the computed value until autoCrc() clears it.
        const uint16_t crc = mCrc ? *mCrc : mFlash.crc();
        char text[5];
        std::snprintf(text, sizeof(text), "%04x", crc);
        mRecord(std::string("boot crc ") + text);
        // Most significant byte first: 0x1234 goes out as 0x12 then 0x34 and is recorded as "boot
        // crc 1234".
        mSend({static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc & 0xFF)});
        break;
    }
    case EmptyRecord:
        // A record without data bytes: its count 0x00 looks like the escape.
        if (mStage == Stage::Erased) {
            // Rebuilds the count and flag bytes the escape consumed, so that the three address
            // bytes come next and the packet finishes as soon as they are in.
            mPacket = {0x00, RecordFlag};
            mExpected = 0;
            mRx = Rx::PacketAddress;
        }
        break;
    default:
        break;
    }
}

void BootLoader::startPacket(uint8_t count) {
    mPacket = {count};
    mExpected = count;
    mRx = Rx::PacketFlag;
}

void BootLoader::finishPacket() {
    mRecord("boot packet " + toHex(mPacket));
    // Address bytes at indexes 2 to 4, most significant first: 01 80 00 gives 0x018000.
    const uint32_t global = (uint32_t{mPacket[2]} << 16) | (uint32_t{mPacket[3]} << 8) | mPacket[4];
    mFlash.write(global, Bytes(mPacket.begin() + RecordHeader, mPacket.end()));
    mSend({ACK});
    mRx = Rx::Start;
    mPacket.clear();
}

} // namespace elgsim
