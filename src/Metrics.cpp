/*
 * Counts print outcomes in two maps and keeps a marked-empty flag, persisted as JSON at the given
 * path. counters is zeroed by clear() or by a run of good prints, while monotonic only grows.
 * Every member that touches the maps or the flag takes mMutex; the *Locked variants expect the
 * caller to hold it already. The constructor zeroes the known outcomes, loads the file over them
 * and writes it back. Prints, clears and marking empty are saved at once, but the two thresholds
 * are not part of the file. A copy has an empty path and never writes.
 */
#include "Metrics.h"

#include "Log.h"
#include "String.h"
#include "Utils.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace zelmo::Corvane {

using Dispensers::PrintStatus;
using json = nlohmann::json;

namespace {

// Each of these starts at zero in both maps, so a fresh object reports every listed outcome before
// any print. An outcome missing here still gets an entry once a print or a loaded file names it.
constexpr PrintStatus kOutcomes[] = {
    PrintStatus::Ok,
    PrintStatus::NoPaper,
    PrintStatus::JamDetected,
    PrintStatus::BadTicketLength,
    PrintStatus::PathBlocked,
    PrintStatus::LastTicket,
    PrintStatus::PaperSlippage,
    PrintStatus::InvalidTicket,
    PrintStatus::ReelStuck,
};

void log(Log::Level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void log(Log::Level level, const char* fmt, ...) {
    // The prefix is joined to the format string, not to the formatted text, so one vprint call
    // does all the formatting.
    const std::string format = std::string("[Metrics] ") + fmt;
    va_list args;
    va_start(args, fmt);
    Log::vprint(level, format.c_str(), args);
    va_end(args);
}

json countsToJson(const Metrics::Counts& counts) {
    json doc = json::object();
    for (const auto& [status, count] : counts)
        doc[Dispensers::toStr(status)] = count;
    return doc;
}

// A count is a whole number from 0 up: an integer, or a number written with a fraction of zero (5.0).
std::optional<unsigned long> wholeCount(const json& value) {
    // A negative integer is neither unsigned nor float, so -3 falls through to nullopt, as do
    // strings, booleans and null.
    if (value.is_number_unsigned()) {
        const auto count = value.get<std::uint64_t>();
        if (count <= std::numeric_limits<unsigned long>::max())
            return static_cast<unsigned long>(count);
        return std::nullopt;
    }
    if (value.is_number_float()) {
        // Above 2^53 a double no longer holds every whole number.
        const double count = value.get<double>();
        // For example, 5.0 gives 5, 5.5 fails the floor test, and 1e300 fails the 2^53 bound.
        if (std::isfinite(count) && count >= 0 && count == std::floor(count) && count <= 9007199254740992.0 &&
            count <= static_cast<double>(std::numeric_limits<unsigned long>::max()))
            return static_cast<unsigned long>(count);
    }
    return std::nullopt;
}

// Takes every count it can read. An outcome this version does not know (a file from a newer one) or a
// count that is no whole number in range is skipped with a warning; the other counts stay.
void applyCounts(const json& doc, Metrics::Counts& counts, const char* section) {
    if (!doc.is_object()) {
        log(Log::Warning, "Ignoring '%s': not an object", section);
        return;
    }
    for (const auto& item : doc.items()) {
        // Shortened only for the log lines; the outcome is still looked up by the full key.
        const std::string name = String::abbreviate(item.key(), 64);
        PrintStatus status{};
        try {
            status = Dispensers::fromStr(item.key());
        } catch (const std::exception&) {
            log(Log::Warning, "Ignoring unknown outcome '%s' in '%s'", name.c_str(), section);
            continue;
        }
        const auto count = wholeCount(item.value());
        if (!count) {
            log(Log::Warning, "Ignoring '%s' in '%s': %s is not a whole number from 0 to %lu", name.c_str(),
                section, String::abbreviate(item.value().dump(), 64).c_str(),
                std::numeric_limits<unsigned long>::max());
            continue;
        }
        // Only keys present in the document are overwritten; an outcome the file leaves out keeps
        // its current count.
        counts[status] = *count;
    }
}

} // namespace

// The maps are zeroed before load() so the file only overlays them. The save() right after writes
// the merged result back; a missing file is thus created with zeros, and a file that fails to
// parse is replaced by the zeroed document.
Metrics::Metrics(std::string path) : path(std::move(path)) {
    for (const PrintStatus status : kOutcomes) {
        counters[status] = 0;
        monotonic[status] = 0;
    }
    if (!this->path.empty()) {
        if (const auto removed = Utils::removeStaleTemporaries(this->path))
            log(Log::Info, "Removed %zu temporary file(s) of an interrupted write beside '%s'", removed,
                this->path.c_str());
        load();
        save();
    }
}

// A copy is a snapshot: it has no file of its own (empty path) and never writes one.
Metrics::Metrics(const Metrics& other) : Metrics(std::string()) {
    *this = other;
}

// Takes over the counts but keeps this object's own file; nothing is written.
Metrics& Metrics::operator=(const Metrics& other) {
    if (this == &other)
        return *this;
    // Both mutexes are taken together, so two objects assigned to each other from two threads
    // cannot deadlock. The path is deliberately not copied.
    std::scoped_lock lock(mMutex, other.mMutex);
    counters = other.counters;
    monotonic = other.monotonic;
    offlineAfterFailures = other.offlineAfterFailures;
    clearAfterConsecutiveSuccess = other.clearAfterConsecutiveSuccess;
    markedEmpty = other.markedEmpty;
    consecutiveSuccesses = other.consecutiveSuccesses;
    return *this;
}

void Metrics::pushPrintStatus(PrintStatus status) {
    std::lock_guard<std::mutex> lock(mMutex);
    log(Log::Debug, "print_status=%s", Dispensers::toStr(status).c_str());
    ++monotonic[status];
    ++counters[status];
    // With clearAfterConsecutiveSuccess at 3, the third Ok in a row triggers the clear, which also
    // resets the run, the failure counts and markedEmpty; monotonic is never cleared.
    if (status != PrintStatus::Ok) {
        consecutiveSuccesses = 0;
    } else if (++consecutiveSuccesses >= clearAfterConsecutiveSuccess) {
        // Enough good prints in a row: forget the failures, keep the count of good prints.
        const unsigned long ok = counters[PrintStatus::Ok];
        clearLocked();
        counters[PrintStatus::Ok] = ok;
    }
    // Saved while the lock is still held, so the file always matches the counts just changed.
    saveLocked();
}

void Metrics::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    clearLocked();
    saveLocked();
}

// Caller holds mMutex; nothing is saved here, and the monotonic counts are left as they are.
void Metrics::clearLocked() {
    log(Log::Debug, "clear");
    consecutiveSuccesses = 0;
    markedEmpty = false;
    for (auto& entry : counters)
        entry.second = 0;
}

void Metrics::markEmpty() {
    std::lock_guard<std::mutex> lock(mMutex);
    // A repeated call neither logs again nor rewrites the file.
    if (markedEmpty)
        return;
    log(Log::Warning, "mark_empty");
    markedEmpty = true;
    saveLocked();
}

bool Metrics::getMarkedEmpty() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return markedEmpty;
}

bool Metrics::getPrintFailure() const {
    std::lock_guard<std::mutex> lock(mMutex);
    unsigned long failures = 0;
    for (const auto& [status, count] : counters) {
        // NoPaper and LastTicket are not counted as failures. With a limit of 2, one JamDetected
        // plus one PathBlocked gives true; a limit of 0 always gives true.
        if (status != PrintStatus::Ok && status != PrintStatus::NoPaper && status != PrintStatus::LastTicket)
            failures += count;
    }
    return failures >= offlineAfterFailures;
}

Metrics::Counts Metrics::getPrintMetrics() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return counters;
}

Metrics::Counts Metrics::getMonotonic() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return monotonic;
}

// Neither threshold is saved, since toJsonLocked does not write them.
void Metrics::setOfflineAfterFailures(unsigned long count) {
    std::lock_guard<std::mutex> lock(mMutex);
    offlineAfterFailures = count;
}

void Metrics::clearFailuresAfterConsecutiveSuccess(unsigned long count) {
    std::lock_guard<std::mutex> lock(mMutex);
    clearAfterConsecutiveSuccess = count;
}

json Metrics::toJson() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return toJsonLocked();
}

json Metrics::toJsonLocked() const {
    json doc = json::object();
    doc["counters"] = countsToJson(counters);
    doc["markedEmpty"] = markedEmpty;
    doc["monotonic"] = countsToJson(monotonic);
    return doc;
}

void Metrics::fromJson(const json& doc) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!doc.is_object()) {
        log(Log::Warning, "Ignoring the metrics document: not an object");
        return;
    }
    // A missing section leaves the current values, and a markedEmpty that is not a boolean is
    // ignored. Nothing is saved here.
    if (doc.contains("counters"))
        applyCounts(doc["counters"], counters, "counters");
    if (doc.contains("monotonic"))
        applyCounts(doc["monotonic"], monotonic, "monotonic");
    if (doc.contains("markedEmpty") && doc["markedEmpty"].is_boolean())
        markedEmpty = doc["markedEmpty"].get<bool>();
}

void Metrics::load() {
    std::ifstream file(path);
    // A missing or unreadable file is logged, and the counts stay at the values the constructor
    // set.
    if (!file) {
        log(Log::Error, "Cannot read file '%s': %s", path.c_str(), std::strerror(errno));
        return;
    }
    std::stringstream text;
    text << file.rdbuf();
    try {
        // Called without mMutex held, because fromJson takes it itself.
        fromJson(json::parse(text.str()));
    } catch (const std::exception& e) {
        log(Log::Error, "Cannot parse file '%s': %s", path.c_str(), e.what());
    }
}

void Metrics::save() {
    std::lock_guard<std::mutex> lock(mMutex);
    saveLocked();
}

void Metrics::saveLocked() {
    // A snapshot has no file.
    if (path.empty())
        return;
    log(Log::Debug, "save");
    // Written beside the file and renamed over it: an interrupted save leaves the previous file whole.
    if (!Utils::writeFileAtomically(path, toJsonLocked().dump(4)))
        log(Log::Error, "Cannot write file '%s': %s", path.c_str(), std::strerror(errno));
}

} // namespace zelmo::Corvane
