/*
 * Simulates the printer's serial side, one host byte at a time through feed(), which routes each
 * byte by mode: to the ELX frame and poll parser, to the boot loader, or to the font upload. A
 * command frame that passes its checks is acknowledged, and its reply becomes the single pending
 * reply. Polls get DLE until that reply is ready and its DLE count is spent, then get the reply
 * frame. A font command's reply is held aside while font data is read and restored afterwards. All
 * output goes through send(), where the dieAfter fault can cut it short. tick() sends scheduled
 * bytes, such as the font acknowledge, when they fall due.
 */
#include "Printer.h"

#include <algorithm>
#include <cstdio>

namespace elgsim {

namespace {
constexpr uint8_t DC2 = 0x12, STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05, ACK = 0x06, DLE = 0x10,
                  NAK = 0x15;

// Two lowercase hex digits for record lines; the four-byte buffer holds both digits and the
// terminator.
std::string hexByte(uint8_t byte) {
    char text[4];
    std::snprintf(text, sizeof(text), "%02x", byte);
    return text;
}
} // namespace

// The boot loader's output goes through send(), so it also obeys dieAfter, and its events land in
// the same records.
Printer::Printer(Sender send)
    : mSend(std::move(send)), mBootLoader([this](const Bytes& bytes) { this->send(bytes); },
                                          [this](const std::string& line) { record(line); }) {}

// Clears only faults and one-shot replies; mode, the pending reply and all settings stay.
void Printer::reset() {
    mFaults = Faults{};
    mOverrides.clear();
}

// Dropping mScheduled as well keeps a font acknowledge queued before the reboot from being sent
// after it.
void Printer::reboot() {
    reset();
    mMode = Mode::Normal;
    mRx = Rx::Idle;
    mPending.reset();
    mAfterFont.reset();
    mScheduled.clear();
    record("reboot");
}

// With dieAfter set, only `left` more bytes go out. Example: left=3 and 5 bytes gives 3 sent,
// "died" recorded and left=0; later calls send nothing and record nothing. "died" is recorded on
// the call that uses up the last allowed byte.
void Printer::send(const Bytes& bytes) {
    if (!mFaults.dieAfter) {
        mSend(bytes);
        return;
    }
    long& left = *mFaults.dieAfter;
    const std::size_t count =
        std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(std::max(0L, left)));
    if (count > 0)
        mSend(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(count)));
    if (left > 0 && static_cast<std::size_t>(left) <= bytes.size())
        record("died");
    left -= static_cast<long>(count);
}

void Printer::tick() {
    const auto now = Clock::now();
    // Only the front is checked, so entries go out in the order they were queued.
    while (!mScheduled.empty() && mScheduled.front().at <= now) {
        send(mScheduled.front().bytes);
        mScheduled.pop_front();
    }
}

std::chrono::milliseconds Printer::nextTick() const {
    if (mScheduled.empty())
        return std::chrono::milliseconds(100);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(mScheduled.front().at - Clock::now());
    // An overdue entry gives zero rather than a negative wait.
    return std::max(std::chrono::milliseconds(0), left);
}

void Printer::clearRecords() {
    mRecords.clear();
    mRaw.clear();
}

std::string Printer::modeName() const {
    switch (mMode) {
    case Mode::Normal:
        return "normal";
    case Mode::BootLoader:
        return "bootloader";
    case Mode::FontUpload:
        return "font";
    }
    // Reached only for a value outside the enum.
    return "normal";
}

void Printer::feed(uint8_t byte) {
    // Every byte is kept raw, whatever the mode.
    mRaw.push_back(byte);
    switch (mMode) {
    case Mode::Normal:
        feedElx(byte);
        break;
    case Mode::BootLoader:
        // A false return means the boot loader has left, so the ELX parser restarts from Idle.
        if (!mBootLoader.feed(byte)) {
            mMode = Mode::Normal;
            mRx = Rx::Idle;
        }
        break;
    case Mode::FontUpload:
        if (mFontUpload.feed(byte)) {
            record("font " + toHex(mFontUpload.block()));
            mMode = Mode::Normal;
            mRx = Rx::Idle;
            // The printer stores the font before it acknowledges it.
            if (mFontAck)
                mScheduled.push_back(
                    {Clock::now() + std::chrono::milliseconds(mFontAckDelayMs), {*mFontAck}});
            // This is the font command's own reply, set aside in onFrame; its readyAt dates from
            // the command, so its delay may already have passed.
            mPending = mAfterFont;
            mAfterFont.reset();
        }
        break;
    }
}

void Printer::feedElx(uint8_t byte) {
    switch (mRx) {
    case Rx::Idle:
        if (byte == DC2)
            mRx = Rx::Dc2;
        return;
    case Rx::Dc2:
        if (byte == ENQ) {
            // With an address set, a poll must carry it as a third byte; a poll for another
            // address is dropped silently.
            if (mAddress != 0) {
                mRx = Rx::PollAddress;
            } else {
                mRx = Rx::Idle;
                onPoll();
            }
        } else if (byte == STX) {
            mRx = Rx::Address;
            mData.clear();
            // The check starts from DC2 and STX, so it covers every byte from DC2 through ETX.
            mLrc = DC2 ^ STX;
        } else {
            // A repeated DC2 keeps waiting, so DC2 DC2 STX still opens a frame.
            mRx = byte == DC2 ? Rx::Dc2 : Rx::Idle;
        }
        return;
    case Rx::PollAddress:
        mRx = Rx::Idle;
        if (byte == mAddress)
            onPoll();
        return;
    case Rx::Address:
        mFrameAddress = byte;
        mLrc ^= byte;
        mRx = Rx::Letter;
        return;
    case Rx::Letter:
        mLetter = static_cast<char>(byte);
        mLrc ^= byte;
        mRx = Rx::Data;
        return;
    case Rx::Data:
        mLrc ^= byte;
        // ETX ends the data and is folded into the check, so data can never contain ETX.
        if (byte == ETX)
            mRx = Rx::Lrc1;
        else
            mData.push_back(static_cast<char>(byte));
        return;
    case Rx::Lrc1:
        mLrcChars[0] = byte;
        mRx = Rx::Lrc2;
        return;
    case Rx::Lrc2:
        mLrcChars[1] = byte;
        mRx = Rx::Eot;
        return;
    case Rx::Eot:
        mRx = Rx::Idle;
        if (byte == EOT)
            onFrame();
        else
            record("badframe " + hexByte(static_cast<uint8_t>(mLetter)));
        return;
    }
}

void Printer::onFrame() {
    // Each nibble is sent as 0x30 plus its value, so 0x3A must arrive as '3' and ':'.
    const bool lrcOk = mLrcChars[0] == (mLrc >> 4) + 0x30 && mLrcChars[1] == (mLrc & 0x0F) + 0x30;
    const uint8_t expected = mAddress != 0 ? mAddress : 0x42;
    std::string line = "cmd " + hexByte(static_cast<uint8_t>(mLetter)) + (lrcOk ? " ok" : " badlrc");
    if (mFrameAddress != expected)
        line += " addr=" + hexByte(mFrameAddress);
    if (!mData.empty())
        line += " " + toHex(mData);
    record(line);
    // A misaddressed frame is only recorded, so the host times out instead of receiving NAK.
    if (mFrameAddress != expected)
        return;

    // noAck takes precedence over nak, and both take precedence over the LRC check.
    if (mFaults.noAck)
        return;
    if (mFaults.nak) {
        send({*mFaults.nak});
        return;
    }
    // A frame that fails its check is not carried out: the host gets NAK instead of ACK and nothing
    // to poll for, and a reply still pending for an earlier command stays.
    if (!lrcOk && !mFaults.acceptBadLrc) {
        send({NAK});
        return;
    }
    send({ACK});

    const char letter = mLetter;
    if (letter == '|') {
        mMode = Mode::BootLoader;
        // An earlier pending reply is dropped; the boot loader answers from now on.
        mPending.reset();
        mBootLoader.enter();
        return;
    }
    // These are acknowledged but queue nothing, so an earlier pending reply stays pollable.
    if (letter == 'Q' || letter == 'A')
        return;
    if (letter == 'L' && mOnPrint)
        mOnPrint(mData);

    Reply reply = defaultReply(letter);
    // A one-shot reply for the exact letter wins over one for '*'; each is used once, and an
    // emptied list is removed.
    for (char key : {letter, '*'}) {
        auto it = mOverrides.find(key);
        if (it != mOverrides.end() && !it->second.empty()) {
            reply = it->second.front();
            it->second.pop_front();
            if (it->second.empty())
                mOverrides.erase(it);
            break;
        }
    }
    if (letter == mFontCommand) {
        queue(letter, reply);
        // The reply is moved aside so polls cannot collect it during the upload.
        mAfterFont = mPending;
        mPending.reset();
        mMode = Mode::FontUpload;
        mFontUpload.start();
        return;
    }
    queue(letter, reply);
}

void Printer::queue(char letter, const Reply& reply) {
    // Replaces any earlier pending reply: only one is held at a time.
    mPending =
        Pending{letter, reply, Clock::now() + std::chrono::milliseconds(mFaults.delayMs), mFaults.dles};
}

Reply Printer::defaultReply(char letter) const {
    switch (letter) {
    case '?':
        return {"000", mStatus};
    case '}':
        return {"000", mVersion};
    default:
        return {"000", ""};
    }
}

void Printer::onPoll() {
    // silent applies only while a reply is pending; without one, polls still get DLE.
    if (mPending && mFaults.silent)
        return;
    // The DLE count falls on each such poll, even while the delay is the reason for waiting. A
    // negative count never reaches zero, so replies never come. With dles=1 and no delay, the
    // first poll gets DLE and the second gets the reply.
    if (!mPending || mPending->dlesLeft != 0 || Clock::now() < mPending->readyAt) {
        if (mPending && mPending->dlesLeft > 0)
            --mPending->dlesLeft;
        send({DLE});
        return;
    }
    // With echo or garbage set, the pending reply is still used up.
    const char letter = mFaults.echo ? *mFaults.echo : mPending->letter;
    if (mFaults.garbage)
        send({0x7F, 0x55, 0xAA});
    else
        send(replyFrame(letter, mPending->reply));
    mPending.reset();
}

Bytes Printer::replyFrame(char letter, const Reply& reply) const {
    Bytes frame = {STX, mAddress != 0 ? mAddress : uint8_t(0x42), static_cast<uint8_t>(letter)};
    std::string code = reply.code;
    // Pads or cuts the code to exactly three characters.
    code.resize(3, '0');
    frame.insert(frame.end(), code.begin(), code.end());
    frame.insert(frame.end(), reply.data.begin(), reply.data.end());
    frame.push_back(ETX);
    uint8_t lrc = 0;
    // Unlike a command frame, the check starts at STX.
    for (const uint8_t b : frame)
        lrc ^= b;
    if (mFaults.badLrc)
        lrc ^= 0x5A;
    frame.push_back(static_cast<uint8_t>((lrc >> 4) + 0x30));
    frame.push_back(static_cast<uint8_t>((lrc & 0x0F) + 0x30));
    frame.push_back(EOT);
    return frame;
}

} // namespace elgsim
