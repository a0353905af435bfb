#include "api/mqtt/ReconnectBackoff.h"

#include <algorithm>
#include <memory>
#include <random>

namespace zelmo::Corvane::API::MQTT {

namespace {
ReconnectBackoff::Random defaultRandom() {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}
} // namespace

ReconnectBackoff::ReconnectBackoff(std::chrono::milliseconds first, std::chrono::milliseconds cap,
                                   Random random)
    : mFirst(std::max(first, std::chrono::milliseconds(1))), mCap(std::max(cap, mFirst)),
      mRandom(random ? std::move(random) : defaultRandom()), mCeiling(mFirst) {}

std::chrono::milliseconds ReconnectBackoff::next() {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto ceiling = mCeiling;
    mCeiling = std::min(mCeiling * 2, mCap);
    // Half the ceiling plus a random share of the other half; a source that strays out of [0, 1)
    // still gives a pause inside the bounds.
    const double share = std::clamp(mRandom(), 0.0, 1.0);
    const auto half = ceiling / 2;
    return half + std::chrono::milliseconds(
                      static_cast<long long>(share * static_cast<double>((ceiling - half).count())));
}

void ReconnectBackoff::reset() {
    std::lock_guard<std::mutex> lock(mMutex);
    mCeiling = mFirst;
}

} // namespace zelmo::Corvane::API::MQTT
