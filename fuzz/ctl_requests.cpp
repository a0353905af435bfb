// What the broker delivers while corvane-ctl waits for an answer: the requests (plain, RPC, an
// installation with its progress, watch) read a scripted channel, so their topic matching and the
// decision of what ends a wait see every message the input holds; the same messages then go through
// the real session's listener calls and waits.
//
// Input: a control byte (bits 0-1 request, bit 2 empty base, bits 3-5 watch count (0: until the end),
// bit 6 subscription refused, bit 7 publish fails), then messages: a flags byte (bit 0 retained, bits
// 1-2 end of the wait instead of a message: time-out, lost connection, interrupt), a length byte and the
// topic, a length byte and the payload. An '@' in a topic stands for the request's id. After the last
// message the connection is lost.
#include "Control.h"
#include "ExitCode.h"
#include "Session.h"
#include "api/mqtt/Config.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using corvane::ctl::Channel;
using corvane::ctl::Clock;
using corvane::ctl::Control;
using corvane::ctl::Incoming;

void check(bool condition) {
    if (!condition)
        std::abort();
}

struct Step {
    Channel::Wait wait = Channel::Wait::Done;
    Incoming message;
};

std::vector<Step> readSteps(const uint8_t* data, std::size_t size) {
    std::vector<Step> steps;
    std::size_t at = 0;
    const auto text = [&](std::string& out) {
        const std::size_t length = at < size ? data[at++] : 0;
        const std::size_t take = std::min(length, size - at);
        out.assign(reinterpret_cast<const char*>(data + at), take);
        at += take;
    };
    while (at < size) {
        const uint8_t flags = data[at++];
        Step step;
        step.message.retained = (flags & 1) != 0;
        static const Channel::Wait ends[] = {Channel::Wait::Done, Channel::Wait::TimedOut,
                                             Channel::Wait::Failed, Channel::Wait::Interrupted};
        step.wait = ends[(flags >> 1) & 3];
        text(step.message.topic);
        text(step.message.payload);
        steps.push_back(std::move(step));
    }
    return steps;
}

class ScriptedChannel : public Channel {
public:
    ScriptedChannel(std::vector<Step> steps, bool refuseSubscription, bool failPublish)
        : mSteps(std::move(steps)), mRefuseSubscription(refuseSubscription), mFailPublish(failPublish) {}

    Wait connect(Clock::time_point, std::string&) override { return Wait::Done; }
    Wait subscribe(const std::vector<std::string>& topics, Clock::time_point) override {
        check(!topics.empty());
        return mRefuseSubscription ? Wait::Failed : Wait::Done;
    }
    bool publish(const std::string& topic, const std::string&) override {
        // The id the answers are expected under.
        if (const auto pos = topic.find("/request/"); pos != std::string::npos)
            mId = topic.substr(pos + 9);
        ++mPublished;
        return !mFailPublish;
    }
    Wait next(Clock::time_point, Incoming& message) override {
        // A request must not read on after its wait has ended.
        check(!mEnded);
        if (mAt >= mSteps.size()) {
            mEnded = true;
            return Wait::Failed;
        }
        const Step& step = mSteps[mAt++];
        if (step.wait != Wait::Done) {
            mEnded = true;
            return step.wait;
        }
        message = step.message;
        std::string topic;
        for (const char c : message.topic)
            topic += c == '@' ? mId : std::string(1, c);
        message.topic = topic;
        ++mDelivered;
        return Wait::Done;
    }

    std::size_t delivered() const { return mDelivered; }
    int published() const { return mPublished; }

private:
    std::vector<Step> mSteps;
    std::size_t mAt = 0;
    bool mEnded = false;
    bool mRefuseSubscription;
    bool mFailPublish;
    std::string mId;
    std::size_t mDelivered = 0;
    int mPublished = 0;
};

std::FILE* devNull() {
    static std::FILE* file = std::fopen("/dev/null", "w");
    return file;
}

bool isExitCode(int rc) {
    using namespace corvane::ctl;
    return rc == Success || rc == DeviceError || rc == NoAnswer || rc == Interrupted;
}

// The real session, fed through its listener calls: whatever arrived is handed out in order before a
// lost connection is reported, and a wait with a past deadline never blocks.
void throughSession(const std::vector<Step>& steps) {
    static const zelmo::Corvane::API::MQTT::Config config;
    // Kept for speed; a lost connection stays lost, so that one is replaced.
    static auto kept = std::make_unique<corvane::ctl::Session>(config);
    auto& session = *kept;
    std::size_t queued = 0;
    bool lost = false;
    for (const auto& step : steps) {
        if (step.wait == Channel::Wait::Failed) {
            session.onDisconnected();
            lost = true;
            break;
        }
        if (step.wait == Channel::Wait::Done) {
            session.onMessageReceived(step.message.topic, step.message.payload, 1, step.message.retained);
            ++queued;
        }
    }
    Incoming message;
    std::size_t index = 0;
    for (const auto& step : steps) {
        if (step.wait == Channel::Wait::Failed)
            break;
        if (step.wait != Channel::Wait::Done)
            continue;
        check(session.next(Clock::now(), message) == Channel::Wait::Done);
        check(message.topic == step.message.topic && message.payload == step.message.payload &&
              message.retained == step.message.retained);
        ++index;
    }
    check(index == queued);
    const auto end = session.next(Clock::now(), message);
    check(end == (lost ? Channel::Wait::Failed : Channel::Wait::TimedOut));
    if (lost)
        kept = std::make_unique<corvane::ctl::Session>(config);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t control = data[0];
    const auto steps = readSteps(data + 1, size - 1);
    const std::size_t count = (control >> 3) & 7;

    ScriptedChannel channel(steps, (control & 0x40) != 0, (control & 0x80) != 0);
    Control requests(channel, (control & 4) != 0 ? "" : "b/", corvane::ctl::Limits{}, devNull(), devNull(),
                     false);
    int rc = 0;
    switch (control & 3) {
    case 0:
        rc = requests.plain("info/get", "info", "");
        break;
    case 1:
        rc = requests.rpc("status/get", "");
        break;
    case 2:
        rc = requests.install("firmwareUpgrade", "firmwareUpgrade", R"({"firmware": "/tmp/fw.s19"})");
        break;
    default:
        rc = requests.watch(count != 0 ? std::optional<std::size_t>(count) : std::nullopt);
        if (count != 0)
            check(channel.delivered() <= count);
        break;
    }
    check(isExitCode(rc));
    if ((control & 3) != 3)
        check(channel.published() <= 1);

    throughSession(steps);
    return 0;
}
