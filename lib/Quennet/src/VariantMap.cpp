/*
 * Converts between a JSON document and a flat map from slash-separated paths to Variant values.
 * flattenJson walks a document and reports each scalar leaf with its path. fromJson stores those
 * leaves in mValues. nestJson rebuilds a document from such a map, creating objects and arrays
 * along each path, and toJson uses it. set, get, erase and merge work on the flat map, treating
 * every key below "key/" as part of key.
 */
#include "VariantMap.h"

#include "String.h"
#include "Utils.h"

#include <utility>
#include <vector>

using json = nlohmann::json;

namespace {

// Empty segments are dropped: "/a//b/" gives {"a", "b"}, and "" or "/" gives no parts. Running the
// loop up to start == size picks up the last segment.
std::vector<std::string> splitPath(const std::string& key) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= key.size()) {
        const std::size_t end = std::min(key.find('/', start), key.size());
        if (end > start)
            parts.push_back(key.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Text parsed as JSON, or the text itself as a JSON string when it does not parse.
json parsedOrText(const std::string& text) {
    // With exceptions turned off, a parse error yields a discarded value instead of throwing.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded())
        return json(text);
    return doc;
}

} // namespace

// Walks with a stack of its own rather than by recursion: the depth of a document is the sender's choice.
void VariantMap::flattenJson(const json& doc, const Visitor& visit) {
    // A null document has no leaves. A scalar one is reported under the empty key.
    if (doc.is_null())
        return;
    if (!doc.is_structured()) {
        visit("", fromJsonScalar(doc));
        return;
    }
    // One key buffer for the whole walk; each level remembers where its own prefix ends.
    struct Frame {
        const json* node;
        json::const_iterator next;
        std::size_t index;
        // prefixLength is the length of the key naming this node, so siblings can cut the buffer
        // back to it.
        std::size_t prefixLength;
    };
    std::string key;
    std::vector<Frame> stack;
    stack.push_back({&doc, doc.cbegin(), 0, 0});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.node->cend()) {
            stack.pop_back();
            continue;
        }
        key.resize(top.prefixLength);
        if (stack.size() > 1)
            key += '/';
        key += top.node->is_array() ? std::to_string(top.index) : top.next.key();
        const json& value = *top.next;
        // The frame is advanced before any push: push_back can reallocate the stack and invalidate
        // top.
        ++top.next;
        ++top.index;
        // An empty object or array gets a frame that is popped at once, so it yields no leaf.
        if (value.is_structured())
            stack.push_back({&value, value.cbegin(), 0, key.size()});
        else
            visit(key, fromJsonScalar(value));
    }
}

Variant VariantMap::fromJsonScalar(const json& value) {
    switch (value.type()) {
    case json::value_t::string:
        return Variant(value.get<std::string>());
    case json::value_t::boolean:
        return Variant(value.get<bool>());
    case json::value_t::number_integer:
        return Variant(value.get<long long>());
    case json::value_t::number_unsigned:
        return Variant(value.get<unsigned long long>());
    case json::value_t::number_float:
        return Variant(value.get<double>());
    default:
        // Null and any other JSON type become an empty Variant.
        return Variant();
    }
}

json VariantMap::jsonValue(const Variant& value) {
    const std::string& text = value.toString();
    switch (value.type()) {
    case Variant::String:
        // Text stays text, whatever it looks like: a client's string re-read as structure could change
        // the shape (and size) of the whole document.
        return json(text);
    case Variant::Int:
        return json(value.toInt());
    case Variant::UInt:
        return json(value.toUInt());
    case Variant::Double:
        return json(value.toDouble());
    case Variant::Bool:
        return json(value.toBool());
    case Variant::Map:
        // A Map is written out as its text and parsed back. Text that does not parse stays a JSON
        // string.
        return parsedOrText(text);
    case Variant::Null:
        return json();
    }
    return json(text);
}

json VariantMap::nestJson(const std::map<std::string, Variant>& values, std::vector<std::string>* skipped) {
    json root;
    // skipped is optional; with null, conflicting keys are dropped without a record.
    auto skip = [skipped](const std::string& key) {
        if (skipped)
            skipped->push_back(key);
    };
    // Keys are visited in the map's sorted order, so the first key to claim a node decides its
    // shape.
    for (const auto& [key, value] : values) {
        const auto parts = splitPath(key);
        if (parts.empty()) {
            // The key of a scalar document: the value is the whole document.
            if (root.is_null())
                root = jsonValue(value);
            else
                skip(key);
            continue;
        }
        json* node = &root;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (node->is_null())
                *node = json::object();
            if (!node->is_object()) {
                skip(key);
                break;
            }
            json& member = (*node)[parts[i]];
            if (i + 1 == parts.size()) {
                member = jsonValue(value);
                break;
            }
            // A numeric next part makes member an array, and the value is appended to it in
            // visiting order. The walk ends there.
            if (String::isNumeric(parts[i + 1])) {
                if (member.is_null())
                    member = json::array();
                if (member.is_array())
                    member.push_back(jsonValue(value));
                else
                    skip(key);
                break;
            }
            node = &member;
        }
    }
    return root;
}

void VariantMap::set(const std::string& key, const Variant& value) {
    // A Map is stored as its leaves under "key/subKey", never as one entry.
    if (value.type() == Variant::Map) {
        const VariantMap map = value.toMap();
        for (const auto& [subKey, subValue] : map.values())
            mValues[key + "/" + subKey] = subValue;
        return;
    }
    mValues[key] = value;
}

Variant VariantMap::get(const std::string& key) const {
    const auto it = mValues.find(key);
    if (it != mValues.end())
        return it->second;
    // Example: with "a/b" = 1 and "a/c" = 2, get("a") returns a Map of "b" = 1 and "c" = 2. A key
    // with nothing stored at it or below it returns an empty Variant.
    VariantMap below;
    const std::string pattern = key + "/*";
    for (const auto& [k, v] : mValues) {
        if (Utils::match(k, pattern))
            below.mValues[k.substr(key.size() + 1)] = v;
    }
    if (below.empty())
        return Variant();
    return Variant(below);
}

std::list<std::string> VariantMap::keys() const {
    std::list<std::string> result;
    for (const auto& entry : mValues)
        result.push_back(entry.first);
    return result;
}

void VariantMap::erase(const std::string& key) {
    const std::string pattern = key + "/*";
    // Removes the key itself and every key below it, such as "a/b/c" for key "a".
    std::erase_if(
        mValues, [&](const auto& entry) { return entry.first == key || Utils::match(entry.first, pattern); });
}

void VariantMap::merge(const VariantMap& other) {
    for (const auto& [key, value] : other.mValues)
        mValues.emplace(key, value);
}

json VariantMap::toJson() const {
    return nestJson(mValues);
}

void VariantMap::fromJson(const json& doc) {
    // Cleared first, so the map holds exactly the document's leaves.
    mValues.clear();
    flattenJson(doc, [this](const std::string& key, const Variant& value) { mValues[key] = value; });
}
