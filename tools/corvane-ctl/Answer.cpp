/*
 * Turns daemon payloads into JSON and reads the parts the tool acts on. It reads whether a request
 * completed, its error code and text, an error report for a named request topic, and a progress
 * percentage. parsePayload is the one path from text to a document, and it checks nesting depth
 * before parsing. The readers reduce parsed documents to an Outcome or a plain value, and they
 * answer unexpected shapes with nullopt or a failed Outcome.
 */
#include "Answer.h"

#include "JsonLimits.h"

namespace corvane::ctl {

namespace {
// Answers of the daemon nest a few levels; the JSON library parses recursively, so deeper text is
// refused before it is parsed.
constexpr std::size_t kMaxDepth = 64;
} // namespace

std::optional<nlohmann::json> parsePayload(std::string_view payload) {
    if (jsonTextDepth(payload) > kMaxDepth)
        return std::nullopt;
    // The null callback and false for allow_exceptions make malformed text yield a discarded value
    // instead of throwing, which is tested next.
    auto doc = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (doc.is_discarded())
        return std::nullopt;
    return doc;
}

Outcome readCompletion(const nlohmann::json& answer) {
    Outcome outcome;
    // A non-object answer, such as an array or a string, is handled as if "completed" were
    // missing, so find is only used on objects.
    const auto completed = answer.is_object() ? answer.find("completed") : answer.end();
    if (completed == answer.end() || !completed->is_boolean()) {
        outcome.description = "answer without \"completed\"";
        return outcome;
    }
    // A true "completed" returns here with ok set and no description; the error member is only
    // read for a failure.
    outcome.ok = completed->get<bool>();
    if (outcome.ok)
        return outcome;
    const auto error = answer.find("error");
    if (error == answer.end() || !error->is_object()) {
        outcome.description = "no error description";
        return outcome;
    }
    // Only an integer code is kept; a float or string code leaves code empty, and conclude then
    // prints the message without a number.
    if (const auto code = error->find("code"); code != error->end() && code->is_number_integer())
        outcome.code = code->get<long long>();
    // RPC answers say "description", finished events "what".
    for (const char* member : {"description", "what"}) {
        // The first member that is a string wins, so an error carrying both uses "description"; if
        // neither is a string the description stays empty.
        if (const auto text = error->find(member); text != error->end() && text->is_string()) {
            outcome.description = text->get<std::string>();
            break;
        }
    }
    return outcome;
}

std::optional<Outcome> readErrorReport(const nlohmann::json& report, const std::string& requestTopic) {
    if (!report.is_object())
        return std::nullopt;
    const auto command = report.find("command");
    const auto error = report.find("error");
    // Only a report whose "command" equals the full request topic counts, so reports for other
    // requests on the shared error topic give nullopt and the caller keeps waiting.
    if (command == report.end() || !command->is_string() || command->get<std::string>() != requestTopic)
        return std::nullopt;
    Outcome outcome;
    // ok stays false, so even a report with a missing or non-string "error" is a failure,
    // described as "error".
    outcome.description = error != report.end() && error->is_string() ? error->get<std::string>() : "error";
    return outcome;
}

std::optional<int> readPercent(std::string_view payload) {
    const auto doc = parsePayload(payload);
    if (!doc || !doc->is_object())
        return std::nullopt;
    const auto percent = doc->find("percent");
    if (percent == doc->end() || !percent->is_number_integer())
        return std::nullopt;
    const auto value = percent->get<long long>();
    // Values outside 0 to 100, such as 150 or -1, give nullopt, so callers only ever receive a
    // drawable percentage.
    if (value < 0 || value > 100)
        return std::nullopt;
    return static_cast<int>(value);
}

} // namespace corvane::ctl
