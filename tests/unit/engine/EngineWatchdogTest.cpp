#include "EngineTestSupport.h"
#include "NotifySocket.h"
#include "ServiceNotifier.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace engine_test {
namespace {

using zelmo::Corvane::SystemdNotifier;

// What systemd hands a service with WatchdogSec=: the notification socket and the watchdog limit for
// this very process. Set before any engine thread exists; the engine is gone before it is taken back.
class ServiceManagerEnvironment {
public:
    ServiceManagerEnvironment(const std::string& socket, std::unique_ptr<TestEngine>& engine)
        : mEngine(engine) {
        ::setenv("NOTIFY_SOCKET", socket.c_str(), 1);
        ::setenv("WATCHDOG_USEC", "200000", 1);
        ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
    }
    ~ServiceManagerEnvironment() {
        mEngine.reset();
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
    }
    ServiceManagerEnvironment(const ServiceManagerEnvironment&) = delete;
    ServiceManagerEnvironment& operator=(const ServiceManagerEnvironment&) = delete;

private:
    std::unique_ptr<TestEngine>& mEngine;
};

TEST_F(EngineTest, WatchdogKeepAlivesComeWithTheStatusPollAndStopWhileItHangs) {
    constexpr int period = 10;
    corvane::test::NotifySocket socket((dir.path() / "notify").string());
    ServiceManagerEnvironment environment(socket.path(), engine);
    auto notifier = std::make_shared<SystemdNotifier>();
    ASSERT_TRUE(notifier->watchdogLimit());

    writeFastConfig(period);
    auto opts = options();
    opts.notifier = notifier;
    engine = std::make_unique<TestEngine>("/dev/fakeDispenser", configFile.string(), opts);
    ASSERT_FALSE(engine->activate());
    engine->start();

    // While the poll comes round, so do the keep-alives.
    ASSERT_TRUE(waitUntil([&] { return device->statusCalls > 0; }));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(socket.waitFor("WATCHDOG=1"));

    // The poll hangs in the driver's status call: the tick thread never returns, so nothing more is
    // sent. What the earlier ticks sent is read away first.
    device->statusGate.close();
    const int entered = device->statusGate.entered();
    ASSERT_TRUE(waitUntil([&] { return device->statusGate.entered() > entered; }));
    socket.drain();
    const auto late = socket.receive(std::chrono::milliseconds(30 * period));
    EXPECT_FALSE(late) << "sent while the poll hangs: " << late.value_or("");

    // A poll that completes again brings them back.
    device->statusGate.open();
    EXPECT_TRUE(socket.waitFor("WATCHDOG=1"));
    engine->stop();
}

TEST_F(EngineTest, WithoutAServiceManagerTheNotifierStaysQuiet) {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    SystemdNotifier notifier;
    EXPECT_FALSE(notifier.watchdogLimit());
    // No socket to reach: each call returns at once without effect.
    notifier.ready();
    notifier.keepAlive();
    notifier.stopping();
}

} // namespace
} // namespace engine_test
