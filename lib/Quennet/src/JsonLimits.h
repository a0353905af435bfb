#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

// Bounds for JSON documents that arrive from outside (a request payload, a settings file). The JSON
// library copies, compares and prints documents recursively, so a document must be measured before
// it is parsed or handed on; nothing here recurses.
struct JsonLimits {
    std::size_t maxBytes;
    // Containers nested in each other; the outermost object counts as 1.
    std::size_t maxDepth;
    // Scalars, i.e. settings once the document is flattened.
    std::size_t maxEntries;
    // Length of a flattened "/"-joined key.
    std::size_t maxKeyLength;
};

// Deepest container nesting of a JSON text, measured without parsing (texts inside strings are
// skipped). For invalid JSON the value is only an estimate, which is all a pre-check needs.
std::size_t jsonTextDepth(std::string_view text);

// Why the text must not be parsed under the limits (size, nesting); empty when it may.
std::string checkJsonText(std::string_view text, const JsonLimits& limits);

// Why doc cannot be a settings document under the limits; empty when it can. A settings document
// is an object whose member names are neither empty nor contain "/" and whose arrays hold scalars only
// (nothing else survives flattening and nesting again).
std::string checkSettingsDocument(const nlohmann::json& doc, const JsonLimits& limits);
