#pragma once

#include "Session.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace corvane::ctl {

struct Outcome;

struct Limits {
    // For the connection and for each answer.
    std::chrono::milliseconds answer{10000};
    // For the silence between two events of an installation (a firmware upgrade pauses about 11 s
    // before it writes, and a font upload as long per font).
    std::chrono::milliseconds idle{120000};
};

// The requests of the control tool, each returning the tool's exit status. Answers go to `out` as
// pretty-printed JSON, errors and progress to `err`.
class Control {
public:
    Control(Channel& channel, std::string base, Limits limits, std::FILE* out, std::FILE* err, bool terminal);

    int connect();
    // A plain request answered on a retained state topic (or with an error report on B/error).
    int plain(const std::string& request, const std::string& answer, const std::string& payload);
    // B/<command>/request/<id>, answered on B/<command>/response/<id>.
    int rpc(const std::string& command, const std::string& payload);
    // An RPC that starts an installation: its acceptance, then progress on B/<events>/progress until
    // B/<events>/finished/<id>.
    int install(const std::string& command, const std::string& events, const std::string& payload);
    // Every message under the base until interrupted, or until `count` messages were shown.
    int watch(std::optional<std::size_t> count);

private:
    std::string topic(const std::string& relative) const;
    int subscribe(const std::vector<std::string>& relatives);
    int publish(const std::string& relative, const std::string& payload);
    // The exit status for a wait that did not end with a message.
    int failed(Channel::Wait wait, const std::string& waitingFor);
    // True when the message says the daemon went offline (it then printed why).
    bool daemonOffline(const Incoming& message);
    void print(const nlohmann::json& doc);
    int conclude(const Incoming& message, const std::optional<Outcome>& known);

    Channel& mChannel;
    std::string mBase;
    Limits mLimits;
    std::FILE* mOut;
    std::FILE* mErr;
    bool mTerminal;
};

// A fresh RPC request id.
std::string makeRequestId();

} // namespace corvane::ctl
