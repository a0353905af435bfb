/*
 * Converts byte vectors to and from hex text: toHex writes two lower-case digits per byte, high
 * nibble first, and fromHex reads digit pairs in either case and throws on odd length or a non-hex
 * character.
 */
#include "Hex.h"

#include <stdexcept>

namespace ddmemu {

std::string toHex(const std::vector<uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

std::vector<uint8_t> fromHex(const std::string& text) {
    if (text.size() % 2 != 0)
        throw std::invalid_argument("odd length");
    const auto value = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        throw std::invalid_argument("not a hex digit");
    };
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(value(text[i]) * 16 + value(text[i + 1])));
    return out;
}

} // namespace ddmemu
