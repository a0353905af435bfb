/*
 * Parses and orders strict semantic versions. parse matches the whole text against the published
 * regex, converts the three core numbers with from_chars, and splits any pre-release on dots.
 * Build metadata is matched but never stored. operator<=> compares major, minor and patch
 * numerically, then applies the pre-release precedence rules one identifier at a time.
 */
#include "dispensers/ddm/SemanticVersion.h"

#include "String.h"

#include <charconv>
#include <regex>

namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser {

namespace {

// The regular expression that Semantic Versioning 2.0.0 publishes for its strict form.
const std::regex& strictForm() {
    // Built once, on the first call. Capture groups 1 to 3 are the core numbers, 4 is the
    // pre-release and 5 the build metadata.
    static const std::regex form(
        R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
        R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
        R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
    return form;
}

bool toNumber(const std::string& text, unsigned long long& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both conditions are needed: a value past 64 bits, such as "18446744073709551616", gives
    // result_out_of_range, and any trailing character leaves end short.
    return ec == std::errc() && end == text.data() + text.size();
}

bool isNumeric(const std::string& identifier) {
    return identifier.find_first_not_of("0123456789") == std::string::npos;
}

// Numeric identifiers compare as numbers (without leading zeros, a longer one is larger) and rank
// below alphanumeric ones, which compare in ASCII order.
std::strong_ordering compareIdentifiers(const std::string& a, const std::string& b) {
    const bool numericA = isNumeric(a);
    const bool numericB = isNumeric(b);
    if (numericA && numericB) {
        // Numeric identifiers have no leading zeros, so a longer one is larger. For example "10" >
        // "9" because size 2 > 1, and equal sizes fall back to character order.
        if (a.size() != b.size())
            return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier ranks below an alphanumeric one: "1" < "alpha".
    if (numericA != numericB)
        return numericA ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

} // namespace

std::optional<SemanticVersion> SemanticVersion::parse(const std::string& text) {
    std::smatch match;
    if (!std::regex_match(text, match, strictForm()))
        return std::nullopt;
    SemanticVersion version;
    if (!toNumber(match[1], version.major) || !toNumber(match[2], version.minor) ||
        !toNumber(match[3], version.patch))
        return std::nullopt;
    // Group 4 matched only when a "-" part was present. Since group 5 is dropped, "1.0.0+a" equals
    // "1.0.0".
    if (match[4].matched)
        version.preRelease = String::tokenizeV(match[4], ".");
    return version;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
    if (const auto c = major <=> other.major; c != 0)
        return c;
    if (const auto c = minor <=> other.minor; c != 0)
        return c;
    if (const auto c = patch <=> other.patch; c != 0)
        return c;
    // A version without a pre-release ranks above one with it: "1.0.0-rc.1" < "1.0.0".
    if (preRelease.empty() != other.preRelease.empty())
        return preRelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (std::size_t i = 0; i < preRelease.size() && i < other.preRelease.size(); ++i)
        if (const auto c = compareIdentifiers(preRelease[i], other.preRelease[i]); c != 0)
            return c;
    // When all shared identifiers are equal, the longer list wins: "1.0.0-alpha" <
    // "1.0.0-alpha.1".
    return preRelease.size() <=> other.preRelease.size();
}

} // namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser
