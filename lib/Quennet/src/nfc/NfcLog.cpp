/*
 * Maps each trace module to its fixed prefix and prints enabled lines through the process log at
 * debug level.
 */
#include "nfc/NfcLog.h"

#include "Log.h"

#include <cstdarg>
#include <string>

namespace NFC {

const char* Log::prefix(unsigned module) {
    switch (module) {
    case Reader:
        return "[NFCReader] ";
    case Crypto:
        return "[NFCCrypto] ";
    case Card:
        return "[Card]      ";
    case Sam:
        return "[SAM]       ";
    case ISO7816:
        return "[ISO7816]   ";
    case ISO14443:
        return "[ISO14443]  ";
    default:
        return "";
    }
}

void Log::print(Module module, const char* fmt, ...) {
    if (!enabled(module))
        return;
    // The prefix becomes part of the format string, so prefixes carry no % sign; a combined or
    // unknown module value prints with no prefix.
    const std::string format = std::string(prefix(module)) + fmt;
    va_list args;
    va_start(args, fmt);
    ::Log::vprint(::Log::Debug, format.c_str(), args);
    va_end(args);
}

} // namespace NFC
