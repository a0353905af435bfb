#pragma once

#include <string>
#include <string_view>

namespace corvane::preview {

// Bytes in an IBM code page (1256, 813...) as UTF-8.
std::string decodeCcsid(std::string_view bytes, unsigned ccsid);

// Bytes that should be UTF-8 as valid UTF-8: each byte that is not part of a valid sequence becomes U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);

// Right-to-left text in drawing order: Arabic letters joined into their presentation forms, then the
// whole run reordered visually (Unicode bidirectional algorithm, right-to-left paragraph), so that it
// can be drawn glyph after glyph from left to right.
std::string visualOrder(const std::string& utf8);

} // namespace corvane::preview
