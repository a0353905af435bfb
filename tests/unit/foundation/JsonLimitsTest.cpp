/*
 * Tests the JSON limits. jsonTextDepth measures bracket nesting in raw text, checkJsonText refuses
 * text by size or depth, and checkSettingsDocument checks the shape of a parsed settings object.
 * The two checks return an empty string on success and a reason otherwise.
 */
#include "JsonLimits.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using json = nlohmann::json;

// The messages below read these fields in order as at most 200 bytes, 4 levels of nesting, 5
// settings and 16 characters per key.
constexpr JsonLimits kLimits{200, 4, 5, 16};

std::string nested(std::size_t depth, const std::string& inner = "1") {
    // nested(3) gives "[[[1]]]", which has a depth of 3.
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonLimits, TextDepthSkipsStringsAndEscapes) {
    struct Case {
        std::string text;
        std::size_t depth;
    };
    // Brackets inside strings are not counted, even after an escaped quote. An escaped backslash
    // ends its own escape, so the quote after it closes the string. Closing brackets never take
    // the depth below zero, so "]]]]{" measures 1.
    for (const Case& c : {Case{"5", 0}, Case{"{}", 1}, Case{R"({"a":[1,{"b":[]}]})", 4},
                          Case{R"({"a":"[[[{{{"})", 1}, Case{R"({"a":"\"[[["})", 1},
                          Case{R"({"a":"\\"}, [[1]])", 2}, Case{"]]]]{", 1}, Case{nested(100000), 100000}}) {
        EXPECT_EQ(jsonTextDepth(c.text), c.depth) << c.text.substr(0, 40);
    }
}

TEST(JsonLimits, TextOverTheLimitsIsRefused) {
    EXPECT_EQ(checkJsonText(R"({"a":{"b":[[1]]}})", kLimits), "");
    // Depth 5 is one over the limit of 4, and 201 bytes is one over 200.
    EXPECT_EQ(checkJsonText(nested(5), kLimits), "document nested deeper than 4 levels");
    EXPECT_EQ(checkJsonText(std::string(201, ' '), kLimits), "document of 201 bytes exceeds 200");
}

TEST(JsonLimits, SettingsDocumentsAreObjectsOfSettingsWithinTheLimits) {
    struct Case {
        const char* doc;
        const char* why; // empty: accepted
    };
    for (const Case& c : {
             // Four levels of objects pass and five fail, while a string that merely looks like
             // deep JSON adds no depth. An object member named "0" is judged like an array
             // element. Six members break the limit of five. Neither "abcdefgh" nor "ijklmnop" is
             // longer than 16 on its own, so the key length is judged on the nested key as a
             // whole.
             Case{R"({"a":{"b":1,"c":["x","y"]},"d":null})", ""},
             Case{R"({})", ""},
             Case{"5", "document is number, not an object"},
             Case{R"("abc")", "document is string, not an object"},
             Case{"true", "document is boolean, not an object"},
             Case{"[1]", "document is array, not an object"},
             Case{R"({"":1})", "empty member name"},
             Case{R"({"a":{"":1}})", "empty member name"},
             Case{R"({"a/b":1})", "member name 'a/b' contains '/'"},
             Case{R"({"a":[{"b":1}]})",
                  "'0' is an array element holding object; arrays hold plain values only"},
             Case{R"({"a":{"0":{"b":1}}})",
                  "'0' is an array element holding object; arrays hold plain values only"},
             Case{R"({"a":{"b":{"c":{"d":1}}}})", ""},
             Case{R"({"a":{"b":{"c":{"d":{"e":1}}}}})", "document nested deeper than 4 levels"},
             Case{R"({"a":{"b":{"c":"{\"d\":{\"e\":{}}}"}}})", ""},
             Case{R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6})", "more than 5 settings"},
             Case{R"({"abcdefgh":{"ijklmnop":1}})", "key longer than 16 characters"},
         }) {
        EXPECT_EQ(checkSettingsDocument(json::parse(c.doc), kLimits), c.why) << c.doc;
    }
}

} // namespace
