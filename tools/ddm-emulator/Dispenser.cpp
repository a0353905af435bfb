/*
 * Emulates the dispenser side of a framed serial protocol. onFrame checks the frame (01 01, a
 * two-byte length, the payload, then an XOR check byte), answer dispatches on the payload's first
 * byte to handlers that read and change the emulated path, feeder, paper count, flash, registers,
 * tags and SAM slots, and the reply is framed again by frameOf. Unsolicited events are queued as
 * complete frames by event and drained by takeEvents. control accepts text commands that change
 * the same state or arm faults (silence, delay, a forced status, short or malformed replies) that
 * onFrame then applies to later replies.
 */
#include "Dispenser.h"

#include "Hex.h"

#include <cstdio>

#include <sstream>
#include <stdexcept>

namespace ddmemu {

namespace {

// Status byte that starts every answer payload; ok() prefixes StatusOk.
enum : uint8_t {
    StatusOk = 0,
    NoTag = 1,
    NotSupported = 9,
    UnknownError = 10,
    InvalidOperation = 17,
    WrongBcc = 22,
};

// Path and feeder states live in separate fields, so their values overlap; the 0x28 command
// reports both, and sensorWord derives bits from them.
enum : uint8_t {
    PathEmpty = 0,
    PathTicketInAntennaField = 3,
    PathJam = 4,
    PathParked = 5,
    FeederEmpty = 0,
    FeederReelLoaded = 1,
    FeederJam = 2,
    FeederParked = 5,
};

// Result byte of a move command, answered after StatusOk.
enum : uint8_t {
    PrintOk = 0,
    PrintNoPaper = 1,
    PrintJam = 2,
    PrintParked = 5,
    PrintLastTicket = 6,
};

// Splits on whitespace; a blank line gives no words.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

// Base 0 lets "0x10", "010" (octal) and "10" all parse. The whole text must be consumed, so "12ab"
// is refused, as is any value above max.
unsigned long number(const std::string& text, unsigned long max) {
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value > max)
        throw std::invalid_argument("bad number: " + text);
    return value;
}

// Rethrows with the offending text in the message, which reaches the control client as its error
// line.
Bytes hex(const std::string& text) {
    try {
        return fromHex(text);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("bad hex: " + text);
    }
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// MSB-first CRC-16 with polynomial 0x1021 and initial value 0xFFFF, with no reflection and no
// final XOR.
uint16_t crc16(const Bytes& data) {
    uint16_t crc = 0xFFFF;
    for (const uint8_t byte : data) {
        crc ^= static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

} // namespace

Dispenser::Dispenser() {
    mInfo = {{"serial", "000012345678"},
             {"model", "PTD900"},
             {"pcb", "PCB-0900-C"},
             {"cycle", "1024"},
             {"date", "2024-03-18"}};
    mRegisters = {{5, 22000}, {6, 1000}, {7, 40}, {8, 60}, {9, 10}, {10, 20}, {11, 20}};
}

// Layout 01 01, length high byte, length low byte, payload, then the XOR of every earlier byte.
// Payload {00} gives 01 01 00 01 00 and a check byte of 01^01^00^01^00 = 01.
Bytes Dispenser::frameOf(const Bytes& payload) {
    Bytes frame{0x01, 0x01, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    uint8_t bcc = 0;
    for (const uint8_t byte : frame)
        bcc ^= byte;
    frame.push_back(bcc);
    return frame;
}

std::vector<Dispenser::Out> Dispenser::onFrame(const Bytes& frame) {
    // The length field must equal the frame size minus five (four header bytes and the check
    // byte), and at least six bytes guarantees a command byte; a frame of 01 01 00 01 28 bcc
    // passes with length 1.
    const bool lengthOk = frame.size() >= 6 && ((std::size_t{frame[2]} << 8) | frame[3]) == frame.size() - 5;
    // Lenient mode silently drops frames whose length is wrong and skips the header and check-byte
    // tests.
    if (mLenient && !lengthOk)
        return {};
    uint8_t sum = 0;
    for (const uint8_t byte : frame)
        sum ^= byte; // zero when the last byte is the XOR of all before it
    const bool wellFormed = lengthOk && frame[0] == 0x01 && frame[1] == 0x01 && sum == 0;
    // In strict mode, a bad frame is answered with WrongBcc unless silent mode is on.
    if (!mLenient && !wellFormed)
        return mSilent ? std::vector<Out>{} : std::vector<Out>{Out{frameOf(status(WrongBcc)), mDelay}};
    const Bytes payload(frame.begin() + 4, frame.end() - 1);
    // The command is carried out even in silent mode, so its state changes still happen and only
    // the reply is dropped.
    Bytes reply = answer(payload);
    if (mSilent)
        return {};
    // A one-shot forced status replaces the reply after the command has already taken effect.
    if (mNextStatus) {
        reply = status(*mNextStatus);
        mNextStatus.reset();
    }
    // Truncates the reply to at most two bytes (status plus one), once, and only for the chosen
    // command byte.
    if (mShortFor && *mShortFor == payload[0]) {
        reply.resize(std::min<std::size_t>(reply.size(), 2));
        mShortFor.reset();
    }
    Bytes out = frameOf(reply);
    // Raises the low length byte by 7 after the check byte was computed, so the length and the
    // check byte both disagree with the frame; one corrupted reply per count.
    if (mMalformed > 0) {
        --mMalformed;
        out[3] = static_cast<uint8_t>(out[3] + 7); // a length that lies
    }
    return {Out{std::move(out), mDelay}};
}

Bytes Dispenser::ok(const Bytes& data) const {
    Bytes out{StatusOk};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// onFrame only calls this with a payload of at least one byte, so reading payload[0] is within
// range.
Bytes Dispenser::answer(const Bytes& payload) {
    const uint8_t command = payload[0];
    switch (command) {
    case 0x72: // identification texts
        return payload.size() < 2 ? status(InvalidOperation) : info(payload[1]);
    case 0x27: // sensors
        return ok({static_cast<uint8_t>(sensorWord() >> 8), static_cast<uint8_t>(sensorWord())});
    case 0x28: // device status
        if (mStatusOverride)
            return ok({(*mStatusOverride)[0], (*mStatusOverride)[1], (*mStatusOverride)[2]});
        return ok({mActivity, mPath, mFeeder});
    // A firmware staged with "firmware next" becomes current here, and an event 0x32 is queued.
    case 0x33: // reset: a new firmware starts now
        if (!mNextFirmware.empty()) {
            mFirmware = mNextFirmware;
            mNextFirmware.clear();
        }
        event(0x32, {0x00});
        return ok();
    // Writes are refused until an erase has happened; erasing also drops every stored block.
    case 0x36: // erase
        mFlash.clear();
        mFlashErased = true;
        return ok();
    case 0x34: { // write: address (3), length (2), data
        if (payload.size() < 6 || !mFlashErased)
            return status(InvalidOperation);
        // Address is 24-bit big-endian and length is 16-bit; 34 00 10 00 00 02 AA BB stores two
        // bytes at 0x1000. The length must match the bytes that follow exactly.
        const uint32_t address = (uint32_t{payload[1]} << 16) | (uint32_t{payload[2]} << 8) | payload[3];
        const std::size_t length = (std::size_t{payload[4]} << 8) | payload[5];
        if (payload.size() != 6 + length)
            return status(InvalidOperation);
        // Blocks are keyed by start address, so writing the same address again replaces the
        // earlier block.
        mFlash[address] = Bytes(payload.begin() + 6, payload.end());
        return ok();
    }
    case 0x90:
        return payload.size() < 2 ? status(InvalidOperation) : move(payload[1], payload);
    case 0xCD: // print buffer
        // CD 00 clears the print buffer; CD 01 followed by data appends one entry, and CD 01 with
        // no data is refused.
        if (payload.size() >= 2 && payload[1] == 0x00) {
            mPrintBuffer.clear();
            return ok();
        }
        if (payload.size() > 2 && payload[1] == 0x01) {
            mPrintBuffer.emplace_back(payload.begin() + 2, payload.end());
            return ok();
        }
        return status(InvalidOperation);
    case 0xE2: { // register read
        if (payload.size() != 2)
            return status(InvalidOperation);
        // An unknown register reads as 0 and is added to the map by the lookup.
        const uint32_t value = mRegisters[payload[1]];
        return ok({static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                   static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
    }
    case 0xE3: // register write
        if (payload.size() != 6)
            return status(InvalidOperation);
        // Big-endian 32-bit value taken from four bytes.
        mRegisters[payload[1]] = (uint32_t{payload[2]} << 24) | (uint32_t{payload[3]} << 16) |
                                 (uint32_t{payload[4]} << 8) | payload[5];
        return ok();
    case 0x25: // antenna protocols
        return ok();
    case 0x29:
        return nfc(payload);
    case 0x2A:
        return blockExchange(payload);
    case 0xBB:
    case 0xBC:
    case 0xBD:
        return sam(payload);
    default:
        return status(NotSupported);
    }
}

// Sub-command 01 answers the serial as bytes decoded from its hex text, and 02 answers the
// firmware text with a NUL appended; the others send the stored text as is.
Bytes Dispenser::info(uint8_t sub) const {
    switch (sub) {
    case 0x01: {
        return ok(hex(mInfo.at("serial")));
    }
    case 0x02:
        return ok(text(mFirmware + std::string(1, '\0')));
    case 0x04:
        return ok(text(mInfo.at("model")));
    case 0x05:
        return ok(text(mInfo.at("pcb")));
    case 0x06:
        return ok(text(mInfo.at("cycle")));
    case 0x07:
        return ok(text(mInfo.at("date")));
    default:
        return status(InvalidOperation);
    }
}

// Checked in order: an armed one-shot result, a jam, a parked path or feeder, then no paper, and
// only then is a ticket used up. With paper 2, the first print gives PrintOk (1 left), the second
// PrintLastTicket and an empty feeder, and the third PrintNoPaper. A reel (-1) never counts down.
uint8_t Dispenser::printStatus() {
    if (mNextPrintStatus) {
        const uint8_t value = *mNextPrintStatus;
        mNextPrintStatus.reset();
        return value;
    }
    if (mPath == PathJam || mFeeder == FeederJam)
        return PrintJam;
    if (mPath == PathParked || mFeeder == FeederParked)
        return PrintParked;
    if (mFeeder == FeederEmpty || mPaper == 0)
        return PrintNoPaper;
    if (mPaper > 0 && --mPaper == 0) {
        mFeeder = FeederEmpty;
        return PrintLastTicket;
    }
    return PrintOk;
}

Bytes Dispenser::move(uint8_t where, const Bytes& payload) {
    uint8_t result = PrintOk;
    switch (where) {
    case 0x11: // print the buffer onto a new ticket
        // Command 90 11 takes exactly one more byte.
        if (payload.size() != 3)
            return status(InvalidOperation);
        result = printStatus();
        // Besides OK and last ticket, armed results 7 and 8 also put a ticket in the antenna field
        // and hand the print buffer to mOnPrint.
        if (result == PrintOk || result == PrintLastTicket || result == 7 || result == 8) {
            mPath = PathTicketInAntennaField;
            if (mOnPrint)
                mOnPrint(mPrintBuffer);
        }
        break;
    case 0x08: // out at the front
    case 0x0B: // to the rear bin
        // An armed print status is returned without moving anything.
        if (mNextPrintStatus) {
            result = *mNextPrintStatus;
            mNextPrintStatus.reset();
        } else if (mPath == PathJam || mFeeder == FeederJam) {
            return status(UnknownError); // the path is blocked: the move cannot even start
        } else {
            mPath = PathEmpty;
            // Moving the ticket out also unparks the feeder, back to loaded or empty according to
            // the paper count.
            if (mFeeder == FeederParked)
                mFeeder = mPaper == 0 ? FeederEmpty : FeederReelLoaded;
        }
        break;
    // Parking fails with UnknownError on a jam, answers PrintNoPaper with an empty feeder, and
    // otherwise parks the feeder.
    case 0xF0: // park the paper inside
        if (mPath == PathJam || mFeeder == FeederJam)
            return status(UnknownError);
        else if (mFeeder == FeederEmpty)
            result = PrintNoPaper;
        else
            mFeeder = FeederParked;
        break;
    default:
        return status(InvalidOperation);
    }
    return ok({result});
}

// Bit 14 is set for a ticket at the antenna, and a jammed path adds bit 13; a loaded or parked
// reel sets bits 4 to 7, parking adds bit 10, and a jammed feeder sets bits 8 and 9. A loaded reel
// with a ticket in the field gives 0x4000 | 0x00F0 = 0x40F0.
uint16_t Dispenser::sensorWord() const {
    if (mSensorOverride)
        return *mSensorOverride;
    uint16_t word = 0;
    if (mPath == PathTicketInAntennaField)
        word |= 1u << 14; // front inside
    if (mPath == PathJam)
        word |= (1u << 14) | (1u << 13);
    if (mFeeder == FeederReelLoaded || mFeeder == FeederParked)
        word |= (1u << 7) | (1u << 6) | (1u << 5) | (1u << 4);
    if (mFeeder == FeederParked)
        word |= 1u << 10;
    if (mFeeder == FeederJam)
        word |= (1u << 9) | (1u << 8);
    return word;
}

// 29 10 (at least six bytes) is acknowledged; 29 30 looks up the tag on the antenna named by
// payload[4] and answers NoTag when none is placed.
Bytes Dispenser::nfc(const Bytes& payload) {
    if (payload.size() >= 6 && payload[1] == 0x10) // antenna power
        return ok();
    if (payload.size() >= 5 && payload[1] == 0x30) { // tag query on an antenna
        const auto tag = mTags.find(payload[4]);
        if (tag == mTags.end())
            return status(NoTag);
        // protocol, ATQA, SAK, application, sub-application
        if (tag->second.type == "ultralight")
            return ok({0x00, 0x01, 0x00, 0x44, 0x00, 0x01, 15});
        if (tag->second.type == "desfire")
            return ok({0x00, 0x01, 0x03, 0x44, 0x20, 0x01, 10});
        // Answer for the "classic" type, the default of the "tag" command.
        return ok({0x00, 0x01, 0x00, 0x04, 0x08, 0x01, 1});
    }
    return status(InvalidOperation);
}

// Memory reads and writes of the tag whose handle is given; other APDUs are acknowledged (90 00).
Bytes Dispenser::blockExchange(const Bytes& payload) {
    // payload[1] is the handle given when the tag was placed; the APDU follows it.
    if (payload.size() < 3)
        return status(InvalidOperation);
    TagState* tag = nullptr;
    for (auto& [antenna, state] : mTags)
        if (state.handle == payload[1])
            tag = &state;
    if (!tag)
        return status(NoTag);
    const Bytes apdu(payload.begin() + 2, payload.end());
    if (apdu.size() == 2 && apdu[0] == 0x30) { // read
        Bytes data;
        // A read returns 16 bytes, four 4-byte blocks from the one asked; reading at 4 returns
        // blocks 4 to 7, with zeros for blocks never written.
        for (uint8_t block = apdu[1]; data.size() < 16; ++block) {
            const auto it = tag->blocks.find(block);
            const Bytes content = it != tag->blocks.end() ? it->second : Bytes(4, 0);
            data.insert(data.end(), content.begin(), content.begin() + 4);
        }
        return ok(data);
    }
    // Commands A2 and A0 store four data bytes at the given block and answer 0A.
    if (apdu.size() >= 6 && (apdu[0] == 0xA2 || apdu[0] == 0xA0)) { // write a page
        tag->blocks[apdu[1]] = Bytes(apdu.begin() + 2, apdu.begin() + 6);
        return ok({0x0A});
    }
    return ok({0x90, 0x00});
}

// BC selects a slot, and BB sends an APDU to the selected slot, which must hold a card and be
// powered. The remaining command, BD, takes a sub-command, a parameter and a 16-bit slot number.
Bytes Dispenser::sam(const Bytes& payload) {
    if (payload[0] == 0xBC) {
        if (payload.size() != 2)
            return status(InvalidOperation);
        mSelectedSam = payload[1];
        return ok();
    }
    if (payload[0] == 0xBB) { // APDU to the selected slot
        const auto slot = mSams.find(mSelectedSam);
        if (slot == mSams.end() || !slot->second.present || !slot->second.enabled)
            return status(NoTag);
        return ok({0x90, 0x00});
    }
    if (payload.size() != 5)
        return status(InvalidOperation);
    // Big-endian slot number; indexing creates an empty slot (no card) when the number is new.
    const std::size_t index = (std::size_t{payload[3]} << 8) | payload[4];
    SamSlot& slot = mSams[index];
    if (payload[1] == 0x10) {
        // The slot is powered only when the parameter is 00 and a card is present; any other
        // parameter powers it off.
        slot.enabled = payload[2] == 0x00 && slot.present;
        return slot.present ? ok() : status(NoTag);
    }
    // Status query: 00 for no card, 01 for a card not powered, otherwise a fixed header, the ATR
    // length, the ATR and a fixed trailer.
    if (payload[1] == 0x30 && payload[2] == 0x02) {
        if (!slot.present)
            return ok({0x00}); // no card
        if (!slot.enabled)
            return ok({0x01}); // off
        Bytes data{0x05,
                   0x33,
                   0x00,
                   0x00,
                   0x0E,
                   0x10,
                   0x00,
                   0x00,
                   0x25,
                   0x80,
                   static_cast<uint8_t>(slot.atr.size())};
        data.insert(data.end(), slot.atr.begin(), slot.atr.end());
        data.insert(data.end(), {0x01, 0x00, 0x00});
        return ok(data);
    }
    return status(InvalidOperation);
}

// Events are framed like replies; takeEvents hands them out in the order they were queued.
void Dispenser::event(uint8_t code, const Bytes& data) {
    Bytes payload{code};
    payload.insert(payload.end(), data.begin(), data.end());
    mEvents.push_back(frameOf(payload));
}

std::vector<Bytes> Dispenser::takeEvents() {
    std::vector<Bytes> out(mEvents.begin(), mEvents.end());
    mEvents.clear();
    return out;
}

// One-line summary returned by the "status" control command.
std::string Dispenser::describe() const {
    std::ostringstream out;
    out << "firmware " << mFirmware << " path " << int(mPath) << " feeder " << int(mFeeder) << " paper "
        << mPaper << " sensors "
        << toHex(Bytes{static_cast<uint8_t>(sensorWord() >> 8), static_cast<uint8_t>(sensorWord())})
        << " silent " << mSilent << " delay " << mDelay.count() << " tags " << mTags.size() << " lenient "
        << mLenient;
    return out.str();
}

// Returns the lines to send back to the control client; misuse throws std::invalid_argument, which
// ControlServer::answer turns into an "error" line.
std::vector<std::string> Dispenser::control(const std::string& line) {
    const auto w = words(line);
    if (w.empty())
        throw std::invalid_argument("empty command");
    const std::string& c = w[0];
    // need(n) requires at least n words after the command word.
    const auto need = [&](std::size_t count) {
        if (w.size() < count + 1)
            throw std::invalid_argument(c + " needs " + std::to_string(count) + " argument(s)");
    };
    if (c == "status") {
        return {describe()};
    } else if (c == "lenient") {
        // "lenient" alone, or followed by any word other than "off", turns the mode on; "silent"
        // behaves the same way.
        mLenient = w.size() < 2 || w[1] != "off";
    } else if (c == "silent") {
        mSilent = w.size() < 2 || w[1] != "off";
    } else if (c == "delay") {
        need(1);
        // Delay in milliseconds, at most 600000.
        mDelay = std::chrono::milliseconds(number(w[1], 600000));
    } else if (c == "malformed") {
        // Without a count, only the next reply is corrupted.
        mMalformed = w.size() > 1 ? static_cast<int>(number(w[1], 1000)) : 1;
    } else if (c == "answer") {
        need(1);
        mNextStatus = static_cast<uint8_t>(number(w[1], 255));
    } else if (c == "short") {
        need(1);
        // Takes a command byte in hex, for example "short 28"; only the first decoded byte is
        // used.
        mShortFor = hex(w[1]).at(0);
    } else if (c == "printstatus") {
        need(1);
        mNextPrintStatus = static_cast<uint8_t>(number(w[1], 255));
    } else if (c == "sensors") {
        need(1);
        // "auto" returns to the word computed from the path and feeder state.
        if (w[1] == "auto")
            mSensorOverride.reset();
        else
            mSensorOverride = static_cast<uint16_t>(number(w[1], 0xFFFF));
    } else if (c == "devstatus") {
        // Either "auto" or three byte values for the 0x28 reply.
        if (w.size() == 2 && w[1] == "auto") {
            mStatusOverride.reset();
        } else {
            need(3);
            mStatusOverride = std::array<uint8_t, 3>{static_cast<uint8_t>(number(w[1], 255)),
                                                     static_cast<uint8_t>(number(w[2], 255)),
                                                     static_cast<uint8_t>(number(w[3], 255))};
        }
    } else if (c == "jam") {
        need(1);
        if (w[1] == "path") {
            mPath = PathJam;
        } else if (w[1] == "feeder") {
            mFeeder = FeederJam;
        } else if (w[1] == "off") {
            // Clears only the jammed part; a jammed feeder returns to loaded or empty according to
            // the paper count.
            if (mPath == PathJam)
                mPath = PathEmpty;
            if (mFeeder == FeederJam)
                mFeeder = mPaper == 0 ? FeederEmpty : FeederReelLoaded;
        } else {
            throw std::invalid_argument("jam path|feeder|off");
        }
    } else if (c == "paperout") {
        mPaper = 0;
        mFeeder = FeederEmpty;
    } else if (c == "paper") {
        need(1);
        mPaper = static_cast<int>(number(w[1], 1000000));
        mFeeder = mPaper == 0 ? FeederEmpty : FeederReelLoaded;
    } else if (c == "reel") {
        // -1 stands for an endless reel, which printStatus never counts down.
        mPaper = -1;
        mFeeder = FeederReelLoaded;
    } else if (c == "park") {
        mFeeder = FeederParked;
    } else if (c == "ticket") {
        mPath = PathTicketInAntennaField;
    } else if (c == "firmware") {
        need(1);
        // "firmware next X" takes effect at the next reset command (0x33); "firmware X" takes
        // effect at once.
        if (w[1] == "next") {
            need(2);
            mNextFirmware = w[2];
        } else {
            mFirmware = w[1];
        }
    } else if (c == "info") {
        need(2);
        if (!mInfo.count(w[1]))
            throw std::invalid_argument("info serial|model|pcb|cycle|date TEXT");
        // The serial must be hex, because identification sub-command 01 decodes it.
        if (w[1] == "serial")
            hex(w[2]); // refused here rather than at the next identification request
        // Keeps the rest of the line from the value onward, so texts may contain spaces: "info
        // model A B" stores "A B". The search starts after the key word so that the value is not
        // matched inside it.
        mInfo[w[1]] = line.substr(line.find(w[2], line.find(w[1]) + w[1].size()));
    } else if (c == "register") {
        // "register N" reads a register and "register N V" writes one.
        if (w.size() == 2)
            return {std::to_string(mRegisters[static_cast<uint8_t>(number(w[1], 255))])};
        need(2);
        mRegisters[static_cast<uint8_t>(number(w[1], 255))] = static_cast<uint32_t>(number(w[2], 0xFFFFFFFF));
    } else if (c == "tag") {
        need(2);
        // The antenna must be 0 or 1.
        const auto antenna = static_cast<uint8_t>(number(w[1], 1));
        TagState tag;
        // Handles count up, wrap around and skip 0.
        tag.handle = mNextHandle++;
        if (mNextHandle == 0)
            mNextHandle = 1;
        tag.uid = hex(w[2]);
        tag.type = w.size() > 3 ? w[3] : "classic";
        if (tag.type != "classic" && tag.type != "ultralight" && tag.type != "desfire")
            throw std::invalid_argument("tag type classic|ultralight|desfire");
        // The arrival event carries the handle, 00, the antenna, 00 00 and the UID. A tag already
        // on that antenna is replaced without a removal event.
        Bytes data{tag.handle, 0x00, antenna, 0x00, 0x00};
        data.insert(data.end(), tag.uid.begin(), tag.uid.end());
        mTags[antenna] = std::move(tag);
        event(0x31, data);
    } else if (c == "untag") {
        need(1);
        const auto antenna = static_cast<uint8_t>(number(w[1], 1));
        const auto tag = mTags.find(antenna);
        if (tag == mTags.end())
            throw std::invalid_argument("no tag on that antenna");
        // The removal event carries the handle, read before the entry is erased.
        event(0x30, {tag->second.handle});
        mTags.erase(tag);
    } else if (c == "sam") {
        need(2);
        const std::size_t slot = number(w[1], 0xFFFF);
        const bool in = w[2] == "in";
        if (!in && w[2] != "out")
            throw std::invalid_argument("sam SLOT in|out");
        mSams[slot].present = in;
        // Any change leaves the slot unpowered; event 0x47 means a card was inserted and 0x48 that
        // it was removed, each with the low byte of the slot number.
        mSams[slot].enabled = false;
        event(in ? 0x47 : 0x48, {static_cast<uint8_t>(slot)});
    } else if (c == "intake") {
        need(1);
        // "intake nack" queues event 0x3E, and any other word queues 0x3D.
        event(w[1] == "nack" ? 0x3E : 0x3D, {0x00});
    } else if (c == "event") {
        need(1);
        // Queues an arbitrary event: the hex text is the payload, framed as usual.
        mEvents.push_back(frameOf(hex(w[1])));
    } else if (c == "image") {
        // Lays out the flash blocks in address order, filling gaps with 0xFF, with later blocks
        // overwriting any overlap. Blocks of 2 bytes at 0 and at 4 give a 6-byte image with 0xFF
        // at offsets 2 and 3; it reports the size and the CRC.
        Bytes image;
        for (const auto& [address, block] : mFlash) {
            if (image.size() < address)
                image.resize(address, 0xFF);
            image.resize(std::max<std::size_t>(image.size(), address + block.size()));
            std::copy(block.begin(), block.end(), image.begin() + address);
        }
        char crc[8];
        std::snprintf(crc, sizeof crc, "%04x", crc16(image));
        return {"image " + std::to_string(image.size()) + " " + crc};
    } else if (c == "normal") {
        mSilent = false;
        mLenient = false;
        mDelay = {};
        mMalformed = 0;
        mNextStatus.reset();
        mNextPrintStatus.reset();
        mShortFor.reset();
        mSensorOverride.reset();
        mStatusOverride.reset();
    } else {
        throw std::invalid_argument("unknown command: " + c);
    }
    return {};
}

} // namespace ddmemu
