/*
 * Carries out the tool's kinds of request over a broker channel and turns what comes back into an
 * exit status. Each request first subscribes to its answer topics plus availability (and error for
 * plain requests), then publishes, so an answer cannot arrive before it is listened for. It then
 * loops on mChannel.next until a matching message, an offline notice or the deadline. topic()
 * joins relative names to the base. conclude prints an answer to out and maps its Outcome to
 * Success or DeviceError, while failed maps a wait that ended without a message to NoAnswer or
 * Interrupted.
 */
#include "Control.h"

#include "Answer.h"
#include "ExitCode.h"
#include "Progress.h"

#include <random>

namespace corvane::ctl {

namespace {
constexpr const char* kAvailability = "availability";
constexpr const char* kError = "error";
constexpr int kIndent = 4;

// Broker payloads need not be valid UTF-8; the text is shown with replacement characters then.
std::string pretty(const nlohmann::json& doc) {
    // With the replace handler, invalid UTF-8 bytes become replacement characters instead of
    // making dump throw.
    return doc.dump(kIndent, ' ', false, nlohmann::json::error_handler_t::replace);
}
} // namespace

std::string makeRequestId() {
    std::random_device random;
    char id[20];
    // "ctl-" plus eight hex digits is 12 characters plus the terminator, which fits the 20-byte
    // buffer. The random value makes ids of tools run at once unlikely to share a response topic.
    std::snprintf(id, sizeof id, "ctl-%08x", random());
    return id;
}

Control::Control(Channel& channel, std::string base, Limits limits, std::FILE* out, std::FILE* err,
                 bool terminal)
    : mChannel(channel), mBase(std::move(base)), mLimits(limits), mOut(out), mErr(err), mTerminal(terminal) {
    // Trailing slashes are stripped, so base "corvane/" and relative "x" give "corvane/x" rather
    // than "corvane//x".
    while (!mBase.empty() && mBase.back() == '/')
        mBase.pop_back();
}

std::string Control::topic(const std::string& relative) const {
    // An empty base leaves topics unprefixed.
    return mBase.empty() ? relative : mBase + "/" + relative;
}

int Control::connect() {
    std::string reason;
    const auto wait = mChannel.connect(Clock::now() + mLimits.answer, reason);
    // A refused connection prints the client's reason; a time-out or an interrupt is reported
    // through failed instead.
    if (wait == Channel::Wait::Failed) {
        std::fprintf(mErr, "corvane-ctl: cannot connect to the broker: %s\n", reason.c_str());
        return NoAnswer;
    }
    return wait == Channel::Wait::Done ? Success : failed(wait, "the broker");
}

int Control::subscribe(const std::vector<std::string>& relatives) {
    std::vector<std::string> topics;
    for (const auto& relative : relatives)
        topics.push_back(topic(relative));
    const auto wait = mChannel.subscribe(topics, Clock::now() + mLimits.answer);
    if (wait == Channel::Wait::Failed) {
        // The hint names base/# because every topic the tool subscribes to lies under it.
        std::fprintf(mErr, "corvane-ctl: the broker refused a subscription (not allowed to read %s?)\n",
                     topic("#").c_str());
        return NoAnswer;
    }
    return wait == Channel::Wait::Done ? Success : failed(wait, "the broker");
}

int Control::publish(const std::string& relative, const std::string& payload) {
    if (mChannel.publish(topic(relative), payload))
        return Success;
    std::fprintf(mErr, "corvane-ctl: cannot publish %s\n", topic(relative).c_str());
    return NoAnswer;
}

int Control::failed(Channel::Wait wait, const std::string& waitingFor) {
    switch (wait) {
    case Channel::Wait::Interrupted:
        std::fprintf(mErr, "corvane-ctl: interrupted\n");
        return Interrupted;
    case Channel::Wait::TimedOut:
        std::fprintf(mErr, "corvane-ctl: no answer from %s (time-out)\n", waitingFor.c_str());
        return NoAnswer;
    case Channel::Wait::Failed:
        std::fprintf(mErr, "corvane-ctl: connection to the broker lost\n");
        return NoAnswer;
    case Channel::Wait::Done:
        break;
    }
    return Success;
}

bool Control::daemonOffline(const Incoming& message) {
    // Only the exact payload "offline" on base/availability counts. Any other availability payload
    // is an ordinary message, which the request loops ignore.
    if (message.topic != topic(kAvailability) || message.payload != "offline")
        return false;
    std::fprintf(mErr, "corvane-ctl: the daemon is offline (%s reads \"offline\")\n", message.topic.c_str());
    return true;
}

void Control::print(const nlohmann::json& doc) {
    std::fprintf(mOut, "%s\n", pretty(doc).c_str());
    std::fflush(mOut);
}

// Prints the answer and turns it into the exit status: `known` for an error report already read,
// otherwise the answer's "completed".
int Control::conclude(const Incoming& message, const std::optional<Outcome>& known) {
    const auto doc = parsePayload(message.payload);
    if (!doc) {
        // A non-JSON answer is still shown verbatim so the user sees what arrived, but it counts
        // as a device error.
        std::fprintf(mOut, "%s\n", message.payload.c_str());
        std::fprintf(mErr, "corvane-ctl: the answer on %s is not JSON\n", message.topic.c_str());
        return DeviceError;
    }
    print(*doc);
    // A known error report takes precedence, so it is never read as a completion, which it would
    // fail for lacking "completed".
    const Outcome outcome = known ? *known : readCompletion(*doc);
    if (outcome.ok)
        return Success;
    if (outcome.code)
        std::fprintf(mErr, "corvane-ctl: error %lld: %s\n", *outcome.code, outcome.description.c_str());
    else
        std::fprintf(mErr, "corvane-ctl: error: %s\n", outcome.description.c_str());
    return DeviceError;
}

int Control::plain(const std::string& request, const std::string& answer, const std::string& payload) {
    if (const int rc = subscribe({answer, kError, kAvailability}))
        return rc;
    if (const int rc = publish(request, payload))
        return rc;
    // The deadline is fixed once, so unrelated messages on the subscribed topics do not extend the
    // wait.
    const auto deadline = Clock::now() + mLimits.answer;
    Incoming message;
    while (true) {
        if (const auto wait = mChannel.next(deadline, message); wait != Channel::Wait::Done)
            return failed(wait, "the daemon");
        if (daemonOffline(message))
            return NoAnswer;
        // A retained copy is the state before this request.
        if (message.retained)
            continue;
        // Any JSON on the state topic is printed and counts as Success; no "completed" member is
        // read for plain requests.
        if (message.topic == topic(answer)) {
            const auto doc = parsePayload(message.payload);
            // conclude parses the payload again, fails, prints the raw text and returns
            // DeviceError; the empty Outcome is never read.
            if (!doc)
                return conclude(message, Outcome{});
            print(*doc);
            return Success;
        }
        if (message.topic == topic(kError)) {
            const auto doc = parsePayload(message.payload);
            // An unparseable message on the error topic is skipped rather than ended on, since it
            // cannot be matched to this request.
            if (!doc)
                continue;
            // Reports for other request topics give nullopt, and the loop goes on waiting.
            if (const auto report = readErrorReport(*doc, topic(request)))
                return conclude(message, report);
        }
    }
}

int Control::rpc(const std::string& command, const std::string& payload) {
    const std::string id = makeRequestId();
    // For command "reset" and id "ctl-1a2b3c4d", the answer is expected on
    // base/reset/response/ctl-1a2b3c4d.
    const std::string response = command + "/response/" + id;
    if (const int rc = subscribe({response, kAvailability}))
        return rc;
    if (const int rc = publish(command + "/request/" + id, payload))
        return rc;
    const auto deadline = Clock::now() + mLimits.answer;
    Incoming message;
    while (true) {
        if (const auto wait = mChannel.next(deadline, message); wait != Channel::Wait::Done)
            return failed(wait, "the daemon");
        if (daemonOffline(message))
            return NoAnswer;
        // Any other message, such as an availability payload other than "offline", is ignored.
        if (message.topic == topic(response))
            return conclude(message, std::nullopt);
    }
}

int Control::install(const std::string& command, const std::string& events, const std::string& payload) {
    const std::string id = makeRequestId();
    const std::string response = command + "/response/" + id;
    // Progress arrives on one shared topic without the id, while the finished event is per request
    // id.
    const std::string progressTopic = events + "/progress";
    const std::string finished = events + "/finished/" + id;
    if (const int rc = subscribe({response, progressTopic, finished, kAvailability}))
        return rc;
    if (const int rc = publish(command + "/request/" + id, payload))
        return rc;

    Progress progress(mErr, mTerminal);
    bool accepted = false;
    auto deadline = Clock::now() + mLimits.answer;
    Incoming message;
    while (true) {
        if (const auto wait = mChannel.next(deadline, message); wait != Channel::Wait::Done) {
            progress.finish();
            // Once the request is accepted, a time-out means the idle limit passed without an
            // event, and it is reported as such rather than as an unanswered request.
            if (wait == Channel::Wait::TimedOut && accepted) {
                std::fprintf(mErr, "corvane-ctl: no progress for %.1f s\n", mLimits.idle.count() / 1000.0);
                return NoAnswer;
            }
            return failed(wait, "the daemon");
        }
        if (daemonOffline(message)) {
            progress.finish();
            return NoAnswer;
        }
        if (message.topic == topic(response)) {
            const auto doc = parsePayload(message.payload);
            // A refusal or a non-JSON acceptance ends the installation at once; conclude prints it
            // and returns DeviceError.
            if (!doc || !readCompletion(*doc).ok)
                return conclude(message, std::nullopt);
            accepted = true;
            // From acceptance on, each answer or progress event restarts the clock with the idle
            // limit, so only silence longer than mLimits.idle aborts.
            deadline = Clock::now() + mLimits.idle;
        } else if (message.topic == topic(progressTopic)) {
            // A progress payload that is not an integer from 0 to 100 is not drawn, but it still
            // counts as activity for the deadline.
            if (const auto percent = readPercent(message.payload))
                progress.update(*percent);
            deadline = Clock::now() + mLimits.idle;
        } else if (message.topic == topic(finished)) {
            const auto doc = parsePayload(message.payload);
            // The bar is filled to 100 only when the finished event reports completion, before
            // conclude prints the event.
            progress.finish(doc && readCompletion(*doc).ok);
            return conclude(message, std::nullopt);
        }
    }
}

int Control::watch(std::optional<std::size_t> count) {
    if (const int rc = subscribe({"#"}))
        return rc;
    std::size_t shown = 0;
    Incoming message;
    // A count of 0 shows nothing and returns right after subscribing.
    while (!count || shown < *count) {
        // There is no deadline, so watch runs until interrupted or until the connection fails; an
        // interrupt is the normal way out and yields Success.
        const auto wait = mChannel.next(Clock::time_point::max(), message);
        if (wait == Channel::Wait::Interrupted)
            return Success;
        if (wait != Channel::Wait::Done)
            return failed(wait, "the broker");
        nlohmann::json shownMessage = {{"topic", message.topic}, {"retained", message.retained}};
        const auto doc = parsePayload(message.payload);
        // A payload that is not JSON is shown as a JSON string, so every printed message stays
        // valid JSON.
        shownMessage["payload"] = doc ? *doc : nlohmann::json(message.payload);
        print(shownMessage);
        ++shown;
    }
    return Success;
}

} // namespace corvane::ctl
