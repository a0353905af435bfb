// A firmware file as it is dropped into the firmware folder, read by the S-record loader. Whatever the
// file holds, the loader either refuses it or hands out boot-loader packets of the documented shape whose
// image has exactly the CRC it reports.
#include "dispensers/eltra/Firmware.h"

#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using zelmo::Corvane::Dispensers::EltraSistemi::Firmware;
using zelmo::Corvane::Dispensers::EltraSistemi::FirmwareImage;

namespace {

// One file per process, rewritten for every input: the loader only ever takes a path.
std::string gPath;

bool writeInput(const uint8_t* data, size_t size) {
    std::ofstream out(gPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out.flush());
}

// Lines whose second character names an S1 or S2 record: no file can give more packets than that.
std::size_t dataRecordLines(const uint8_t* data, size_t size) {
    std::size_t lines = 0;
    std::size_t column = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            column = 0;
            continue;
        }
        if (column++ == 1 && (data[i] == '1' || data[i] == '2'))
            ++lines;
    }
    return lines;
}

void removeInput() {
    std::remove(gPath.c_str());
}

void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setlogmask(LOG_MASK(LOG_EMERG));
    gPath = "/dev/shm/corvane-fuzz-srecord-" + std::to_string(getpid()) + ".s19";
    std::atexit(removeInput);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!writeInput(data, size))
        return 0;

    Firmware firmware;
    const bool opened = firmware.open(gPath);
    check(firmware.opened() == opened);
    check(firmware.filename() == gPath);
    if (!opened) {
        check(firmware.bytes().empty());
        return 0;
    }

    const auto& packets = firmware.bytes();
    check(packets.size() <= dataRecordLines(data, size));
    for (const auto& packet : packets) {
        // n, 0x01, a 24-bit global address in the 0x400000-0x7FFFFF window of the paged flash, n bytes.
        check(packet.size() >= 5);
        check(packet[1] == 0x01);
        check(packet.size() == 5u + packet[0]);
        check((packet[2] & 0xC0) == 0x40);
    }
    // The boot loader checksums what the packets write; the file's CRC has to match it, or every
    // upgrade of such a file would end with a CRC mismatch.
    check(firmware.crc() == Firmware::crcOfPackets(packets));
    static const uint16_t erasedCrc = FirmwareImage().crc();
    if (packets.empty())
        check(firmware.crc() == erasedCrc);
    return 0;
}
