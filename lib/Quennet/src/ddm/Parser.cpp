/*
 * Parser turns device operations into request payloads and sends each through
 * Transport::transceive. It logs each request and decodes the answer with the Decode functions.
 * Every failure comes back as a std::error_code: transport errors as the transport gives them,
 * short answers as EMSGSIZE, a stopped transport as Status::UsbError. Events arrive through the
 * transport's eventSignal, connected in the constructor and disconnected in the destructor, and go
 * out again as the Parser's own signals. Shared state is the cached Info, guarded by infoMutex and
 * made stale by a generation counter that restarts and firmware uploads bump, and the per-antenna
 * protocol pair guarded by protocolMutex.
 */
#include "ddm/Parser.h"

#include "String.h"
#include "ddm/Decode.h"

#include <algorithm>
#include <cerrno>
#include <thread>

namespace DdmHoptSchuler::ParkingTicketDispenser {

namespace {

// errno values in the generic category, so callers can compare the result with std::errc.
std::error_code generic(int value) {
    return {value, std::generic_category()};
}

uint8_t byteOf(auto value) {
    return static_cast<uint8_t>(value);
}

} // namespace

// An empty Sleep is replaced by a real thread sleep; a supplied one is used for the pause in
// firmwareUpload.
Parser::Parser(Transport& t, Sleep s) : transport(t), sleep(std::move(s)) {
    if (!sleep)
        sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    // The handler captures this, so the connection has to be removed before the Parser is gone,
    // which the destructor does.
    eventConnection = transport.eventSignal.connect([this](const Message& message) { onEvent(message); });
}

Parser::~Parser() {
    transport.eventSignal.disconnect(eventConnection);
}

// Logs a failed exchange once, as a warning with the operation name, and returns the answer
// unchanged so callers still get the error.
Transport::Result Parser::request(const char* name, const Bytes& payload) {
    auto answer = transport.transceive(payload);
    if (!answer)
        logger.log(Log::Warning, "%s: %s", name, answer.error().message().c_str());
    return answer;
}

// For requests whose answer data is not needed: success becomes an empty error_code and the data
// is dropped.
std::error_code Parser::command(const char* name, const Bytes& payload) {
    const auto answer = request(name, payload);
    return answer ? std::error_code{} : answer.error();
}

// exact only picks the wording of the log line; the returned code is EMSGSIZE either way.
std::error_code Parser::malformed(const char* name, bool exact, int expected, int actual) {
    if (exact)
        logger.log(Log::Error, "%s: Malformed response size: expected=%d actual=%d", name, expected, actual);
    else
        logger.log(Log::Error, "%s: Malformed response size: expected_min=%d actual=%d", name, expected,
                   actual);
    return generic(EMSGSIZE);
}

template <typename T, typename Decoder>
tl::expected<T, std::error_code> Parser::decode(const char* name, const Transport::Result& answer,
                                                Decoder decoder) {
    // A transport error passes through unchanged and is not logged again, since request already
    // warned about it.
    if (!answer)
        return tl::unexpected(answer.error());
    auto decoded = decoder(*answer);
    // A size error is logged and turned into EMSGSIZE; the caller never sees the SizeError itself.
    if (!decoded)
        return tl::unexpected(
            malformed(name, decoded.error().exact, decoded.error().expected, decoded.error().actual));
    return std::move(*decoded);
}

std::error_code Parser::ping() {
    logger.log(Log::Info, "%s", "ping");
    // Uses the same GetInfo sub-code as the serial read in getInfo and ignores the answer: any
    // success means the device answers.
    return command("ping", {byteOf(Command::GetInfo), 0x01});
}

std::error_code Parser::reset() {
    logger.log(Log::Info, "%s", "reset");
    return command("reset", {byteOf(Command::Reset)});
}

// The Move answer's printer status comes back as an error code, Ok included (a zero code).
std::error_code Parser::move(const char* name, uint8_t where) {
    logger.log(Log::Info, "%s", name);
    return command(name, {byteOf(Command::Move), where});
}

std::error_code Parser::print() {
    logger.log(Log::Info, "%s", "print");
    // printing is true only while the request is in flight and is cleared whatever the result.
    printing = true;
    const auto result = command("print", {byteOf(Command::Move), 0x11, 0x01});
    printing = false;
    return result;
}

std::error_code Parser::moveCaptureToFront() {
    return move("moveCaptureToFront", 0x08);
}

std::error_code Parser::moveCaptureToRear() {
    return move("moveCaptureToRear", 0x0B);
}

std::error_code Parser::moveCaptureToInner() {
    return move("moveCaptureToInner", 0xF0);
}

std::error_code Parser::printBufferClear() {
    return command("printBufferClear", {byteOf(Command::Print), 0x00});
}

std::error_code Parser::printBufferPushBlock(const Bytes& block) {
    // The block is appended unchanged after the two command bytes; no length is added or checked
    // here.
    Bytes payload{byteOf(Command::Print), 0x01};
    payload.insert(payload.end(), block.begin(), block.end());
    return command("printBufferPushBlock", payload);
}

tl::expected<uint32_t, std::error_code> Parser::configGet(ConfigOption option) {
    // The option name is built once and used by both log lines.
    const std::string name = toStr(option);
    logger.log(Log::Info, "%s: option=%s", "configGet", name.c_str());
    const auto value = decode<uint32_t>(
        "configGet", request("configGet", {byteOf(Command::ConfigReadIndex), byteOf(option)}),
        Decode::configValue);
    // The value is logged in hex and decimal: 300 gives 0x0000012C and 300.
    if (value)
        logger.log(Log::Info, "%s: option=%s value=0x%08X value=%zu", "configGet", name.c_str(), *value,
                   std::size_t{*value});
    return value;
}

std::error_code Parser::configSet(ConfigOption option, uint32_t value) {
    logger.log(Log::Info, "%s: option=%s value=0x%08X value=%zu", "configSet", toStr(option).c_str(), value,
               std::size_t{value});
    // Value sent big-endian after the option byte, the order Decode::configValue reads: 300
    // becomes 00 00 01 2C.
    return command("configSet", {byteOf(Command::ConfigWriteIndex), byteOf(option), byteOf(value >> 24),
                                 byteOf(value >> 16), byteOf(value >> 8), byteOf(value)});
}

tl::expected<DeviceStatus, std::error_code> Parser::getDeviceStatus() {
    // No request is sent while the transport is stopped; the caller gets Status::UsbError in the
    // answer-status category.
    if (!transport.isRunning())
        return tl::unexpected(make_error_code(Status::UsbError));
    const auto answer = request("getDeviceStatus", {byteOf(Command::GetDeviceStatus)});
    const auto status = decode<DeviceStatus>("getDeviceStatus", answer, Decode::deviceStatus);
    if (!status)
        return status;
    // The answer seen last, kept for the whole process: only a change is worth a log line.
    static std::mutex previousMutex;
    static Bytes previous;
    std::lock_guard lock(previousMutex);
    // Compares the raw answer, not the three decoded fields, so a change in any byte, even past
    // the third, gives a log line. Being static, previous is shared by every Parser in the
    // process.
    if (*answer != previous) {
        logger.log(Log::Info, "%s: activity=%s path=%s feeder=%s", "getDeviceStatus",
                   toStr(status->activity).c_str(), toStr(status->path).c_str(),
                   toStr(status->feeder).c_str());
        previous = *answer;
    }
    return status;
}

tl::expected<Sensors, std::error_code> Parser::getDeviceSensors() {
    if (!transport.isRunning())
        return tl::unexpected(make_error_code(Status::UsbError));
    return decode<Sensors>("getDeviceSensors",
                           request("getDeviceSensors", {byteOf(Command::GetDeviceSensors), 0x03}),
                           Decode::sensors);
}

tl::expected<Info, std::error_code> Parser::getInfo() {
    // The whole read runs under infoMutex, so concurrent callers wait and then find the cache
    // filled.
    std::lock_guard lock(infoMutex);
    // A restart event during the reading below leaves the result outdated: it is returned, not kept.
    const uint64_t generation = infoGeneration;
    // A cache hit needs both a stored Info and a read at the current generation.
    if (info && infoReadAt == generation)
        return *info;
    // Dropped before reading so that a failure part way leaves no cache and the next call reads
    // again.
    info.reset();

    Info fresh;
    const auto text = [](const Bytes& data) { return std::string(data.begin(), data.end()); };
    struct Field {
        uint8_t sub;
        std::string Info::*member;
    };
    static constexpr Field fields[] = {{0x01, &Info::serial}, {0x02, &Info::firmware}, {0x04, &Info::model},
                                       {0x05, &Info::pcb},    {0x06, &Info::cycle},    {0x07, &Info::date}};
    for (const auto& field : fields) {
        // Checked before each of the six requests; any failure returns at once and nothing is
        // cached.
        if (!transport.isRunning())
            return tl::unexpected(make_error_code(Status::UsbError));
        const auto answer = request("getInfo", {byteOf(Command::GetInfo), field.sub});
        if (!answer)
            return tl::unexpected(answer.error());
        if (field.sub == 0x01) {
            // The serial is kept as hex text of the raw answer bytes.
            fresh.serial = String::toHex(*answer);
        } else if (field.sub == 0x02) {
            const auto firmware = decode<std::string>("getInfo", answer, Decode::firmwareText);
            if (!firmware)
                return tl::unexpected(firmware.error());
            fresh.firmware = *firmware;
        } else {
            // The remaining fields take the raw answer as text through the member pointer of their
            // row.
            fresh.*field.member = text(*answer);
        }
    }
    info = std::make_unique<Info>(fresh);
    // Example: generation 3 is read at the start and a restart event bumps infoGeneration to 4
    // during the loop; the cache is stored as read at 3, so the next call sees 3 != 4 and reads
    // again.
    infoReadAt = generation;
    logger.log(Log::Info, "%s: cycle=%s date=%s firmware=%s model=%s pcb=%s serial=%s", "getInfo",
               fresh.cycle.c_str(), fresh.date.c_str(), fresh.firmware.c_str(), fresh.model.c_str(),
               fresh.pcb.c_str(), fresh.serial.c_str());
    return fresh;
}

void Parser::forgetInfo() {
    // Only bumps the counter and takes no lock, so an event handler can call it while getInfo
    // holds infoMutex; the stale cache is replaced on the next getInfo.
    ++infoGeneration;
}

std::error_code Parser::firmwareClear() {
    logger.log(Log::Info, "%s", "firmwareClear");
    return command("firmwareClear", {byteOf(Command::FirmwareMemoryErase)});
}

std::error_code Parser::firmwareWriteBlock(uint32_t address, const Bytes& block) {
    // Address in three bytes big-endian, bits above 24 dropped, then the block length in two:
    // address 0x012345 with 256 bytes gives 34 01 23 45 01 00.
    Bytes payload{byteOf(Command::FirmwareMemoryWrite),
                  byteOf(address >> 16),
                  byteOf(address >> 8),
                  byteOf(address),
                  byteOf(block.size() >> 8),
                  byteOf(block.size())};
    payload.insert(payload.end(), block.begin(), block.end());
    return command("firmwareWriteBlock", payload);
}

std::error_code Parser::firmwareUpload(const Bytes& image) {
    // Erasing first and then having nothing (or too much) to write would leave a device without firmware.
    if (image.empty() || image.size() > firmwareMaxSize) {
        logger.log(Log::Error, "firmware_upload refused: image of %zu bytes", image.size());
        // An empty image gives EINVAL, an oversized one EFBIG; nothing has been erased yet.
        return generic(image.empty() ? EINVAL : EFBIG);
    }
    logger.log(Log::Info, "firmware_upload clearing...");
    if (const auto rc = firmwareClear())
        return rc;
    // A one-second pause between the erase and the first write, through the Sleep given to the
    // constructor.
    sleep(std::chrono::seconds(1));

    // With a block size of 256, a 600-byte image gives two full blocks and a remainder of 88.
    const std::size_t blockCount = image.size() / firmwareBlockSize;
    const std::size_t remainder = image.size() % firmwareBlockSize;
    logger.log(Log::Info, "firmware_upload block_count=%zu remainder=%zu", blockCount, remainder);
    for (std::size_t block = 0; block < blockCount; ++block) {
        logger.log(Log::Info, "firmware_upload block=%zu ...", block);
        const auto begin = image.begin() + static_cast<std::ptrdiff_t>(block * firmwareBlockSize);
        // On a write failure the cached Info is made stale, firmwareResult carries the error, and
        // the upload stops without a reset.
        if (const auto rc = firmwareWriteBlock(static_cast<uint32_t>(block * firmwareBlockSize),
                                               Bytes(begin, begin + firmwareBlockSize))) {
            forgetInfo();
            firmwareResult.emit(rc);
            return rc;
        }
        // Divides by blockCount + 1, so full blocks never report 100: with two blocks the values
        // are 0 and 33.3. Only the remainder write emits 100.
        const float progress = static_cast<float>(block) / static_cast<float>(blockCount + 1) * 100.0f;
        firmwareProgress.emit(progress);
        logger.log(Log::Info, "firmware_upload block=%zu progress=%f ok", block, progress);
    }
    if (remainder > 0) {
        logger.log(Log::Info, "firmware_upload remainder ...");
        Bytes last(image.end() - static_cast<std::ptrdiff_t>(remainder), image.end());
        // The last block is padded with zero bytes to the full block size, so every write has the
        // same length.
        last.resize(firmwareBlockSize, 0);
        if (const auto rc = firmwareWriteBlock(static_cast<uint32_t>(blockCount * firmwareBlockSize), last)) {
            forgetInfo();
            firmwareResult.emit(rc);
            return rc;
        }
        logger.log(Log::Info, "firmware_upload remainder ok");
        firmwareProgress.emit(100.0f);
    }
    // Success is reported before the reset, so firmwareResult says success even when the reset
    // fails; the call returns the reset's result.
    firmwareResult.emit(std::error_code{});
    const auto restarted = reset();
    // The device comes back with the new firmware: what it said of itself before is outdated.
    forgetInfo();
    return restarted;
}

std::error_code Parser::nfcAntenaPower(uint8_t power) {
    logger.log(Log::Info, "nfcAntenaPower: power=%zu", std::size_t{power});
    // power goes in the last byte after the ioctl sub-code 0x10, which isReadRequest counts as a
    // write.
    return command("nfcAntenaPower", {byteOf(Command::PcdNfcIoctl), 0x10, 0x00, 0x00, 0x00, power});
}

std::error_code Parser::nfcAntenaActivateProtocol(uint8_t internal, uint8_t external) {
    logger.log(Log::Info, "%s: internal=%zu external=%zu", "nfcAntenaActivateProtocol", std::size_t{internal},
               std::size_t{external});
    // One request carries the protocol bytes of both antennas.
    return command("nfcAntenaActivateProtocol",
                   {byteOf(Command::PcdRfReset), 0x00, internal, 0x00, external});
}

std::error_code Parser::nfcAntenaActivateProtocol(Antena antenna, uint8_t protocol) {
    uint8_t internal = 0;
    uint8_t external = 0;
    {
        // Only the named antenna's stored value changes, and both are copied under the lock, so
        // setting one antenna resends the other's last value; the request goes out after the lock
        // is released.
        std::lock_guard lock(protocolMutex);
        (antenna == Antena::Internal ? protocolInternal : protocolExternal) = protocol;
        internal = protocolInternal;
        external = protocolExternal;
    }
    return nfcAntenaActivateProtocol(internal, external);
}

tl::expected<NfcTagInfo, std::error_code> Parser::nfcIoctl(uint8_t antenna) {
    logger.log(Log::Info, "%s", "nfcIoctl");
    // Sub-code 0x30 makes this a read in isReadRequest; the answer must be exactly seven bytes.
    const auto tagInfo = decode<NfcTagInfo>(
        "nfcIoctl", request("nfcIoctl", {byteOf(Command::PcdNfcIoctl), 0x30, 0x01, 0x00, antenna}),
        Decode::tagInfo);
    // protocol is logged as an NfcProtocol mask, so a tag reporting more than one bit prints the
    // fallback text.
    if (tagInfo)
        logger.log(Log::Info, "%s: protocol=%s app=%s subapp=%s", "nfcIoctl",
                   toStr(static_cast<NfcProtocol>(tagInfo->protocol)).c_str(),
                   toStr(static_cast<NfcApp>(tagInfo->application)).c_str(),
                   toStr(static_cast<NfcSubApp>(tagInfo->subApplication)).c_str());
    return tagInfo;
}

tl::expected<Parser::Bytes, std::error_code> Parser::nfcBlockExchange(uint8_t handle, const Bytes& bytes) {
    Bytes payload{byteOf(Command::PiccBlockExchangeBlock), handle};
    payload.insert(payload.end(), bytes.begin(), bytes.end());
    // The answer bytes are returned undecoded.
    return request("nfcBlockExchange", payload);
}

Parser::Bytes Parser::slotBytes(uint8_t command, uint8_t sub, uint8_t op, std::size_t slot) {
    // Slot in two bytes, big-endian, bits above 16 dropped: slot 1 gives 00 01.
    return {command, sub, op, byteOf(slot >> 8), byteOf(slot)};
}

std::error_code Parser::samSelect(std::size_t slot) {
    logger.log(Log::Info, "%s: slot=%zu", "samSelect", slot);
    // Unlike slotBytes, only the low byte of the slot is sent: slot 256 goes out as 0.
    return command("samSelect", {byteOf(Command::ChipSelect), byteOf(slot)});
}

std::error_code Parser::samEnable(std::size_t slot) {
    logger.log(Log::Info, "%s: slot=%zu", "samEnable", slot);
    return command("samEnable", slotBytes(byteOf(Command::ChipIoctl), 0x10, 0x00, slot));
}

std::error_code Parser::samDisable(std::size_t slot) {
    logger.log(Log::Info, "%s: slot=%zu", "samDisable", slot);
    return command("samDisable", slotBytes(byteOf(Command::ChipIoctl), 0x10, 0x01, slot));
}

tl::expected<SamSlotInfo, std::error_code> Parser::samIoctl(std::size_t slot) {
    logger.log(Log::Info, "%s: slot=%zu", "samIoctl", slot);
    // Sub-code 0x30 marks this as a read; samEnable and samDisable use 0x10 and are not.
    const auto slotInfo = decode<SamSlotInfo>(
        "samIoctl", request("samIoctl", slotBytes(byteOf(Command::ChipIoctl), 0x30, 0x02, slot)),
        Decode::samSlotInfo);
    // The log shows T1 for any non-zero protocol byte, T0 for zero.
    if (slotInfo)
        logger.log(Log::Info, "%s: slot=%zu state=%s voltage=%s clock=%zu baud=%zu protocol=%s", "samIoctl",
                   slot, toStr(slotInfo->state).c_str(), toStr(slotInfo->voltage).c_str(),
                   std::size_t{slotInfo->clock}, std::size_t{slotInfo->baud},
                   slotInfo->protocol != 0 ? "T1" : "T0");
    return slotInfo;
}

tl::expected<Parser::Bytes, std::error_code> Parser::samTransfer(const Bytes& apdu) {
    Bytes payload{byteOf(Command::ChipTransfer)};
    payload.insert(payload.end(), apdu.begin(), apdu.end());
    return request("samTransfer", payload);
}

Parser::Bytes Parser::makePrintBufferText(const std::string& text, uint8_t font, uint16_t first,
                                          uint16_t second, uint8_t a, uint8_t b, Rotation firstRotation,
                                          Rotation secondRotation, uint8_t c) {
    // Thirteen header bytes, then the text; the last header byte is the text length, of which only
    // the low byte is kept, while every text byte is copied. "AB" gives a 15-byte record ending 02
    // 41 42.
    const uint8_t header[] = {0x00,
                              0x02,
                              font,
                              byteOf(first >> 8),
                              byteOf(first),
                              byteOf(second >> 8),
                              byteOf(second),
                              a,
                              b,
                              byteOf(firstRotation),
                              byteOf(secondRotation),
                              c,
                              byteOf(text.size())};
    Bytes record(sizeof header + text.size());
    std::copy(std::begin(header), std::end(header), record.begin());
    std::copy(text.begin(), text.end(), record.begin() + sizeof header);
    return record;
}

void Parser::onEvent(const Message& message) {
    logger.log(Log::Info, "%s: event=%s", "onEvent", toStr(static_cast<Event>(message.code)).c_str());
    // Codes without a case, including events that have a text such as NfcDetectedPpse, reach
    // default and are logged as errors.
    switch (static_cast<Event>(message.code)) {
    case Event::NfcRemoved:
        onEventNfcRemoved(message);
        break;
    case Event::NfcDetected:
        onEventNfcDetected(message);
        break;
    case Event::IntakeAck:
        intakeAck.emit(message.data);
        break;
    case Event::IntakeNack:
        intakeNack.emit(message.data);
        break;
    case Event::SamInserted:
        onEventSamCardInserted(message);
        break;
    case Event::SamRemoved:
        onEventSamCardRemoved(message);
        break;
    case Event::UserModeStarted:
    case Event::BootModeStarted:
        // The cache is made stale before listeners run, so a listener calling getInfo reads the
        // restarted device again.
        forgetInfo();
        firmwareRestarted.emit();
        break;
    default:
        logger.log(Log::Error, "%s: No handler for event: %s", "onEvent",
                   toStr(static_cast<Event>(message.code)).c_str());
        break;
    }
}

// Events that name a tag or a slot in their first data byte are protocol violations without it.
bool Parser::dropWithoutData(const char* name, const Message& message) {
    // Data present means the event is handled; only an empty one is dropped.
    if (!message.data.empty())
        return false;
    logger.log(Log::Warning, "%s: event without data dropped: %s", name,
               toStr(static_cast<Event>(message.code)).c_str());
    return true;
}

void Parser::onEventNfcRemoved(const Message& message) {
    logger.log(Log::Debug, "%s", "onEventNfcRemoved");
    if (dropWithoutData("onEventNfcRemoved", message))
        return;
    // hasCard is updated before the signal so listeners see the new state.
    hasCard = false;
    nfcRemoved.emit(message.data[0]);
}

void Parser::onEventNfcDetected(const Message& message) {
    logger.log(Log::Debug, "%s", "onEventNfcDetected");
    const auto tag = Decode::detectedTag(message.data);
    // Data of five bytes or fewer is dropped here with no log line, unlike the events checked by
    // dropWithoutData.
    if (!tag)
        return;
    hasCard = true;
    nfcDetected.emit(*tag);
}

void Parser::onEventSamCardInserted(const Message& message) {
    if (dropWithoutData("onEventSamCardInserted", message))
        return;
    logger.log(Log::Info, "%s: slot=%zu", "onEventSamCardInserted", std::size_t{message.data[0]});
    // The slot number is the first data byte.
    samInserted.emit(message.data[0]);
}

void Parser::onEventSamCardRemoved(const Message& message) {
    if (dropWithoutData("onEventSamCardRemoved", message))
        return;
    logger.log(Log::Info, "%s: slot=%zu", "onEventSamCardRemoved", std::size_t{message.data[0]});
    samRemoved.emit(message.data[0]);
}

} // namespace DdmHoptSchuler::ParkingTicketDispenser
