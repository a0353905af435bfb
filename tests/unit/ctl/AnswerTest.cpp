// corvane-ctl's readers of the daemon's answers and its progress display.

#include "Answer.h"
#include "Progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace corvane::ctl;
using json = nlohmann::json;

// One table row: the answer text, then the ok flag, error code and description that readCompletion
// should give for it.
struct CompletionCase {
    const char* answer;
    bool ok;
    std::optional<long long> code;
    const char* description;
};

TEST(CtlAnswer, CompletionOfAnswersAndFinishedEvents) {
    // The description is taken from "description" or else from "what". An error member whose
    // fields have the wrong types gives no code and an empty description. A "completed" that is
    // not a boolean, or a document that is not an object, gives "answer without \"completed\"".
    // Extra members such as "device" are ignored.
    const CompletionCase cases[] = {
        {R"({"completed":true})", true, std::nullopt, ""},
        {R"({"completed":true,"device":{"active":true}})", true, std::nullopt, ""},
        {R"({"completed":false,"error":{"code":12,"description":"NoMoreTickets"}})", false, 12,
         "NoMoreTickets"},
        {R"({"completed":false,"error":{"code":25,"what":"FirmwareUpdated"}})", false, 25, "FirmwareUpdated"},
        {R"({"completed":false})", false, std::nullopt, "no error description"},
        {R"({"completed":false,"error":{"code":"x","description":5}})", false, std::nullopt, ""},
        {R"({"completed":"yes"})", false, std::nullopt, "answer without \"completed\""},
        {R"([true])", false, std::nullopt, "answer without \"completed\""},
    };
    for (const auto& c : cases) {
        const auto doc = parsePayload(c.answer);
        // ASSERT stops this test before *doc is dereferenced when parsing fails.
        ASSERT_TRUE(doc) << c.answer;
        const Outcome outcome = readCompletion(*doc);
        EXPECT_EQ(outcome.ok, c.ok) << c.answer;
        EXPECT_EQ(outcome.code, c.code) << c.answer;
        EXPECT_EQ(outcome.description, c.description) << c.answer;
    }
}

// readErrorReport returns an outcome only when "command" equals the request given to it; for any
// other request, or for a non-object, it returns nothing.
TEST(CtlAnswer, ErrorReportOnlyForItsOwnRequest) {
    const json report = {{"command", "B/config/set"}, {"error", "MalformedRequest: x"}};
    const auto mine = readErrorReport(report, "B/config/set");
    ASSERT_TRUE(mine);
    EXPECT_FALSE(mine->ok);
    EXPECT_EQ(mine->description, "MalformedRequest: x");
    EXPECT_FALSE(readErrorReport(report, "B/info/get"));
    EXPECT_FALSE(readErrorReport(json::array(), "B/config/set"));
}

// Only integers from 0 to 100 are accepted. 101, -1, 4.5, "4", a missing key, a bare number, text
// that is not JSON, an empty payload and a value beyond the signed 64-bit range all give nullopt.
TEST(CtlAnswer, PercentOfProgressEvents) {
    const std::pair<const char*, std::optional<int>> cases[] = {
        {R"({"percent":0})", 0},
        {R"({"percent":42})", 42},
        {R"({"percent":100})", 100},
        {R"({"percent":101})", {}},
        {R"({"percent":-1})", {}},
        {R"({"percent":4.5})", {}},
        {R"({"percent":"4"})", {}},
        {R"({"other":4})", {}},
        {"4", {}},
        {"not json", {}},
        {"", {}},
        {R"({"percent":18446744073709551615})", {}},
    };
    for (const auto& [payload, percent] : cases)
        EXPECT_EQ(readPercent(payload), percent) << payload;
}

// The nesting limit lies somewhere between 10 and 100000 levels: the deep text is refused instead
// of being parsed.
TEST(CtlAnswer, DeepTextIsNotParsed) {
    EXPECT_FALSE(parsePayload(std::string(100000, '[')));
    EXPECT_TRUE(parsePayload(std::string(10, '[') + std::string(10, ']')));
}

// Renders Progress into memory through POSIX open_memstream. buffer and size are only valid after
// fclose, and the buffer must then be released with free.
std::string shown(bool terminal, std::initializer_list<int> steps) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    Progress progress(out, terminal);
    for (const int step : steps)
        progress.update(step);
    progress.finish();
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

TEST(CtlProgress, LinesOffATerminalAndABarOnOne) {
    EXPECT_EQ(shown(false, {1, 2, 100}), "1 %\n2 %\n100 %\n");
    const std::string bar = shown(true, {50});
    // Half of the 40 cells are filled at 50 %. The percentage is right-aligned in three columns ("
    // 50"), and the leading \r makes each update redraw the same line.
    EXPECT_EQ(bar, "\r[" + std::string(20, '#') + std::string(20, '.') + "]  50 %\n");
    EXPECT_EQ(shown(true, {}), "");
    // A completed installation ends on a full bar.
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    Progress progress(out, true);
    progress.update(7);
    // finish(true) draws a full bar even though the last update was 7 %, so only the text after
    // the last \r is checked.
    progress.finish(true);
    std::fclose(out);
    const std::string full(buffer, size);
    std::free(buffer);
    EXPECT_EQ(full.substr(full.rfind('\r')), "\r[" + std::string(40, '#') + "] 100 %\n");
}

} // namespace
