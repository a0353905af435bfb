#include "DaemonFixture.h"
#include "NotifySocket.h"

#include <algorithm>
#include <csignal>

namespace corvane::test {
namespace {

using json = nlohmann::json;

class DaemonServiceManager : public DaemonFixture {
protected:
    // Started as systemd starts a Type=notify unit with WatchdogSec=: a notification socket of its own
    // and a watchdog limit (no WATCHDOG_PID: the daemon's pid is not known before it starts).
    void startUnderServiceManager(const NotifySocket& socket, const std::string& watchdogUsec = "2000000") {
        daemon = std::make_unique<DaemonProcess>(
            dir.path(), std::vector<std::string>{"-f", "corvane.json", "-d", dir.file("no-such-device")},
            DaemonProcess::defaultBinary(),
            std::vector<std::string>{"NOTIFY_SOCKET=" + socket.path(), "WATCHDOG_USEC=" + watchdogUsec});
    }
};

TEST_F(DaemonServiceManager, ReadyBeforeTheFirstStatusKeepAlivesWhilePollingStoppingOnSigterm) {
    NotifySocket socket(dir.file("notify"));
    writeConfig(json::object(), json{{"statusPeriod", 50}});
    observe();
    const auto from = observer->mark();
    startUnderServiceManager(socket);

    ASSERT_TRUE(observer->waitFor(topic("status"), from)) << daemon->log();
    // Already queued when the first status document reached a client.
    const auto early = socket.drain();
    EXPECT_EQ(std::count(early.begin(), early.end(), "READY=1"), 1) << daemon->log();

    // The status poll comes round every 50 ms, each round a keep-alive.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(socket.waitFor("WATCHDOG=1")) << daemon->log();

    daemon->signal(SIGTERM);
    EXPECT_TRUE(socket.waitFor("STOPPING=1")) << daemon->log();
    const auto exit = daemon->waitExit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 0);
    const auto all = socket.received();
    EXPECT_EQ(std::count(all.begin(), all.end(), "READY=1"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), "STOPPING=1"), 1);
    EXPECT_EQ(daemon->countInLog("watchdog limit"), 0u);
}

TEST_F(DaemonServiceManager, WarnsWhenTheStatusPeriodIsNearTheWatchdogLimit) {
    NotifySocket socket(dir.file("notify"));
    writeConfig(json::object(), json{{"statusPeriod", 1500}});
    startUnderServiceManager(socket, "2000000");
    ASSERT_TRUE(socket.waitFor("READY=1")) << daemon->log();
    EXPECT_TRUE(daemon->waitForLog("statusPeriod 1500 ms is more than half the service manager's watchdog "
                                   "limit (2000 ms)"))
        << daemon->log();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->waitExit(), std::optional<int>(0));
}

} // namespace
} // namespace corvane::test
