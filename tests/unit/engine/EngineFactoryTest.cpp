/*
 * Checks how the engine picks and builds a dispenser driver for a configured device path.
 * FactoryEngine exposes the engine's protected factory members, can swap in its own attribute
 * table, and records every path handed to the serial fallback, which it answers with a FakeDriver
 * on a shared FakeDevice. The fixture gives each engine a clock it moves only through advance(),
 * so throttled warnings can be checked at exact times. Tests call driverFactory() or
 * statusFunction() directly and read the command runner's calls, captured log lines and
 * serialPaths.
 */
#include "EngineTestSupport.h"

#include "dispensers/eltra/Driver.h"

#include <fcntl.h>
#include <stdlib.h>

namespace engine_test {
namespace {

using Clock = std::chrono::steady_clock;

// The engine's own device detection, with the serial fallback and optionally the table replaced so
// the choice can be observed without real hardware.
class FactoryEngine : public Engine {
public:
    using Engine::driverFactory;
    using Engine::Engine;
    using Engine::FactoryEntry;
    using Engine::statusFunction;

    // The engine's own table, which the factoryTable() override would hide once table is set.
    std::vector<FactoryEntry> realTable() const { return Engine::factoryTable(); }

    // An injected table replaces the real one completely; with none set, the engine's table is
    // used.
    std::vector<FactoryEntry> factoryTable() const override {
        return table ? *table : Engine::factoryTable();
    }
    // Records the path the engine passes to the serial fallback, so tests can tell the configured
    // path from the resolved node. No real port is opened.
    std::unique_ptr<Dispensers::Driver> serialDriver(const std::string& path) const override {
        serialPaths.push_back(path);
        return std::make_unique<FakeDriver>(device);
    }

    std::optional<std::vector<FactoryEntry>> table;
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    // Mutable because serialDriver() is a const override.
    mutable std::vector<std::string> serialPaths;
};

class EngineFactoryTest : public EngineTest {
protected:
    Engine::Options factoryOptions() {
        Engine::Options opts;
        opts.commandRunner = runner;
        opts.applicationDirectory = appDir.string();
        // The engine reads the fake time under the same mutex advance() takes, so the time can be
        // moved while an engine thread reads it.
        opts.clock = [this] {
            std::lock_guard<std::mutex> lock(clockMutex);
            return now;
        };
        return opts;
    }
    FactoryEngine& makeFactoryEngine(const std::string& devicePath = "/dev/fakeDispenser") {
        // Replaces any earlier engine, so each call starts with fresh per-engine state such as the
        // warning throttle.
        factoryEngine = std::make_unique<FactoryEngine>(devicePath, configFile.string(), factoryOptions());
        return *factoryEngine;
    }
    void advance(std::chrono::seconds by) {
        std::lock_guard<std::mutex> lock(clockMutex);
        now += by;
    }
    void TearDown() override {
        // The engine goes first, so it is gone before the base fixture's teardown runs; its clock
        // still captures this fixture.
        factoryEngine.reset();
        EngineTest::TearDown();
    }

    // A pseudo-terminal pair; the slave's path is returned, the master stays open with the fixture.
    std::string pseudoTerminal() {
        // The master end must stay open for as long as the slave path is used, so it is kept in
        // master and closed by the destructor.
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        EXPECT_EQ(::grantpt(master), 0);
        EXPECT_EQ(::unlockpt(master), 0);
        return ::ptsname(master);
    }
    ~EngineFactoryTest() override {
        if (master >= 0)
            ::close(master);
    }

    int master = -1;
    std::mutex clockMutex;
    // Starts far from the steady clock's zero. Only advance() moves it, so elapsed times in the
    // tests are exact.
    Clock::time_point now = Clock::time_point(std::chrono::hours(24 * 365 * 50));
    std::unique_ptr<FactoryEngine> factoryEngine;
};

TEST_F(EngineFactoryTest, AsksUdevToReplayTheDispenserWithoutAShell) {
    auto& e = makeFactoryEngine();
    e.driverFactory("/dev/null");
    // Each argument is its own element of the argv vector, with no shell command line. The udev
    // trigger is asked for even when the path is /dev/null.
    const std::vector<std::string> expected{"udevadm",
                                            "trigger",
                                            "--action=add",
                                            "--subsystem-match=usb",
                                            "--attr-match=idVendor=1f36",
                                            "--attr-match=idProduct=0900"};
    ASSERT_EQ(runner->calls().size(), 1u);
    EXPECT_EQ(runner->calls()[0], expected);
}

TEST_F(EngineFactoryTest, MissingDeviceThrowsAndIsLoggedOncePerMinute) {
    const std::string missing = (dir.path() / "no-such-device").string();
    auto& e = makeFactoryEngine(missing);
    const std::string line = "[Engine] Could not open device '" + missing + "': No such file or directory";
    LogCapture log;

    // Each of the three attempts throws with the same plain message. The warning carries the path
    // and the system error, but only the first attempt logs it.
    for (int i = 0; i < 3; ++i) {
        try {
            e.driverFactory(missing);
            FAIL() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Could not open device");
        }
    }
    EXPECT_EQ(log.count(line), 1);
    EXPECT_EQ(runner->calls().size(), 3u) << "udev is asked at every attempt";

    // Sixty seconds is exactly one minute, which is not yet more than a minute, so nothing is
    // logged. One more second, 61 in all, logs the warning again.
    advance(std::chrono::seconds(60));
    EXPECT_THROW(e.driverFactory(missing), std::runtime_error);
    EXPECT_EQ(log.count(line), 1) << "not before more than a minute has passed";
    advance(std::chrono::seconds(1));
    EXPECT_THROW(e.driverFactory(missing), std::runtime_error);
    EXPECT_EQ(log.count(line), 2);

    // Another engine keeps its own record.
    FactoryEngine other(missing, configFile.string(), factoryOptions());
    EXPECT_THROW(other.driverFactory(missing), std::runtime_error);
    EXPECT_EQ(log.count(line), 3);
}

TEST_F(EngineFactoryTest, MissingDeviceMakesThePollRetryQuietly) {
    const std::string missing = (dir.path() / "no-such-device").string();
    auto& e = makeFactoryEngine(missing);
    LogCapture log;
    // Five ticks span only four seconds of fake time, so the open failure is warned once. Every
    // tick still logs that no driver is active.
    for (int i = 0; i < 5; ++i) {
        e.statusFunction();
        advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(log.count("Could not open device '" + missing + "'"), 1);
    EXPECT_EQ(log.count("[Engine] Initialize: no driver active"), 5);
    // With no driver, the locked command returns an error instead of blocking.
    EXPECT_EQ(e.dispose(), make_error_code(ErrorCode::WrongDeviceConfiguration));
}

struct LinkCase {
    const char* name;
    // The symlink's target as written, either absolute or relative to the link's folder.
    std::function<std::string(const fs::path& dir)> target; // what the link holds
    std::function<void(const fs::path& dir)> prepare;       // what must exist for the link to resolve
    // The path the engine must log after "->" once it has resolved the link.
    std::function<std::string(const fs::path& dir)> resolved;
};

class LinkResolutionTest : public EngineFactoryTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkResolutionTest, OpensTheResolvedPathAndServesTheConfiguredOne) {
    const auto& param = GetParam();
    const auto link = dir.path() / "paperTicketDispenser";
    if (param.prepare)
        param.prepare(dir.path());
    // The link is created after prepare(), so a target that must exist already does.
    fs::create_symlink(param.target(dir.path()), link);
    auto& e = makeFactoryEngine(link.string());
    LogCapture log;
    e.driverFactory(link.string());
    EXPECT_TRUE(
        log.contains("[Engine] Opening device " + link.string() + " -> " + param.resolved(dir.path())))
        << log.text();
}

// 245 characters on its own, ending in a dev folder. Joined under the temp directory with a
// 60-character leaf, it makes a target longer than 255 bytes.
const std::string kLongDev = std::string(120, 'd') + "/" + std::string(120, 'e') + "/dev";

INSTANTIATE_TEST_SUITE_P(
    Links, LinkResolutionTest,
    ::testing::Values(
        LinkCase{"AbsoluteUnderDev", [](const fs::path&) { return std::string("/dev/null"); }, nullptr,
                 [](const fs::path&) { return std::string("/dev/null"); }},
        // A relative target is relative to the link's own folder, as the kernel follows it.
        LinkCase{"RelativeIsTakenFromTheLinksFolder", [](const fs::path&) { return std::string("null"); },
                 [](const fs::path& d) { writeText(d / "null", ""); },
                 [](const fs::path& d) { return (d / "null").string(); }},
        LinkCase{"RelativeWithDevIsTakenFromTheLinksFolder",
                 [](const fs::path&) { return std::string("sub/dev/tty0"); },
                 [](const fs::path& d) { writeText(d / "sub" / "dev" / "tty0", ""); },
                 [](const fs::path& d) { return (d / "sub" / "dev" / "tty0").string(); }},
        // Upwards, as /dev/serial/by-id/x -> ../../ttyUSB0: the path is normalised.
        LinkCase{"RelativeUpwardsIsNormalised",
                 [](const fs::path& d) { return "../" + d.filename().string() + "/sub/../ttyX"; },
                 [](const fs::path& d) {
                     fs::create_directories(d / "sub");
                     writeText(d / "ttyX", "");
                 },
                 [](const fs::path& d) { return (d / "ttyX").string(); }},
        LinkCase{"LongerThan255Bytes",
                 [](const fs::path& d) { return (d / kLongDev / std::string(60, 'x')).string(); },
                 [](const fs::path& d) { writeText(d / kLongDev / std::string(60, 'x'), ""); },
                 [](const fs::path& d) { return (d / kLongDev / std::string(60, 'x')).string(); }},
        LinkCase{"AbsoluteOutsideDevIsKept", [](const fs::path& d) { return (d / "port").string(); },
                 [](const fs::path& d) { writeText(d / "port", ""); },
                 [](const fs::path& d) { return (d / "port").string(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineFactoryTest, LongLinkTargetIsReadWhole) {
    const auto target = (dir.path() / kLongDev / std::string(60, 'x')).string();
    // Guards the premise: the target must really be longer than 255 bytes for this test to mean
    // anything.
    ASSERT_GT(target.size(), 255u);
    writeText(target, "");
    const auto link = dir.path() / "l";
    fs::create_symlink(target, link);
    // The whole target comes back, not one cut off at 255 bytes.
    EXPECT_EQ(zelmo::Corvane::Helpers::readSymlink(link.string()), target);
}

TEST_F(EngineFactoryTest, PlainPathIsUsedAsItIs) {
    auto& e = makeFactoryEngine("/dev/null");
    LogCapture log;
    e.driverFactory("/dev/null");
    EXPECT_TRUE(log.contains("[Engine] Running factory on '/dev/null'"));
    // A path that is not a link is logged as resolving to itself.
    EXPECT_TRUE(log.contains("[Engine] Opening device /dev/null -> /dev/null"));
}

// A relative link is followed from its own folder, as the kernel does, never looked up under /dev: the
// node beside it is examined (a plain file: no udev entry, not a terminal, so no driver).
TEST_F(EngineFactoryTest, ARelativeLinkIsFollowedFromItsOwnFolder) {
    writeText(dir.path() / "corvane-missing-node", "");
    const auto link = dir.path() / "paperTicketDispenser";
    fs::create_symlink("corvane-missing-node", link);
    auto& e = makeFactoryEngine(link.string());
    LogCapture log;
    // A plain file gets no driver at all.
    EXPECT_EQ(e.driverFactory(link.string()), nullptr);
    EXPECT_TRUE(log.contains("[Engine] Opening device " + link.string() + " -> " +
                             (dir.path() / "corvane-missing-node").string()))
        << log.text();
    // The node was never looked up under /dev.
    EXPECT_FALSE(log.contains("/dev/corvane-missing-node"));
    // The serial fallback was not tried, since a plain file is not a terminal.
    EXPECT_TRUE(e.serialPaths.empty());
}

TEST_F(EngineFactoryTest, PseudoTerminalIsServedAsTheSerialPrinter) {
    const std::string slave = pseudoTerminal();
    const auto link = dir.path() / "printer";
    fs::create_symlink(slave, link);

    auto& e = makeFactoryEngine(link.string());
    LogCapture log;
    // The pty has no udev entry, so only the terminal check can give this driver.
    auto driver = e.driverFactory(link.string());

    EXPECT_NE(driver, nullptr);
    // The serial driver is built for the link as configured, not for the pty it resolves to.
    EXPECT_EQ(e.serialPaths, std::vector<std::string>{link.string()}) << "the configured path, not the pty";
    // Expected for a pseudo-terminal: said at Debug, not as an error at every initialisation.
    EXPECT_TRUE(log.contains("'" + slave + "' has no udev entry; a terminal: served as the serial printer"))
        << log.text();
    EXPECT_FALSE(log.contains("failed")) << log.text();
}

// Only a terminal can be the serial printer: a node udev does not know (a USB node whose entry is not
// ready yet, a plain file) or knows as something else gets no driver this time, with a warning once a
// minute, and the poll tries again.
TEST_F(EngineFactoryTest, ANodeThatIsNeitherADispenserNorATerminalGetsNoDriver) {
    const auto file = dir.path() / "not-a-device";
    writeText(file, "");
    for (const std::string& node : {std::string("/dev/null"), file.string()}) {
        auto& e = makeFactoryEngine(node);
        // The one entry matches no node used here, so its builder must never run. This shows a
        // table is consulted and then rejected.
        e.table = std::vector<FactoryEngine::FactoryEntry>{{{{"dev", "9:9"}}, [](const std::string&) {
                                                                ADD_FAILURE() << "wrong entry";
                                                                return std::unique_ptr<Dispensers::Driver>();
                                                            }}};
        LogCapture log;
        EXPECT_EQ(e.driverFactory(node), nullptr) << node;
        // A second attempt right away still gives no driver, and it logs nothing new.
        EXPECT_EQ(e.driverFactory(node), nullptr) << node;
        EXPECT_TRUE(e.serialPaths.empty()) << node;
        EXPECT_EQ(log.count("No driver for '" + node + "'"), 1u) << log.text();
        // 61 seconds is more than a minute, so the third attempt warns again. Each loop pass has a
        // new engine and a new capture, so the count starts over for the second node.
        advance(std::chrono::seconds(61));
        EXPECT_EQ(e.driverFactory(node), nullptr) << node;
        EXPECT_EQ(log.count("No driver for '" + node + "'"), 2u) << log.text();
    }
}

TEST_F(EngineFactoryTest, TableEntryMatchingTheDeviceBuildsItsDriverForTheResolvedPath) {
    // The major:minor match needs sysfs to describe /dev/null, so the test is skipped where it
    // does not.
    if (!fs::exists("/sys/dev/char/1:3/dev"))
        GTEST_SKIP() << "no sysfs entry for /dev/null here";
    const auto link = dir.path() / "nullLink";
    fs::create_symlink("/dev/null", link);
    auto& e = makeFactoryEngine(link.string());
    std::vector<std::string> built;
    auto make = [&](const std::string& tag) {
        return [&built, tag, this](const std::string& path) -> std::unique_ptr<Dispensers::Driver> {
            built.push_back(tag + ":" + path);
            return std::make_unique<FakeDriver>(device);
        };
    };
    // Entries are tried in order. The first also needs idVendor, which /dev/null lacks, so it is
    // passed over. The second has the wrong dev number. The third matches and wins, so the fourth,
    // though equal, is never built.
    e.table = std::vector<FactoryEngine::FactoryEntry>{
        {{{"dev", "1:3"}, {"idVendor", "1f36"}}, make("partial")},
        {{{"dev", "9:9"}}, make("wrong")},
        {{{"dev", "1:3"}}, make("null")},
        {{{"dev", "1:3"}}, make("second")},
    };
    EXPECT_NE(e.driverFactory(link.string()), nullptr);
    // The builder gets the resolved /dev/null, not the link path.
    EXPECT_EQ(built, std::vector<std::string>{"null:/dev/null"});
    EXPECT_TRUE(e.serialPaths.empty());
}

TEST_F(EngineFactoryTest, TableKnowsTheDdmDispenser) {
    auto& e = makeFactoryEngine();
    const auto table = e.realTable();
    ASSERT_EQ(table.size(), 1u);
    // Only the identity attributes are compared; the builder is not called here.
    const std::map<std::string, std::string> identity{{"idProduct", "0900"}, {"idVendor", "1f36"}};
    EXPECT_EQ(table[0].attributes, identity);
}

TEST_F(EngineFactoryTest, SerialFallbackIsTheEltraPrinter) {
    const std::string slave = pseudoTerminal();
    // TestEngine keeps the engine's real serial fallback, unlike FactoryEngine, so a real driver
    // is built on the pty.
    TestEngine e(slave, configFile.string(), factoryOptions());
    auto driver = e.driverFactory(slave);
    ASSERT_NE(driver, nullptr);
    // The fallback's driver is the serial printer driver declared in the included dispenser
    // header.
    EXPECT_NE(dynamic_cast<Dispensers::EltraSistemi::ELG150191::Driver*>(driver.get()), nullptr);
    EXPECT_EQ(*driver->getModel(), "ELG150191");
}

} // namespace
} // namespace engine_test
