// Round trip of one request to the USB dispenser emulator: through the transport and command layer
// (Parser::ping), next to the bare turnaround of the emulator seen through libusb (one bulk write,
// one bulk read, nothing else).
//
// Usage: bench_ddm_roundtrip [round trips (default 2000)]
// Runs itself under build/tools/ddm-emulator when started outside one.

#include "ddm/Parser.h"
#include "ddm/Transport.h"
#include "ddm/UsbDev.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef CORVANE_BINARY_DIR
// Without a definition from the build, the emulator path built in main resolves relative to the
// current working directory.
#define CORVANE_BINARY_DIR "."
#endif

using namespace DdmHoptSchuler::ParkingTicketDispenser;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the samples by value and sorts the copy, then picks each percentile at index q × (n − 1),
// truncated; with 2000 samples, p99 is element 1979 of the sorted list and max is the last.
void report(const char* name, std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    std::printf("%-34s n=%zu  p50=%7.1f us  p90=%7.1f us  p99=%7.1f us  max=%8.1f us\n", name, micros.size(),
                at(0.5), at(0.9), at(0.99), micros.back());
}

// Has no warm-up: every call is timed, and the first failed call ends the process with its index.
std::vector<double> measure(int count, const std::function<bool()>& once) {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!once()) {
            std::fprintf(stderr, "round trip %d failed\n", i);
            std::exit(1);
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return micros;
}

void bareLibusb(int count) {
    libusb_context* context = nullptr;
    libusb_init(&context);
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, 0x1f36, 0x0900);
    if (!handle || libusb_claim_interface(handle, 0) != 0) {
        std::fprintf(stderr, "cannot open the emulated dispenser\n");
        std::exit(1);
    }
    // Endpoint 0x01 is the bulk OUT endpoint and 0x81 the bulk IN endpoint; each transfer has a
    // 1000 ms timeout.
    unsigned char ping[] = {0x01, 0x01, 0x00, 0x02, 0x72, 0x01, 0x71};
    unsigned char answer[500];
    report("libusb write+read (emulator)", measure(count, [&] {
               int n = 0;
               // A round trip counts only if both transfers succeed and the answer holds more than
               // five bytes.
               return libusb_bulk_transfer(handle, 0x01, ping, sizeof ping, &n, 1000) == 0 &&
                      libusb_bulk_transfer(handle, 0x81, answer, sizeof answer, &n, 1000) == 0 && n > 5;
           }));
    // Interface 0 is released and the context closed here, before throughTransport opens the
    // device through its own UsbDev.
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    libusb_exit(context);
}

void throughTransport(int count) {
    Transport transport(std::make_unique<UsbDev>());
    Parser parser(transport);
    // A nonzero result from start() is treated as failure.
    if (transport.start()) {
        std::fprintf(stderr, "transport did not start\n");
        std::exit(1);
    }
    // ping() returning zero counts as a successful round trip, hence the negation.
    report("Transport + Parser::ping", measure(count, [&] { return !parser.ping(); }));
    transport.stop();
}

} // namespace

int main(int argc, char** argv) {
    // Re-executes this program under the emulator, passing its whole argv, argv[0] included, after
    // "--"; execv returns only if it fails.
    if (!std::getenv("DDM_EMULATOR_CONTROL")) {
        const std::string emulator = std::string(CORVANE_BINARY_DIR) + "/tools/ddm-emulator";
        std::vector<char*> args{const_cast<char*>(emulator.c_str()), const_cast<char*>("--")};
        args.insert(args.end(), argv, argv + argc);
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::perror("cannot run the emulator");
        return 1;
    }
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    Log::setLevel(Log::Warning); // the per-request info lines are not what is measured
    bareLibusb(count);
    throughTransport(count);
    return 0;
}
