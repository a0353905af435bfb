// Configuration documents as they arrive from the file or a config/set request.
#include "SettingStore.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstddef>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto doc = nlohmann::json::parse(data, data + size, nullptr, false);
    if (doc.is_discarded())
        return 0;
    SettingStore store;
    store.updateFromJson(doc);
    (void)store.toJson();
    return 0;
}
