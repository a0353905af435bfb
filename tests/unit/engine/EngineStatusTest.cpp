/*
 * Drives the engine's status tick, statusFunction(), against a FakeDevice through the shared
 * EngineTest fixture. The tests count its factoryCalls, the device's start, ping, launch, park and
 * status calls, and the status callbacks. They cover creating and initialising a driver, reporting
 * only on change, retrying after failure, re-initialising when the device is inactive,
 * power-cycling a parked path, and the command lock that ticks, callbacks and commands share. The
 * last tests start the engine's own timer and check its period as set from the configuration.
 */
#include "EngineTestSupport.h"

#include <future>

namespace engine_test {
namespace {

using EngineStatusTest = EngineTest;

// A default Status, which the engine reports as just {"active": false}.
Status inactive() {
    return Status();
}

TEST_F(EngineStatusTest, NoDriverIsRetriedEveryTickWithoutCallbacks) {
    // With a throwing factory, each tick tries again to create a driver.
    factoryThrows = true;
    auto& e = makeEngine();
    int callbacks = 0;
    e.addStatusCallback([&](const Status&) { ++callbacks; });
    LogCapture log;
    e.statusFunction();
    e.statusFunction();
    e.statusFunction();
    EXPECT_EQ(factoryCalls, 3);
    EXPECT_EQ(log.count("[Engine] Initialize: no driver active"), 3);
    EXPECT_EQ(callbacks, 0);
    // The tick left the command lock free, so dispose() returns an error at once and does not
    // block.
    EXPECT_EQ(e.dispose(), make_error_code(ErrorCode::WrongDeviceConfiguration)) << "the lock is free";
}

TEST_F(EngineStatusTest, FirstTickInitialisesTheDriverAndReportsItOnce) {
    auto& e = makeEngine();
    std::vector<json> reported;
    e.addStatusCallback([&](const Status& status) { reported.push_back(status.toJson()); });
    e.statusFunction();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_TRUE(reported[0]["active"].get<bool>());
    EXPECT_EQ(device->starts, 1);
    EXPECT_EQ(device->pings, 1);
    EXPECT_EQ(device->launches, 1);

    const auto events = device->eventLog();
    const std::vector<std::string> order{"start", "ping", "launchExtra"};
    // Only the first three events are compared, in the order start, ping, launchExtra; later
    // status reads may follow them.
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3), order);
}

// The service publishes what getStatus() returns (at connect, for status/get). A device lost after
// that, before the status timer ever reported it, must still be reported inactive: the retained status
// used to say "active" for good when the dispenser went away during its initialisation's last step.
TEST_F(EngineStatusTest, AStatusHandedOutByGetStatusCountsAsReported) {
    auto& e = makeEngine();
    std::vector<json> reported;
    e.addStatusCallback([&](const Status& status) { reported.push_back(status.toJson()); });
    device->statusError = true; // the initialisation's last status read fails
    e.statusFunction();
    // An initialisation whose final status read fails reports nothing.
    EXPECT_TRUE(reported.empty());

    device->statusError = false;
    // This status handed out by getStatus() is taken as the last one reported.
    EXPECT_TRUE(e.getStatus().getIsActive()); // what the service publishes meanwhile

    device->statusError = true; // and then the device is gone
    // The failing read now differs from the active status handed out, so it is reported as
    // inactive.
    e.statusFunction();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_FALSE(reported[0]["active"].get<bool>());
}

TEST_F(EngineStatusTest, CallbacksRunInOrderOncePerChange) {
    auto& e = makeEngine();
    std::vector<std::string> calls;
    e.addStatusCallback([&](const Status&) { calls.push_back("first"); });
    e.addStatusCallback([&](const Status&) { calls.push_back("second"); });
    e.statusFunction();
    e.statusFunction();
    e.statusFunction();
    // Callbacks run in the order they were added. Three identical ticks give a single round.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"})) << "equal statuses are reported once";

    device->setStatus(activeStatus(false, true)); // one sensor changes
    // One changed sensor gives one more round, so four calls in all. The driver is kept, so the
    // factory still ran only once.
    e.statusFunction();
    e.statusFunction();
    EXPECT_EQ(calls.size(), 4u);
    EXPECT_EQ(factoryCalls, 1);
}

TEST_F(EngineStatusTest, CallbackOfTheInitialisingTickMayUseLockedCommands) {
    auto& e = makeEngine();
    std::string version;
    e.addStatusCallback([&](const Status&) {
        // The guard makes only the first call fetch the version. That call takes the command lock
        // from inside the initialising tick without blocking.
        if (version.empty())
            version = e.getFirmwareVersion().value_or("none");
    });
    e.statusFunction();
    EXPECT_EQ(version, "1.2.3");
}

TEST_F(EngineStatusTest, ThrowingCallbackIsLoggedAndTheNextTickRuns) {
    auto& e = makeEngine();
    int calls = 0;
    e.addStatusCallback([&](const Status&) {
        ++calls;
        throw std::runtime_error("callback failed");
    });
    LogCapture log;
    e.statusFunction();
    EXPECT_TRUE(log.contains("[Engine] StatusFunction: callback failed")) << log.text();
    // A dispose() that returns zero shows the exception did not keep the command lock held.
    EXPECT_EQ(e.dispose().value(), 0) << "the lock was released";

    // A changed status brings the throwing callback a second call, so the poll went on after the
    // first throw.
    device->setStatus(activeStatus(true));
    e.statusFunction();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(log.count("StatusFunction: callback failed"), 2);
    EXPECT_EQ(e.dispose().value(), 0);
}

struct FailingStep {
    const char* name;
    bool failStart;
    // The error the chosen step returns.
    ErrorCode code;
};

class InitialisationFailureTest : public EngineTest, public ::testing::WithParamInterface<FailingStep> {};

TEST_P(InitialisationFailureTest, DriverIsDiscardedAndRetriedNextTick) {
    const auto& param = GetParam();
    {
        std::lock_guard<std::mutex> lock(device->mutex);
        (param.failStart ? device->startResult : device->pingResult) = make_error_code(param.code);
    }
    auto& e = makeEngine();
    int callbacks = 0;
    e.addStatusCallback([&](const Status&) { ++callbacks; });
    e.statusFunction();
    // A failed step destroys the driver, skips launchExtra and leaves no model.
    EXPECT_EQ(device->live, 0);
    EXPECT_EQ(device->launches, 0);
    EXPECT_FALSE(e.getModel().has_value());
    // The next tick builds a new driver, and no callback has run.
    e.statusFunction();
    EXPECT_EQ(factoryCalls, 2);
    EXPECT_EQ(callbacks, 0);

    {
        std::lock_guard<std::mutex> lock(device->mutex);
        device->startResult.clear();
        device->pingResult.clear();
    }
    // With both results cleared, the third tick initialises and reports once.
    e.statusFunction();
    EXPECT_EQ(device->live, 1);
    EXPECT_EQ(callbacks, 1);
}

INSTANTIATE_TEST_SUITE_P(Steps, InitialisationFailureTest,
                         ::testing::Values(FailingStep{"start", true, ErrorCode::UsbError},
                                           FailingStep{"ping", false, ErrorCode::Timeout}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineStatusTest, ThrowingStartIsContainedAndLeavesTheDriver) {
    {
        std::lock_guard<std::mutex> lock(device->mutex);
        device->throwOnStart = true;
    }
    auto& e = makeEngine();
    LogCapture log;
    e.statusFunction();
    // The exception from start() is caught by the tick and logged with the tick's prefix.
    EXPECT_TRUE(log.contains("[Engine] StatusFunction: cannot open the fake port")) << log.text();
    // Unlike a start() that returns an error, the throw leaves the driver alive.
    EXPECT_EQ(device->live, 1);
    EXPECT_EQ(e.dispose().value(), 0) << "the lock was released";
}

TEST_F(EngineStatusTest, InactiveDeviceIsReportedOnceAndReinitialisedEveryTick) {
    auto& e = makeEngine();
    std::vector<json> reported;
    e.addStatusCallback([&](const Status& status) { reported.push_back(status.toJson()); });
    e.statusFunction();
    ASSERT_EQ(reported.size(), 1u);

    device->setStatus(inactive());
    LogCapture log;
    e.statusFunction();
    e.statusFunction();
    ASSERT_EQ(reported.size(), 2u);
    // The inactive report holds only the active flag.
    EXPECT_EQ(reported[1], json({{"active", false}}));
    // The first driver, then one new driver for each of the two inactive ticks, makes 3; live 1
    // shows only one exists at a time.
    EXPECT_EQ(factoryCalls, 3);
    EXPECT_EQ(log.count("[Engine] Initialize: status reports not active"), 2);
    EXPECT_EQ(device->live, 1);
}

TEST_F(EngineStatusTest, DriverInitialisedInactiveIsInitialisedAgainOnlyByTheNextTick) {
    device->setStatus(inactive());
    auto& e = makeEngine();
    e.statusFunction();
    EXPECT_EQ(factoryCalls, 1) << "no second initialisation in the tick that created the driver";

    // The next tick re-initialises while it holds the command lock: a command issued while the
    // driver starts waits until start and ping are done.
    device->startGate.close();
    // The second start blocks on the closed gate while the tick holds the command lock.
    auto tick = std::async(std::launch::async, [&] { e.statusFunction(); });
    // entered() counts 2 because the first tick's start also passed through the gate.
    ASSERT_TRUE(waitUntil([&] { return device->startGate.entered() == 2; }));
    auto command = std::async(std::launch::async, [&] { return e.dispose(); });
    // Gives a dispose() that does not wait for the lock time to reach the device before start and
    // ping are done.
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // give a wrong implementation its chance
    device->startGate.open();
    tick.get();
    command.get();
    EXPECT_EQ(factoryCalls, 2);

    const auto events = device->eventLog();
    const auto secondPing =
        std::find(std::find(events.begin(), events.end(), "ping") + 1, events.end(), "ping");
    const auto dispose = std::find(events.begin(), events.end(), "dispose");
    ASSERT_NE(secondPing, events.end());
    ASSERT_NE(dispose, events.end());
    // dispose comes after the second ping, so the command waited for the whole re-initialisation.
    EXPECT_GT(dispose - events.begin(), secondPing - events.begin());
}

TEST_F(EngineStatusTest, ParkedPathIsPowerCycledFourTimesThenAccepted) {
    device->setStatus(activeStatus(true));
    auto& e = makeEngine();
    std::atomic<int> powerCycles{0};
    // The count is atomic, and the test waits for it with waitUntil(), so the signal may arrive on
    // another thread.
    e.powerCycleRequired.connect([&] { ++powerCycles; });
    std::vector<json> reported;
    e.addStatusCallback([&](const Status& status) { reported.push_back(status.toJson()); });

    for (int i = 0; i < 4; ++i) {
        // Each of the first four initialisations parks the driver, drops it and requests a power
        // cycle, and it reports nothing.
        e.statusFunction();
        EXPECT_EQ(device->live, 0) << "initialisation " << i + 1 << " drops the parked driver";
    }
    EXPECT_TRUE(waitUntil([&] { return powerCycles == 4; }));
    EXPECT_EQ(device->parks, 4);
    EXPECT_TRUE(reported.empty());

    // The fifth accepts the parked path, keeps the driver and reports isParked.
    e.statusFunction();
    EXPECT_EQ(factoryCalls, 5);
    EXPECT_EQ(device->live, 1) << "the fifth initialisation accepts the parked path";
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_TRUE(reported[0]["isParked"].get<bool>());

    // The accepted driver is reused with no new factory call. The 50 ms wait gives any stray
    // power-cycle request time to show.
    e.statusFunction();
    EXPECT_EQ(factoryCalls, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(powerCycles, 4);
}

TEST_F(EngineStatusTest, StartedEnginePollsAndReportsTheFirstActiveStatus) {
    writeFastConfig();
    auto& e = makeEngine();
    std::atomic<int> callbacks{0};
    e.addStatusCallback([&](const Status&) { ++callbacks; });
    // activate() returning a false, empty error code means success.
    ASSERT_FALSE(e.activate());
    e.start();
    EXPECT_TRUE(waitUntil([&] { return callbacks == 1; }));
    // The configuration pass of the initialisation restarted the timer from its own thread.
    const int polls = device->statusCalls;
    // The polls keep coming after the first report, so the timer restarted during initialisation
    // is still running, at 20.
    EXPECT_TRUE(waitUntil([&] { return device->statusCalls > polls + 3; }));
    EXPECT_TRUE(e.statusTimer().running());
    EXPECT_EQ(e.statusTimer().interval(), 20);
}

TEST_F(EngineStatusTest, ChangedStatusPeriodTakesEffect) {
    writeFastConfig();
    auto& e = makeEngine();
    ASSERT_FALSE(e.activate());
    e.start();
    ASSERT_TRUE(waitUntil([&] { return device->launches == 1; }));
    // The new period restarts the running timer at 250 and is written to the config file.
    EXPECT_EQ(e.setConfig({{"statusPeriod", 250}}).value(), 0);
    EXPECT_TRUE(waitUntil([&] { return e.statusTimer().running() && e.statusTimer().interval() == 250; }));
    EXPECT_EQ(configOnDisk()["statusPeriod"], 250);
    const int polls = device->statusCalls;
    EXPECT_TRUE(waitUntil([&] { return device->statusCalls > polls; })) << "the poll goes on";
}

TEST_F(EngineStatusTest, PeriodChangedWhileStoppedIsUsedAtTheNextStart) {
    writeFastConfig();
    auto& e = makeEngine();
    ASSERT_FALSE(e.activate());
    // Setting the period while stopped does not start the timer; start() then uses the stored 300.
    e.setConfig({{"statusPeriod", 300}});
    EXPECT_FALSE(e.statusTimer().running());
    e.start();
    EXPECT_EQ(e.statusTimer().interval(), 300);
}

} // namespace
} // namespace engine_test
