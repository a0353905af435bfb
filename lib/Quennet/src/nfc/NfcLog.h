#pragma once

#include <atomic>

namespace NFC {

// Switchable trace of the NFC classes; every line goes to the process log at debug level behind the
// module's 12-character prefix.
class Log {
public:
    enum Module : unsigned {
        Reader = 1,
        Crypto = 2,
        Card = 4,
        Sam = 8,
        ISO7816 = 16,
        ISO14443 = 32,
    };

    static void enable(Module module) { modules |= module; }
    static void disable(Module module) { modules &= ~static_cast<unsigned>(module); }
    static bool enabled(Module module) { return (modules & module) != 0; }
    static const char* prefix(unsigned module);
    static void print(Module module, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

private:
    static inline std::atomic<unsigned> modules{0xFF};
};

} // namespace NFC
