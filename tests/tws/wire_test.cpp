/*
 * Tests the byte layer under the message codecs. encode_frame writes NUL-terminated fields behind
 * a four-byte big-endian length, and encode_hello sends "API\0" plus a framed version range.
 * split_fields turns a body back into fields, FrameBuffer cuts bodies out of arbitrarily chunked
 * input, and field() and FieldReader format and strictly parse values. FieldReader reads fields in
 * order and throws DecodeError naming the field and its index.
 */
#include "tws/detail/wire.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ladderscope::tws::detail {
namespace {

using ::testing::ElementsAre;

// A string literal's N counts its terminating NUL, so N - 1 bytes are copied with every embedded
// NUL intact, where a const char* constructor would stop at the first NUL.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

TEST(TwsWire, FramesFieldsWithBigEndianLengthAndNulTerminators) {
    // Length 0x0b = 11 is "71\0" (3) + "2\0" (2) + "1100\0" (5) + "\0" (1). The literal is split
    // so that "\x0b" and "\0" are not read together with the following digits as longer hex or
    // octal escapes.
    EXPECT_EQ(encode_frame({"71", "2", "1100", ""}), bytes("\0\0\0\x0b"
                                                           "71\0"
                                                           "2\0"
                                                           "1100\0"
                                                           "\0"));
    EXPECT_EQ(encode_frame({}), bytes("\0\0\0\0"));
    // 0x12345 bytes plus the terminating NUL give a body of 0x12346 bytes, encoded big-endian as
    // 00 01 23 46.
    const std::string long_field(0x12345, 'x');
    const auto framed = encode_frame({long_field});
    EXPECT_EQ(framed.substr(0, 4), bytes("\0\x01\x23\x46"));
    EXPECT_EQ(framed.size(), 4u + 0x12346);
}

TEST(TwsWire, HelloIsApiNulThenTheFramedVersionRangeWithoutNul) {
    // Unlike an encode_frame field, the nine-byte range "v100..178" carries no trailing NUL.
    EXPECT_EQ(encode_hello(100, 178), bytes("API\0"
                                            "\0\0\0\x09"
                                            "v100..178"));
}

// Every field must end in a NUL. An empty body, a lone unterminated field and an unterminated last
// field all fail, while "\0" is one empty field and consecutive NULs are empty fields.
TEST(TwsWire, SplitsBodiesOnNulAndRejectsMalformedOnes) {
    struct Case {
        std::string body;
        bool ok;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {bytes("9\0"
               "1\0"
               "42\0"),
         true,
         {"9", "1", "42"}},
        {bytes("\0"), true, {""}},
        {bytes("15\0\0"), true, {"15", ""}},
        {bytes("a\0\0b\0"), true, {"a", "", "b"}},
        {"", false, {}},
        {"9", false, {}},
        {bytes("9\0"
               "1"),
         false,
         {}},
    };
    for (const auto& c : cases) {
        auto fields = split_fields(c.body);
        // Prints the size rather than the body, whose NULs would garble the output.
        ASSERT_EQ(fields.has_value(), c.ok) << "body of " << c.body.size() << " bytes";
        if (c.ok) {
            EXPECT_EQ(*fields, c.fields);
        }
    }
}

// Four frames, one of them empty, must come out identically whether fed 1, 3 or 7 bytes at a time
// or all at once. next() gives an error for a bad length, an empty optional while bytes are
// missing, and otherwise a body, which is "" for the empty frame.
TEST(TwsWire, FrameBufferCutsFramesWhateverTheChunking) {
    const std::string stream = encode_frame({"9", "1", "7"}) + encode_frame({"15", "1", "DU1"}) +
                               encode_frame({}) + encode_frame({"4", "2", "-1", "2104", "ok"});
    const std::vector<std::string> expected = {bytes("9\0"
                                                     "1\0"
                                                     "7\0"),
                                               bytes("15\0"
                                                     "1\0"
                                                     "DU1\0"),
                                               "",
                                               bytes("4\0"
                                                     "2\0"
                                                     "-1\0"
                                                     "2104\0"
                                                     "ok\0")};
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
        FrameBuffer buffer;
        std::vector<std::string> bodies;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            // min shortens the final chunk to the bytes that remain. The inner loop drains every
            // complete frame after each append, since one chunk may hold several.
            buffer.append(stream.data() + at, std::min(chunk, stream.size() - at));
            for (;;) {
                auto next = buffer.next();
                ASSERT_TRUE(next);
                if (!*next) break;
                bodies.push_back(std::move(**next));
            }
        }
        EXPECT_EQ(bodies, expected) << "chunk " << chunk;
    }
}

TEST(TwsWire, FrameBufferRefusesLengthsAboveTheLimit) {
    FrameBuffer at_limit;
    // The explicit length of 4 keeps the leading NUL.
    at_limit.append("\0\xff\xff\xff", 4);
    auto waiting = at_limit.next();
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(*waiting);  // a legal length: waits for the body

    FrameBuffer above;
    // The length bytes 01 00 00 00 read as 16777216, one more than the 0x00ffffff accepted above,
    // and that number appears in the error.
    above.append("\x01\0\0\0", 4);
    auto refused = above.next();
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), ::testing::HasSubstr("16777216"));
}

// Integral doubles drop the ".0", 0.1 + 0.2 prints as "0.3", large values use exponent form, and
// DBL_MAX prints as "", the same text as an unset optional. Booleans become "1"/"0", and int64
// values above 2^53 print exactly.
TEST(TwsWire, FormatsOutgoingFields) {
    struct Case {
        double value;
        const char* text;
    };
    const Case doubles[] = {
        {12.34, "12.34"},   {100.0, "100"},  {-0.5, "-0.5"},
        {0.1 + 0.2, "0.3"}, {1e20, "1e+20"}, {123456789.125, "123456789.125"},
        {0.0, "0"},         {DBL_MAX, ""},
    };
    for (const auto& c : doubles) EXPECT_EQ(field(c.value), c.text) << c.value;
    EXPECT_EQ(field(std::optional<double>()), "");
    EXPECT_EQ(field(std::optional<double>(150.5)), "150.5");
    EXPECT_EQ(field(true), "1");
    EXPECT_EQ(field(false), "0");
    EXPECT_EQ(field(std::int32_t{-1}), "-1");
    EXPECT_EQ(field(std::int64_t{9007199254740993}), "9007199254740993");
}

// An empty field reads as 0. read_int accepts the full int32 range and rejects 2147483648 (one
// past the maximum), trailing text, a leading space, a leading '+', and reading past the end.
TEST(TwsWire, ReadsNumbersStrictlyWithEmptyAsZero) {
    const Fields fields = {"", "-17", "2147483647", "2147483648", "12x", " 1", "+1"};
    FieldReader r(fields);
    EXPECT_EQ(r.read_int("a"), 0);
    EXPECT_EQ(r.read_int("b"), -17);
    EXPECT_EQ(r.read_int("c"), 2147483647);
    EXPECT_THROW(r.read_int("d"), DecodeError);
    EXPECT_THROW(r.read_int("e"), DecodeError);
    EXPECT_THROW(r.read_int("f"), DecodeError);
    EXPECT_THROW(r.read_int("g"), DecodeError);
    EXPECT_THROW(r.read_int("past the end"), DecodeError);

    // read_double accepts an 'E' exponent, turns "1e400" into infinity rather than failing, and
    // accepts "-inf" and "nan". It rejects a decimal comma, words and trailing spaces.
    const Fields doubles = {
        "1.5", "", "1.7976931348623157E308", "100", "1e400", "-inf", "nan", "1,5", "abc", "0.5 "};
    FieldReader d(doubles);
    EXPECT_EQ(d.read_double("a"), 1.5);
    EXPECT_EQ(d.read_double("b"), 0.0);
    EXPECT_EQ(d.read_double("c"), DBL_MAX);
    EXPECT_EQ(d.read_double("d"), 100.0);
    EXPECT_EQ(d.read_double("e"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(d.read_double("f"), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(d.read_double("g")));
    EXPECT_THROW(d.read_double("h"), DecodeError);
    EXPECT_THROW(d.read_double("i"), DecodeError);
    EXPECT_THROW(d.read_double("j"), DecodeError);

    // Unlike read_double, an empty field here means absent rather than 0.
    const Fields optional = {"", "2.5"};
    FieldReader o(optional);
    EXPECT_EQ(o.read_optional_double("a"), std::nullopt);
    EXPECT_EQ(o.read_optional_double("b"), 2.5);
}

TEST(TwsWire, DecodeErrorsNameTheFieldAndItsText) {
    const Fields fields = {"12", "abc"};
    // The reader starts at index 1 and reports absolute indices. The second read reports field 2,
    // so the failed read at field 1 still advanced the position.
    FieldReader r(fields, 1);
    try {
        r.read_double("price");
        FAIL() << "no error";
    } catch (const DecodeError& e) {
        EXPECT_STREQ(e.what(), "invalid price \"abc\" (field 1)");
    }
    try {
        r.read_string("size");
        FAIL() << "no error";
    } catch (const DecodeError& e) {
        EXPECT_STREQ(e.what(), "message ends before its size (field 2)");
    }
}

}  // namespace
}  // namespace ladderscope::tws::detail
