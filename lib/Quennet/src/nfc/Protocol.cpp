/*
 * Frames messages for one antenna's TCP connection and reads them back. transmit serializes a
 * Message, wraps it in a start byte, a two-byte big-endian length and a CRC-16, and writes it;
 * receive reads through a local buffer that fill() tops up, checks length and CRC, and hands the
 * payload to Message::deserialize. The buffer indexes, read time-out and per-frame deadline are
 * shared by read, readBytes and fill; a failed read throws, and receive turns that into false.
 */
#include "nfc/Protocol.h"

#include "Log.h"
#include "String.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace {

// Compile-time table for a CRC-16 with polynomial 0x1021, most significant bit first: entry i is
// byte i shifted through eight rounds.
constexpr std::array<unsigned short, 256> makeTable() {
    std::array<unsigned short, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned short crc = static_cast<unsigned short>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<unsigned short>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr auto crcTable = makeTable();

} // namespace

Protocol::Protocol(TCPClient client, DdmHoptSchuler::ParkingTicketDispenser::Antena antenna, int wakeFd)
    : mAntenna(antenna), mClient(client), mWakeFd(wakeFd) {}

const char* Protocol::name() const {
    return mAntenna == DdmHoptSchuler::ParkingTicketDispenser::Antena::Internal ? "internal" : "external";
}

void Protocol::setTimeout(int ms) {
    // The client call is skipped while the time-out stays the same.
    if (ms != mReadTimeout) {
        mReadTimeout = ms;
        mClient.setReadTimeout(ms);
    }
}

unsigned short Protocol::crc16(unsigned short initial, const unsigned char* data, std::size_t size) {
    unsigned short crc = initial;
    for (std::size_t i = 0; i < size; ++i)
        crc = static_cast<unsigned short>((crc << 8) ^ crcTable[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

unsigned short Protocol::crc16(unsigned short initial, const std::vector<unsigned char>& bytes) {
    return crc16(initial, bytes.data(), bytes.size());
}

std::vector<unsigned char> Protocol::frame(const Message& m) {
    auto payload = m.serialize();
    if (payload.size() > 0xFFFF)
        payload.resize(0xFFFF); // the length field cannot say more; the receiver then sees an invalid tail
    std::vector<unsigned char> bytes;
    bytes.reserve(payload.size() + 5);
    bytes.push_back(startByte);
    bytes.push_back(static_cast<unsigned char>(payload.size() >> 8));
    bytes.push_back(static_cast<unsigned char>(payload.size() & 0xFF));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    // The CRC covers start byte, length and payload; an empty message frames as five bytes: start,
    // 00 00, then the CRC high byte first.
    const unsigned short crc = crc16(0xFFFF, bytes);
    bytes.push_back(static_cast<unsigned char>(crc >> 8));
    bytes.push_back(static_cast<unsigned char>(crc & 0xFF));
    return bytes;
}

bool Protocol::transmit(const Message& m) {
    if (!hasClient())
        return false;
    const auto bytes = frame(m);
    if (Log::level() >= Log::Debug)
        Log::print(Log::Debug, "[Protocol::%s] TX Packet   : (%02d) %s", name(),
                   static_cast<int>(bytes.size()), String::toHex(bytes).c_str());
    return writeBytes(bytes);
}

bool Protocol::fill(int ms) {
    // An emptied buffer restarts at 0, and when the tail reaches the end the unread bytes slide to
    // the front to make room.
    if (mHead == mTail)
        mHead = mTail = 0;
    if (mTail == mBuffer.size()) {
        std::move(mBuffer.begin() + static_cast<std::ptrdiff_t>(mHead), mBuffer.end(), mBuffer.begin());
        mTail -= mHead;
        mHead = 0;
    }
    if (mHasDeadline) {
        // Inside a frame the remaining deadline caps the wait: with 200 ms left and ms 1000 it
        // waits 200 ms, and a passed deadline gives 0; without a time-out the cap is frameLimit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            mDeadline - std::chrono::steady_clock::now());
        ms = std::clamp<int>(static_cast<int>(left.count()), 0,
                             ms <= 0 ? static_cast<int>(frameLimit.count()) : ms);
    } else if (ms <= 0) {
        ms = -1; // no read time-out set: wait as a blocking read would
    }
    const int n = mClient.readSome(mBuffer.data() + mTail, mBuffer.size() - mTail, ms, mWakeFd, mTakeOverFd);
    // A result of 0 or less ends the fill with false, which read and readBytes turn into a Timeout
    // exception.
    if (n <= 0)
        return false;
    mTail += static_cast<std::size_t>(n);
    return true;
}

int Protocol::read() {
    if (mHead == mTail && !fill(mReadTimeout))
        throw std::runtime_error("Timeout");
    return mBuffer[mHead++];
}

std::vector<unsigned char> Protocol::readBytes(std::size_t n) {
    std::vector<unsigned char> bytes;
    bytes.reserve(std::min(n, mBuffer.size()));
    while (bytes.size() < n) {
        if (mHead == mTail && !fill(mReadTimeout))
            throw std::runtime_error("Timeout");
        const std::size_t take = std::min(n - bytes.size(), mTail - mHead);
        bytes.insert(bytes.end(), mBuffer.begin() + static_cast<std::ptrdiff_t>(mHead),
                     mBuffer.begin() + static_cast<std::ptrdiff_t>(mHead + take));
        mHead += take;
    }
    return bytes;
}

bool Protocol::writeBytes(const std::vector<unsigned char>& bytes) {
    // A negative send limit means one plain write; otherwise writeAll runs with the limit and the
    // wake descriptor. Either way only a complete write counts.
    if (mSendLimit < 0)
        return mClient.write(bytes) == static_cast<int>(bytes.size());
    return mClient.writeAll(bytes.data(), bytes.size(), mSendLimit, mWakeFd) ==
           static_cast<int>(bytes.size());
}

std::vector<unsigned char> Protocol::takeBuffered() {
    std::vector<unsigned char> rest(mBuffer.begin() + static_cast<std::ptrdiff_t>(mHead),
                                    mBuffer.begin() + static_cast<std::ptrdiff_t>(mTail));
    mHead = mTail = 0;
    return rest;
}

bool Protocol::receive(Message& m, int timeoutMs) {
    if (!hasClient())
        return false;
    setTimeout(timeoutMs);
    // Clears the frame deadline on every exit, so the next receive waits for its first byte under
    // the read time-out alone.
    struct DeadlineReset {
        bool& flag;
        ~DeadlineReset() { flag = false; }
    } reset{mHasDeadline};
    try {
        const int first = read();
        // The deadline starts after the first byte, so idle time before a frame does not count
        // against frameLimit.
        mDeadline = std::chrono::steady_clock::now() + frameLimit;
        mHasDeadline = true;
        if (first == 'r') {
            if (read() != 'z')
                return false;
            // A ZModem sender started on an idle connection: the firmware update, without parameters.
            m.deserialize(std::vector<unsigned char>{0x01, 0x00, 0x01, 0x07});
            return true;
        }
        if (first != startByte)
            return false;
        const auto header = readBytes(2);
        const std::size_t length = (std::size_t{header[0]} << 8) | header[1];
        if (length > maxPayload) {
            Log::print(Log::Error, "[Protocol::%s] Frame too long (%zu bytes)", name(), length);
            mOversized = true;
            return false;
        }
        // The two CRC bytes, high first, follow the payload in this read.
        const auto body = readBytes(length + 2);
        const unsigned short received = static_cast<unsigned short>((body[length] << 8) | body[length + 1]);
        unsigned short crc = crc16(startCrc, header);
        crc = crc16(crc, body.data(), length);
        if (crc != received) {
            Log::print(Log::Error, "[Protocol::%s] CRC Error (exp=%04X, recv=%04X)", name(), crc, received);
            return false;
        }
        if (Log::level() >= Log::Debug)
            Log::print(Log::Debug, "[Protocol::%s] RX Data     : (%02d) 1A%04x%s%04x", name(),
                       static_cast<int>(length + 5), static_cast<unsigned>(length),
                       String::toHex(body.data(), length).c_str(), received);
        m.deserialize(body.data(), length);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool Protocol::transceive(const Message& request, Message& response, int timeoutMs) {
    if (!transmit(request))
        return false;
    return receive(response, timeoutMs);
}
