#pragma once

#include "TCPClient.h"
#include "ddm/Codes.h"
#include "nfc/Message.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// Messages over one client connection of an NFC server: 0x1A, payload length (2 bytes, big-endian), the
// serialised message, CRC-16/CCITT-FALSE over everything before it (big-endian). Reads go through a
// fixed buffer; a frame longer than maxPayload is refused, so a client cannot make the server allocate
// more than that. Used by its server's thread only.
class Protocol {
public:
    enum class Command : int {
        GetInfo = 1,
        GetStatus = 2,
        GetConfig = 3,
        SetConfig = 4,
        Beep = 5,
        SetLEDs = 6,
        UpdateFirmware = 7,
        Reboot = 8,
        Ping = 9,
        SetTagTypes = 16,
        EnableRF = 17,
        DisableRF = 18,
        SearchTag = 19,
        CheckPresence = 32,
        TDX3 = 33,
        TDX4 = 34,
        GetSlotStatus = 48,
        PowerOn = 49,
        PowerOff = 50,
        SetComSettings = 51,
        Transceive = 52,
        ExchangeTPDU = 53,
        ExchangeAPDU = 54,
    };

    enum class Result : int {
        Ok = 0,
        Failed = 1,
        UnknownCommand = 3,
        MissingParameter = 4,
        InvalidParameter = 5,
        NoFile = 6,
        UpdateFailed = 7,
        RebootFailed = 9,
        ConfigNotSaved = 10,
        NoTag = 11,
        PowerOnFailed = 20,
    };

    static constexpr uint8_t startByte = 0x1A;
    // CRC of the start byte alone, for a receiver that has consumed it.
    static constexpr unsigned short startCrc = 0x528B;
    static constexpr std::size_t maxPayload = 16 * 1024;
    // A frame must be complete within this time once its start byte arrived, however slowly its bytes
    // drip in, so a trickling client cannot hold the server for long.
    static constexpr std::chrono::milliseconds frameLimit{5000};

    Protocol() = default;
    // wakeFd (-1: none) becoming readable ends a wait for input at once, as a time-out does.
    Protocol(TCPClient client, DdmHoptSchuler::ParkingTicketDispenser::Antena antenna, int wakeFd = -1);

    bool hasClient() const { return mClient.connected(); }
    TCPClient& client() { return mClient; }
    void setTimeout(int ms);
    // A descriptor (the server's listening socket) whose readability ends a wait for input too.
    void setTakeOverFd(int fd) { mTakeOverFd = fd; }
    // An answer the peer does not take within ms closes the connection (< 0, the default: no limit).
    void setSendLimit(int ms) { mSendLimit = ms; }
    // True once after receive refused a frame longer than maxPayload.
    bool takeOversized() { return std::exchange(mOversized, false); }

    bool transmit(const Message& m);
    // False on silence, a closed peer, a CRC error, an over-long frame or a stray byte (consumed).
    bool receive(Message& m, int timeoutMs);
    bool transceive(const Message& request, Message& response, int timeoutMs);

    // One byte; throws std::runtime_error("Timeout") when none arrives.
    int read();
    std::vector<unsigned char> readBytes(std::size_t n);
    bool writeBytes(const std::vector<unsigned char>& bytes);
    // Bytes already read from the socket but not consumed (the start of a ZModem stream).
    std::vector<unsigned char> takeBuffered();

    static unsigned short crc16(unsigned short initial, const std::vector<unsigned char>& bytes);
    static unsigned short crc16(unsigned short initial, const unsigned char* data, std::size_t size);
    static std::vector<unsigned char> frame(const Message& m);

private:
    const char* name() const;
    bool fill(int ms);

    DdmHoptSchuler::ParkingTicketDispenser::Antena mAntenna{};
    TCPClient mClient;
    int mReadTimeout = 0;
    int mWakeFd = -1;
    int mSendLimit = -1;
    int mTakeOverFd = -1;
    bool mOversized = false;
    std::array<unsigned char, 4096> mBuffer{};
    std::size_t mHead = 0;
    std::size_t mTail = 0;
    std::chrono::steady_clock::time_point mDeadline{};
    bool mHasDeadline = false;
};
