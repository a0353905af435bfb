#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace corvane::ctl {

// A payload from the broker as JSON; nullopt when it is not JSON or nests too deep to parse safely.
std::optional<nlohmann::json> parsePayload(std::string_view payload);

// What an answer of the daemon says about the request it answers.
struct Outcome {
    bool ok = false;
    // The error code of an RPC answer or a finished event; nullopt for an error report of a plain request.
    std::optional<long long> code;
    std::string description;
};

// An RPC answer or finished event ({"completed":...,"error":{"code":n,"description"|"what":...}}).
// A document without a boolean "completed" is a failure described as such.
Outcome readCompletion(const nlohmann::json& answer);

// The error report of a failed plain request ({"command":"<topic>","error":"<text>"}) when it is one
// for `requestTopic`.
std::optional<Outcome> readErrorReport(const nlohmann::json& report, const std::string& requestTopic);

// The percentage of a progress event ({"percent":n}), 0 to 100; nullopt for anything else.
std::optional<int> readPercent(std::string_view payload);

} // namespace corvane::ctl
