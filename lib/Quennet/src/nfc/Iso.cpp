/*
 * Trace wrappers for card and SAM exchanges: each logs the outgoing bytes under its NFC log
 * module, forwards to the driver, logs what came back and returns the driver's result unchanged.
 */
#include "String.h"
#include "nfc/ISO14443.h"
#include "nfc/ISO7816.h"
#include "nfc/NfcLog.h"

namespace NFC {

namespace {
// The count includes the two status-word bytes printed after the data, so a 3-byte answer with sw
// 0x9000 shows as ( 5), the data, then 9000.
void logIn(unsigned module, const Driver::Bytes& out, int sw) {
    Log::print(static_cast<Log::Module>(module), "< (% 3d) %s%04X", static_cast<int>(out.size()) + 2,
               String::toHex(out).c_str(), sw & 0xFFFF);
}
} // namespace

bool ISO14443::TDX3(const Bytes& in, Bytes& out) {
    Log::print(Log::ISO14443, "> (% 3d) %s", static_cast<int>(in.size()), String::toHex(in).c_str());
    const bool ok = driver->ISO14443_TDX3(in, out);
    // Logged whether or not the exchange succeeded, showing whatever the driver left in out.
    Log::print(Log::ISO14443, "< (% 3d) %s", static_cast<int>(out.size()), String::toHex(out).c_str());
    return ok;
}

bool ISO14443::TDX4(const Bytes& in, Bytes& out) {
    Log::print(Log::ISO14443, "> (% 3d) %s", static_cast<int>(in.size()), String::toHex(in).c_str());
    const bool ok = driver->ISO14443_TDX4(in, out);
    Log::print(Log::ISO14443, "< (% 3d) %s", static_cast<int>(out.size()), String::toHex(out).c_str());
    return ok;
}

bool ISO7816::exchangeTPDU(const Driver::TPDUHeader& header, const Bytes* in, Bytes* out, int& sw) {
    const std::size_t data = in ? in->size() : 0;
    Log::print(Log::ISO7816, "> (% 3d) %02X%02X%02X%02X%02X%s", static_cast<int>(5 + data), header.cla,
               header.ins, header.p1, header.p2, header.p3, in ? String::toHex(*in).c_str() : "");
    const bool ok = driver->ISO7816_exchangeTPDU(mSlot, header, in, out, sw);
    // A null out is traced as an empty answer.
    logIn(Log::ISO7816, out ? *out : Bytes{}, sw);
    return ok;
}

bool ISO7816::exchangeAPDU(const Driver::APDUHeader& header, const Bytes* in, Bytes* out, int& sw) {
    const std::size_t data = in ? in->size() : 0;
    // Lc is traced as the header's low byte, not the data size; Le is appended only with hasLe,
    // and the count then adds one byte for it.
    const std::string le = header.hasLe ? String::format("%02X", header.le & 0xFF) : "";
    Log::print(Log::ISO7816, "> (% 3d) %02X%02X%02X%02X%02X%s%s",
               static_cast<int>(5 + data + (header.hasLe ? 1 : 0)), header.cla, header.ins, header.p1,
               header.p2, header.lc & 0xFF, in ? String::toHex(*in).c_str() : "", le.c_str());
    const bool ok = driver->ISO7816_exchangeAPDU(mSlot, header, in, out, sw);
    logIn(Log::ISO7816, out ? *out : Bytes{}, sw);
    return ok;
}

} // namespace NFC
