/*
 * Turns printer bytes into UTF-8 with ICU and prepares right-to-left text for drawing. decodeCcsid
 * falls back to sanitizeUtf8 when ICU cannot open the code page or convert the bytes. visualOrder
 * returns its input unchanged when shaping or reordering fails, so callers always get a string
 * back.
 */
#include "TextDecoding.h"

#include <unicode/ubidi.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/ushape.h>
#include <unicode/utf8.h>

#include <memory>
#include <vector>

namespace corvane::preview {

std::string decodeCcsid(std::string_view bytes, unsigned ccsid) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(
        ucnv_openCCSID(static_cast<int32_t>(ccsid), UCNV_IBM, &status), &ucnv_close);
    if (U_FAILURE(status) || !converter)
        return sanitizeUtf8(bytes);
    // The buffer allows two UTF-16 units per input byte plus one; a conversion needing more
    // reports a failure status and takes the fallback below.
    std::vector<UChar> unicode(bytes.size() * 2 + 1);
    const int32_t length =
        ucnv_toUChars(converter.get(), unicode.data(), static_cast<int32_t>(unicode.size()), bytes.data(),
                      static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status))
        return sanitizeUtf8(bytes);
    std::string utf8;
    icu::UnicodeString(unicode.data(), length).toUTF8String(utf8);
    return utf8;
}

std::string sanitizeUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto size = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < size) {
        const int32_t start = i;
        UChar32 c = 0;
        // U8_NEXT moves i past the bytes it read and sets c negative for an ill-formed sequence; a
        // valid sequence is copied as its original bytes.
        U8_NEXT(data, i, size, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

std::string visualOrder(const std::string& utf8) {
    const icu::UnicodeString logical = icu::UnicodeString::fromUTF8(utf8);
    UErrorCode status = U_ZERO_ERROR;
    std::vector<UChar> shaped(static_cast<std::size_t>(logical.length()) * 2 + 1);
    // Fixed-length shaping fills the room freed by joined letters with spaces, so the shaped text
    // keeps the input's length.
    const int32_t shapedLength = u_shapeArabic(
        logical.getBuffer(), logical.length(), shaped.data(), static_cast<int32_t>(shaped.size()),
        U_SHAPE_LETTERS_SHAPE | U_SHAPE_LENGTH_FIXED_SPACES_NEAR, &status);
    if (U_FAILURE(status))
        return utf8;

    std::unique_ptr<UBiDi, decltype(&ubidi_close)> bidi(ubidi_open(), &ubidi_close);
    // A right-to-left paragraph level, so neutral characters at the ends settle as right-to-left.
    ubidi_setPara(bidi.get(), shaped.data(), shapedLength, UBIDI_RTL, nullptr, &status);
    std::vector<UChar> visual(static_cast<std::size_t>(shapedLength) * 2 + 1);
    const int32_t visualLength =
        ubidi_writeReordered(bidi.get(), visual.data(), static_cast<int32_t>(visual.size()),
                             UBIDI_DO_MIRRORING | UBIDI_REMOVE_BIDI_CONTROLS, &status);
    if (U_FAILURE(status))
        return utf8;
    std::string out;
    icu::UnicodeString(visual.data(), visualLength).toUTF8String(out);
    return out;
}

} // namespace corvane::preview
