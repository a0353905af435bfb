// The daemon's answers as corvane-ctl reads them: RPC answers, finished events, error reports and
// progress events. Whatever arrives, the readers return without throwing and stay within their ranges.
#include "Answer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto percent = corvane::ctl::readPercent(text); percent && (*percent < 0 || *percent > 100))
        std::abort();
    const auto doc = corvane::ctl::parsePayload(text);
    if (!doc)
        return 0;
    const auto outcome = corvane::ctl::readCompletion(*doc);
    if (outcome.ok && (outcome.code || !outcome.description.empty()))
        std::abort();
    if (const auto report = corvane::ctl::readErrorReport(*doc, "zelmo/tvm/paperticket/dispenser/config/set");
        report && report->ok)
        std::abort();
    return 0;
}
