/*
 * Measures JSON against JsonLimits without recursion. The text check scans characters, tracking
 * string state and bracket depth. The document check walks the parsed tree with an explicit stack
 * and builds each flattened key's length as it descends. Both return a readable reason, or an
 * empty string when the limits are kept.
 */
#include "JsonLimits.h"

#include "String.h"

#include <utility>
#include <vector>

using json = nlohmann::json;

std::size_t jsonTextDepth(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '{':
        case '[':
            if (++depth > deepest)
                deepest = depth;
            break;
        case '}':
        case ']':
            // Unmatched closers are ignored instead of going below zero, so '][[' still reports
            // depth 2.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

std::string checkJsonText(std::string_view text, const JsonLimits& limits) {
    if (text.size() > limits.maxBytes)
        return "document of " + std::to_string(text.size()) + " bytes exceeds " +
               std::to_string(limits.maxBytes);
    if (jsonTextDepth(text) > limits.maxDepth)
        return "document nested deeper than " + std::to_string(limits.maxDepth) + " levels";
    return {};
}

std::string checkSettingsDocument(const json& doc, const JsonLimits& limits) {
    if (!doc.is_object())
        return std::string("document is ") + doc.type_name() + ", not an object";
    struct Pending {
        const json* node;
        std::size_t depth;
        std::size_t keyLength;
    };
    // The root object is depth 1 with an empty key prefix. pending is a stack, so the walk goes
    // depth-first and stops at the first violation it meets.
    std::vector<Pending> pending{{&doc, 1, 0}};
    std::size_t entries = 0;
    const auto tooDeep = "document nested deeper than " + std::to_string(limits.maxDepth) + " levels";
    while (!pending.empty()) {
        const Pending current = pending.back();
        pending.pop_back();
        if (current.depth > limits.maxDepth)
            return tooDeep;
        const bool isArray = current.node->is_array();
        std::size_t index = 0;
        for (auto it = current.node->begin(); it != current.node->end(); ++it, ++index) {
            // Array elements are named by their index, so they count toward key length like
            // members, as in a/0.
            const std::string name = isArray ? std::to_string(index) : it.key();
            if (name.empty())
                return "empty member name";
            if (name.find('/') != std::string::npos)
                return "member name '" + name.substr(0, 64) + "' contains '/'";
            // One character is added for the '/' joiner except at the root: 'net' then 'port'
            // gives 3 + 1 + 4 = 8.
            const std::size_t keyLength = current.keyLength + (current.keyLength ? 1 : 0) + name.size();
            if (keyLength > limits.maxKeyLength)
                return "key longer than " + std::to_string(limits.maxKeyLength) + " characters";
            const json& value = it.value();
            if (value.is_structured()) {
                // A numeric member name flattens like an array index, so it may not hold a
                // container either.
                if (isArray || String::isNumeric(name))
                    return "'" + name + "' is an array element holding " + std::string(value.type_name()) +
                           "; arrays hold plain values only";
                pending.push_back({&value, current.depth + 1, keyLength});
                continue;
            }
            // Only scalars count as settings; containers add depth and key length but no entry.
            if (++entries > limits.maxEntries)
                return "more than " + std::to_string(limits.maxEntries) + " settings";
        }
    }
    return {};
}
