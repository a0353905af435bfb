// How long the daemon takes to be back on a broker that restarted: the broker is killed (like a
// crash) and started again at once, a number of times; each sample is the time from the broker
// accepting connections again to the daemon's retained "online" availability reaching a watcher.
//
// Usage: bench_reconnect [restarts (default 30)] [daemon binary (default build/corvane)]
//                        [extra daemon arguments]
// The broker keeps nothing over a restart, so the "online" a watcher sees afterwards was published by
// the daemon's new connection. The daemon runs without a dispenser in a scratch directory and logs to
// a file there (-e).

#include "MosquittoBroker.h"
#include "MqttRoundTrip.h"
#include "WorkDir.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef CORVANE_BINARY_DIR
#define CORVANE_BINARY_DIR "."
#endif

using corvane::test::MosquittoBroker;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAvailability = "zelmo/tvm/paperticket/dispenser/availability";

pid_t spawn(std::vector<std::string> args, const std::string& dir, const std::string& log) {
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (chdir(dir.c_str()) != 0 || out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0)
        throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// Connects (retrying while the broker is away), subscribes to the availability and waits for "online".
// Returns false when it does not come within the limit. *connected: when the watcher's own
// connection was made, the floor of what is measured.
bool waitOnline(const std::string& url, const mqtt::connect_options& login, std::chrono::seconds limit,
                Clock::time_point* connected = nullptr) {
    const auto end = Clock::now() + limit;
    mqtt::async_client watcher(url, "bench-watcher");
    watcher.start_consuming();
    while (Clock::now() < end) {
        try {
            watcher.connect(login)->wait();
            break;
        } catch (const mqtt::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (!watcher.is_connected())
        return false;
    if (connected)
        *connected = Clock::now();
    watcher.subscribe(kAvailability, 0)->wait();
    bool online = false;
    while (!online && Clock::now() < end) {
        auto message = watcher.try_consume_message_for(std::chrono::milliseconds(100));
        online = message && message->get_topic() == kAvailability && message->to_string() == "online";
    }
    watcher.disconnect()->wait();
    return online;
}

} // namespace

int main(int argc, char** argv) {
    const int restarts = argc > 1 ? std::atoi(argv[1]) : 30;
    const std::string daemonBinary =
        std::filesystem::absolute(argc > 2 ? argv[2] : std::string(CORVANE_BINARY_DIR) + "/corvane").string();
    corvane::test::WorkDir dir;
    pid_t daemon = -1;
    int rc = 0;
    try {
        MosquittoBroker broker;
        std::ofstream(dir.path() / "corvane.json")
            << R"({"mqtt":{"url":")" << broker.url() << R"(","username":")" << MosquittoBroker::Username
            << R"(","password":")" << MosquittoBroker::Password << R"("}})";
        std::vector<std::string> args{daemonBinary,   "-e", "-f",
                                      "corvane.json", "-d", (dir.path() / "no-device").string()};
        for (int i = 3; i < argc; ++i)
            args.emplace_back(argv[i]);
        daemon = spawn(args, dir.path().string(), (dir.path() / "daemon.log").string());
        const auto login = bench::loginOptions(MosquittoBroker::Username, MosquittoBroker::Password);
        if (!waitOnline(broker.url(), login, std::chrono::seconds(30)))
            throw std::runtime_error("the daemon did not come online");

        std::vector<double> samples;
        std::vector<double> watcherSamples;
        for (int i = 0; i < restarts; ++i) {
            broker.stop();
            broker.start(); // returns once the broker accepts connections
            const auto back = Clock::now();
            Clock::time_point watcherConnected;
            if (!waitOnline(broker.url(), login, std::chrono::seconds(90), &watcherConnected))
                throw std::runtime_error("the daemon did not come back after restart " + std::to_string(i));
            samples.push_back(std::chrono::duration<double>(Clock::now() - back).count());
            watcherSamples.push_back(std::chrono::duration<double>(watcherConnected - back).count());
        }
        const auto stats = bench::percentiles(samples);
        const auto [lowest, highest] = std::minmax_element(samples.begin(), samples.end());
        std::printf("broker restarts: %d (killed, started again at once)\n", restarts);
        const auto watcher = bench::percentiles(watcherSamples);
        std::printf("back online after the broker accepts: p50 %.3f s  p99 %.3f s  min %.3f s  max %.3f s\n",
                    stats.p50, stats.p99, *lowest, *highest);
        std::printf("the watcher's own connection (floor): p50 %.3f s  p99 %.3f s\n", watcher.p50,
                    watcher.p99);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s (daemon log in %s)\n", e.what(), dir.path().c_str());
        rc = 1;
    }
    if (daemon > 0) {
        kill(daemon, SIGTERM);
        waitpid(daemon, nullptr, 0);
    }
    return rc;
}
