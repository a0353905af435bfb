/*
 * Drives one antenna of the dispenser's NFC reader, and its two SAM slots, through Ddm::Parser
 * behind the generic NFC driver interface. Detection and removal events from the parser update
 * currentTag under mMutex, and searchTag waits on tagArrived for such an event or for close(). A
 * tag's type is found lazily by parseDetectedTag with an nfcIoctl query and kept in the stored tag
 * until the tag changes. A failed exchange starting with 0x1B records authFailedAt, which for a
 * short time makes the handlers ignore the removal and re-detection that follow it. Parser calls
 * count as successful when they return false or zero, hence the negations.
 */
#include "nfc/DdmNfcDriver.h"

#include <thread>

namespace NFC::Devices::DdmHoptSchuler::ParkingTicketDispenser {

using namespace std::chrono_literals;

namespace {
const char* antennaName(Ddm::Antena antenna) {
    return antenna == Ddm::Antena::Internal ? "internal" : "external";
}
} // namespace

// The logger is named after the antenna. The connections are kept so the destructor can remove
// both handlers; the handlers may run on another thread, which is why every access to currentTag
// takes mMutex.
Driver::Driver(Ddm::Parser& parser, Ddm::Antena antenna, bool samAccess,
               std::chrono::milliseconds detectionDelay, Clock clock)
    : parser(parser), antenna(antenna), samAccess(samAccess), detectionDelay(detectionDelay),
      clock(std::move(clock)), logger(std::string("DDM::NFC::") + antennaName(antenna)) {
    detectedConnection = parser.nfcDetected.connect([this](const Ddm::Tag& tag) { onEventTagDetected(tag); });
    removedConnection = parser.nfcRemoved.connect([this](unsigned char byte) { onEventTagRemoved(byte); });
}

Driver::~Driver() {
    // No event may reach a destroyed driver.
    parser.nfcDetected.disconnect(detectedConnection);
    parser.nfcRemoved.disconnect(removedConnection);
}

// Tests can inject clock.sleep to avoid real waiting; without it the calling thread really sleeps.
void Driver::sleep(std::chrono::milliseconds d) const {
    if (clock.sleep)
        clock.sleep(d);
    else
        std::this_thread::sleep_for(d);
}

// False when no failure is recorded. Callers hold mMutex, since the event handlers and
// exchangeBlock also touch authFailedAt.
bool Driver::hasAuthFailedWithin(std::chrono::nanoseconds window) const {
    return authFailedAt && clock.now() - *authFailedAt < window;
}

// Opens no device: it only clears closed so that searchTag waits again; all arguments are ignored.
bool Driver::open(const std::string&, int, std::string*) {
    std::lock_guard lock(mMutex);
    closed = false;
    return true;
}

// Notifying after releasing the lock wakes any waiting searchTag, whose predicate now holds
// through closed; with no tag stored it returns false.
bool Driver::close() {
    {
        std::lock_guard lock(mMutex);
        closed = true;
    }
    tagArrived.notify_all();
    return true;
}

// Each call is a ping round trip to the device.
bool Driver::isOpen() const {
    logger.log(Log::Debug, "%s()", "isOpen");
    return !parser.ping();
}

// A failed getInfo leaves the Info default-constructed.
Driver::Info Driver::info() const {
    Info result;
    const auto device = parser.getInfo();
    if (!device)
        return result;
    result.type = Type::Usb;
    result.model = device->model;
    result.firmware = device->firmware;
    result.manufacturer = "ddm hopt+schuler";
    return result;
}

// While a print runs the device is not queried and the status is reported as good.
bool Driver::status() {
    if (parser.getIsPrinting()) {
        logger.log(Log::Debug, "%s(): fake status, due to active print command", "status");
        return true;
    }
    return parser.getIsActive();
}

bool Driver::reset() {
    logger.log(Log::Debug, "%s()", "reset");
    return !parser.reset();
}

bool Driver::setLEDs(uint8_t) {
    return true;
}

bool Driver::beep(uint8_t, uint16_t, uint16_t, uint16_t) {
    return true;
}

bool Driver::setTagTypes(uint32_t, uint32_t) {
    logger.log(Log::Warning, "%s(): not implemented", "setTagTypes");
    return true;
}

// The power value depends only on the antenna. A stored tag is dropped by disableRF first so it
// must be detected anew; if setting the power fails, the protocol is not activated.
bool Driver::enableRF() {
    const uint8_t power = antenna == Ddm::Antena::External ? 40 : 70;
    bool present = false;
    {
        std::lock_guard lock(mMutex);
        present = currentTag.has_value();
    }
    if (present) {
        logger.log(Log::Warning, "%s(): Card already present. Restarting antena", "enableRF");
        disableRF();
    }
    if (parser.nfcAntenaPower(power))
        return false;
    return !parser.nfcAntenaActivateProtocol(antenna, 1);
}

// The tag is forgotten even when the deactivation itself fails.
bool Driver::disableRF() {
    {
        std::lock_guard lock(mMutex);
        currentTag.reset();
    }
    return !parser.nfcAntenaActivateProtocol(antenna, 0);
}

void Driver::onEventTagDetected(const Ddm::Tag& tag) {
    // Events for the other antenna are ignored.
    if (tag.antenna != static_cast<uint8_t>(antenna))
        return;
    {
        std::lock_guard lock(mMutex);
        const bool same = currentTag && currentTag->uid == tag.uid;
        // Returning here keeps the stored tag with its resolved types and info and wakes no
        // waiter. In every other case the tag is rebuilt below from the event's fields only, so
        // types stays zero and parseDetectedTag queries the type again.
        if (same && hasAuthFailedWithin(1s)) {
            // The card came back after a failed password authentication: keep it as identified.
            authFailedAt.reset();
            return;
        }
        if (!same)
            authFailedAt.reset();
        logger.log(Log::Info, "Tag detected");
        Ddm::Tag stored;
        stored.handle = tag.handle;
        stored.antenna = tag.antenna;
        stored.extra = tag.extra;
        stored.uid = tag.uid;
        currentTag = std::move(stored);
    }
    tagArrived.notify_all();
}

// The removal that follows a failed authentication is skipped if it comes within 350 ms of it.
// Example: authentication fails at t and removal arrives at t+200 ms, so the tag is kept; if no
// re-detection follows, searchTag drops it once more than 1 s has passed.
void Driver::onEventTagRemoved(unsigned char) {
    std::lock_guard lock(mMutex);
    if (hasAuthFailedWithin(350ms)) {
        logger.log(Log::Info, "Tag removed: skipping event");
        return;
    }
    logger.log(Log::Info, "Tag removed");
    currentTag.reset();
}

bool Driver::searchTag(int& type, Bytes& uid, Bytes&, int timeoutMs) {
    {
        std::unique_lock lock(mMutex);
        // This uses the injected clock, while the wait below uses steady_clock directly.
        if (authFailedAt && clock.now() - *authFailedAt > 1s) {
            logger.log(Log::Info, "Tag removed: dropping ghost removal");
            authFailedAt.reset();
            currentTag.reset();
        }
        if (!currentTag) {
            // A negative timeout is treated as zero, so the call returns at once unless a tag is
            // already stored.
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
            // wait_until returns false at the deadline with the predicate still false; after
            // close() the predicate holds but no tag may be stored, so both cases end in false.
            if (!tagArrived.wait_until(lock, deadline, [this] { return currentTag.has_value() || closed; }) ||
                !currentTag)
                return false;
        }
    }
    // The lock is released first, since resolving the type queries the device and the event
    // handlers need mMutex meanwhile.
    return parseDetectedTag(type, uid);
}

// Mifare tags are typed by their sub-application, all others by protocol; anything unmatched gets
// 0x8000. Example: a Mifare tag with subApplication 5 lies in 3..8 and gets 16.
int Driver::typeOf(const Ddm::NfcTagInfo& info) {
    if (info.application == static_cast<uint8_t>(Ddm::NfcApp::Mifare)) {
        const auto sub = info.subApplication;
        if (sub == 1)
            return 4;
        if (sub == 2)
            return 0x80;
        if (sub >= 3 && sub <= 8)
            return 16;
        if (sub >= 9 && sub <= 12)
            return 0x100;
        if (sub >= 15 && sub <= 17)
            return 0x40;
        return 0x8000;
    }
    if (info.protocol == static_cast<uint16_t>(Ddm::NfcProtocol::Iso14443A))
        return 1;
    if (info.protocol == static_cast<uint16_t>(Ddm::NfcProtocol::Iso14443B))
        return 2;
    return 0x8000;
}

bool Driver::parseDetectedTag(int& type, Bytes& uid) {
    {
        std::lock_guard lock(mMutex);
        if (!currentTag)
            return false;
        uid = currentTag->uid;
        // A nonzero types means the type was already resolved for this tag, so the device is not
        // asked again.
        if (currentTag->types != 0) {
            type = static_cast<int>(currentTag->types);
            return true;
        }
    }
    // No query is sent while a print runs.
    if (parser.getIsPrinting())
        return false;
    logger.log(Log::Info, "%s()", "parseDetectedTag");
    // The optional delay gives the tag time before nfcIoctl is sent; it runs without the lock
    // held.
    if (detectionDelay > 0ms)
        sleep(detectionDelay);
    const auto answer = parser.nfcIoctl(static_cast<uint8_t>(antenna));
    if (!answer)
        return false;
    const auto& info = *answer;
    logger.log(Log::Debug, "protocol    = %04X : %s", info.protocol,
               Ddm::toStr(static_cast<Ddm::NfcProtocol>(info.protocol)).c_str());
    logger.log(Log::Debug, "application = %02X   : %s", info.application,
               Ddm::toStr(static_cast<Ddm::NfcApp>(info.application)).c_str());
    logger.log(Log::Debug, "subapp      = %02X   : %s", info.subApplication,
               Ddm::toStr(static_cast<Ddm::NfcSubApp>(info.subApplication)).c_str());
    logger.log(Log::Debug, "atqa        = %04X", info.atqa);
    logger.log(Log::Debug, "sak         = %02X", info.sak);
    const int found = typeOf(info);
    std::lock_guard lock(mMutex);
    // The tag may have left (or another come) while the query ran: only the queried one is updated.
    if (!currentTag || currentTag->uid != uid)
        return false;
    currentTag->info = info;
    currentTag->types = static_cast<uint32_t>(found);
    type = found;
    return true;
}

// Answers from the stored state only, without asking the device.
bool Driver::ISO14443_checkPresence() {
    logger.log(Log::Debug, "%s()", "ISO14443_checkPresence");
    std::lock_guard lock(mMutex);
    return currentTag.has_value();
}

// CRC_A of ISO 14443-3, initial value 0x6363, returned low byte first. Example: an empty input
// gives {0x63, 0x63}.
std::array<uint8_t, 2> Driver::crcA(const Bytes& bytes) {
    uint16_t crc = 0x6363;
    for (uint8_t b : bytes) {
        b = static_cast<uint8_t>(b ^ (crc & 0xFF));
        b = static_cast<uint8_t>(b ^ (b << 4));
        crc = static_cast<uint16_t>((crc >> 8) ^ (uint16_t{b} << 8) ^ (uint16_t{b} << 3) ^ (b >> 4));
    }
    return {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
}

std::optional<Driver::Bytes> Driver::exchangeBlock(const char* name, const Bytes& command, bool mifareFrame) {
    // Up to maxAttempts tries. Cancellation is checked only before a retry, so the first try is
    // always sent, and the handle is read again each time so that a removed tag ends the retries.
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
        if (attempt > 0 && cancelled())
            return std::nullopt;
        uint8_t handle = 0;
        {
            std::lock_guard lock(mMutex);
            if (!currentTag)
                return std::nullopt;
            handle = currentTag->handle;
        }
        logger.log(Log::Debug, "%s()", name);
        if (auto answer = parser.nfcBlockExchange(handle, command))
            return std::move(*answer);
        // Each failed try of a Mifare-framed command whose first byte is 0x1B sets authFailedAt to
        // now, which the detection and removal handlers then consult.
        if (mifareFrame && !command.empty() && command[0] == 0x1B) {
            std::lock_guard lock(mMutex);
            authFailedAt = clock.now();
        }
    }
    return std::nullopt;
}

bool Driver::ISO14443_TDX3(const Bytes& in, Bytes& out) {
    // The command ends with its CRC_A; without room for one there is no command to send.
    if (in.size() < 2)
        return false;
    // The caller's last two bytes are dropped before sending, and a CRC_A computed over the answer
    // is appended below. Example: a 4-byte input sends 2 bytes.
    const auto answer = exchangeBlock("ISO14443_TDX3_internal", Bytes(in.begin(), in.end() - 2), true);
    if (!answer)
        return false;
    out = *answer;
    const auto crc = crcA(out);
    out.insert(out.end(), crc.begin(), crc.end());
    return true;
}

bool Driver::ISO14443_TDX4(const Bytes& in, Bytes& out) {
    // Sent and returned unchanged, without any CRC handling or authentication tracking.
    const auto answer = exchangeBlock("ISO14443_TDX4_internal", in, false);
    if (!answer)
        return false;
    out = *answer;
    return true;
}

bool Driver::ISO14443_getATS(Bytes&) {
    logger.log(Log::Error, "%s(): not implemented", "ISO14443_getATS");
    return false;
}

bool Driver::ISO14443_getATQB(Bytes&) {
    logger.log(Log::Error, "%s(): not implemented", "ISO14443_getATQB");
    return false;
}

// Zero counts as unavailable; info is filled only once parseDetectedTag has resolved this tag's
// type.
bool Driver::ISO14443_getATQA(uint16_t& atqa) {
    std::lock_guard lock(mMutex);
    if (!currentTag)
        return false;
    atqa = currentTag->info.atqa;
    return atqa != 0;
}

// Zero counts as unavailable, as for the ATQA.
bool Driver::ISO14443_getSAK(uint8_t& sak) {
    std::lock_guard lock(mMutex);
    if (!currentTag)
        return false;
    sak = currentTag->info.sak;
    return sak != 0;
}

// Driver slots 0 and 1 map to the parser's slots 1 and 2 in every SAM call below.
int Driver::ISO7816_slots() const {
    return samAccess ? 2 : 0;
}

int Driver::ISO7816_slotState(int slot) {
    if (!samAccess || slot < 0 || slot > 1)
        return 0;
    {
        std::lock_guard lock(mMutex);
        // A nonzero state is returned from the cache without asking the device; a zero one is
        // queried again.
        if (slotStates[slot] != 0)
            return slotStates[slot];
    }
    const auto answer = parser.samIoctl(static_cast<std::size_t>(slot + 1));
    if (!answer)
        return 0;
    const auto raw = static_cast<unsigned>(answer->state);
    int state = 0;
    // The result is 1 for an inactive card, 2 for an active one and 0 for no usable card, as the
    // log lines state.
    switch (answer->state) {
    case Ddm::SamState::Init:
    case Ddm::SamState::Deinit:
        state = 1;
        logger.log(Log::Info, "state=%u res=inactive", raw);
        break;
    case Ddm::SamState::Not:
    case Ddm::SamState::Off:
    case Ddm::SamState::Mute:
    case Ddm::SamState::Error:
        logger.log(Log::Info, "state=%u res=not_present", raw);
        break;
    case Ddm::SamState::Ok:
        state = 2;
        logger.log(Log::Info, "state=%u res=active", raw);
        break;
    }
    std::lock_guard lock(mMutex);
    slotStates[slot] = state;
    return state;
}

bool Driver::ISO7816_powerOn(int slot, Bytes* atr) {
    logger.log(Log::Debug, "%s()", "ISO7816_powerOn");
    // An out-of-range slot fails here, since ISO7816_slotState returns 0 for it.
    if (!samAccess || ISO7816_slotState(slot) == 0)
        return false;
    const auto ddmSlot = static_cast<std::size_t>(slot + 1);
    (void)parser.samDisable(ddmSlot);
    if (parser.samEnable(ddmSlot))
        return false;
    const auto start = clock.now();
    Ddm::SamSlotInfo last;
    bool answered = false;
    // Polls every 100 ms while the card reports Init, stopping at samPowerOnLimit, on cancellation
    // or when the parser stops; the first query comes only after the first sleep.
    while (parser.getIsRunning()) {
        sleep(100ms);
        if (clock.now() - start >= samPowerOnLimit || cancelled())
            break;
        const auto answer = parser.samIoctl(ddmSlot);
        if (!answer)
            return false;
        last = *answer;
        answered = true;
        if (last.state != Ddm::SamState::Init)
            break;
    }
    // A loop left before any answer, for example by cancellation during the first sleep, counts as
    // a failure, as does a slot without a card.
    if (!answered || last.state == Ddm::SamState::Not)
        return false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    if (last.state == Ddm::SamState::Ok) {
        logger.log(Log::Info,
                   "%s(): sam initialized after %zums (state=%s voltage=%s clock=%zu baudrate=%zu)",
                   "ISO7816_powerOn", static_cast<std::size_t>(elapsed.count()),
                   Ddm::toStr(last.state).c_str(), Ddm::toStr(last.voltage).c_str(),
                   static_cast<std::size_t>(last.clock), static_cast<std::size_t>(last.baud));
        if (atr)
            *atr = last.atr;
        return true;
    }
    logger.log(Log::Warning, "%s(%d): SAM state not OK (state=%s voltage=%s clock=%zu baudrate=%zu)",
               "ISO7816_powerOn", slot, Ddm::toStr(last.state).c_str(), Ddm::toStr(last.voltage).c_str(),
               static_cast<std::size_t>(last.clock), static_cast<std::size_t>(last.baud));
    return false;
}

bool Driver::ISO7816_powerOff(int slot) {
    logger.log(Log::Debug, "%s()", "ISO7816_powerOff");
    if (!samAccess)
        return false;
    // True when samDisable reports success.
    return !parser.samDisable(static_cast<std::size_t>(slot + 1));
}

bool Driver::ISO7816_setCommSettings(int, const CommSettings&) {
    // Accepted without any effect on the device.
    logger.log(Log::Debug, "%s(): not implemented", "ISO7816_setCommSettings");
    return true;
}

bool Driver::ISO7816_transceive(int slot, Bytes& in, Bytes& out) {
    if (!samAccess || slot < 0 || slot > 1)
        return false;
    {
        std::lock_guard lock(mMutex);
        // Only a slot whose state was cached as present, through ISO7816_slotState or
        // ISO7816_powerOn, is used.
        if (slotStates[slot] == 0)
            return false;
    }
    logger.log(Log::Debug, "Parser::samSelect(%d)", slot + 1);
    // samTransfer takes no slot, so the slot is selected before the transfer.
    if (parser.samSelect(static_cast<std::size_t>(slot + 1)))
        return false;
    logger.log(Log::Debug, "Parser::samTransfer(%d)", static_cast<int>(in.size()));
    const auto answer = parser.samTransfer(in);
    if (!answer)
        return false;
    out = *answer;
    return true;
}

bool Driver::ISO7816_exchangeTPDU(int, const TPDUHeader&, const Bytes*, Bytes*, int&) {
    logger.log(Log::Error, "%s(): not implemented", "ISO7816_exchangeTPDU");
    return false;
}

// Builds a short APDU: Lc only when nonzero and Le only when hasLe, each cut to one byte, so Le
// 256 becomes 0x00. Example: lc 2, data d1 d2, le 0 gives CLA INS P1 P2 02 d1 d2 00.
Driver::Bytes Driver::buildAPDU(const APDUHeader& header, const Bytes* in) {
    Bytes apdu{header.cla, header.ins, header.p1, header.p2};
    if (header.lc != 0)
        apdu.push_back(static_cast<uint8_t>(header.lc & 0xFF));
    if (in)
        apdu.insert(apdu.end(), in->begin(), in->end());
    if (header.hasLe)
        apdu.push_back(static_cast<uint8_t>(header.le & 0xFF));
    return apdu;
}

bool Driver::ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const Bytes* in, Bytes* out, int& sw) {
    logger.log(Log::Debug, "%s()", "ISO7816_exchangeAPDU");
    if (!samAccess || slot < 0 || slot > 1)
        return false;
    {
        std::lock_guard lock(mMutex);
        if (slotStates[slot] == 0)
            return false;
    }
    const auto answer = parser.samTransfer(buildAPDU(header, in));
    // Without a status word the answer is not an APDU response.
    if (!answer || answer->size() < 2)
        return false;
    const auto& bytes = *answer;
    // Example: an answer ending in 90 00 gives sw = 0x90*256 + 0 = 36864, and out receives the
    // bytes before those two.
    sw = bytes[bytes.size() - 2] * 256 + bytes[bytes.size() - 1];
    if (out)
        out->assign(bytes.begin(), bytes.end() - 2);
    return true;
}

bool Driver::updateFirmware(const std::string&, bool&, const std::function<void(int, int, int)>&) {
    // Always fails without touching the device.
    logger.log(Log::Error, "%s(): not implemented", "updateFirmware");
    return false;
}

} // namespace NFC::Devices::DdmHoptSchuler::ParkingTicketDispenser
