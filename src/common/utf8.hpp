#pragma once

// One character at a time over ICU's UTF-8 macros, for code that takes text apart itself:
//   const Utf8Char c = next_utf8(rest);  // rest is not empty
//   if (c.code_point < 0 && c.cut_off) { /* wait for the rest of the sequence */ }
//   append_utf8(out, U'é');

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace ladderscope {

struct Utf8Char {
    std::int32_t code_point = 0;  // negative: not UTF-8
    // The character's bytes, or those of the maximal invalid subpart (1 to 3) that is skipped
    // as one bad sequence.
    std::size_t size = 0;
    // The bad sequence is a valid start that the text ends inside.
    bool cut_off = false;
};

// The character at the front of `bytes`, which must not be empty.
inline Utf8Char next_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // ICU counts in 32 bits; no character needs more than four bytes of the text.
    const auto length =
        static_cast<std::int32_t>(std::min<std::size_t>(bytes.size(), U8_MAX_LENGTH));
    std::int32_t used = 0;
    UChar32 c = 0;
    U8_NEXT(s, used, length, c);
    const auto size = static_cast<std::size_t>(used);
    // ICU stops a bad sequence before the byte that breaks it, so one that starts with a lead
    // byte and runs to the end of the text is an unfinished valid sequence.
    return {c, size, c < 0 && size == bytes.size() && U8_IS_LEAD(s[0])};
}

// `code_point` is a Unicode scalar value.
inline void append_utf8(std::string& out, char32_t code_point) {
    char bytes[U8_MAX_LENGTH];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(code_point));
    out.append(bytes, static_cast<std::size_t>(length));
}

}  // namespace ladderscope
