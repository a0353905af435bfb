#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ddmemu {

// Lower-case hex without separators.
std::string toHex(const std::vector<uint8_t>& bytes);
// Upper or lower case; throws std::invalid_argument on odd length or a non-hex digit.
std::vector<uint8_t> fromHex(const std::string& text);

} // namespace ddmemu
