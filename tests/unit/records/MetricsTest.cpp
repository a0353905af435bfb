/*
 * Exercises Metrics, which counts each print outcome and keeps lifetime counts, a failure flag and
 * a markedEmpty flag. It saves them as a JSON document at the path it is given. The fixture gives
 * each test a fresh temporary directory and a helper that pushes one outcome several times.
 * Pushes, markEmpty and clear write the file, and constructing a Metrics reads the file and
 * rewrites it. The tests trace the failure and success thresholds, loading of partial, corrupt or
 * odd files, failed saves, copy and assignment, and use from several threads at once.
 */
#include "RecordsTestSupport.h"

#include "Metrics.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <thread>

using json = nlohmann::json;
using records_test::LogCapture;
using records_test::readFile;
using records_test::TempDir;
using records_test::writeFile;
using zelmo::Corvane::Metrics;
using zelmo::Corvane::Dispensers::PrintStatus;

namespace {

// The nine outcome names in alphabetical order, the order in which nlohmann::json writes object
// keys.
const char* const kNames[] = {"BadTicketLength", "InvalidTicket", "JamDetected",
                              "LastTicket",      "NoPaper",       "Ok",
                              "PaperSlippage",   "PathBlocked",   "ReelStuck"};

// Builds a counters object with all nine outcomes at 0, then overwrites the given ones.
json counts(std::initializer_list<std::pair<const char*, unsigned long>> set = {}) {
    json doc = json::object();
    for (const char* name : kNames)
        doc[name] = 0;
    for (const auto& [name, count] : set)
        doc[name] = count;
    return doc;
}

// The whole file shape: counters, markedEmpty and monotonic.
json metricsDoc(const json& counters, bool markedEmpty, const json& monotonic) {
    return json{{"counters", counters}, {"markedEmpty", markedEmpty}, {"monotonic", monotonic}};
}

class MetricsTest : public ::testing::Test {
protected:
    void push(Metrics& metrics, PrintStatus status, int times = 1) {
        for (int i = 0; i < times; ++i)
            metrics.pushPrintStatus(status);
    }
    json fileDoc() const { return json::parse(readFile(path)); }

    TempDir dir;
    // Declared after dir, so the directory exists before its file name is taken.
    const std::string path = dir.file("metrics.json");
};

TEST_F(MetricsTest, FreshFileHoldsTheNineOutcomesAtZeroIndentedByFour) {
    const Metrics metrics(path);
    const json expected = metricsDoc(counts(), false, counts());
    // The file is written at construction, pretty-printed with four spaces and the counters
    // section first.
    EXPECT_EQ(readFile(path), expected.dump(4));
    EXPECT_EQ(readFile(path).rfind("{\n    \"counters\": {\n        \"BadTicketLength\": 0,\n", 0), 0u);
    EXPECT_EQ(metrics.toJson(), expected);
    EXPECT_FALSE(metrics.getPrintFailure());
    EXPECT_FALSE(metrics.getMarkedEmpty());
}

TEST_F(MetricsTest, FiveFailuresTakeTheDispenserOfflineAndTwoSuccessesBringItBack) {
    Metrics metrics(path);
    push(metrics, PrintStatus::Ok);
    // Four failures in a row are not yet enough; the fifth sets the failure flag.
    push(metrics, PrintStatus::JamDetected, 4);
    EXPECT_FALSE(metrics.getPrintFailure());
    push(metrics, PrintStatus::JamDetected);
    EXPECT_TRUE(metrics.getPrintFailure());

    // The first success after that is not enough, and the second clears the flag.
    push(metrics, PrintStatus::Ok);
    EXPECT_TRUE(metrics.getPrintFailure());
    push(metrics, PrintStatus::Ok);
    EXPECT_FALSE(metrics.getPrintFailure());

    // After recovery the current counters hold Ok 3 and JamDetected 0, while monotonic still holds
    // all 5 jams.
    EXPECT_EQ(metrics.getPrintMetrics().at(PrintStatus::Ok), 3u);
    EXPECT_EQ(metrics.getPrintMetrics().at(PrintStatus::JamDetected), 0u);
    EXPECT_EQ(metrics.getMonotonic().at(PrintStatus::Ok), 3u);
    EXPECT_EQ(metrics.getMonotonic().at(PrintStatus::JamDetected), 5u);
    EXPECT_EQ(fileDoc(), metricsDoc(counts({{"Ok", 3}}), false, counts({{"Ok", 3}, {"JamDetected", 5}})));
}

TEST_F(MetricsTest, AFailureBetweenSuccessesRestartsTheSequence) {
    Metrics metrics(path);
    // Five failures set the flag. The PathBlocked between the two successes restarts the success
    // run, so a third success is needed.
    push(metrics, PrintStatus::ReelStuck, 5);
    push(metrics, PrintStatus::Ok);
    push(metrics, PrintStatus::PathBlocked);
    push(metrics, PrintStatus::Ok);
    EXPECT_TRUE(metrics.getPrintFailure());
    push(metrics, PrintStatus::Ok);
    EXPECT_FALSE(metrics.getPrintFailure());
}

TEST_F(MetricsTest, EveryFailureKindCountsButNoPaperAndLastTicketDoNot) {
    Metrics metrics(path);
    // Twenty NoPaper and LastTicket results leave the flag clear. The next four failure kinds do
    // not reach the threshold, and InvalidTicket as the fifth sets it.
    push(metrics, PrintStatus::NoPaper, 10);
    push(metrics, PrintStatus::LastTicket, 10);
    EXPECT_FALSE(metrics.getPrintFailure());
    for (const auto status : {PrintStatus::JamDetected, PrintStatus::BadTicketLength,
                              PrintStatus::PathBlocked, PrintStatus::PaperSlippage})
        push(metrics, status);
    EXPECT_FALSE(metrics.getPrintFailure());
    push(metrics, PrintStatus::InvalidTicket);
    EXPECT_TRUE(metrics.getPrintFailure());
}

TEST_F(MetricsTest, OfflineThresholdZeroMeansAlwaysFailed) {
    Metrics metrics(path);
    // A threshold of 0 sets the flag at once, and successes do not clear it.
    metrics.setOfflineAfterFailures(0);
    EXPECT_TRUE(metrics.getPrintFailure());
    push(metrics, PrintStatus::Ok, 4);
    EXPECT_TRUE(metrics.getPrintFailure());
}

TEST_F(MetricsTest, ThresholdsAreAdjustable) {
    Metrics metrics(path);
    // Here two failures take the dispenser offline and three successes bring it back.
    metrics.setOfflineAfterFailures(2);
    metrics.clearFailuresAfterConsecutiveSuccess(3);
    push(metrics, PrintStatus::JamDetected, 2);
    EXPECT_TRUE(metrics.getPrintFailure());
    push(metrics, PrintStatus::Ok, 2);
    EXPECT_TRUE(metrics.getPrintFailure());
    push(metrics, PrintStatus::Ok);
    EXPECT_FALSE(metrics.getPrintFailure());
}

TEST_F(MetricsTest, ClearKeepsTheEntriesAndTheMonotonicCounts) {
    Metrics metrics(path);
    push(metrics, PrintStatus::JamDetected, 6);
    metrics.markEmpty();
    // clear zeroes every counter and both flags but keeps all nine entries and the monotonic
    // counts.
    metrics.clear();
    EXPECT_FALSE(metrics.getPrintFailure());
    EXPECT_FALSE(metrics.getMarkedEmpty());
    EXPECT_EQ(metrics.getPrintMetrics().size(), 9u);
    EXPECT_EQ(fileDoc(), metricsDoc(counts(), false, counts({{"JamDetected", 6}})));
}

TEST_F(MetricsTest, MarkEmptyIsSavedOnceAndClearedByTwoSuccesses) {
    Metrics metrics(path);
    {
        LogCapture capture;
        // The second markEmpty changes nothing, so the event is logged and saved only once.
        metrics.markEmpty();
        metrics.markEmpty();
        EXPECT_EQ(capture.linesFrom("[Metrics] mark_empty").size(), 1u);
        EXPECT_EQ(capture.linesFrom("[Metrics] save").size(), 1u);
    }
    EXPECT_TRUE(metrics.getMarkedEmpty());
    EXPECT_TRUE(fileDoc()["markedEmpty"].get<bool>());
    // A fresh instance reads the flag back from the file.
    EXPECT_TRUE(Metrics(path).getMarkedEmpty());

    // Two successes clear markedEmpty, and the file follows.
    push(metrics, PrintStatus::Ok, 2);
    EXPECT_FALSE(metrics.getMarkedEmpty());
    EXPECT_FALSE(fileDoc()["markedEmpty"].get<bool>());
}

TEST_F(MetricsTest, LogsEachPrintOutcomeAndTheClear) {
    Metrics metrics(path);
    LogCapture capture;
    push(metrics, PrintStatus::Ok, 2);
    // Every push logs its outcome and saves once. The second success in a row also logs a clear
    // before its save.
    EXPECT_EQ(capture.linesFrom("[Metrics] "),
              (std::vector<std::string>{"[Metrics] print_status=Ok", "[Metrics] save",
                                        "[Metrics] print_status=Ok", "[Metrics] clear", "[Metrics] save"}));
}

TEST_F(MetricsTest, CountsSurviveARestart) {
    {
        Metrics metrics(path);
        push(metrics, PrintStatus::PaperSlippage, 3);
        push(metrics, PrintStatus::Ok);
        metrics.markEmpty();
    }
    const Metrics reloaded(path);
    EXPECT_EQ(reloaded.getPrintMetrics().at(PrintStatus::PaperSlippage), 3u);
    EXPECT_EQ(reloaded.getMonotonic().at(PrintStatus::Ok), 1u);
    EXPECT_TRUE(reloaded.getMarkedEmpty());
}

TEST_F(MetricsTest, PartialFileIsNormalisedAtConstruction) {
    // Missing sections are filled in, and the unknown top-level key is dropped when the file is
    // rewritten at construction.
    writeFile(path, R"({"counters": {"Ok": 3}, "extra": 1})");
    const Metrics metrics(path);
    EXPECT_EQ(readFile(path), metricsDoc(counts({{"Ok", 3}}), false, counts()).dump(4));
}

TEST_F(MetricsTest, MarkedEmptyMustBeABoolean) {
    // Only JSON true sets the flag; 1 and the string "true" read as false.
    writeFile(path, R"({"markedEmpty": 1})");
    EXPECT_FALSE(Metrics(path).getMarkedEmpty());
    writeFile(path, R"({"markedEmpty": "true"})");
    EXPECT_FALSE(Metrics(path).getMarkedEmpty());
    writeFile(path, R"({"markedEmpty": true})");
    EXPECT_TRUE(Metrics(path).getMarkedEmpty());
}

// A file from a version that knows more outcomes (or a downgrade) keeps every count this one can read:
// the unknown name is skipped with a warning, nothing else is lost, and the lifetime counts stay.
TEST_F(MetricsTest, UnknownOutcomeIsSkippedAndEveryOtherCountKept) {
    writeFile(path, R"({"counters": {"BadTicketLength": 4, "Bogus": 7, "JamDetected": 9},
                        "markedEmpty": true, "monotonic": {"Bogus": 1, "Ok": 3}})");
    LogCapture capture;
    const Metrics metrics(path);
    // Each section warns once about the name it cannot map, and no read error is logged.
    EXPECT_EQ(capture.linesFrom("[Metrics] Ignoring"),
              (std::vector<std::string>{"[Metrics] Ignoring unknown outcome 'Bogus' in 'counters'",
                                        "[Metrics] Ignoring unknown outcome 'Bogus' in 'monotonic'"}));
    EXPECT_TRUE(capture.linesFrom("[Metrics] Cannot").empty());
    const json expected =
        metricsDoc(counts({{"BadTicketLength", 4}, {"JamDetected", 9}}), true, counts({{"Ok", 3}}));
    EXPECT_EQ(metrics.toJson(), expected);
    EXPECT_EQ(readFile(path), expected.dump(4));
}

// Only whole numbers from 0 up are counts; anything else is skipped like an unknown name, never converted
// (-1.0 used to load as 18446744073709551615 and keep the dispenser reported offline).
TEST_F(MetricsTest, CountsThatAreNotWholeNumbersInRangeAreSkipped) {
    // Each of these is skipped with one warning while the neighbouring counts stay: strings,
    // negatives, fractions, booleans, null, arrays and objects. So are values above 2^53, such as
    // 1e16 and 2^64.
    const char* const bad[] = {
        R"("many")", "-1", "-1.0", "-1.5", "1.5", "1e300", "true", "null", "[]", "{}", "18446744073709551616",
        "1e16"};
    for (const char* value : bad) {
        writeFile(path, std::string(R"({"counters": {"JamDetected": 2, "Ok": )") + value +
                            R"(, "PathBlocked": 1}, "monotonic": {"Ok": 3}})");
        LogCapture capture;
        const Metrics metrics(path);
        EXPECT_EQ(capture.linesFrom("[Metrics] Ignoring 'Ok' in 'counters': ").size(), 1u) << value;
        EXPECT_EQ(metrics.toJson(),
                  metricsDoc(counts({{"JamDetected", 2}, {"PathBlocked", 1}}), false, counts({{"Ok", 3}})))
            << value;
    }
    // Whole values up to 2^53 are kept, 5.0 included. These are loaded through fromJson directly.
    for (const auto& [value, count] :
         {std::pair{"5", 5ul}, {"5.0", 5ul}, {"0", 0ul}, {"9007199254740992", 9007199254740992ul}}) {
        Metrics metrics("");
        metrics.fromJson(json::parse(std::string(R"({"counters": {"Ok": )") + value + "}}"));
        EXPECT_EQ(metrics.getPrintMetrics().at(PrintStatus::Ok), count) << value;
    }
}

TEST_F(MetricsTest, SectionsThatAreNotObjectsAreIgnored) {
    // A document that is not an object, or counters that are not one, is ignored without throwing,
    // and Ok stays 0. The monotonic Ok of 2 does not feed the current counts.
    for (const char* doc : {"5", R"("x")", "[]", R"({"counters": 5, "monotonic": {"Ok": 2}})"}) {
        Metrics metrics("");
        EXPECT_NO_THROW(metrics.fromJson(json::parse(doc))) << doc;
        EXPECT_EQ(metrics.getPrintMetrics().at(PrintStatus::Ok), 0u) << doc;
    }
}

// A missing file is logged with the system's error text and then created with defaults.
TEST_F(MetricsTest, MissingFileIsReportedAndCreated) {
    LogCapture capture;
    const Metrics metrics(path);
    EXPECT_EQ(
        capture.linesFrom("[Metrics] Cannot"),
        std::vector<std::string>{"[Metrics] Cannot read file '" + path + "': No such file or directory"});
    EXPECT_EQ(fileDoc(), metricsDoc(counts(), false, counts()));
}

TEST_F(MetricsTest, CorruptFileIsReplacedByDefaults) {
    // Text that does not parse is logged and replaced by the default document.
    writeFile(path, "abc");
    LogCapture capture;
    const Metrics metrics(path);
    const auto lines = capture.linesFrom("[Metrics] Cannot parse file '" + path + "': ");
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(fileDoc(), metricsDoc(counts(), false, counts()));
}

TEST_F(MetricsTest, EmptyFileIsReplacedByDefaults) {
    // An empty file is also rewritten with the defaults.
    writeFile(path, "");
    const Metrics metrics(path);
    EXPECT_EQ(fileDoc(), metricsDoc(counts(), false, counts()));
}

TEST_F(MetricsTest, UnwritableFileKeepsCountingInMemory) {
    // The parent directory does not exist, so every save fails. One failure at construction plus
    // one for each of the five pushes makes 6 logged errors, yet the failure flag is still set in
    // memory.
    const std::string missing = dir.file("no/such/metrics.json");
    LogCapture capture;
    Metrics metrics(missing);
    push(metrics, PrintStatus::JamDetected, 5);
    EXPECT_TRUE(metrics.getPrintFailure());
    const auto errors =
        capture.linesFrom("[Metrics] Cannot write file '" + missing + "': No such file or directory");
    EXPECT_EQ(errors.size(), 6u);
}

TEST_F(MetricsTest, CopyIsASnapshotThatNeverSaves) {
    Metrics metrics(path);
    push(metrics, PrintStatus::JamDetected);
    const std::string before = readFile(path);
    {
        // The copy's pushes, clear, markEmpty and explicit save must not reach the original's file
        // or counts. They must not create any other file either.
        Metrics copy(metrics);
        EXPECT_EQ(copy.toJson(), metrics.toJson());
        push(copy, PrintStatus::JamDetected, 5);
        copy.clear();
        copy.markEmpty();
        copy.save();
    }
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(metrics.getPrintMetrics().at(PrintStatus::JamDetected), 1u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"metrics.json"});
}

TEST_F(MetricsTest, AssignmentTakesTheCountsButKeepsItsOwnFile) {
    Metrics source(path);
    push(source, PrintStatus::ReelStuck, 2);
    const std::string otherPath = dir.file("other.json");
    Metrics target(otherPath);
    const std::string targetBefore = readFile(otherPath);
    // Assignment copies the counts without saving; the target keeps writing to its own path.
    target = source;
    EXPECT_EQ(readFile(otherPath), targetBefore);
    EXPECT_EQ(target.toJson(), source.toJson());
    target.save();
    EXPECT_EQ(json::parse(readFile(otherPath)), source.toJson());
    EXPECT_EQ(json::parse(readFile(path)), source.toJson());
}

// Runs a save with the process file-size limit so low that writing the new content fails half-way,
// the state a power cut between write and rename would leave behind.
TEST_F(MetricsTest, SaveThatFailsHalfWayLeavesThePreviousFileWhole) {
    Metrics metrics(path);
    push(metrics, PrintStatus::NoPaper, 2);
    const std::string before = readFile(path);
    ASSERT_GT(before.size(), 64u);

    LogCapture capture;
    // SIGXFSZ is ignored so that a write past the limit fails with an error instead of ending the
    // process. The 32-byte limit sits below the more than 64 bytes the file needs.
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    limited.rlim_cur = 32;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    metrics.pushPrintStatus(PrintStatus::JamDetected);
    // The limit and handler are restored before any assertion, so a failing check cannot leave the
    // process limited.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    // The old file is intact, no temporary file remains and one write error is logged. The new
    // count is kept in memory, and a later save without the limit writes it.
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"metrics.json"}) << "temporary file left behind";
    EXPECT_EQ(capture.linesFrom("[Metrics] Cannot write file"),
              std::vector<std::string>{"[Metrics] Cannot write file '" + path + "': File too large"});
    EXPECT_EQ(metrics.getPrintMetrics().at(PrintStatus::JamDetected), 1u);

    metrics.save();
    EXPECT_EQ(fileDoc(), metrics.toJson());
}

TEST_F(MetricsTest, ConcurrentUseKeepsEveryCountAndAValidFile) {
    Metrics metrics(path);
    // Three writers alternate Ok with a failure: JamDetected for writer 0 and NoPaper for the
    // others. Meanwhile one thread reads and copies and another marks empty and clears.
    constexpr int kWriters = 3;
    constexpr int kPushes = 40;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&metrics, w] {
            for (int i = 0; i < kPushes; ++i)
                metrics.pushPrintStatus(i % 2 == 0
                                            ? PrintStatus::Ok
                                            : (w == 0 ? PrintStatus::JamDetected : PrintStatus::NoPaper));
        });
    }
    std::thread reader([&] {
        while (!stop) {
            (void)metrics.getPrintFailure();
            (void)metrics.getPrintMetrics();
            (void)metrics.toJson();
            const Metrics snapshot(metrics);
            (void)snapshot.getMonotonic();
        }
    });
    std::thread poll([&] {
        for (int i = 0; i < 20 && !stop; ++i) {
            metrics.markEmpty();
            metrics.clear();
        }
    });
    for (auto& thread : threads)
        thread.join();
    stop = true;
    reader.join();
    poll.join();

    const auto monotonic = metrics.getMonotonic();
    // Lifetime counts survive the concurrent clears: Ok is 3 × 40 / 2 = 60, JamDetected 40 / 2 =
    // 20 and NoPaper 2 × 40 / 2 = 40.
    EXPECT_EQ(monotonic.at(PrintStatus::Ok), static_cast<unsigned long>(kWriters * kPushes / 2));
    EXPECT_EQ(monotonic.at(PrintStatus::JamDetected), static_cast<unsigned long>(kPushes / 2));
    EXPECT_EQ(monotonic.at(PrintStatus::NoPaper), static_cast<unsigned long>((kWriters - 1) * kPushes / 2));
    // The file must parse and match the final state, with no temporary file left behind.
    EXPECT_EQ(fileDoc(), metrics.toJson());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"metrics.json"});
}

} // namespace
