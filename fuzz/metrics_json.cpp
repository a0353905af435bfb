// The metrics file as the daemon reads it at start: any document, however shaped, loads what it can
// without throwing, and what it loaded writes back as a file the next start reads the same.
#include "Metrics.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded())
        return 0;
    zelmo::Corvane::Metrics metrics("");
    metrics.fromJson(doc);
    const auto written = metrics.toJson();
    zelmo::Corvane::Metrics again("");
    again.fromJson(nlohmann::json::parse(written.dump(4)));
    if (again.toJson() != written)
        std::abort();
    return 0;
}
