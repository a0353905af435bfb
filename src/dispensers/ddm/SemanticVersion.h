#pragma once

#include <compare>
#include <optional>
#include <string>
#include <vector>

namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser {

// A version in the strict form of Semantic Versioning 2.0.0 (MAJOR.MINOR.PATCH without leading zeros,
// optional "-pre.release" and "+build"), ordered by its precedence rules: build metadata is ignored and
// a pre-release ranks below its release.
class SemanticVersion {
public:
    // Nothing when the text is not a strict semantic version or a number does not fit 64 bits.
    static std::optional<SemanticVersion> parse(const std::string& text);

    std::strong_ordering operator<=>(const SemanticVersion& other) const;
    bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }

private:
    unsigned long long major = 0;
    unsigned long long minor = 0;
    unsigned long long patch = 0;
    std::vector<std::string> preRelease;
};

} // namespace zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser
