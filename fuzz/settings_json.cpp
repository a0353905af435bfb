// Configuration documents as they arrive from the file or a config/set request. The store must take
// any document without recursing over it; one within the configuration limits must also print.
#include "ConfigLimits.h"
#include "JsonLimits.h"
#include "SettingStore.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded())
        return 0;
    SettingStore store;
    store.updateFromJson(doc);
    (void)store.toJson();
    (void)store.collisions();

    const auto& limits = zelmo::Corvane::ConfigLimits::File;
    if (checkJsonText(text, limits).empty() && checkSettingsDocument(doc, limits).empty())
        (void)store.toJson().dump(4);
    return 0;
}
