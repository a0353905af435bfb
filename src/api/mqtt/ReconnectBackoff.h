#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace zelmo::Corvane::API::MQTT {

// Pauses before the reconnects to a lost or refusing broker. The first comes within `first`; each
// following ceiling doubles up to `cap`, and every pause is drawn between half its ceiling and the
// ceiling, so a fleet that lost one broker does not come back in lock-step. reset() after a
// connection starts over.
class ReconnectBackoff {
public:
    // Uniform in [0, 1).
    using Random = std::function<double()>;

    static constexpr std::chrono::milliseconds DefaultFirst{1000};
    static constexpr std::chrono::milliseconds DefaultCap{30000};

    ReconnectBackoff(std::chrono::milliseconds first = DefaultFirst,
                     std::chrono::milliseconds cap = DefaultCap, Random random = {});

    std::chrono::milliseconds next();
    void reset();

    std::chrono::milliseconds first() const { return mFirst; }
    std::chrono::milliseconds cap() const { return mCap; }

private:
    const std::chrono::milliseconds mFirst;
    const std::chrono::milliseconds mCap;
    Random mRandom;
    std::mutex mMutex;
    std::chrono::milliseconds mCeiling;
};

} // namespace zelmo::Corvane::API::MQTT
