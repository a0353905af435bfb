/*
 * Tests SettingStore, which keeps settings as slash-separated keys, each holding a Variant that
 * carries a type tag. updateFromJson and fromJson flatten a JSON document into such keys, and
 * toJson rebuilds the document. set, merge, erase and get work on single keys and on key prefixes,
 * and the changed signal reports keys whose text or tag actually changes. print logs a framed
 * table under "[Settings] ", and save and load choose JSON or SQLite by file extension or by an
 * explicit type. The last groups run several threads at once and feed very deep or colliding
 * documents.
 */
#include "RecordsTestSupport.h"

#include "SettingStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sys/stat.h>
#include <thread>

using json = nlohmann::json;
using records_test::LogCapture;
using records_test::TempDir;

namespace {

// The slot is disconnected by its id after the action, so emissions from later calls are not added
// to this result.
std::vector<std::string> changesOf(SettingStore& store, const std::function<void()>& action) {
    std::vector<std::string> keys;
    const int id = store.changed.connect([&keys](const std::string& key) { keys.push_back(key); });
    action();
    store.changed.disconnect(id);
    return keys;
}

// Strips the log prefix so the table lines can be compared exactly.
std::vector<std::string> tableLines(LogCapture& capture) {
    std::vector<std::string> lines;
    for (const auto& line : capture.linesFrom("[Settings] "))
        lines.push_back(line.substr(std::string("[Settings] ").size()));
    return lines;
}

TEST(SettingStoreJson, FlattensNestedObjectsAndArraysWithTheirTags) {
    SettingStore store;
    // Arrays flatten by position, so c[0] becomes "a/c/0"; nonnegative integers are tagged UInt.
    const json doc = json::parse(R"({"a": {"b": 1, "c": [true, false]}})");
    store.updateFromJson(doc);

    EXPECT_EQ(store.keys(), (std::list<std::string>{"a/b", "a/c/0", "a/c/1"}));
    EXPECT_EQ(store.get("a/b"), Variant("1", Variant::UInt));
    EXPECT_EQ(store.get("a/c/0"), Variant("true", Variant::Bool));
    EXPECT_EQ(store.get("a/c/1"), Variant("false", Variant::Bool));
    EXPECT_EQ(store.toJson(), doc);
}

TEST(SettingStoreJson, ScalarTagsFollowTheJsonType) {
    SettingStore store;
    store.updateFromJson(
        json::parse(R"({"s": "text", "neg": -5, "pos": 5, "f": 0.5, "t": true, "n": null})"));
    EXPECT_EQ(store.get("s").type(), Variant::String);
    // A negative number keeps a signed tag, while 5 becomes unsigned (5UL).
    EXPECT_EQ(store.get("neg"), Variant(-5));
    EXPECT_EQ(store.get("pos"), Variant(5UL));
    EXPECT_EQ(store.get("f"), Variant(0.5));
    EXPECT_EQ(store.get("t"), Variant(true));
    // JSON null still creates a key, whose value is null.
    EXPECT_TRUE(store.exists("n"));
    EXPECT_TRUE(store.get("n").isNull());
    EXPECT_EQ(store.toJson(),
              json::parse(R"({"s": "text", "neg": -5, "pos": 5, "f": 0.5, "t": true, "n": null})"));
}

TEST(SettingStoreJson, EmptyObjectsAndArraysLeaveNoKey) {
    SettingStore store;
    store.updateFromJson(json::parse(R"({"o": {}, "a": [], "k": 1})"));
    // Empty containers produce no key, so they do not survive a round trip.
    EXPECT_EQ(store.keys(), (std::list<std::string>{"k"}));
}

TEST(SettingStoreJson, ArraysOfScalarsRoundTrip) {
    SettingStore store;
    const json doc = json::parse(R"({"list": ["x", "y", "z"], "nested": {"nums": [3, -1, 2.5]}})");
    store.updateFromJson(doc);
    EXPECT_EQ(store.get("list/2"), Variant("z"));
    EXPECT_EQ(store.toJson(), doc);
}

TEST(SettingStoreJson, UpdateKeepsKeysItIsNotGiven) {
    SettingStore store;
    store.set("keep", 1);
    store.updateFromJson(json::parse(R"({"other": 2})"));
    // updateFromJson only adds or overwrites keys; fromJson, tested further down, replaces
    // everything.
    EXPECT_EQ(store.get("keep"), Variant(1));
    EXPECT_EQ(store.get("other"), Variant(2UL));
}

TEST(SettingStoreJson, EmptyStoreGivesNull) {
    EXPECT_TRUE(SettingStore().toJson().is_null());
}

// A client's text is never re-read as structure: it could reshape and inflate the whole document.
TEST(SettingStoreJson, TextThatLooksLikeJsonStaysText) {
    SettingStore store;
    store.set("section", "{\"x\": 1, \"y\": [1, 2]}");
    EXPECT_EQ(store.toJson(), json::parse(R"({"section": "{\"x\": 1, \"y\": [1, 2]}"})"));
}

TEST(SettingStoreJson, TextBeginningWithABraceThatIsNotJsonStaysText) {
    SettingStore store;
    store.set("odd", "{not json");
    json doc;
    ASSERT_NO_THROW(doc = store.toJson());
    EXPECT_EQ(doc, json::parse(R"({"odd": "{not json"})"));
}

TEST(SettingStoreJson, KeysCollidingWithAValueAboveThemAreLeftOutNotFatal) {
    SettingStore store;
    // The object {"x":1} lands on "statusPeriod/x" while "statusPeriod" keeps 1000, so a number
    // and a key below it coexist.
    store.set("statusPeriod", 1000);
    // A file that gave the section an object where a number is expected.
    store.updateFromJson(json::parse(R"({"statusPeriod": {"x": 1}, "list": [1], "ok": true})"));
    // "list/name" sits under an array whose only element is index 0.
    store.set("list/name", "n");

    LogCapture capture;
    json doc;
    ASSERT_NO_THROW(doc = store.toJson());
    EXPECT_EQ(doc, json::parse(R"({"statusPeriod": 1000, "list": [1], "ok": true})"));
    const auto warnings = capture.linesFrom("[Settings] toJson()");
    // toJson leaves out "statusPeriod/x" and "list/name" and logs one warning for each.
    EXPECT_EQ(warnings.size(), 2u);
}

TEST(SettingStoreSignal, EmitsOnlyOnARealChange) {
    SettingStore store;
    EXPECT_EQ(changesOf(store, [&] { store.set("statusPeriod", 1000); }),
              std::vector<std::string>{"statusPeriod"});
    // Setting the same text with the same tag emits nothing.
    EXPECT_TRUE(changesOf(store, [&] { store.set("statusPeriod", 1000); }).empty());
    // Same text, other tag: a change.
    EXPECT_EQ(changesOf(store, [&] { store.set("statusPeriod", 1000UL); }),
              std::vector<std::string>{"statusPeriod"});
    // 1000UL to 500UL emits because the text changes.
    EXPECT_EQ(changesOf(store, [&] { store.set("statusPeriod", 500UL); }),
              std::vector<std::string>{"statusPeriod"});
}

TEST(SettingStoreSignal, JsonNumbersChangeAnIntDefaultOnceThenNoMore) {
    SettingStore store;
    store.set("statusPeriod", 1000);
    const json doc = json::parse(R"({"statusPeriod": 1000, "logDebug": false})");
    // A JSON 1000 arrives as UInt, and the int default differs by tag, so it counts as a change.
    // Keys are reported in sorted order.
    EXPECT_EQ(changesOf(store, [&] { store.updateFromJson(doc); }),
              (std::vector<std::string>{"logDebug", "statusPeriod"}));
    EXPECT_EQ(store.get("statusPeriod").type(), Variant::UInt);
    // After the first update the tags match, so a repeat emits nothing.
    EXPECT_TRUE(changesOf(store, [&] { store.updateFromJson(doc); }).empty());
}

TEST(SettingStoreSignal, ASlotMayReadTheStoreAndSeesTheNewValue) {
    SettingStore store;
    std::string seen;
    store.changed.connect(
        [&](const std::string& key) { seen = store.get(key).toString() + "|" + store.toJson().dump(); });
    // The promise is shared with the detached thread, so a hang shows up as the ten-second timeout
    // instead of blocking the test run.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([&store, done] {
        store.set("a", "new");
        done->set_value();
    }).detach();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "deadlock in set()";
    EXPECT_EQ(seen, R"(new|{"a":"new"})");
}

TEST(SettingStoreSignal, WritesThroughTheIndexOperatorAreSilent) {
    SettingStore store;
    // Writes through operator[] bypass the signal.
    EXPECT_TRUE(changesOf(store, [&] { store["k"] = Variant(3); }).empty());
    EXPECT_EQ(store.get("k"), Variant(3));
    EXPECT_TRUE(store["absent"].isNull());
    // Reading an absent key through operator[] creates it, holding null.
    EXPECT_TRUE(store.exists("absent"));
}

TEST(SettingStoreKeys, GetOfAPrefixCollectsTheKeysBelowIt) {
    SettingStore store;
    store.set("mqtt/url", "host:1883");
    store.set("mqtt/base", "root");
    // "mqttx" shares the text "mqtt" but not "mqtt/", so it is not below the prefix.
    store.set("mqttx", "not below");
    const Variant section = store.get("mqtt");
    ASSERT_EQ(section.type(), Variant::Map);
    const VariantMap map = section.toMap();
    // Subkeys come back with the prefix and its slash removed, in sorted order.
    EXPECT_EQ(map.keys(), (std::list<std::string>{"base", "url"}));
    EXPECT_EQ(map.get("url"), Variant("host:1883"));
    EXPECT_TRUE(store.get("nothing").isNull());
    // A key below a leaf value yields null, not part of the leaf.
    EXPECT_TRUE(store.get("mqtt/url/deeper").isNull());
}

TEST(SettingStoreKeys, SetOfAMapSpreadsItOverSubKeys) {
    SettingStore store;
    VariantMap map;
    map.set("url", Variant("u"));
    map.set("tollen/base", Variant("p"));
    const auto changed = changesOf(store, [&] { store.set("mqtt", Variant(map)); });
    // A map value is stored as one key per entry, and each entry emits its own change.
    EXPECT_EQ(changed, (std::vector<std::string>{"mqtt/tollen/base", "mqtt/url"}));
    EXPECT_FALSE(store.exists("mqtt"));
    EXPECT_EQ(store.get("mqtt/tollen/base"), Variant("p"));
}

TEST(SettingStoreKeys, MergeAddsOnlyMissingKeys) {
    SettingStore store;
    store.set("a", 1);
    VariantMap defaults;
    defaults.set("a", Variant(2));
    defaults.set("b", Variant(3));
    // Only "b" is new, so it is the only key that changes; "a" keeps its 1.
    EXPECT_EQ(changesOf(store, [&] { store.merge(defaults); }), std::vector<std::string>{"b"});
    EXPECT_EQ(store.get("a"), Variant(1));
    EXPECT_EQ(store.get("b"), Variant(3));
}

TEST(SettingStoreKeys, EraseRemovesTheKeyAndEverythingBelowIt) {
    SettingStore store;
    for (const char* key : {"a", "a/b", "a/b/c", "ab", "b"})
        store.set(key, 1);
    store.erase("a");
    // "ab" survives because erase matches "a" itself and keys under "a/" only.
    EXPECT_EQ(store.keys(), (std::list<std::string>{"ab", "b"}));
}

// Keys are literal: '*' and '?' match nothing but themselves, and a key ending in '/' is no prefix of
// a shorter one (this used to throw std::out_of_range).
TEST(SettingStoreKeys, WildcardCharactersInAKeyAreOrdinaryCharacters) {
    SettingStore store;
    for (const char* key : {"a/", "a/x", "ab/c", "a*/d"})
        store.set(key, 1);
    EXPECT_NO_THROW(EXPECT_TRUE(store.get("*").isNull()));
    EXPECT_NO_THROW(EXPECT_TRUE(store.get("?").isNull()));
    const VariantMap below = store.get("a*").toMap();
    EXPECT_EQ(below.keys(), std::list<std::string>{"d"});
    store.erase("a?");
    store.erase("*");
    // "a?" and "*" match no key and erase nothing.
    EXPECT_EQ(store.keys(), (std::list<std::string>{"a*/d", "a/", "a/x", "ab/c"}));
    store.erase("a*");
    EXPECT_EQ(store.keys(), (std::list<std::string>{"a/", "a/x", "ab/c"}));
}

TEST(SettingStoreKeys, FromJsonReplacesEverything) {
    SettingStore store;
    store.set("old", 1);
    store.fromJson(json::parse(R"({"new": 2})"));
    // fromJson clears keys that are absent from the document.
    EXPECT_EQ(store.keys(), (std::list<std::string>{"new"}));
}

TEST(SettingStorePrint, EmptyStoreLogsFourLinesTenCharactersWide) {
    SettingStore store;
    LogCapture capture;
    store.print();
    // Both columns are at least 10 characters wide, padded by one space on each side, giving 12
    // dashes.
    EXPECT_EQ(tableLines(capture), (std::vector<std::string>{
                                       "+------------+------------+",
                                       "| SETTING    | VALUE      |",
                                       "+------------+------------+",
                                       "+------------+------------+",
                                   }));
}

TEST(SettingStorePrint, ColumnsGrowWithTheLongestKeyAndValue) {
    SettingStore store;
    store.set("statusPeriod", 1000);
    store.set("mqtt/url", "127.0.0.1:1883");
    store.set("logDebug", false);
    store.set("pct", "100%d");
    LogCapture capture;
    store.print();
    EXPECT_EQ(tableLines(capture), (std::vector<std::string>{
                                       "+--------------+----------------+",
                                       "| SETTING      | VALUE          |",
                                       "+--------------+----------------+",
                                       "| logDebug     : false          |",
                                       "| mqtt/url     : 127.0.0.1:1883 |",
                                       "| pct          : 100%d          |",
                                       "| statusPeriod : 1000           |",
                                       "+--------------+----------------+",
                                   }));
}

TEST(SettingStorePrint, PasswordsAreShownMasked) {
    SettingStore store;
    store.set("mqtt/password", "a-long-broker-secret");
    store.set("mqtt/tls/keyPassword", "key-secret");
    store.set("password", "x");
    store.set("passwords", "listed");
    LogCapture capture;
    store.print();
    // Masking depends on how the key ends: "keyPassword" and "password" are masked, "passwords" is
    // not. The mask always has eight stars, even for "x", so the secret's length stays hidden.
    EXPECT_EQ(tableLines(capture), (std::vector<std::string>{
                                       "+----------------------+------------+",
                                       "| SETTING              | VALUE      |",
                                       "+----------------------+------------+",
                                       "| mqtt/password        : ********   |",
                                       "| mqtt/tls/keyPassword : ********   |",
                                       "| password             : ********   |",
                                       "| passwords            : listed     |",
                                       "+----------------------+------------+",
                                   }));
    // Only the printed table is masked; the stored value is unchanged.
    EXPECT_EQ(store.get("mqtt/password").toString(), "a-long-broker-secret");
}

class SettingStoreFiles : public ::testing::Test {
protected:
    SettingStoreFiles() {
        store.set("statusPeriod", 1000);
        store.set("logDebug", true);
        store.set("ratio", 0.5);
        store.set("offset", -3);
        store.set("mqtt/url", "127.0.0.1:1883");
        store.set("list/0", "a");
        store.set("list/1", "b");
    }
    TempDir dir;
    SettingStore store;
};

TEST_F(SettingStoreFiles, SaveJsonWritesTheIndentedDocumentWithMode0644) {
    const mode_t previous = umask(022);
    const std::string path = dir.file("settings.json");
    // The old file is longer than the new document and has mode 0600, so leftover bytes would make
    // the content check fail.
    records_test::writeFile(path, std::string(5000, 'x')); // longer than the new content
    chmod(path.c_str(), 0600);
    EXPECT_TRUE(store.saveJSON(path));
    umask(previous);
    EXPECT_EQ(records_test::readFile(path), store.toJson().dump(4));

    const std::string fresh = dir.file("fresh.json");
    umask(022);
    EXPECT_TRUE(store.saveJSON(fresh));
    umask(previous);
    struct stat info {};
    ASSERT_EQ(stat(fresh.c_str(), &info), 0);
    // A new file created under umask 022 gets mode 0644.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(SettingStoreFiles, JsonRoundTrip) {
    const std::string path = dir.file("settings.json");
    // save picks JSON from the .json extension.
    ASSERT_TRUE(store.save(path));
    SettingStore loaded;
    loaded.set("stale", 1);
    ASSERT_TRUE(loaded.loadJSON(path));
    // loadJSON replaces the store's contents instead of merging into them.
    EXPECT_FALSE(loaded.exists("stale"));
    EXPECT_EQ(loaded.toJson(), store.toJson());
    // Signed and boolean tags survive the file, because -3 and true read back with their JSON
    // types.
    EXPECT_EQ(loaded.get("offset"), Variant(-3));
    EXPECT_EQ(loaded.get("logDebug"), Variant(true));
}

TEST_F(SettingStoreFiles, SqliteRoundTripKeepsTextAndTags) {
    const std::string path = dir.file("settings.db");
    ASSERT_TRUE(store.save(path));
    // The second save must also store the changed UInt tag of statusPeriod.
    store.set("statusPeriod", 250UL);
    ASSERT_TRUE(store.save(path)); // a second save replaces the table
    SettingStore loaded;
    ASSERT_TRUE(loaded.load(path));
    EXPECT_EQ(loaded.keys(), store.keys());
    for (const auto& key : store.keys())
        EXPECT_EQ(loaded.get(key), store.get(key)) << key;
}

TEST_F(SettingStoreFiles, SqliteExtensionIsChosenAutomatically) {
    const std::string path = dir.file("conf.sqlite");
    ASSERT_TRUE(store.save(path));
    SettingStore loaded;
    // ".sqlite" selects SQLite just as ".db" does.
    ASSERT_TRUE(loaded.loadSQLite(path));
    EXPECT_EQ(loaded.get("ratio"), Variant(0.5));
}

TEST_F(SettingStoreFiles, UnknownExtensionWritesNothing) {
    const std::string path = dir.file("settings.txt");
    EXPECT_FALSE(store.save(path));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(store.save(dir.file("noextension")));
    // A failed save leaves no file in the folder at all.
    EXPECT_TRUE(dir.entries().empty());
}

TEST_F(SettingStoreFiles, ExplicitTypeOverridesTheExtension) {
    const std::string path = dir.file("settings.txt");
    ASSERT_TRUE(store.save(path, SettingStore::JSON));
    EXPECT_EQ(records_test::readFile(path), store.toJson().dump(4));
}

TEST_F(SettingStoreFiles, SaveJsonIntoAMissingFolderFailsWithItsMessage) {
    const std::string path = dir.file("missing/settings.json");
    LogCapture capture;
    EXPECT_FALSE(store.saveJSON(path));
    // The message ends with the system's error text for the missing folder.
    EXPECT_EQ(capture.linesFrom("[Settings] saveJSON()"),
              std::vector<std::string>{"[Settings] saveJSON(): could not open file '" + path +
                                       "': No such file or directory."});
}

TEST_F(SettingStoreFiles, SaveSqliteIntoAMissingFolderFails) {
    LogCapture capture;
    EXPECT_FALSE(store.saveSQLite(dir.file("missing/settings.db")));
    EXPECT_EQ(capture.linesFrom("[Settings] saveSQLite(): ").size(), 1u);
}

TEST_F(SettingStoreFiles, LoadJsonFailuresKeepTheValues) {
    LogCapture capture;
    const std::string missing = dir.file("missing.json");
    EXPECT_FALSE(store.loadJSON(missing));
    const std::string garbage = dir.file("garbage.json");
    records_test::writeFile(garbage, "{ not json");
    EXPECT_FALSE(store.loadJSON(garbage));
    // Failed loads, whether the file is missing or holds bad JSON, leave earlier values untouched.
    EXPECT_EQ(store.get("statusPeriod"), Variant(1000));
    EXPECT_EQ(capture.linesFrom("[Settings] loadJSON(): could not open")[0],
              "[Settings] loadJSON(): could not open file '" + missing + "'.");
}

TEST_F(SettingStoreFiles, LoadSqliteOfAMissingFileFails) {
    LogCapture capture;
    EXPECT_FALSE(store.loadSQLite(dir.file("missing.db")));
    EXPECT_EQ(capture.linesFrom("[Settings] loadSQLite(): ").size(), 1u);
    EXPECT_EQ(store.get("statusPeriod"), Variant(1000));
}

TEST(SettingStoreThreads, ConcurrentWritersAndReadersStayConsistent) {
    SettingStore store;
    std::atomic<int> emitted{0};
    store.changed.connect([&](const std::string&) { ++emitted; });
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Each thread writes a value on its own key that differs every round, so every
                // call emits at least once.
                store.set("t" + std::to_string(t) + "/v", i);
                store.updateFromJson(json{{"shared", {{"n", i}}}});
                (void)store.get("shared");
                (void)store.toJson();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(store.get("t" + std::to_string(t) + "/v"), Variant(kRounds - 1));
    // Worked bound: 4 threads times 300 rounds gives at least 1200 emissions, before any from
    // "shared".
    EXPECT_GE(emitted.load(), kThreads * kRounds);
}

} // namespace

namespace {

// The depth of a document is the sender's choice: flattening must not recurse over it.
TEST(SettingStoreJson, FlattensADocumentNestedFarBeyondAnyStack) {
    constexpr std::size_t depth = 200000;
    const json doc = json::parse("{\"x\":" + std::string(depth, '[') + "1" + std::string(depth, ']') + "}");
    SettingStore store;
    store.updateFromJson(doc);
    const auto keys = store.keys();
    ASSERT_EQ(keys.size(), 1u);
    // Each level adds "/0" to "x", so the single key has 1 + 2*200000 = 400001 characters.
    EXPECT_EQ(keys.front().size(), 1 + 2 * depth);
    EXPECT_EQ(store.toJson(), json::parse(R"({"x":[1]})"));
}

TEST(SettingStoreJson, CollisionsNameTheSettingsToJsonLeavesOut) {
    SettingStore store;
    store.updateFromJson(json::parse(R"({"mqtt":{"base":"b","url":"u"},"statusPeriod":5})"));
    EXPECT_TRUE(store.collisions().empty());
    // {"mqtt":5} adds a number at "mqtt" while "mqtt/base" and "mqtt/url" stay, so both subkeys
    // collide and are listed in sorted order.
    store.updateFromJson(json::parse(R"({"mqtt":5})"));
    EXPECT_EQ(store.collisions(), (std::vector<std::string>{"mqtt/base", "mqtt/url"}));
}

} // namespace

namespace {

TEST(SettingStorePrint, LongValuesAreShownCutSoNoLineGrowsWithThem) {
    SettingStore store;
    store.set("long", std::string(100000, 'v'));
    store.set("short", "s");
    LogCapture capture;
    store.print();
    const auto lines = tableLines(capture);
    // Four frame lines plus one row for each of the two keys.
    ASSERT_EQ(lines.size(), 6u);
    for (const auto& line : lines)
        EXPECT_LT(line.size(), 400u);
    // A long value is cut and followed by its full size in bytes.
    EXPECT_NE(lines[3].find("... (100000 bytes)"), std::string::npos) << lines[3];
}

} // namespace
