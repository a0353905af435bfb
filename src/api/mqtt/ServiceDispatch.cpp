/*
 * Routes MQTT requests to their handlers and publishes the answers. onMessageReceived strips the
 * configured base from the topic and takes one of four paths. A "<command>/request/<id>" topic
 * whose command is in the RPC table goes through dispatchRpc, which turns the handler's error code
 * into a JSON result on a response topic. A plain topic in the subscription table calls a handler
 * that fills a response message. A topic containing "state_machine" goes to the state machine
 * handler, and anything else fails. Any exception becomes a message on "error". The firmware and
 * resource handlers hold their events under mEventMutex until the request's answer has gone out.
 */
#include "api/mqtt/Service.h"

#include "ConfigLimits.h"
#include "ErrorCode.h"
#include "JsonLimits.h"
#include "String.h"
#include "Utils.h"
#include "api/mqtt/JsonText.h"
#include "api/mqtt/Secrets.h"

#include <stdexcept>

namespace zelmo::Corvane::API::MQTT {

namespace {
// Splits an RPC topic: "park/request/42" gives command "park" and id "42".
constexpr const char* kRequestSeparator = "/request/";
// The parsed crc is an unsigned long; only its low 16 bits reach the engine, so 0x12345 becomes
// 0x2345.
constexpr unsigned long kCrc16Mask = 0xFFFF;
// No request has a reason to nest deeper (a ticket is an array of elements holding objects); the
// JSON library handles what it parses recursively, so deeper payloads are refused unparsed.
constexpr std::size_t kMaxPayloadDepth = 64;

// Checked on the raw text before any parse, so a too-deep payload never reaches the recursive
// parser.
bool tooDeep(const std::string& payload) {
    return jsonTextDepth(payload) > kMaxPayloadDepth;
}

const std::string kTooDeep = "payload nested deeper than " + std::to_string(kMaxPayloadDepth) + " levels";

// The mandatory string member of a long-operation request, or MalformedRequest.
std::error_code requestPath(const Logger& logger, const std::string& payload, const char* member,
                            std::string& path, Service::json& doc) {
    // An empty payload skips this check on purpose so that parse throws below; non-empty text that
    // is not JSON is refused with an error code instead.
    if (!payload.empty() && !Service::json::accept(payload)) {
        logger.log(Log::Warning, "Malformed JSON");
        return ErrorCode::MalformedRequest;
    }
    // An empty payload throws here and is answered through the RPC guard.
    doc = Service::json::parse(payload);
    // A missing member, a non-object document or a non-string value such as {"firmware": 5} are
    // all refused the same way.
    if (!doc.is_object() || !doc.contains(member) || !doc[member].is_string()) {
        logger.log(Log::Warning, "Parameter '%s' is not a string", member);
        return ErrorCode::MalformedRequest;
    }
    path = doc[member].get<std::string>();
    return {};
}
} // namespace

// Plain request topics, relative to the base, mapped to handlers that fill a response message.
const std::map<std::string, Service::Handler> Service::mSubscriptions = {
    {"config/get", &Service::getConfig}, {"config/set", &Service::setConfig},
    {"info/get", &Service::getInfo},     {"metrics/get", &Service::getMetrics},
    {"status/get", &Service::getStatus},
};

// RPC commands; "moveInner" and "park" run the same handler. Only commands listed here make a
// topic count as RPC.
const std::map<std::string, Service::RpcHandler> Service::mRpcSubscriptions = {
    {"clearJamming", &Service::clearJamming},
    {"dispose", &Service::dispose},
    {"eject", &Service::eject},
    {"firmwareUpgrade", &Service::firmwareUpgrade},
    {"metrics/clear", &Service::metricsClear},
    {"moveInner", &Service::park},
    {"park", &Service::park},
    {"print", &Service::print},
    {"reset", &Service::reset},
    {"resourcesLoad", &Service::loadResources},
    {"status/get", &Service::getStatusRpc},
};

// Finds the base anywhere in the topic and skips it plus one separator character. With base
// "dev/a", "dev/a/config/get" gives rest 6 and "config/get"; "dev/a" alone gives an empty string;
// a topic without the base comes back unchanged.
std::string Service::removeBase(const std::string& topic) const {
    const std::string base = mConfig.base();
    const auto pos = topic.find(base);
    if (pos == std::string::npos)
        return topic;
    const auto rest = pos + base.size() + 1;
    return rest >= topic.size() ? std::string() : topic.substr(rest);
}

// Both conditions are needed: "foo/request/1" with an unknown command is not RPC and falls through
// to the plain-topic branches.
bool Service::isRpc(const std::string& topic) {
    const auto pos = topic.find(kRequestSeparator);
    return pos != std::string::npos && mRpcSubscriptions.contains(topic.substr(0, pos));
}

// Without the separator, find returns npos and the whole topic is returned.
std::string Service::extractRpcCommand(const std::string& topic) {
    return topic.substr(0, topic.find(kRequestSeparator));
}

std::string Service::extractRpcID(const std::string& topic) {
    const auto pos = topic.find(kRequestSeparator);
    if (pos == std::string::npos)
        return {};
    // The id is everything after the separator and may be empty or contain slashes.
    return topic.substr(pos + std::char_traits<char>::length(kRequestSeparator));
}

// Used for the finished events; unlike dispatchRpc's result, the error text is under "what".
Service::json Service::codeToJson(std::error_code ec) {
    if (!ec)
        return json{{"completed", true}};
    return json{{"completed", false}, {"error", {{"code", ec.value()}, {"what", ec.message()}}}};
}

Message Service::makeErrorMessage(const std::string& error, const std::string& command) const {
    log(Log::Info, "Command %s failed. Error message published to MQTT broker", command.c_str());
    // Error reports go to "error" with qos 0 and are not retained; the command named is the topic
    // as received, base included.
    return Message{"error", toText(json{{"command", command}, {"error", error}}), 0, false};
}

void Service::onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                                bool retained) {
    const auto started = std::chrono::steady_clock::now();
    log(Log::Debug, "%s message received (qos=%d): %s", retained ? "Retained" : "New", qos, topic.c_str());
    const Message request{removeBase(topic), payload, qos, retained};
    Message response;
    // What the summary line says: the request's command and id, and how it ended.
    std::string command = request.topic;
    std::string id;
    std::string failure;
    // Stays set until the held events are released below.
    sHandlingRequest = true;
    try {
        if (isRpc(request.topic)) {
            command = extractRpcCommand(request.topic);
            id = extractRpcID(request.topic);
            failure = dispatchRpc(request, response);
        } else if (tooDeep(request.payload)) {
            // Thrown so that the catch below reports it like any other failed request.
            throw std::invalid_argument("MalformedRequest: " + kTooDeep);
        } else if (const auto handler = mSubscriptions.find(request.topic); handler != mSubscriptions.end()) {
            log(Log::Debug, "Calling: %s", request.topic.c_str());
            // A handler's error code is both logged as the failure and published as an error
            // message; a response it filled anyway is still published below.
            if (const auto ec = (this->*handler->second)(request, response)) {
                failure = ec.message();
                publish(makeErrorMessage(ec.message(), topic));
            }
        } else if (request.topic.find("state_machine") != std::string::npos) {
            // Matched by substring, and its error code is ignored; failures reach the caller only
            // as exceptions.
            onTollenStateMachine(request, response);
        } else {
            throw std::runtime_error("Invalid topic");
        }
        // Handlers that publish on their own, such as getStatus, leave the payload empty so
        // nothing more goes out.
        if (!response.payload.empty())
            publish(response);
    } catch (const std::exception& e) {
        // Only the log is abbreviated; the error message carries the full text.
        failure = String::abbreviate(e.what());
        log(Log::Warning, "Command failed: %s, reason: %s", request.topic.c_str(), failure.c_str());
        publish(makeErrorMessage(e.what(), topic));
    } catch (...) {
        failure = "unknown exception";
        log(Log::Warning, "Command failed: %s, reason: %s", request.topic.c_str(), "unknown exception");
        publish(makeErrorMessage("unknown exception", topic));
    }
    if (Log::enabled(Log::Info)) {
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        // For example "Request park (id=42): completed in 1.234 ms", or "failed: 5 ..." with
        // dispatchRpc's code and description.
        log(Log::Info, "Request %s%s%s%s: %s%s in %.3f ms", command.c_str(),
            id.empty() ? "" : " (id=", id.c_str(), id.empty() ? "" : ")",
            failure.empty() ? "completed" : "failed: ", failure.c_str(), ms);
    }
    // Events of a long operation this request started go out after its acceptance answer.
    releaseHeldEvents();
    // Cleared only after the held events are out, keeping events of this request behind its
    // answer.
    sHandlingRequest = false;
    // A restart asked for during the request runs on the control thread after the request is fully
    // handled; exchange makes it run once.
    if (mRestartAfterRequest.exchange(false))
        mControl.schedule([this] { restart(); });
}

// Always fills response; returns an empty string on success, or "code description" for the summary
// log.
std::string Service::dispatchRpc(const Message& request, Message& response) {
    const std::string command = extractRpcCommand(request.topic);
    const std::string id = extractRpcID(request.topic);
    log(Log::Debug, "Command: %s", command.c_str());
    log(Log::Debug, "ID     : %s", id.c_str());

    json result;
    try {
        // at() throws for an unknown command, which the catch reports with code 1.
        const RpcHandler handler = mRpcSubscriptions.at(command);
        std::error_code ec;
        if (tooDeep(request.payload)) {
            log(Log::Warning, "Request refused: %s", kTooDeep.c_str());
            ec = ErrorCode::MalformedRequest;
        } else {
            ec = (this->*handler)(request, result);
        }
        // A handler that leaves a null or non-object answer gets an empty object, so "completed"
        // and "error" can be added.
        if (!result.is_object())
            result = json::object();
        if (ec) {
            result["completed"] = false;
            result["error"] = {{"code", ec.value()}, {"description", ec.message()}};
        } else {
            result["completed"] = true;
        }
    } catch (const std::exception& e) {
        // Exceptions, parse errors included, are reported with code 1 and their text.
        result = json{{"completed", false}, {"error", {{"code", 1}, {"description", e.what()}}}};
    } catch (...) {
        result = json{{"completed", false}, {"error", {{"code", 1}, {"description", "unknown exception"}}}};
    }
    // The answer goes to the command joined with "response/<id>", e.g. "park" and id "42".
    response = Message{Utils::combinePath(command, "response/" + id), toText(result), 0, false};
    // Every branch above sets "completed", so this lookup always finds it.
    if (result["completed"] == true)
        return {};
    const auto& error = result["error"];
    // The description may quote the request (a parse error): the log line carries its start only.
    return std::to_string(error["code"].get<int>()) + " " +
           String::abbreviate(error["description"].get<std::string>());
}

std::error_code Service::getConfig(const Message&, Message& response) {
    // Published retained with qos 2; secrets pass through maskSecrets first.
    response = Message{"config", toText(maskSecrets(mEngine->getConfig())), 2, true};
    return {};
}

// A refused change is reported with its reason ("MalformedRequest: ..."), like a payload that does not
// parse; nothing of it is stored.
std::error_code Service::setConfig(const Message& request, Message& response) {
    // Size and shape limits are checked on the text before it is parsed.
    if (const auto why = checkJsonText(request.payload, ConfigLimits::Request); !why.empty())
        throw std::invalid_argument(make_error_code(ErrorCode::MalformedRequest).message() + ": " + why);
    json doc = json::parse(request.payload);
    dropMaskedSecrets(doc);
    std::string refusal;
    // A refusal with a reason becomes an exception carrying that reason; without one the bare
    // error code is returned. On success the answer is the stored configuration as getConfig
    // reports it.
    if (const auto ec = mEngine->setConfig(doc, &refusal)) {
        if (!refusal.empty())
            throw std::invalid_argument(ec.message() + ": " + refusal);
        return ec;
    }
    return getConfig(request, response);
}

std::error_code Service::clearJamming(const Message&, json&) {
    return mEngine->clearJamming();
}

std::error_code Service::dispose(const Message&, json&) {
    return mEngine->dispose();
}

std::error_code Service::eject(const Message&, json&) {
    return mEngine->eject();
}

std::error_code Service::metricsClear(const Message&, json&) {
    return mEngine->clearMetrics();
}

std::error_code Service::park(const Message&, json&) {
    return mEngine->park();
}

std::error_code Service::reset(const Message&, json&) {
    return mEngine->reset();
}

std::error_code Service::print(const Message& request, json&) {
    // A payload that does not parse throws here and is reported by dispatchRpc with code 1.
    return mEngine->print(json::parse(request.payload));
}

std::error_code Service::firmwareUpgrade(const Message& request, json&) {
    std::string path;
    json doc;
    if (const auto ec = requestPath(*this, request.payload, "firmware", path, doc))
        return ec;
    // "crc16" is optional: a hex string such as "1A2B" gives 0x1A2B, an unsigned number is used as
    // is, any other type leaves 0. A string that is not hex makes stoul throw, answered with code
    // 1.
    unsigned long crc = 0;
    if (const auto it = doc.find("crc16"); it != doc.end()) {
        if (it->is_string())
            crc = std::stoul(it->get<std::string>(), nullptr, 16);
        else if (it->is_number_unsigned())
            crc = it->get<unsigned long>();
    }
    {
        // The id, counter and hold flag are set before the engine starts, so progress emitted
        // before the acceptance answer is queued; onMessageReceived releases it.
        std::lock_guard<std::mutex> lock(mEventMutex);
        mFirmwareRequestId = extractRpcID(request.topic);
        mFirmwareProgress = 0;
        mHoldEvents = true;
    }
    return mEngine->firmwareUpgrade(path, static_cast<unsigned short>(crc & kCrc16Mask));
}

std::error_code Service::loadResources(const Message& request, json&) {
    std::string path;
    json doc;
    if (const auto ec = requestPath(*this, request.payload, "resources", path, doc))
        return ec;
    {
        std::lock_guard<std::mutex> lock(mEventMutex);
        // Same order as the firmware upgrade: events of the load are held until this request's
        // answer is published.
        mResourceRequestId = extractRpcID(request.topic);
        mResourceProgress = 0;
        mHoldEvents = true;
    }
    return mEngine->loadResources(path);
}

std::error_code Service::getStatusRpc(const Message&, json& answer) {
    // Built like the retained status document, but answered on the RPC response topic instead.
    answer = statusDocument(mEngine->getStatus());
    return {};
}

} // namespace zelmo::Corvane::API::MQTT
