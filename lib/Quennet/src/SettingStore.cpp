/*
 * Keeps a sorted map of "/"-separated keys to Variant values behind one mutex, and reports every
 * key whose stored value actually changed through the changed signal. The setters, the merge and
 * update methods, fromMap and loadSQLite write through storeLocked while holding the lock and
 * collect the changed keys. They then release the lock and pass those keys to emitChanged, so a
 * slot can read the store again without blocking. A lookup of a missing key falls back to
 * gathering the keys below it into one map. JSON and VariantMap conversions flatten or nest the
 * key paths. save and load pick the SQLite or JSON form with typeOf and report failures through
 * the "[Settings]"-prefixed log.
 */
#include "SettingStore.h"

#include "String.h"
#include "Utils.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unistd.h>
#include <utility>

using json = nlohmann::json;

namespace {

using Entries = std::vector<std::pair<std::string, Variant>>;

// Collects the entries in the order flattenJson reports them; the lambda appends to the local
// vector by reference, so nothing here touches the store or its lock.
Entries flatten(const json& doc) {
    Entries entries;
    VariantMap::flattenJson(
        doc, [&](const std::string& key, const Variant& value) { entries.emplace_back(key, value); });
    return entries;
}

// Literal: wildcard characters in a key are plain characters.
bool isBelow(const std::string& key, const std::string& prefix) {
    // "net" matches "net" and "net/port" but not "network", because the character after the prefix
    // must be '/' or the key must end there. An empty prefix matches only the empty key and keys
    // starting with '/'.
    return key.compare(0, prefix.size(), prefix) == 0 &&
           (key.size() == prefix.size() || key[prefix.size()] == '/');
}

} // namespace

bool SettingStore::storeLocked(const std::string& key, const Variant& value) {
    const auto it = values.find(key);
    if (it != values.end()) {
        // An equal value leaves the entry untouched and returns false, so writing the same value
        // twice emits nothing the second time.
        if (it->second == value)
            return false;
        it->second = value;
        return true;
    }
    values.emplace(key, value);
    return true;
}

// Each call site in this file reaches here only after its lock scope has closed, so slots run
// without mMutex held.
void SettingStore::emitChanged(const std::vector<std::string>& keys) const {
    for (const auto& key : keys)
        changed.emit(key);
}

// Only a Map value is spread: set("net", {host:"a", port:80}) stores "net/host" and "net/port",
// and "net" itself gets no entry. Each entry of map.values() is stored as is under key + "/" +
// subKey. Any other type goes to setValue unchanged.
void SettingStore::set(const std::string& key, const Variant& value) {
    if (value.type() != Variant::Map) {
        setValue(key, value);
        return;
    }
    std::vector<std::string> changedKeys;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const VariantMap map = value.toMap();
        for (const auto& [subKey, subValue] : map.values()) {
            const std::string fullKey = key + "/" + subKey;
            if (storeLocked(fullKey, subValue))
                changedKeys.push_back(fullKey);
        }
    }
    // The keys collected under the lock are emitted only now, in the order the map listed them.
    emitChanged(changedKeys);
}

void SettingStore::setValue(const std::string& key, const Variant& value) {
    bool changedValue;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        changedValue = storeLocked(key, value);
    }
    // The flag is taken under the lock but the signal is raised after the lock_guard scope ends,
    // so a slot calling get() does not deadlock.
    if (changedValue)
        changed.emit(key);
}

// An exact key wins. Otherwise the keys below it are returned as one Map with the prefix cut off:
// with "net/host"="a" and "net/a/b"=1, get("net") gives {host:"a", "a/b":1}. When nothing matches,
// the result is a default Variant.
Variant SettingStore::get(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = values.find(key);
    if (it != values.end())
        return it->second;
    // The keys under "key/", taken literally: a key holding wildcard characters is an ordinary miss.
    VariantMap below;
    const std::string prefix = key + "/";
    // Because std::map is sorted, every key starting with "net/" follows lower_bound("net/")
    // contiguously, so the loop stops at the first key that no longer starts with the prefix.
    for (auto it = values.lower_bound(prefix);
         it != values.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        below[it->first.substr(prefix.size())] = it->second;
    if (below.empty())
        return Variant();
    return Variant(below);
}

// Only exact keys count: exists("net") is false even when get("net") returns a section built from
// "net/..." keys.
bool SettingStore::exists(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return values.count(key) != 0;
}

// The keys come out in the map's sorted order, copied while the lock is held.
std::list<std::string> SettingStore::keys() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::list<std::string> result;
    for (const auto& entry : values)
        result.push_back(entry.first);
    return result;
}

// Removes the key and everything below it ("net" also drops "net/port") and emits no changed
// signal.
void SettingStore::erase(const std::string& key) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::erase_if(values, [&](const auto& entry) { return isBelow(entry.first, key); });
}

// A missing key is inserted default-constructed by std::map::operator[]. The returned reference
// stays usable after the lock_guard releases the lock.
Variant& SettingStore::operator[](const std::string& key) {
    std::lock_guard<std::mutex> lock(mMutex);
    return values[key];
}

// Fills in only keys that are absent; an existing key keeps its value even when the default
// differs. For an absent key storeLocked always returns true, so each added key is emitted.
void SettingStore::merge(const VariantMap& defaults) {
    std::vector<std::string> changedKeys;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& [key, value] : defaults.values()) {
            if (values.count(key) == 0 && storeLocked(key, value))
                changedKeys.push_back(key);
        }
    }
    emitChanged(changedKeys);
}

// The document is flattened before taking the lock. Keys it does not mention keep their current
// values.
void SettingStore::updateFromJson(const json& doc) {
    const Entries entries = flatten(doc);
    std::vector<std::string> changedKeys;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& [key, value] : entries) {
            if (storeLocked(key, value))
                changedKeys.push_back(key);
        }
    }
    emitChanged(changedKeys);
}

// Replaces the whole content through fromMap, so keys that the document does not mention
// disappear.
void SettingStore::fromJson(const json& doc) {
    VariantMap map;
    map.fromJson(doc);
    fromMap(map);
}

// nestJson runs under the lock and lists any colliding keys in skipped. The warnings are logged
// after the lock is released.
json SettingStore::toJson() const {
    std::vector<std::string> skipped;
    json doc;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        doc = VariantMap::nestJson(values, &skipped);
    }
    for (const auto& key : skipped)
        log(Log::Warning, "toJson(): setting '%s' collides with another setting; left out", key.c_str());
    return doc;
}

// Repeats the nesting that toJson performs only to learn the skipped keys; the built document is
// thrown away.
std::vector<std::string> SettingStore::collisions() const {
    std::vector<std::string> skipped;
    std::lock_guard<std::mutex> lock(mMutex);
    VariantMap::nestJson(values, &skipped);
    return skipped;
}

// The copy keeps the flat "/"-separated keys; it does not build nested maps.
VariantMap SettingStore::toMap() const {
    std::lock_guard<std::mutex> lock(mMutex);
    VariantMap map;
    for (const auto& [key, value] : values)
        map[key] = value;
    return map;
}

// Replaces all values. Only keys in the new map that are new or hold a different value are
// emitted. A key that existed before but is missing from the map is dropped without a signal.
void SettingStore::fromMap(const VariantMap& map) {
    std::vector<std::string> changedKeys;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::map<std::string, Variant> previous;
        // After the swap, values is empty and previous holds the old content, which serves only
        // for comparison and is discarded when this scope ends.
        previous.swap(values);
        for (const auto& [key, value] : map.values()) {
            values[key] = value;
            const auto it = previous.find(key);
            if (it == previous.end() || it->second != value)
                changedKeys.push_back(key);
        }
    }
    emitChanged(changedKeys);
}

// Like updateFromJson but from a map: entries are added or overwritten, and other keys stay.
void SettingStore::updateFromMap(const VariantMap& map) {
    std::vector<std::string> changedKeys;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& [key, value] : map.values()) {
            if (storeLocked(key, value))
                changedKeys.push_back(key);
        }
    }
    emitChanged(changedKeys);
}

namespace {

// Every line of the table is as wide as the longest value: a long one is shown cut.
constexpr std::size_t kMaxShownValue = 256;

// Credentials never reach the log: any setting whose name ends in "password" ("password",
// "keyPassword", any case) is shown masked.
bool isSecret(const std::string& key) {
    // Only the last path segment is tested: "net/keyPassword" gives "keyPassword". It is compared
    // backwards against "password" with each of its characters lowered, so "PASSWORD" matches and
    // "passwords" does not.
    const auto slash = key.rfind('/');
    const std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
    constexpr std::string_view kPassword = "password";
    if (name.size() < kPassword.size())
        return false;
    return std::equal(kPassword.rbegin(), kPassword.rend(), name.rbegin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

} // namespace

// The text of each value is built under the lock, while the logging runs after the lock is
// released. Each column is at least 10 characters wide: a key "net/host" of 8 characters is padded
// to 10.
void SettingStore::print() const {
    std::map<std::string, std::string> snapshot;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& [key, value] : values)
            snapshot.emplace(key, isSecret(key) ? std::string("********")
                                                : String::abbreviate(value.toString(), kMaxShownValue));
    }
    int keyWidth = 10;
    int valueWidth = 10;
    for (const auto& [key, text] : snapshot) {
        keyWidth = std::max(keyWidth, static_cast<int>(key.size()));
        valueWidth = std::max(valueWidth, static_cast<int>(text.size()));
    }
    // Each dash run is two characters wider than its column, covering the space on either side in
    // "| key : value |".
    const std::string separator =
        "+" + std::string(keyWidth + 2, '-') + "+" + std::string(valueWidth + 2, '-') + "+";
    log(Log::Info, "%s", separator.c_str());
    log(Log::Info, "| %-*s | %-*s |", keyWidth, "SETTING", valueWidth, "VALUE");
    log(Log::Info, "%s", separator.c_str());
    for (const auto& [key, text] : snapshot)
        log(Log::Info, "| %-*s : %-*s |", keyWidth, key.c_str(), valueWidth, text.c_str());
    log(Log::Info, "%s", separator.c_str());
}

namespace {

// Extension rule shared by save and load: "sqlite"/"db" is the SQLite form, "json" the JSON form.
SettingStore::FileType typeOf(const std::string& path, SettingStore::FileType type) {
    // An explicit type wins. Otherwise the match is on a substring of the extension, so "sqlite3"
    // and "db" select SQLite, "json" selects JSON, and "txt" yields Auto, which save and load
    // report as unknown.
    if (type != SettingStore::Auto)
        return type;
    const std::string extension = Utils::getFileExtension(path);
    if (extension.find("sqlite") != std::string::npos || extension.find("db") != std::string::npos)
        return SettingStore::SQLite;
    if (extension.find("json") != std::string::npos)
        return SettingStore::JSON;
    return SettingStore::Auto;
}

} // namespace

// Auto coming back from typeOf means the extension was not recognised, and the switch falls
// through to the error.
bool SettingStore::save(const std::string& path, FileType type) const {
    switch (typeOf(path, type)) {
    case SQLite:
        return saveSQLite(path);
    case JSON:
        return saveJSON(path);
    case Auto:
        break;
    }
    log(Log::Error, "save(): unknown file type of '%s'", path.c_str());
    return false;
}

// toJson takes and releases the lock before the file is opened. The loop resumes after EINTR and
// partial writes. A zero-byte write stops it, because retrying could loop forever.
bool SettingStore::saveJSON(const std::string& path) const {
    const std::string text = toJson().dump(4);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        log(Log::Error, "saveJSON(): could not open file '%s': %s.", path.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = true;
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            log(Log::Error, "saveJSON(): could not write in file '%s': %s", path.c_str(),
                std::strerror(errno));
            ok = false;
            break;
        }
        if (n == 0) {
            log(Log::Error, "saveJSON(): partial write in file '%s': %d/%d", path.c_str(),
                static_cast<int>(written), static_cast<int>(text.size()));
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // close() can be the first to report a failed write-back (NFS, full disk).
    if (::close(fd) != 0 && ok) {
        log(Log::Error, "saveJSON(): could not write in file '%s': %s", path.c_str(), std::strerror(errno));
        ok = false;
    }
    return ok;
}

// The values are copied under the lock, so the database work runs without holding mMutex. The
// third argument is the busy timeout in milliseconds.
bool SettingStore::saveSQLite(const std::string& path) const {
    std::map<std::string, Variant> snapshot;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        snapshot = values;
    }
    try {
        SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 2000);
        // The old table is dropped inside the transaction, so a failed save keeps the previous content.
        SQLite::Transaction transaction(db);
        db.exec("DROP TABLE IF EXISTS settings");
        db.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, type INTEGER)");
        // Each row keeps the value text and its Variant type number, which loadSQLite uses to
        // rebuild the typed value.
        SQLite::Statement insert(db, "INSERT INTO settings VALUES (?, ?, ?)");
        for (const auto& [key, value] : snapshot) {
            insert.bind(1, key);
            insert.bind(2, value.toString());
            insert.bind(3, static_cast<int>(value.type()));
            insert.exec();
            // reset lets the same prepared statement be bound and executed again for the next row.
            insert.reset();
        }
        // If anything before this throws, the Transaction is destroyed without a commit and
        // SQLiteCpp rolls it back.
        transaction.commit();
    } catch (const std::exception& e) {
        log(Log::Error, std::string("saveSQLite(): ") + e.what());
        return false;
    }
    return true;
}

// Same extension rule as save, so a file saved with Auto is read back in the same form.
bool SettingStore::load(const std::string& path, FileType type) {
    switch (typeOf(path, type)) {
    case SQLite:
        return loadSQLite(path);
    case JSON:
        return loadJSON(path);
    case Auto:
        break;
    }
    log(Log::Error, "load(): unknown file type of '%s'", path.c_str());
    return false;
}

// A successful parse replaces every value through fromJson, unlike loadSQLite, which only adds and
// overwrites.
bool SettingStore::loadJSON(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        log(Log::Error, "loadJSON(): could not open file '%s'.", path.c_str());
        return false;
    }
    json doc;
    try {
        doc = json::parse(file);
    } catch (const std::exception& e) {
        // Keep the current values rather than replacing them with nothing.
        log(Log::Error, "loadJSON(): could not parse file '%s': %s", path.c_str(), e.what());
        return false;
    }
    fromJson(doc);
    return true;
}

// All rows are read into a local list first, so a failing query leaves the store untouched. Keys
// absent from the file keep their values.
bool SettingStore::loadSQLite(const std::string& path) {
    Entries rows;
    try {
        SQLite::Database db(path, SQLite::OPEN_READONLY);
        SQLite::Statement query(db, "SELECT * FROM settings");
        while (query.executeStep()) {
            // A type tag outside the range from Null to Map is read as String, so a bad tag still
            // yields the value's text.
            const int tag = query.getColumn(2).getInt();
            const auto type = (tag >= Variant::Null && tag <= Variant::Map) ? static_cast<Variant::Type>(tag)
                                                                            : Variant::String;
            rows.emplace_back(query.getColumn(0).getString(), Variant(query.getColumn(1).getString(), type));
        }
    } catch (const std::exception& e) {
        log(Log::Error, std::string("loadSQLite(): ") + e.what());
        return false;
    }
    std::vector<std::string> changedKeys;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& [key, value] : rows) {
            if (storeLocked(key, value))
                changedKeys.push_back(key);
        }
    }
    emitChanged(changedKeys);
    return true;
}

// The prefix is joined to the format string itself, so the variadic arguments still line up with
// its conversions.
void SettingStore::log(Log::Level level, const char* fmt, ...) const {
    const std::string format = std::string("[Settings] ") + fmt;
    va_list args;
    va_start(args, fmt);
    Log::vprint(level, format.c_str(), args);
    va_end(args);
}

void SettingStore::log(Log::Level level, const std::string& text) const {
    Log::print(level, "[Settings] " + text);
}
