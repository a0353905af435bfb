#pragma once

#include "JsonLimits.h"

#include <cstddef>

namespace zelmo::Corvane {

// Bounds of the configuration. The deepest real key is three levels (device/reel1/cutOffset,
// mqtt/tollen/base); the sections together hold a few dozen settings in a few kilobytes. The limits
// leave ample room above that and keep the file, its rewrite and its log lines small whatever a
// client sends.
namespace ConfigLimits {
inline constexpr std::size_t MaxDepth = 8;
inline constexpr std::size_t MaxKeyLength = 128;
// One config/set request.
inline constexpr JsonLimits Request{64 * 1024, MaxDepth, 512, MaxKeyLength};
// The whole configuration, as the file holds it (indented).
inline constexpr JsonLimits File{256 * 1024, MaxDepth, 1024, MaxKeyLength};
} // namespace ConfigLimits

} // namespace zelmo::Corvane
