// TLV messages as an NFC server client sends them: parsed, taken apart and written back.
#include "nfc/Message.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<unsigned char> bytes(data, data + size);
    Message m(bytes);
    const auto again = m.serialize();
    if (m.valid() && again != bytes)
        __builtin_trap(); // a complete message must write back exactly as it was read
    Message copy(again);
    if (!copy.valid())
        __builtin_trap();
    for (const int tag : m.tags()) {
        (void)m.contains(tag);
        switch (tag % 3) {
        case 0:
            (void)m.popInt(tag);
            break;
        case 1:
            (void)m.popVec(tag);
            break;
        default:
            (void)m.popStr(tag);
            break;
        }
    }
    if (!m.tlvs().empty())
        __builtin_trap();
    return 0;
}
