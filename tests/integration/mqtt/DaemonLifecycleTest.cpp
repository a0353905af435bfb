/*
 * Runs the daemon through start-up, signals, broker restarts and refused logins, and checks what
 * it leaves behind: the retained status and availability, its exit code and the order of its log
 * lines. Signals go to the real process through DaemonProcess. The number passed to waitForLog is
 * how many times a line must have appeared, which lets a test wait for a second or third
 * connection.
 */
#include "DaemonFixture.h"

#include <csignal>

namespace corvane::test {
namespace {

using json = nlohmann::json;

class DaemonLifecycle : public DaemonFixture {};

// The farewell is the no-driver status with "service" false, left retained on the broker.
TEST_F(DaemonLifecycle, SigtermLeavesAFarewellStatusAndExitsZero) {
    startAndObserve();
    daemon->signal(SIGTERM);
    const auto exit = daemon->waitExit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 0);
    const auto status = retained("status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->payload, noDriverStatus(false));

    const std::string log = daemon->log();
    const auto caught = log.find("Signal caught: ");
    const auto mqtt = log.find("Stopping mqtt...");
    const auto engine = log.find("Stopping engine...");
    const auto ended = log.find("Handler ended!");
    ASSERT_NE(caught, std::string::npos) << log;
    // find returns npos, the largest size_t, for a missing line, so each of these comparisons also
    // fails when its later line is absent; only the first line is asserted present.
    EXPECT_LT(caught, mqtt);
    // The last will goes out once the MQTT stop has begun, and the engine stops only after that.
    EXPECT_LT(mqtt, log.find("Publishing last will..."));
    EXPECT_LT(mqtt, engine);
    EXPECT_LT(engine, ended);
}

// B/availability: "online" while connected, "offline" after the farewell, and "offline" from the broker
// (the connection's will) when the daemon dies without one, within one and a half keep-alives.
TEST_F(DaemonLifecycle, AvailabilityIsOnlineThenOfflineAfterSigterm) {
    startAndObserve();
    const auto online = retained("availability");
    ASSERT_TRUE(online);
    EXPECT_EQ(online->payload, "online");
    EXPECT_TRUE(online->retained);
    daemon->signal(SIGTERM);
    ASSERT_TRUE(daemon->waitExit());
    const auto offline = retained("availability");
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->payload, "offline");
}

TEST_F(DaemonLifecycle, AvailabilityTurnsOfflineWhenTheDaemonIsKilled) {
    // A keep-alive of 1 s lets the broker notice the dead connection within about 1.5 s, well
    // inside the 10 s wait below.
    startAndObserve(json{{"keepAlive", 1}});
    ASSERT_TRUE(retained("availability"));
    const auto from = observer->mark();
    // SIGKILL cannot be caught, so no farewell is sent and "offline" can only come from the
    // connection's will.
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->waitExit());
    const auto offline = observer->waitFor(topic("availability"), from, std::chrono::seconds(10));
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->payload, "offline");
    // The status document stays as the daemon left it: only the availability tells.
    EXPECT_EQ(observer->messages(topic("status"), from).size(), 0u);
}

// Two stop signals in a row: the counts of 1 show the second starts no second shutdown.
TEST_F(DaemonLifecycle, SecondSignalChangesNothing) {
    startAndObserve();
    daemon->signal(SIGINT);
    daemon->signal(SIGTERM);
    const auto exit = daemon->waitExit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 0);
    EXPECT_EQ(daemon->countInLog("Signal caught: "), 1u);
    EXPECT_EQ(daemon->countInLog("Handler ended!"), 1u);
}

TEST_F(DaemonLifecycle, SignalDuringStartUpIsNotLost) {
    writeConfig();
    startDaemon();
    // From its first log line on, the daemon holds the stop signals until it is ready for them.
    ASSERT_TRUE(daemon->waitForLog(" started"));
    daemon->signal(SIGTERM);
    const auto exit = daemon->waitExit();
    ASSERT_TRUE(exit) << daemon->log();
    EXPECT_EQ(*exit, 0);
    EXPECT_EQ(daemon->countInLog("Handler ended!"), 1u);
}

// The observer is dropped before the broker stops and made anew afterwards, because its session
// ends with the broker.
TEST_F(DaemonLifecycle, SurvivesABrokerRestart) {
    startAndObserve();
    observer.reset();
    broker.stop();
    // Waiting for the disconnect ensures the daemon saw the broker go before it comes back.
    ASSERT_TRUE(daemon->waitForLog("Disconnected from MQTT Broker."));
    broker.start();
    // The restarted broker keeps nothing: what a new subscriber finds was published again.
    ASSERT_TRUE(daemon->waitForLog("Connected to MQTT Broker", 2, std::chrono::seconds(20))) << daemon->log();
    observe();
    ASSERT_TRUE(observer->waitFor(topic("metrics"))) << daemon->log();
    const auto status = retained("status");
    ASSERT_TRUE(status) << daemon->log();
    EXPECT_TRUE(status->retained);
    EXPECT_EQ(status->payload, noDriverStatus(true));
    for (const char* document : {"config", "info", "metrics"})
        EXPECT_TRUE(retained(document)) << document;
    // Subscribed again.
    EXPECT_EQ(rpc("reset", "after-restart")["completed"], true);
}

TEST_F(DaemonLifecycle, RefusedLoginIsLoggedAndRetried) {
    // A wrong password makes the broker refuse every login, and two failure lines show the daemon
    // tries again.
    writeConfig(json{{"password", "wrong"}});
    startDaemon();
    ASSERT_TRUE(daemon->waitForLog("Connection failed (reason=", 2, std::chrono::seconds(15)))
        << daemon->log();
    const std::string log = daemon->log();
    // Either reason text is accepted, since the wording of a refused login depends on the broker
    // and protocol version.
    EXPECT_TRUE(log.find("Connection failed (reason=Not authorized).") != std::string::npos ||
                log.find("Connection failed (reason=Bad user name or password).") != std::string::npos)
        << log;
    EXPECT_EQ(daemon->countInLog("Connected to MQTT Broker"), 0u);
    daemon->signal(SIGTERM);
    const auto exit = daemon->waitExit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 0);
}

TEST_F(DaemonLifecycle, PowerCycleIsRequestedOncePerResetEvenAfterReconnects) {
    // The tollen base "power" joined to the default reset path from the configuration.
    const std::string powerTopic = "power/psu/action/ticketDispenserReset/request/corvane-parked-state";
    startAndObserve(json{{"tollen", {{"base", "power"}}}});
    MqttTestClient board(broker.url(), "power-board");
    ASSERT_TRUE(board.connect());
    ASSERT_TRUE(board.subscribe("power/#"));

    EXPECT_EQ(rpc("reset", "1")["completed"], true);
    ASSERT_EQ(board.waitForCount(powerTopic, 1).size(), 1u);

    // Reconnect twice: the engine handlers must not be connected again.
    for (int round = 2; round <= 3; ++round) {
        broker.stop();
        broker.start();
        ASSERT_TRUE(daemon->waitForLog("Connected to MQTT Broker", round, std::chrono::seconds(20)));
    }
    observe();
    // The board reconnects and subscribes again because the restarted broker kept no session for
    // it.
    ASSERT_TRUE(board.connect());
    ASSERT_TRUE(board.subscribe("power/#"));
    const auto from = board.mark();
    EXPECT_EQ(rpc("reset", "2")["completed"], true);
    ASSERT_GE(board.waitForCount(powerTopic, 1, from).size(), 1u);
    EXPECT_EQ(rpc("reset", "3")["completed"], true);
    ASSERT_GE(board.waitForCount(powerTopic, 2, from).size(), 2u);
    // Answered after both resets, which gives a duplicate power request time to arrive; exactly
    // two requests means one per reset, so reconnecting did not attach the engine handlers again.
    EXPECT_EQ(rpc("status/get", "sentinel")["completed"], true);
    EXPECT_EQ(board.messages(powerTopic, from).size(), 2u);
    for (const auto& m : board.messages(powerTopic, from))
        EXPECT_EQ(m.payload, "");
}

TEST_F(DaemonLifecycle, TollenStateMachineMessagesNeverStopTheService) {
    startAndObserve(json{{"tollen", {{"base", "power"}}}});
    const std::string machine = "power/psu/status/state_machine";
    // The board publishes only after this subscription exists; otherwise the broker would drop its
    // messages unseen.
    ASSERT_TRUE(daemon->waitForLog("Subscribed to topic '" + machine + "'."));
    MqttTestClient board(broker.url(), "power-board");
    ASSERT_TRUE(board.connect());

    struct Case {
        const char* payload;
        bool errorReport;
    };
    // Anything but a JSON object is reported; an object is taken, whatever its message.
    const Case cases[] = {{"[1]", true},
                          {"null", true},
                          {"\"SHUTDOWN\"", true},
                          {"\xff", true},
                          {"{", true},
                          {"{}", false},
                          {R"({"message":"RUNNING"})", false},
                          {R"({"message":"SHUTDOWN"})", false},
                          {R"({"message":null})", false}};
    std::size_t handled = 0;
    for (const Case& c : cases) {
        const auto from = observer->mark();
        ASSERT_TRUE(board.publish(machine, c.payload));
        // Each handled message adds one "Request ..." log line, so the expected count grows by one
        // per case.
        ASSERT_TRUE(daemon->waitForLog("Request " + machine + ": ", ++handled)) << c.payload;
        // Everything the daemon published while handling it is delivered before this answer.
        EXPECT_EQ(rpc("status/get", "after-tollen")["completed"], true);
        const auto errors = observer->messages(topic("error"), from);
        // An error report must name the state-machine topic as its command.
        ASSERT_EQ(errors.size(), c.errorReport ? 1u : 0u) << c.payload;
        if (c.errorReport) {
            EXPECT_EQ(json::parse(errors.front().payload)["command"], machine);
        }
    }
}

} // namespace
} // namespace corvane::test
