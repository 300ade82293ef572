/*
 * Tests the UTF-8 helpers. next_utf8 reads one character from the start of a text and reports its
 * code point, or -1, with the bytes it took and whether the text ended too soon. append_utf8
 * encodes a code point, and the two are checked against each other.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ladderscope {
namespace {

using namespace std::string_literals;

TEST(Utf8, NextTakesOneCharacterOrOneMaximalInvalidSubpart) {
    // size is how many bytes next_utf8 consumes, so a caller can step over an invalid part and go
    // on; cut_off is set only when the text ends inside a sequence that was valid so far.
    struct Case {
        std::string bytes;
        std::int32_t code_point;  // -1: not UTF-8
        std::size_t size;
        bool cut_off;
    };
    const Case cases[] = {
        {"\0"s, 0, 1, false},
        {"A\xc3", 'A', 1, false},
        {"\x7f", 0x7f, 1, false},
        {"\xc2\x80", 0x80, 2, false},
        {"\xdf\xbf", 0x7ff, 2, false},
        {"\xe0\xa0\x80", 0x800, 3, false},
        {"\xed\x9f\xbf", 0xd7ff, 3, false},
        {"\xee\x80\x80", 0xe000, 3, false},
        {"\xef\xbf\xbf", 0xffff, 3, false},
        {"\xf0\x90\x80\x80", 0x10000, 4, false},
        {"\xf4\x8f\xbf\xbf"
         "A",
         0x10ffff, 4, false},
        // Bytes that start nothing.
        {"\x80", -1, 1, false},
        {"\xbf\x80", -1, 1, false},
        {"\xc0\x80", -1, 1, false},  // overlong
        {"\xc1", -1, 1, false},
        {"\xf5\x80\x80\x80", -1, 1, false},
        {"\xff", -1, 1, false},
        // A second byte outside its lead's range.
        {"\xe0\x9f\xbf", -1, 1, false},      // overlong
        {"\xed\xa0\x80", -1, 1, false},      // surrogate
        {"\xf0\x8f\xbf\xbf", -1, 1, false},  // overlong
        {"\xf4\x90\x80\x80", -1, 1, false},  // above U+10FFFF
        {"\xc3("s, -1, 1, false},
        // Broken off by a byte that is not a continuation.
        {"\xe2\x82"
         "A",
         -1, 2, false},
        {"\xf0\x9f\x98"
         "A",
         -1, 3, false},
        {"\xf0\x9f\xc3\xa9", -1, 2, false},
        // Cut off by the end of the text.
        {"\xc3", -1, 1, true},
        {"\xe0", -1, 1, true},
        {"\xed", -1, 1, true},
        {"\xe0\xa0", -1, 2, true},
        {"\xf4\x8f\xbf", -1, 3, true},
        {"\xf0\x80", -1, 1, false},  // the end comes after the fault
    };
    // For an invalid case only the sign of the code point is checked, so any negative value
    // passes; size and cut_off are checked every time.
    for (const Case& c : cases) {
        const Utf8Char got = next_utf8(c.bytes);
        const bool valid = c.code_point >= 0;
        EXPECT_EQ(got.code_point >= 0, valid) << testing::PrintToString(c.bytes);
        if (valid) {
            EXPECT_EQ(got.code_point, c.code_point) << testing::PrintToString(c.bytes);
        }
        EXPECT_EQ(got.size, c.size) << testing::PrintToString(c.bytes);
        EXPECT_EQ(got.cut_off, c.cut_off) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, AppendWritesWhatNextReadsBack) {
    for (const char32_t c : {U'\0', U'A', U'\x7f', U'\x80', U'\x7ff', U'\x800', U'\xd7ff',
                             U'\xe000', U'\xfffd', U'\xffff', U'\x10000', U'\x10ffff'}) {
        // The leading "x" shows append_utf8 adds to the end of existing text; substr(1) then reads
        // back only the new bytes, and size must equal their count.
        std::string out = "x";
        append_utf8(out, c);
        const Utf8Char back = next_utf8(std::string_view(out).substr(1));
        EXPECT_EQ(back.code_point, static_cast<std::int32_t>(c));
        EXPECT_EQ(back.size, out.size() - 1);
    }
    // Exact bytes as well, since a round trip alone would pass if encoding and decoding shared the
    // same mistake.
    std::string braille;
    append_utf8(braille, 0x28ff);
    EXPECT_EQ(braille, "\xe2\xa3\xbf");
}

}  // namespace
}  // namespace ladderscope
