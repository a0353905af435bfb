// The USB dispenser through the whole daemon: a print RPC of a one-line ticket over MQTT against the
// emulated dispenser, and what is left of its time once the broker's own round trip (a bare echo
// between two clients, alternated with the prints) and the emulator's own USB turnarounds are taken
// away; then the idle daemon with the dispenser attached (CPU and resident memory over a while).
//
// Usage: bench_ddm_print [prints (default 300)] [idle seconds (default 60)] [daemon binary]
//                        [extra daemon arguments, e.g. --verbose 0]
// Each log line goes through syslog(3); on a machine without a syslog daemon glibc writes it to the
// console instead, which costs milliseconds per line: compare with --verbose 0 there.
// Starts its own mosquitto on a free loopback port and the emulator with the daemon under it in a
// scratch directory; the daemon logs to a file there (-e).

#include "DdmEmulator.h"
#include "MosquittoBroker.h"
#include "MqttRoundTrip.h"
#include "WorkDir.h"

#include <libusb-1.0/libusb.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdio.h>
#include <string>
#include <thread>
#include <unistd.h>

#ifndef CORVANE_BINARY_DIR
#define CORVANE_BINARY_DIR "."
#endif

using corvane::test::DdmEmulatorLauncher;
using corvane::test::MosquittoBroker;
using json = nlohmann::json;

namespace {

constexpr const char* kBase = "zelmo/tvm/paperticket/dispenser";
constexpr const char* kTicket = R"({"1": {"type": "text", "data": {"xpos": 10, "ypos": 20, "text": "AB"}}})";

// Child mode, run under the emulator: the bare libusb write+read turnaround of one request, printed
// as "turnaround <p50 ms> <p99 ms>".
int turnaround(int count) {
    libusb_context* context = nullptr;
    libusb_init(&context);
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, 0x1f36, 0x0900);
    if (!handle || libusb_claim_interface(handle, 0) != 0)
        return 1;
    unsigned char ping[] = {0x01, 0x01, 0x00, 0x02, 0x72, 0x01, 0x71};
    unsigned char answer[500];
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        int n = 0;
        if (libusb_bulk_transfer(handle, 0x01, ping, sizeof ping, &n, 1000) != 0 ||
            libusb_bulk_transfer(handle, 0x81, answer, sizeof answer, &n, 1000) != 0)
            return 1;
        samples.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    libusb_exit(context);
    const auto stats = bench::percentiles(samples);
    std::printf("turnaround %f %f\n", stats.p50, stats.p99);
    return 0;
}

bench::Stats emulatorTurnaround(const std::string& self, int count) {
    const std::string command = DdmEmulatorLauncher::binary() + " -- " + self + " --turnaround " +
                                std::to_string(count) + " 2>/dev/null";
    FILE* child = popen(command.c_str(), "r");
    if (!child)
        throw std::runtime_error("cannot run " + command);
    bench::Stats stats{};
    const int read = std::fscanf(child, "turnaround %lf %lf", &stats.p50, &stats.p99);
    if (pclose(child) != 0 || read != 2)
        throw std::runtime_error("no turnaround measured by " + command);
    return stats;
}

struct Usage {
    double cpuSeconds = 0;
    long rssKiB = 0;
};

Usage usageOf(pid_t pid) {
    Usage usage;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) // utime, stime
            usage.cpuSeconds += std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            usage.rssKiB = std::stol(line.substr(6));
    return usage;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--turnaround")
        return turnaround(std::atoi(argv[2]));
    const int prints = argc > 1 ? std::atoi(argv[1]) : 300;
    const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const std::string daemonBinary =
        std::filesystem::absolute(argc > 3 ? argv[3] : std::string(CORVANE_BINARY_DIR) + "/corvane").string();
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();

    corvane::test::WorkDir dir;
    try {
        const auto usb = emulatorTurnaround(self, 2000);

        MosquittoBroker broker;
        const json config = {{"mqtt",
                              {{"url", broker.url()},
                               {"username", MosquittoBroker::Username},
                               {"password", MosquittoBroker::Password}}},
                             {"device",
                              {{"rfid",
                                {{"internal", {{"port", corvane::test::freeLoopbackPort()}}},
                                 {"external", {{"port", corvane::test::freeLoopbackPort()}}}}}}}};
        std::ofstream(dir.path() / "corvane.json") << config.dump(4);

        const auto login = bench::loginOptions(MosquittoBroker::Username, MosquittoBroker::Password);
        mqtt::async_client client(broker.url(), "bench-requester");
        client.start_consuming();
        client.connect(login)->wait();
        client.subscribe(std::string(kBase) + "/+/response/+", 0)->wait();
        client.subscribe(std::string(kBase) + "/status", 0)->wait();
        client.subscribe("echo/response/+", 0)->wait();
        bench::Echo echo(broker.url(), login);

        DdmEmulatorLauncher launcher(dir.path().string());
        std::vector<std::string> daemonArgs{daemonBinary, "-e", "-f", "corvane.json", "-d", launcher.link()};
        for (int i = 4; i < argc; ++i)
            daemonArgs.emplace_back(argv[i]);
        launcher.start(daemonArgs);
        // Ready once a status says the dispenser is active.
        for (bool active = false; !active;) {
            auto message = client.try_consume_message_for(std::chrono::seconds(30));
            if (!message)
                throw std::runtime_error("the daemon did not report an active dispenser; see " +
                                         (dir.path() / "daemon.log").string());
            active = message->get_topic() == std::string(kBase) + "/status" &&
                     json::parse(message->to_string())["device"]["active"] == true;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1)); // the end of its initialisation

        const auto call = [&](const std::string& command, int id, const std::string& payload) {
            std::string answer;
            const double ms = bench::roundTrip(
                client, std::string(kBase) + "/" + command + "/request/" + std::to_string(id),
                std::string(kBase) + "/" + command + "/response/" + std::to_string(id), payload, &answer);
            if (json::parse(answer)["completed"] != true)
                throw std::runtime_error(command + " failed: " + answer);
            return ms;
        };

        // How many USB exchanges one print takes: its print-buffer and move requests (status reads that
        // the driver makes around it are not part of the RPC).
        launcher.emulator().clear();
        call("print", 0, kTicket);
        std::size_t exchanges = 0;
        for (const auto& frame : launcher.emulator().frames())
            exchanges += frame.toDevice && frame.bytes.size() > 4 &&
                         (frame.bytes[4] == 0xCD || frame.bytes[4] == 0x90);
        call("eject", 0, "{}");

        std::vector<double> printMs, echoMs;
        for (int i = 1; i <= prints; ++i) {
            echoMs.push_back(bench::roundTrip(client, "echo/request/" + std::to_string(i),
                                              "echo/response/" + std::to_string(i)));
            printMs.push_back(call("print", i, kTicket));
            call("eject", i, "{}");
        }
        const auto print = bench::percentiles(printMs);
        const auto bare = bench::percentiles(echoMs);

        const pid_t daemon = launcher.programPid();
        const Usage before = usageOf(daemon);
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        const Usage after = usageOf(daemon);
        launcher.stop();

        std::printf("prints: %d (one text line each, an eject after each), %zu USB exchanges per print\n",
                    prints, exchanges);
        std::printf("print RPC               p50 %8.3f ms   p99 %8.3f ms\n", print.p50, print.p99);
        std::printf("bare MQTT echo          p50 %8.3f ms   p99 %8.3f ms\n", bare.p50, bare.p99);
        std::printf("emulator USB turnaround p50 %8.3f ms   p99 %8.3f ms (one request)\n", usb.p50, usb.p99);
        std::printf("beyond broker + emulator p50 %7.3f ms   (print p50 - echo p50 - %zu x turnaround p50)\n",
                    print.p50 - bare.p50 - static_cast<double>(exchanges) * usb.p50, exchanges);
        std::printf("beyond broker + emulator p99 %7.3f ms   (same with p99s)\n",
                    print.p99 - bare.p99 - static_cast<double>(exchanges) * usb.p99);
        std::printf("idle %d s with the dispenser attached: CPU %.2f %%, RSS %ld KiB -> %ld KiB\n",
                    idleSeconds, 100.0 * (after.cpuSeconds - before.cpuSeconds) / idleSeconds, before.rssKiB,
                    after.rssKiB);
        client.disconnect()->wait();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\nthe end of the daemon's log:\n", e.what());
        std::ifstream log(dir.path() / "daemon.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);)
            lines.push_back(line);
        for (std::size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i)
            std::fprintf(stderr, "%s\n", lines[i].c_str());
        return 1;
    }
    return 0;
}
