/*
 * Checks the exact error text the L2 envelope decoder gives for malformed MessagePack input. Each
 * test builds payloads with the mp builders, runs them through error_text, and compares the result
 * against a full expected string; the text "<decoded>" stands for a successful decode. Most tables
 * are lists of ErrorCase rows passed to expect_errors. Small helpers put one bad key or value into
 * an otherwise valid depth, snapshot or row-map message, so that only the part under test can
 * fail. The tests cover read failures at every cut point, wrong kinds at each level, missing and
 * duplicate fields, which failure is reported first, and the nesting depth limit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "l2/decode.hpp"
#include "l2/payload.hpp"

namespace ladderscope::l2 {
namespace {

using namespace std::string_view_literals;
using namespace mp;

// One table row: a name printed only when the row fails, the bytes to decode, and the whole
// expected error text, or "<decoded>" when the input must decode.
struct ErrorCase {
    std::string name;
    Payload input;
    std::string expected;
};

// Runs each row with EXPECT_EQ rather than ASSERT_EQ, so one mismatch does not hide the rows after
// it. The failure message adds the input's hex so the exact bytes can be read back.
void expect_errors(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
        // The comparison is against the full text, so any change in wording, quoting or number
        // formatting in the decoder fails here.
        EXPECT_EQ(error_text(c.input), c.expected) << c.name << "\n  input: " << c.input.hex();
    }
}

// These are the three read-failure texts. The first is used when the marker byte itself is absent.
// The second is used when a fixed-size part after a marker is short, such as a number body, a
// length field or an ext type byte. The third is used when a length was read in full but the bytes
// it declares run out.
const std::string kMarkerShort = "IO error while reading marker: failed to fill whole buffer";
const std::string kDataShort = "IO error while reading data: failed to fill whole buffer";
const std::string kDataEof = "IO error while reading data: unexpected end of file";
// The order and spelling of this list must match the decoder's variant table, because every
// unknown-variant message embeds it verbatim. Its seven names match the index bound "0 <= i < 7"
// checked in DecodeTag.
const std::string kVariantList =
    "one of `depth`, `trade`, `rt_volume`, `contract_info`, `snapshot`, `depth_status`, `luld`";

// Extreme values used to check that the full decimal text of the largest unsigned and smallest
// signed 64-bit integers appears in messages.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// An envelope map declaring two entries whose second entry is `tail`, usually cut short.
Payload after_seq(const Payload& tail) {
    // The header promises two entries, so an empty tail fails on the missing second key. A tail
    // starting with "x" adds an unknown key whose value the decoder must still read through and
    // skip; that is how most rows probe the reading of skipped values.
    return map_header(2) + "seq" + num(1) + tail;
}

// A one-entry envelope holding only seq. Any seq value that fails conversion is reported before
// the missing type would be.
Payload seq_only(const Payload& value) {
    return map({{"seq", value}});
}

// Replaces one field of the valid depth entries, so the rest of the message stays valid and the
// replaced value is the only thing that can fail.
Payload depth_with(std::string_view key, Payload value) {
    return map(with(depth_entries(), key, std::move(value)));
}

// Appends an extra entry after every valid depth field. The appended key and value are read last,
// which the duplicate and bad-key tests rely on.
Payload depth_plus(Payload key, Payload value) {
    auto e = depth_entries();
    e.emplace_back(std::move(key), std::move(value));
    return map(e);
}

// Builds seq and type with no variant fields. A valid type would lead to a missing-field error, so
// this is used only with type values that must fail.
Payload tag(Payload value) {
    return map({{"seq", num(1)}, {"type", std::move(value)}});
}

// snapshot_entries takes the bids list first and the asks list second. Here asks is an empty list,
// so only the given bids can fail.
Payload bids(Payload rows) {
    return map(snapshot_entries(std::move(rows), array({})));
}

// Builds one snapshot bids row written in map form, with a single field replaced.
Payload row_map_with(std::string_view key, Payload value) {
    return bids(array({map(with(row_entries(), key, std::move(value)))}));
}

// Builds a map-form snapshot row with an extra entry appended after its valid fields, used for bad
// and repeated row keys.
Payload row_map_plus(Payload key, Payload value) {
    auto e = row_entries();
    e.emplace_back(std::move(key), std::move(value));
    return bids(array({map(e)}));
}

// Builds `levels` nested arrays: levels-1 one-element fixarray markers (0x91), each holding the
// next, closed by an empty fixarray (0x90). For example, levels = 3 gives 91 91 90. Any levels of
// 1 or less gives a single empty array.
Payload arrays_nested(int levels) {
    Payload p;
    for (int i = 1; i < levels; ++i) p.push(0x91);
    p.push(0x90);
    return p;
}

// Every input ends exactly where the next marker byte would be read. This includes a key promised
// by the map header, a value after its key, an element or value inside a skipped nested container,
// and the price element of a snapshot row after position and side were read.
TEST(DecodeReadFailure, MissingMarkerByte) {
    expect_errors({
        {"no bytes", Payload{}, kMarkerShort},
        {"map declares an entry that is not there", map_header(1), kMarkerShort},
        {"seq key without its value", map_header(1) + "seq", kMarkerShort},
        {"second key missing", after_seq({}), kMarkerShort},
        {"value of a kept key missing", after_seq("x"), kMarkerShort},
        {"element of a nested array missing", after_seq("x" + raw({0x92, 0x01})), kMarkerShort},
        {"value of a nested map missing", after_seq("x" + raw({0x81, 0x01})), kMarkerShort},
        {"snapshot row cut inside",
         map_header(5) + "seq" + num(1) + "type" + "snapshot" + "symbol" + "ABAT" + "bids" +
             raw({0x91, 0x94, 0x03}) + "bid",
         kMarkerShort},
    });
}

// Here the marker is present but the fixed-size bytes after it are short: the body of a number, a
// 1-, 2- or 4-byte length, or an ext type byte. For example, 0xce starts a 4-byte uint and only
// two bytes follow. This holds both inside the envelope and at top level.
TEST(DecodeReadFailure, FixedWidthPartCutShort) {
    expect_errors({
        {"uint 32 seq with 2 of 4 bytes", seq_only(raw({0xce, 0x00, 0x00})), kDataShort},
        {"uint 8 seq without its byte", map_header(1) + "seq" + raw({0xcc}), kDataShort},
        {"uint 64 seq cut", map_header(1) + "seq" + raw({0xcf, 0, 0, 0}), kDataShort},
        {"int 8 seq without its byte", map_header(1) + "seq" + raw({0xd0}), kDataShort},
        {"int 16 value cut", after_seq("x" + raw({0xd1, 0x00})), kDataShort},
        {"float 32 value cut", after_seq("x" + raw({0xca, 0x40})), kDataShort},
        {"float 64 value cut", after_seq("x" + raw({0xcb, 0x40, 0x14})), kDataShort},
        {"str 8 key without its length", map_header(1) + raw({0xd9}), kDataShort},
        {"str 16 length cut", after_seq(raw({0xda, 0x00})), kDataShort},
        {"str 32 length cut", after_seq(raw({0xdb, 0x00, 0x00, 0x00})), kDataShort},
        {"bin 8 value without its length", after_seq("x" + raw({0xc4})), kDataShort},
        {"array 16 length cut", after_seq("x" + raw({0xdc, 0x00})), kDataShort},
        {"map 32 length cut", after_seq("x" + raw({0xdf, 0x00, 0x00})), kDataShort},
        {"ext 8 without its length", after_seq("x" + raw({0xc7})), kDataShort},
        {"ext 8 without its type byte", after_seq("x" + raw({0xc7, 0x05})), kDataShort},
        {"fixext 1 without its type byte", after_seq("x" + raw({0xd4})), kDataShort},
        {"top-level int 8 cut", raw({0xd0}), kDataShort},
        {"top-level uint 16 cut", raw({0xcd, 0x01}), kDataShort},
        {"top-level float 64 cut", raw({0xcb, 0x40, 0x14, 0x00}), kDataShort},
        {"top-level str 8 without its length", raw({0xd9}), kDataShort},
    });
}

// Here the length was read completely but the data it declares runs out. For example, 0xd9 0x0a
// promises 10 string bytes and only 'a', 'b', 'c' follow, which gives the end-of-file text rather
// than the short-buffer text.
TEST(DecodeReadFailure, PayloadCutShort) {
    expect_errors({
        {"str 8 key declaring 10 bytes with 3 left",
         map_header(1) + raw({0xd9, 0x0a, 'a', 'b', 'c'}), kDataEof},
        {"fixstr value cut", after_seq("x" + raw({0xa5, 'a', 'b'})), kDataEof},
        {"bin 8 value cut", after_seq("x" + raw({0xc4, 0x05, 0x01, 0x02})), kDataEof},
        {"fixext 1 without its data byte", after_seq("x" + raw({0xd4, 0x01})), kDataEof},
        {"fixext 4 with 2 of 4 data bytes", after_seq("x" + raw({0xd6, 0x01, 0xaa, 0xbb})),
         kDataEof},
        {"ext 8 data cut", after_seq("x" + raw({0xc7, 0x05, 0x01, 0xaa})), kDataEof},
        {"top-level fixstr cut", raw({0xa5, 'a', 'b'}), kDataEof},
        {"top-level str 8 cut", raw({0xd9, 0x0a, 'a', 'b', 'c'}), kDataEof},
        {"top-level bin 8 cut", raw({0xc4, 0x03, 'a'}), kDataEof},
    });
}

// A short message that declares a huge count must fail on the missing bytes, not on memory.
TEST(DecodeReadFailure, HugeDeclaredCountsFailOnTheMissingBytes) {
    // Sixteen array 32 headers in a row, each declaring 2^32-1 elements and each the first element
    // of the one before. Nothing follows the last header, so the decoder must reach a missing
    // marker and not fail by reserving room for the declared counts.
    Payload nested_huge_arrays;
    for (int i = 0; i < 16; ++i) nested_huge_arrays += raw({0xdd, 0xff, 0xff, 0xff, 0xff});
    expect_errors({
        {"array 32 of 2^32-1 elements as a kept value",
         after_seq("x" + raw({0xdd, 0xff, 0xff, 0xff, 0xff}) + num(1)), kMarkerShort},
        {"map 32 of 2^32-1 entries as a kept value",
         after_seq("x" + raw({0xdf, 0xff, 0xff, 0xff, 0xff}) + num(1) + num(2)), kMarkerShort},
        {"envelope map 32 of 2^32-1 entries",
         raw({0xdf, 0xff, 0xff, 0xff, 0xff}) + "seq" + num(1) + "type" + "depth", kMarkerShort},
        {"snapshot bids array 32 of 2^32-1 rows",
         map_header(5) + "seq" + num(1) + "type" + "snapshot" + "symbol" + "ABAT" + "bids" +
             raw({0xdd, 0xff, 0xff, 0xff, 0xff}) + array({num(3), "bid", f64(10.5), num(200)}),
         kMarkerShort},
        {"array 32 of 2^32-1 elements nested 16 deep", after_seq("x" + nested_huge_arrays),
         kMarkerShort},
        {"str 32 of 2^32-1 bytes", after_seq("x" + raw({0xdb, 0xff, 0xff, 0xff, 0xff, 'a', 'b'})),
         kDataEof},
        {"bin 32 of 2^32-1 bytes", after_seq("x" + raw({0xc6, 0xff, 0xff, 0xff, 0xff})), kDataEof},
        {"ext 32 of 2^32-1 bytes", after_seq("x" + raw({0xc9, 0xff, 0xff, 0xff, 0xff, 0x01})),
         kDataEof},
    });
}

// Every cut of a valid message lands in a marker, a fixed-width part or a payload.
TEST(DecodeReadFailure, EveryPrefixOfAValidMessageFailsToRead) {
    // luld_entries gets an indicator, so that field's bytes are also among the cut points.
    auto luld = luld_entries();
    luld.emplace_back("indicator", "T1");
    // The messages cover the depth, snapshot, luld and trade variants. The snapshot includes both
    // an array-form row and a map-form row, and the depth includes wide uint 64 and int 64 forms.
    const std::vector<std::pair<std::string, Payload>> messages = {
        {"depth", map(depth_entries())},
        {"depth with wide forms",
         map(with(with(depth_entries(), "seq", u64(1)), "size", i64(200)))},
        {"snapshot", map(snapshot_entries(array({array({num(3), "bid", f64(10.5), num(200)})}),
                                          array({map(row_entries())})))},
        {"luld", map(luld)},
        {"trade", map({{"seq", num(1)},
                       {"type", "trade"},
                       {"symbol", "ABAT"},
                       {"time", "09:30:00"},
                       {"price", f32(4.25f)},
                       {"size", num(100)}})},
    };
    // Each whole message is checked first. Then every strict prefix, from the empty input up to
    // one byte short, must fail as a read failure.
    for (const auto& [name, whole] : messages) {
        // ASSERT stops the test here because prefixes of a message that does not decode would
        // prove nothing.
        ASSERT_EQ(error_text(whole), "<decoded>") << name;
        for (std::size_t n = 0; n < whole.size(); ++n) {
            Payload cut;
            // Copies the first n bytes into a fresh payload.
            for (std::size_t i = 0; i < n; ++i) cut.push(whole.bytes()[i]);
            const std::string text = error_text(cut);
            // Every map header still promises its full count of entries, so a cut message must
            // fail while reading. It must never fail with a missing-field or type error for the
            // entries that were cut away.
            EXPECT_TRUE(text == kMarkerShort || text == kDataShort || text == kDataEof)
                << name << " cut to " << n << " bytes gave: " << text << "\n  input: " << cut.hex();
        }
    }
}

// A top-level value that is not a map is rejected by kind. Integers, booleans and floats show
// their value, while nil, arrays, byte strings and extensions show only a phrase. The array rows
// show that the rejection uses the marker alone: 0x92 0xc1 never reaches its reserved element, and
// a declared count of 2^32-1 is not read. A reserved byte gives the marker error without the
// "invalid type" wording.
TEST(DecodeTopLevel, AnythingButAMapIsInvalidType) {
    // Builds the invalid-type text with the envelope struct as the expected kind.
    const auto expected = [](std::string phrase) {
        return "invalid type: " + phrase + ", expected struct L2Envelope";
    };
    expect_errors({
        {"positive fixint 5", raw({0x05}), expected("integer `5`")},
        {"negative fixint -1", raw({0xff}), expected("integer `-1`")},
        {"uint 8 255", u8(255), expected("integer `255`")},
        {"int 8 -123", i8(-123), expected("integer `-123`")},
        {"uint 64 max", u64(kU64Max), expected("integer `18446744073709551615`")},
        {"int 64 min", i64(kI64Min), expected("integer `-9223372036854775808`")},
        {"true", boolean(true), expected("boolean `true`")},
        {"false", boolean(false), expected("boolean `false`")},
        {"nil", nil(), expected("unit value")},
        {"float 64 5.0", f64(5.0), expected("floating point `5.0`")},
        {"text", "hi", expected(R"(string "hi")")},
        {"byte string", bin("hi"), expected("byte array")},
        {"array", array({num(1), num(2)}), expected("sequence")},
        {"empty array", array({}), expected("sequence")},
        {"array whose elements are not read", raw({0x92, 0xc1}), expected("sequence")},
        {"array 32 declaring 2^32-1 elements", raw({0xdd, 0xff, 0xff, 0xff, 0xff}),
         expected("sequence")},
        {"extension", ext(1, "\x00"sv), expected("newtype struct")},
        {"reserved byte", raw({0xc1}), "wrong msgpack marker Reserved"},
    });
}

// Invalid UTF-8 in a top-level text string is reported with the length of the bad sequence and its
// index within the string data, not within the payload. For example, 0xa3 0x41 0xc3 0x28 fails at
// index 1 because 0x41 is valid. In the 12-byte fixstr (0xac), nine ASCII bytes come first, so the
// bad sequence starts at 9. In the 17-byte fixstr (0xb1), fifteen ASCII bytes come before the cut
// sequence, which gives incomplete(15).
TEST(DecodeTopLevel, TextOfInvalidUtf8) {
    // Builds the text for a bad sequence of `len` bytes that starts at string index `at`.
    const auto invalid = [](int len, int at) {
        return "string found to be invalid utf8: invalid utf-8 sequence of " + std::to_string(len) +
               " bytes from index " + std::to_string(at);
    };
    // Builds the text for a string that ends partway through a multi-byte sequence that starts at
    // index `at`.
    const auto incomplete = [](int at) {
        return "string found to be invalid utf8: incomplete utf-8 byte sequence from index " +
               std::to_string(at);
    };
    expect_errors({
        {"lone 0xff", raw({0xa1, 0xff}), invalid(1, 0)},
        {"lead byte without continuation", raw({0xa2, 0xc3, 0x28}), invalid(1, 0)},
        {"two-byte maximal subpart", raw({0xa3, 0xe2, 0x82, 0x41}), invalid(2, 0)},
        {"three-byte maximal subpart", raw({0xa4, 0xf0, 0x9f, 0x98, 0x41}), invalid(3, 0)},
        {"bad byte after valid ones", raw({0xa3, 0x41, 0xc3, 0x28}), invalid(1, 1)},
        {"bad byte after a two-byte character", raw({0xa3, 0xc3, 0xa9, 0xff}), invalid(1, 2)},
        {"surrogate", raw({0xa3, 0xed, 0xa0, 0x80}), invalid(1, 0)},
        {"overlong", raw({0xa2, 0xc0, 0x80}), invalid(1, 0)},
        {"above U+10FFFF", raw({0xa4, 0xf4, 0x90, 0x80, 0x80}), invalid(1, 0)},
        {"str 8 form", raw({0xd9, 0x02, 0x41, 0xff}), invalid(1, 1)},
        {"ends inside a sequence", raw({0xa2, 0xe2, 0x82}), incomplete(0)},
        {"ends inside a sequence after valid ones", raw({0xa4, 0x41, 0x42, 0xf0, 0x9f}),
         incomplete(2)},
        // Past the eight-byte steps over plain text.
        {"bad sequence after an ASCII run",
         raw({0xac, 'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 0xe2, 0x82, 0x41}), invalid(2, 9)},
        {"ends inside a sequence after an ASCII run",
         raw({0xb1, 'e', 'i', 'g', 'h', 't', ' ', 'b', 'y', 't', 'e', 's', ' ', 'a', 'n', 'd', 0xf0,
              0x9f}),
         incomplete(15)},
    });
}

TEST(DecodePhrase, TextIsQuotedAndEscaped) {
    const auto expected = [](std::string quoted) {
        return "invalid type: string " + quoted + ", expected struct L2Envelope";
    };
    expect_errors({
        {"empty", "", expected(R"("")")},
        {"double quote", "a\"b", expected(R"("a\"b")")},
        {"backslash", "a\\b", expected(R"("a\\b")")},
        {"tab", "a\tb", expected(R"("a\tb")")},
        {"carriage return", "a\rb", expected(R"("a\rb")")},
        {"line feed", "a\nb", expected(R"("a\nb")")},
        {"NUL", "a\0b"sv, expected(R"("a\0b")")},
        {"escape control character", "a\x1b[0m", expected(R"("a\u{1b}[0m")")},
        {"all together", "\"\\\t\r\n\0\x1b"sv, expected(R"("\"\\\t\r\n\0\u{1b}")")},
        {"printable text is kept", "it's caf\xc3\xa9", expected("\"it's caf\xc3\xa9\"")},
    });
    // The same quoting applies when a string is rejected for a variant field, here the i32
    // position of a depth message.
    EXPECT_EQ(error_text(depth_with("position", "a\"\x1b")),
              R"(invalid type: string "a\"\u{1b}", expected i32)");
}

// Floats print as the shortest text that reads back to the same double, with ".0" added to whole
// numbers. Negative zero keeps its sign, and NaN and infinities use the words shown. A float 32 is
// widened first, so 1.1f prints its exact double value, 1.100000023841858, not "1.1".
TEST(DecodePhrase, FloatsPrintShortestWithDecimalPoint) {
    const auto expected = [](std::string text) {
        return "invalid type: floating point `" + text + "`, expected u64";
    };
    expect_errors({
        {"5.0", seq_only(f64(5.0)), expected("5.0")},
        {"0.0", seq_only(f64(0.0)), expected("0.0")},
        {"-0.0", seq_only(f64(-0.0)), expected("-0.0")},
        {"1.5", seq_only(f64(1.5)), expected("1.5")},
        {"-0.25", seq_only(f64(-0.25)), expected("-0.25")},
        {"0.1", seq_only(f64(0.1)), expected("0.1")},
        {"1.1", seq_only(f64(1.1)), expected("1.1")},
        {"100.0", seq_only(f64(100.0)), expected("100.0")},
        {"123456.75", seq_only(f64(123456.75)), expected("123456.75")},
        {"NaN", seq_only(f64(std::numeric_limits<double>::quiet_NaN())), expected("NaN")},
        {"inf", seq_only(f64(std::numeric_limits<double>::infinity())), expected("inf")},
        {"-inf", seq_only(f64(-std::numeric_limits<double>::infinity())), expected("-inf")},
        // float 32 is widened to double first, so its shortest text is the double's.
        {"float 32 5.0", seq_only(f32(5.0f)), expected("5.0")},
        {"float 32 2.5", seq_only(f32(2.5f)), expected("2.5")},
        {"float 32 1.1", seq_only(f32(1.1f)), expected("1.100000023841858")},
        {"float 32 0.1", seq_only(f32(0.1f)), expected("0.10000000149011612")},
    });
}

// Negative integers in any signed form are the right kind but out of range for u64, so they give
// "invalid value". Booleans, nil and floats of either width give "invalid type", even for 5.0.
TEST(DecodeSeq, ValueOfTheWrongKind) {
    expect_errors({
        {"negative fixint -1", seq_only(raw({0xff})), "invalid value: integer `-1`, expected u64"},
        {"int 8 -5", seq_only(i8(-5)), "invalid value: integer `-5`, expected u64"},
        {"int 16 -300", seq_only(i16(-300)), "invalid value: integer `-300`, expected u64"},
        {"int 32 -70000", seq_only(i32(-70000)), "invalid value: integer `-70000`, expected u64"},
        {"int 64 min", seq_only(i64(kI64Min)),
         "invalid value: integer `-9223372036854775808`, expected u64"},
        {"true", seq_only(boolean(true)), "invalid type: boolean `true`, expected u64"},
        {"false", seq_only(boolean(false)), "invalid type: boolean `false`, expected u64"},
        {"nil", seq_only(nil()), "invalid type: unit value, expected u64"},
        {"float 64 5.0", seq_only(f64(5.0)), "invalid type: floating point `5.0`, expected u64"},
        {"float 32 5.0", seq_only(f32(5.0f)), "invalid type: floating point `5.0`, expected u64"},
    });
}

// For seq, string, binary, array, map, ext and reserved forms give a marker error rather than an
// invalid-type phrase. The fix forms carry their length in parentheses. ext picks its marker by
// data length: 1, 2, 4, 8 and 16 bytes use FixExt, while 3 and 300 bytes use Ext8 and Ext16.
TEST(DecodeSeq, OtherFormsNameTheirMarker) {
    // Builds the marker error for the given marker name.
    const auto wrong = [](std::string name) { return "wrong msgpack marker " + name; };
    expect_errors({
        {"fixstr \"5\"", seq_only(raw({0xa1, 0x35})), wrong("FixStr(1)")},
        {"empty fixstr", seq_only(""), wrong("FixStr(0)")},
        {"31-byte fixstr", seq_only(std::string(31, 'x')), wrong("FixStr(31)")},
        {"str 8", seq_only(str8("5")), wrong("Str8")},
        {"str 16", seq_only(raw({0xda, 0x00, 0x01, 0x35})), wrong("Str16")},
        {"str 32", seq_only(raw({0xdb, 0x00, 0x00, 0x00, 0x01, 0x35})), wrong("Str32")},
        {"bin 8", seq_only(bin("5")), wrong("Bin8")},
        {"bin 16", seq_only(raw({0xc5, 0x00, 0x01, 0x35})), wrong("Bin16")},
        {"bin 32", seq_only(raw({0xc6, 0x00, 0x00, 0x00, 0x01, 0x35})), wrong("Bin32")},
        {"fixarray", seq_only(array({num(1), num(2)})), wrong("FixArray(2)")},
        {"empty fixarray", seq_only(array({})), wrong("FixArray(0)")},
        {"array 16", seq_only(raw({0xdc, 0x00, 0x01, 0x01})), wrong("Array16")},
        {"array 32", seq_only(raw({0xdd, 0x00, 0x00, 0x00, 0x01, 0x01})), wrong("Array32")},
        {"empty fixmap", seq_only(map({})), wrong("FixMap(0)")},
        {"fixmap", seq_only(map({{num(1), num(2)}})), wrong("FixMap(1)")},
        {"map 16", seq_only(raw({0xde, 0x00, 0x00})), wrong("Map16")},
        {"map 32", seq_only(raw({0xdf, 0x00, 0x00, 0x00, 0x00})), wrong("Map32")},
        {"fixext 1", seq_only(ext(1, "a")), wrong("FixExt1")},
        {"fixext 2", seq_only(ext(1, "ab")), wrong("FixExt2")},
        {"fixext 4", seq_only(ext(1, "abcd")), wrong("FixExt4")},
        {"fixext 8", seq_only(ext(1, "abcdefgh")), wrong("FixExt8")},
        {"fixext 16", seq_only(ext(1, std::string(16, 'a'))), wrong("FixExt16")},
        {"ext 8", seq_only(ext(1, "abc")), wrong("Ext8")},
        {"ext 16", seq_only(ext(1, std::string(300, 'a'))), wrong("Ext16")},
        {"ext 32", seq_only(raw({0xc9, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00})), wrong("Ext32")},
        {"reserved byte", seq_only(raw({0xc1})), wrong("Reserved")},
        // The marker alone decides: what would follow it is never read.
        {"fixstr cut short", map_header(1) + "seq" + raw({0xa5, 'a'}), wrong("FixStr(5)")},
        {"fixmap with no entries present", map_header(1) + "seq" + raw({0x8f}),
         wrong("FixMap(15)")},
        {"str 8 without its length", map_header(1) + "seq" + raw({0xd9}), wrong("Str8")},
    });
}

// The seq key must match exactly, so capitals or a trailing space leave it missing. A missing seq
// is reported even when the tag is invalid or of the wrong kind. A second seq is reported as soon
// as its key is read: its value is never looked at, even when it is a reserved byte or absent. A
// byte-string key "seq" counts as the same field.
TEST(DecodeSeq, MissingOrTwice) {
    expect_errors({
        {"empty map", map({}), "missing field `seq`"},
        {"depth without seq", map(without(depth_entries(), "seq")), "missing field `seq`"},
        {"seq spelt in capitals", map(with(without(depth_entries(), "seq"), "SEQ", num(1))),
         "missing field `seq`"},
        {"seq with a trailing space", map(with(without(depth_entries(), "seq"), "seq ", num(1))),
         "missing field `seq`"},
        {"no seq and a tag that would fail", map({{"type", "Depth"}, {"symbol", num(1)}}),
         "missing field `seq`"},
        {"no seq and a tag of the wrong kind", map({{"type", array({num(1)})}}),
         "missing field `seq`"},
        {"second seq with a malformed value", map({{"seq", num(1)}, {"seq", raw({0xc1})}}),
         "duplicate field `seq`"},
        {"second seq with no value at all", map_header(2) + "seq" + num(1) + "seq",
         "duplicate field `seq`"},
        {"second seq as a byte string", map({{"seq", num(1)}, {bin("seq"), num(2)}}),
         "duplicate field `seq`"},
    });
    // The duplicate seq comes after every depth field, so the other fields' successful reading
    // does not hide it.
    auto twice = depth_entries();
    twice.emplace_back("seq", num(1));
    EXPECT_EQ(error_text(map(twice)), "duplicate field `seq`");
}

// The tag key is case-sensitive. Only positive fixint, uint 8 and uint 64 integers are taken as
// variant indexes, which are checked against the bound of 7 (7 and 255 fail). uint 16, uint 32 and
// every signed form are rejected by kind, even when they hold a value below 7, as do floats,
// booleans, nil, arrays, maps and extensions.
TEST(DecodeTag, MissingOrOfTheWrongKind) {
    // Builds the text for a tag value of a kind that cannot name a variant.
    const auto kind = [](std::string phrase) {
        return "invalid type: " + phrase + ", expected variant identifier";
    };
    // Builds the text for an integer tag that is outside the range of variant indexes.
    const auto index = [](std::string value) {
        return "invalid value: integer `" + value + "`, expected variant index 0 <= i < 7";
    };
    expect_errors({
        {"seq alone", map({{"seq", num(1)}}), "missing field `type`"},
        {"type spelt with a capital", map(with(without(depth_entries(), "type"), "Type", "depth")),
         "missing field `type`"},
        {"uint 16 holding 4", tag(u16(4)), kind("integer `4`")},
        {"uint 32 holding 4", tag(u32(4)), kind("integer `4`")},
        {"int 8 holding 4", tag(i8(4)), kind("integer `4`")},
        {"int 64 holding 0", tag(i64(0)), kind("integer `0`")},
        {"negative fixint", tag(raw({0xff})), kind("integer `-1`")},
        {"float 64 4.0", tag(f64(4.0)), kind("floating point `4.0`")},
        {"float 32 4.0", tag(f32(4.0f)), kind("floating point `4.0`")},
        {"true", tag(boolean(true)), kind("boolean `true`")},
        {"nil", tag(nil()), kind("unit value")},
        {"array", tag(array({"depth"})), kind("sequence")},
        {"map", tag(map({})), kind("map")},
        {"extension", tag(ext(1, "a")), kind("newtype struct")},
        {"fixint 7", tag(num(7)), index("7")},
        {"uint 8 255", tag(u8(255)), index("255")},
        {"uint 64 7", tag(u64(7)), index("7")},
        {"uint 64 max", tag(u64(kU64Max)), index("18446744073709551615")},
    });
}

// Variant names match exactly and are case- and space-sensitive. A byte-string tag is read as
// text. Unlike the top-level check, invalid UTF-8 in a tag does not stop decoding; the text is
// kept for the message. A surrogate gives three replacement characters, because none of its bytes
// begins a valid sequence.
TEST(DecodeTag, UnknownVariantListsTheNames) {
    const auto unknown = [](std::string text) {
        return "unknown variant `" + text + "`, expected " + kVariantList;
    };
    expect_errors({
        {"capitalised text", tag("Depth"), unknown("Depth")},
        {"upper-case text", tag("DEPTH"), unknown("DEPTH")},
        {"trailing space", tag("depth "), unknown("depth ")},
        {"empty text", tag(""), unknown("")},
        {"capitalised byte string", tag(bin("Depth")), unknown("Depth")},
        // Invalid UTF-8, as bin or as str, shows each maximal bad subpart as one U+FFFD.
        {"byte string with a bad byte", tag(bin("de\xffpth")), unknown("de\xef\xbf\xbdpth")},
        {"str with a bad byte", tag(raw({0xa3, 'd', 0xff, 'e'})),
         unknown("d\xef\xbf\xbd"
                 "e")},
        {"byte string with a cut sequence",
         tag(bin("\xe2\x82"
                 "A")),
         unknown("\xef\xbf\xbd"
                 "A")},
        {"byte string with a surrogate", tag(bin("\xed\xa0\x80")),
         unknown("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd")},
    });
}

TEST(DecodeTag, SecondTag) {
    // Appends a second type entry after a full valid depth message, so the first tag is valid and
    // the second is the last entry read.
    const auto depth_then_second = [](Payload second) {
        auto e = depth_entries();
        e.emplace_back("type", std::move(second));
        return map(e);
    };
    // While the first tag is valid, a second type key is reported as a duplicate whatever its
    // value holds, including a byte-string spelling of the key. The last two rows show that an
    // unusable first tag reports its own error instead of the duplicate.
    expect_errors({
        {"same text twice", depth_then_second("depth"), "duplicate field `type`"},
        {"second one invalid", depth_then_second("Depth"), "duplicate field `type`"},
        {"second one an extension", depth_then_second(ext(1, "a")), "duplicate field `type`"},
        {"second one as a byte-string key",
         map({{"seq", num(1)}, {"type", "depth"}, {bin("type"), nil()}}), "duplicate field `type`"},
        {"invalid first one wins over the second",
         map({{"seq", num(1)}, {"type", "Depth"}, {"type", "depth"}}),
         "unknown variant `Depth`, expected " + kVariantList},
        {"wrong-kind first one wins over the second",
         map({{"seq", num(1)}, {"type", u16(0)}, {"type", "depth"}}),
         "invalid type: integer `0`, expected variant identifier"},
    });
}

// At envelope level, array, map and extension keys cannot name a field. The rows put the bad key
// after seq and give it a valid value, so only the key can fail. A reserved byte as a key gives
// the marker error, also when it is the first key.
TEST(DecodeKeys, EnvelopeKeysOfAContainerKind) {
    expect_errors({
        {"array key", map({{"seq", num(1)}, {array({num(1)}), num(2)}}),
         "invalid type: sequence, expected field identifier"},
        {"map key", map({{"seq", num(1)}, {map({}), num(2)}}),
         "invalid type: map, expected field identifier"},
        {"extension key", map({{"seq", num(1)}, {ext(1, "a"), num(2)}}),
         "invalid type: newtype struct, expected field identifier"},
        {"reserved byte as key", map_header(2) + "seq" + num(1) + raw({0xc1}) + num(2),
         "wrong msgpack marker Reserved"},
        {"reserved byte as first key", map_header(1) + raw({0xc1}) + num(2),
         "wrong msgpack marker Reserved"},
    });
}

// Inside variant fields and map-form snapshot rows, keys that are nil, booleans, negative or
// signed integers, uint 16, uint 32 or floats are rejected. The duplicate tests show that positive
// fixint, uint 8 and uint 64 keys select fields by index. The uint 16 row shows that the form, not
// the value 0, decides.
TEST(DecodeKeys, VariantKeysOfAKindThatNamesNoField) {
    const auto expected = [](std::string phrase) {
        return "invalid type: " + phrase + ", expected field identifier";
    };
    expect_errors({
        {"nil", depth_plus(nil(), num(1)), expected("unit value")},
        {"true", depth_plus(boolean(true), num(1)), expected("boolean `true`")},
        {"negative fixint", depth_plus(raw({0xff}), num(1)), expected("integer `-1`")},
        {"int 8 holding 0", depth_plus(i8(0), "ABAT"), expected("integer `0`")},
        {"int 64 holding 2", depth_plus(i64(2), num(1)), expected("integer `2`")},
        {"uint 16 holding 0", depth_plus(u16(0), "ABAT"), expected("integer `0`")},
        {"uint 32 holding 1", depth_plus(u32(1), num(1)), expected("integer `1`")},
        {"float 64", depth_plus(f64(1.5), num(1)), expected("floating point `1.5`")},
        {"float 32", depth_plus(f32(0.5f), num(1)), expected("floating point `0.5`")},
        {"nil key in a snapshot row map", row_map_plus(nil(), num(1)), expected("unit value")},
        {"uint 16 key in a snapshot row map", row_map_plus(u16(0), num(1)),
         expected("integer `0`")},
        {"nil key before every field", map({{"seq", num(1)}, {"type", "depth"}, {nil(), num(1)}}),
         expected("unit value")},
    });
}

// A reserved byte gives the same marker error wherever it stands: at top level, as a key, as any
// value, inside skipped nested containers and inside snapshot rows.
TEST(DecodeReserved, InPlaceOfAnyKeyOrValue) {
    const std::string reserved = "wrong msgpack marker Reserved";
    expect_errors({
        {"top level", raw({0xc1}), reserved},
        {"envelope key", map_header(2) + "seq" + num(1) + raw({0xc1}) + num(2), reserved},
        {"seq value", seq_only(raw({0xc1})), reserved},
        {"tag value", map_header(2) + "seq" + num(1) + "type" + raw({0xc1}), reserved},
        {"field value", map_header(3) + "seq" + num(1) + "type" + "depth" + "symbol" + raw({0xc1}),
         reserved},
        {"value of an unknown key", after_seq("x" + raw({0xc1})), reserved},
        {"inside a nested array", after_seq("x" + raw({0x92, 0x01, 0xc1})), reserved},
        {"key inside a nested map", after_seq("x" + raw({0x81, 0xc1, 0x01})), reserved},
        {"inside a snapshot row",
         map_header(5) + "seq" + num(1) + "type" + "snapshot" + "symbol" + "ABAT" + "bids" +
             raw({0x91, 0x94, 0x03, 0xc1}),
         reserved},
    });
}

// String fields reject every non-text kind. Invalid UTF-8 in either str or bin gives "invalid
// value: byte array", unlike the top-level UTF-8 message. Integer fields accept only integers
// inside the target type, i32 for position and operation and i64 for size, and reject floats even
// when they are whole, like 100.0. The trade rows in DecodeMissingField show that price accepts an
// integer, while text, nil, booleans, bytes and arrays fail here.
TEST(DecodeField, ConversionFailures) {
    expect_errors({
        {"symbol integer", depth_with("symbol", num(5)),
         "invalid type: integer `5`, expected a string"},
        {"symbol nil", depth_with("symbol", nil()), "invalid type: unit value, expected a string"},
        {"symbol boolean", depth_with("symbol", boolean(false)),
         "invalid type: boolean `false`, expected a string"},
        {"symbol float", depth_with("symbol", f64(1.5)),
         "invalid type: floating point `1.5`, expected a string"},
        {"symbol array", depth_with("symbol", array({"ABAT"})),
         "invalid type: sequence, expected a string"},
        {"symbol map", depth_with("symbol", map({})), "invalid type: map, expected a string"},
        {"symbol extension", depth_with("symbol", ext(1, "a")),
         "invalid type: newtype struct, expected a string"},
        {"symbol str of invalid UTF-8", depth_with("symbol", raw({0xa2, 0xc3, 0x28})),
         "invalid value: byte array, expected a string"},
        {"symbol bin of invalid UTF-8", depth_with("symbol", bin("\xff")),
         "invalid value: byte array, expected a string"},
        {"exchange nil", depth_with("exchange", nil()),
         "invalid type: unit value, expected a string"},
        {"side integer", depth_with("side", num(1)),
         "invalid type: integer `1`, expected a string"},
        {"position 2^31 as uint 32", depth_with("position", u32(2147483648u)),
         "invalid value: integer `2147483648`, expected i32"},
        {"position 2^31 as uint 64", depth_with("position", u64(2147483648u)),
         "invalid value: integer `2147483648`, expected i32"},
        {"position -2^31-1", depth_with("position", i64(-2147483649LL)),
         "invalid value: integer `-2147483649`, expected i32"},
        {"position uint 64 max", depth_with("position", u64(kU64Max)),
         "invalid value: integer `18446744073709551615`, expected i32"},
        {"operation int 64 min", depth_with("operation", i64(kI64Min)),
         "invalid value: integer `-9223372036854775808`, expected i32"},
        {"position float", depth_with("position", f64(3.0)),
         "invalid type: floating point `3.0`, expected i32"},
        {"position text", depth_with("position", "3"), R"(invalid type: string "3", expected i32)"},
        {"position nil", depth_with("position", nil()), "invalid type: unit value, expected i32"},
        {"position byte string", depth_with("position", bin("3")),
         "invalid type: byte array, expected i32"},
        {"size float 100.0", depth_with("size", f64(100.0)),
         "invalid type: floating point `100.0`, expected i64"},
        {"size float 32", depth_with("size", f32(2.5f)),
         "invalid type: floating point `2.5`, expected i64"},
        {"size 2^63", depth_with("size", u64(9223372036854775808u)),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"size uint 64 max", depth_with("size", u64(kU64Max)),
         "invalid value: integer `18446744073709551615`, expected i64"},
        {"size text", depth_with("size", "200"), R"(invalid type: string "200", expected i64)"},
        {"size boolean", depth_with("size", boolean(true)),
         "invalid type: boolean `true`, expected i64"},
        {"price text", depth_with("price", "10.5"), R"(invalid type: string "10.5", expected f64)"},
        {"price nil", depth_with("price", nil()), "invalid type: unit value, expected f64"},
        {"price boolean", depth_with("price", boolean(true)),
         "invalid type: boolean `true`, expected f64"},
        {"price byte string", depth_with("price", bin("1")),
         "invalid type: byte array, expected f64"},
        {"price array", depth_with("price", array({f64(1.0)})),
         "invalid type: sequence, expected f64"},
    });
}

// These rows carry the conversion rules over to the other variants. Fields that come after the bad
// one are given valid values, and snapshot bids must be a sequence.
TEST(DecodeField, ConversionFailuresOfTheOtherVariants) {
    // Builds an envelope with seq, the given type and a valid symbol, then appends the given
    // fields in order.
    const auto msg = [](std::string type, Entries fields) {
        Entries e{{"seq", num(1)}, {"type", type}, {"symbol", "ABAT"}};
        e.insert(e.end(), fields.begin(), fields.end());
        return map(e);
    };
    expect_errors({
        {"trade time nil", msg("trade", {{"time", nil()}, {"price", f64(1)}, {"size", num(1)}}),
         "invalid type: unit value, expected a string"},
        {"rt_volume vwap text", msg("rt_volume", {{"total_volume", num(1)}, {"vwap", "x"}}),
         R"(invalid type: string "x", expected f64)"},
        {"contract_info category integer",
         msg("contract_info", {{"long_name", "A"}, {"industry", "B"}, {"category", num(5)}}),
         "invalid type: integer `5`, expected a string"},
        {"depth_status message nil", msg("depth_status", {{"message", nil()}}),
         "invalid type: unit value, expected a string"},
        {"luld limit_up nil", msg("luld", {{"limit_up", nil()}, {"limit_down", f64(1)}}),
         "invalid type: unit value, expected f64"},
        {"luld indicator integer", map(with(luld_entries(), "indicator", num(5))),
         "invalid type: integer `5`, expected a string"},
        {"luld indicator invalid UTF-8", map(with(luld_entries(), "indicator", bin("\xc3("))),
         "invalid value: byte array, expected a string"},
        {"snapshot bids text", bids("x"), R"(invalid type: string "x", expected a sequence)"},
        {"snapshot bids map", bids(map({})), "invalid type: map, expected a sequence"},
        {"snapshot bids nil", bids(nil()), "invalid type: unit value, expected a sequence"},
        {"snapshot bids byte string", bids(bin("")),
         "invalid type: byte array, expected a sequence"},
    });
}

// An array row needs four or five elements. Fewer gives a length text naming the struct; more than
// five gives a different length text. The fifth element, exchange, cannot be nil. Rows are checked
// in order and the first bad row wins. The last two rows show that asks and bids are checked in
// the order the lists appear on the wire, not bids first.
TEST(DecodeSnapshotRow, RowsOfTheWrongShape) {
    // Builds the length text for a row that has too few elements.
    const auto len_short = [](int n) {
        return "invalid length " + std::to_string(n) +
               ", expected struct SnapshotEntry with 5 elements";
    };
    // Builds the length text for a row that has too many elements.
    const auto len_long = [](int n) {
        return "invalid length " + std::to_string(n) + ", expected 5 elements in sequence";
    };
    // Builds the text for a row that is neither an array nor a map.
    const auto kind = [](std::string phrase) {
        return "invalid type: " + phrase + ", expected struct SnapshotEntry";
    };
    // A valid four-element row with no exchange, used ahead of bad rows to show that good rows are
    // passed over.
    const Payload good = array({num(3), "bid", f64(10.5), num(200)});
    expect_errors({
        {"integer row", bids(array({num(5)})), kind("integer `5`")},
        {"text row", bids(array({"row"})), kind(R"(string "row")")},
        {"nil row", bids(array({nil()})), kind("unit value")},
        {"boolean row", bids(array({boolean(true)})), kind("boolean `true`")},
        {"byte-string row", bids(array({bin("row")})), kind("byte array")},
        {"extension row", bids(array({ext(1, "a")})), kind("newtype struct")},
        {"empty array row", bids(array({array({})})), len_short(0)},
        {"one element", bids(array({array({num(3)})})), len_short(1)},
        {"two elements", bids(array({array({num(3), "bid"})})), len_short(2)},
        {"three elements", bids(array({array({num(3), "bid", f64(10.5)})})), len_short(3)},
        {"six elements", bids(array({array({num(3), "bid", f64(10.5), num(200), "ARCA", "x"})})),
         len_long(6)},
        {"seven elements",
         bids(array({array({num(3), "bid", f64(10.5), num(200), "ARCA", nil(), nil()})})),
         len_long(7)},
        {"position float", bids(array({array({f64(3.0), "bid", f64(10.5), num(200)})})),
         "invalid type: floating point `3.0`, expected i32"},
        {"side integer", bids(array({array({num(3), num(1), f64(10.5), num(200)})})),
         "invalid type: integer `1`, expected a string"},
        {"price text", bids(array({array({num(3), "bid", "10.5", num(200)})})),
         R"(invalid type: string "10.5", expected f64)"},
        {"size float", bids(array({array({num(3), "bid", f64(10.5), f64(200.0)})})),
         "invalid type: floating point `200.0`, expected i64"},
        {"exchange nil is not left out",
         bids(array({array({num(3), "bid", f64(10.5), num(200), nil()})})),
         "invalid type: unit value, expected a string"},
        {"map row position above i32", row_map_with("position", u32(2147483648u)),
         "invalid value: integer `2147483648`, expected i32"},
        {"map row exchange nil", row_map_with("exchange", nil()),
         "invalid type: unit value, expected a string"},
        {"first failing row wins", bids(array({good, array({num(1)}), num(5)})), len_short(1)},
        {"bad asks row after good bids", map(snapshot_entries(array({good}), array({num(5)}))),
         kind("integer `5`")},
        {"rows fail in wire order of the lists",
         map({{"seq", num(1)},
              {"type", "snapshot"},
              {"symbol", "S"},
              {"asks", array({num(5)})},
              {"bids", array({array({num(1)})})}}),
         kind("integer `5`")},
    });
}

// A missing field is reported only after all entries were read, and names the first absent field
// in the struct's declared order rather than in wire order. For example, depth with only exchange
// reports symbol, and depth without both size and position reports position. Snapshot with only
// symbol reports bids, so bids is declared before asks. Row maps follow the same rule.
TEST(DecodeMissingField, FirstAbsentRequiredFieldInDeclarationOrder) {
    // Builds seq and the given type, followed only by the given fields.
    const auto only = [](std::string type, Entries fields) {
        Entries e{{"seq", num(1)}, {"type", type}};
        e.insert(e.end(), fields.begin(), fields.end());
        return map(e);
    };
    const auto missing = [](std::string key) { return "missing field `" + key + "`"; };
    expect_errors({
        {"depth with no fields", only("depth", {}), missing("symbol")},
        {"depth with symbol only", only("depth", {{"symbol", "S"}}), missing("position")},
        {"depth with exchange only", only("depth", {{"exchange", "X"}}), missing("symbol")},
        {"depth with symbol spelt in capitals",
         map(with(without(depth_entries(), "symbol"), "Symbol", "ABAT")), missing("symbol")},
        {"depth without position and size",
         map(without(without(depth_entries(), "size"), "position")), missing("position")},
        {"depth without operation", map(without(depth_entries(), "operation")),
         missing("operation")},
        {"depth without side", map(without(depth_entries(), "side")), missing("side")},
        {"depth without price", map(without(depth_entries(), "price")), missing("price")},
        {"depth without size", map(without(depth_entries(), "size")), missing("size")},
        {"trade with no fields", only("trade", {}), missing("symbol")},
        {"trade with symbol only", only("trade", {{"symbol", "S"}}), missing("time")},
        {"trade without price", only("trade", {{"symbol", "S"}, {"time", "t"}, {"size", num(1)}}),
         missing("price")},
        {"trade without size", only("trade", {{"symbol", "S"}, {"time", "t"}, {"price", num(1)}}),
         missing("size")},
        {"rt_volume with symbol only", only("rt_volume", {{"symbol", "S"}}),
         missing("total_volume")},
        {"rt_volume without vwap", only("rt_volume", {{"symbol", "S"}, {"total_volume", num(1)}}),
         missing("vwap")},
        {"contract_info with symbol only", only("contract_info", {{"symbol", "S"}}),
         missing("long_name")},
        {"contract_info without industry",
         only("contract_info", {{"symbol", "S"}, {"long_name", "L"}, {"category", "C"}}),
         missing("industry")},
        {"contract_info without category",
         only("contract_info", {{"symbol", "S"}, {"long_name", "L"}, {"industry", "I"}}),
         missing("category")},
        {"snapshot with symbol only", only("snapshot", {{"symbol", "S"}}), missing("bids")},
        {"snapshot without asks", only("snapshot", {{"symbol", "S"}, {"bids", array({})}}),
         missing("asks")},
        {"snapshot without bids", only("snapshot", {{"symbol", "S"}, {"asks", array({})}}),
         missing("bids")},
        {"depth_status with symbol only", only("depth_status", {{"symbol", "S"}}),
         missing("message")},
        {"luld with symbol only", only("luld", {{"symbol", "S"}}), missing("limit_up")},
        {"luld without limit_down",
         only("luld", {{"symbol", "S"}, {"limit_up", num(1)}, {"indicator", "T"}}),
         missing("limit_down")},
        {"empty row map", bids(array({map({})})), missing("position")},
        {"row map without side", bids(array({map(without(row_entries(), "side"))})),
         missing("side")},
        {"row map without size", bids(array({map(without(row_entries(), "size"))})),
         missing("size")},
    });
}

// A field is a duplicate whether it is selected by text name, by byte-string name or by integer
// index. The index is a positive fixint, uint 8 or uint 64; in these rows 0 selects symbol, 2
// selects price, 3 selects side and 5 selects size. The second selection fails as soon as its key
// is read, whatever its value, and wins over a field that would be found missing later.
TEST(DecodeDuplicateField, SecondSelectionOfAField) {
    const auto dup = [](std::string key) { return "duplicate field `" + key + "`"; };
    expect_errors({
        {"side twice with equal values", depth_plus("side", "bid"), dup("side")},
        {"side twice, second of the wrong kind", depth_plus("side", num(5)), dup("side")},
        {"symbol by name then by index 0", depth_plus(num(0), "ABAT"), dup("symbol")},
        {"symbol by index 0 then by name",
         map({{"seq", num(1)}, {"type", "depth"}, {num(0), "A"}, {"symbol", "A"}}), dup("symbol")},
        {"side by name then by uint 8 index 3", depth_plus(u8(3), "bid"), dup("side")},
        {"size by uint 64 index 5 before the name",
         map({{"seq", num(1)}, {"type", "depth"}, {u64(5), num(1)}, {"size", num(1)}}),
         dup("size")},
        {"price by text then byte-string key", depth_plus(bin("price"), f64(1.0)), dup("price")},
        {"exchange twice", depth_plus("exchange", "ARCA"), dup("exchange")},
        {"exchange twice, second nil", depth_plus("exchange", nil()), dup("exchange")},
        {"snapshot bids twice, second not a list",
         map({{"seq", num(1)}, {"type", "snapshot"}, {"bids", array({})}, {"bids", "x"}}),
         dup("bids")},
        {"row map position twice", row_map_plus("position", num(0)), dup("position")},
        {"row map price by name then index 2", row_map_plus(num(2), f64(1.0)), dup("price")},
        {"duplicate wins over a later missing field",
         map({{"seq", num(1)}, {"type", "depth"}, {"side", "a"}, {"side", "a"}}), dup("side")},
    });
    // A nil indicator still counts as a selection: a second indicator is a duplicate after a nil
    // first one, and also after a text first one.
    auto indicators = luld_entries();
    indicators.emplace_back("indicator", nil());
    indicators.emplace_back("indicator", nil());
    EXPECT_EQ(error_text(map(indicators)), dup("indicator"));
    // Starts again from fresh luld entries so the second check has only one earlier indicator.
    indicators = luld_entries();
    indicators.emplace_back("indicator", "T1");
    indicators.emplace_back("indicator", nil());
    EXPECT_EQ(error_text(map(indicators)), dup("indicator"));
}

// Which failure wins when a message has several.
TEST(DecodeCheckOrder, FirstFailureInReadingOrderWins) {
    // In these rows, anything met while reading the envelope comes first: a bad key, the seq
    // value, a second seq or type, a reserved byte, the depth limit or a cut. A missing seq comes
    // next, then the tag, even when variant fields come before it on the wire. After that come the
    // variant fields in wire order, with keys and values checked as met, and missing fields come
    // last.
    expect_errors({
        {"bad envelope key before a missing seq", map({{array({}), num(1)}}),
         "invalid type: sequence, expected field identifier"},
        {"bad envelope key before a second seq",
         map({{"seq", num(1)}, {map({}), num(1)}, {"seq", num(2)}}),
         "invalid type: map, expected field identifier"},
        {"seq value checked before later entries are read",
         map_header(2) + "seq" + raw({0xff}) + "x" + raw({0xc1}),
         "invalid value: integer `-1`, expected u64"},
        {"seq marker checked before later entries are read",
         map_header(2) + "seq" + raw({0xa1, 0x35}) + "x", "wrong msgpack marker FixStr(1)"},
        {"reserved byte in a kept value before a missing seq", map({{"x", raw({0xc1})}}),
         "wrong msgpack marker Reserved"},
        {"read failure after an invalid tag", map_header(3) + "seq" + num(1) + "type" + "Depth",
         kMarkerShort},
        {"read failure after a second tag",
         map_header(4) + "seq" + num(1) + "type" + "depth" + "type" + "depth", kMarkerShort},
        {"depth limit before a missing seq", map({{"x", arrays_nested(1023)}}),
         "depth limit exceeded"},
        {"second seq before an invalid tag",
         map({{"type", "Depth"}, {"seq", num(1)}, {"seq", num(2)}}), "duplicate field `seq`"},
        {"missing seq before an invalid tag", map({{"type", "Depth"}, {"symbol", "S"}}),
         "missing field `seq`"},
        {"missing seq before bad variant fields", map({{"type", "depth"}, {"symbol", num(5)}}),
         "missing field `seq`"},
        {"tag step before variant fields that precede it",
         map({{"seq", num(1)}, {"symbol", num(5)}, {"type", "Depth"}}),
         "unknown variant `Depth`, expected " + kVariantList},
        {"second tag before bad variant fields",
         map({{"seq", num(1)}, {"type", "depth"}, {"symbol", num(5)}, {"type", "trade"}}),
         "duplicate field `type`"},
        {"variant field before missing fields",
         map({{"seq", num(1)}, {"type", "depth"}, {"price", "x"}}),
         R"(invalid type: string "x", expected f64)"},
        {"variant fields in wire order, bad value first",
         map({{"seq", num(1)}, {"type", "depth"}, {"size", f64(1.5)}, {nil(), num(1)}}),
         "invalid type: floating point `1.5`, expected i64"},
        {"variant fields in wire order, bad key first",
         map({{"seq", num(1)}, {"type", "depth"}, {nil(), num(1)}, {"size", f64(1.5)}}),
         "invalid type: unit value, expected field identifier"},
        {"variant field before a later duplicate",
         map({{"seq", num(1)},
              {"type", "depth"},
              {"symbol", num(5)},
              {"side", "a"},
              {"side", "a"}}),
         "invalid type: integer `5`, expected a string"},
        {"bad bids before missing asks",
         map({{"seq", num(1)}, {"type", "snapshot"}, {"symbol", "S"}, {"bids", array({num(1)})}}),
         "invalid type: integer `1`, expected struct SnapshotEntry"},
    });
}

TEST(DecodeNesting, DepthLimitCountsTheEnvelopeMap) {
    // Appends an unknown key "deep" to a valid depth message. Its value is only read through, yet
    // its nesting still counts toward the limit.
    const auto depth_holding = [](Payload value) {
        auto e = depth_entries();
        e.emplace_back("deep", std::move(value));
        return map(e);
    };
    Payload maps_1022;
    Payload maps_1023;
    // Builds 1021 one-entry maps, each keyed by fixint 0 and holding the next map, and closes the
    // chain with an empty map, giving 1022 nested maps.
    for (int i = 1; i < 1022; ++i) maps_1022 += raw({0x81, 0x00});
    maps_1022 += map({});
    // One more wrapping map gives 1023.
    maps_1023 = raw({0x81, 0x00}) + maps_1022;
    Payload arrays_1021_then_ext;
    // Builds 1021 one-element arrays whose innermost value is an extension.
    for (int i = 0; i < 1021; ++i) arrays_1021_then_ext.push(0x91);
    arrays_1021_then_ext += ext(1, "a");

    // The envelope counts as one level, so 1 + 1022 containers decode and 1 + 1023 fail. An
    // extension takes a level too: 1 + 1021 + 1 = 1023 decodes, while 1 + 1022 + 1 fails. A depth
    // far past the limit gives the same error.
    expect_errors({
        {"1022 arrays inside the envelope", depth_holding(arrays_nested(1022)), "<decoded>"},
        {"1023 arrays inside the envelope", depth_holding(arrays_nested(1023)),
         "depth limit exceeded"},
        {"1022 maps inside the envelope", depth_holding(maps_1022), "<decoded>"},
        {"1023 maps inside the envelope", depth_holding(maps_1023), "depth limit exceeded"},
        {"1021 arrays and an extension", depth_holding(arrays_1021_then_ext), "<decoded>"},
        {"1022 arrays and an extension", depth_holding(raw({0x91}) + arrays_1021_then_ext),
         "depth limit exceeded"},
        {"far deeper than the limit", depth_holding(arrays_nested(100000)), "depth limit exceeded"},
    });

    // Levels are given back when a container completes, and nothing carries over between calls.
    auto siblings = depth_entries();
    // Two sibling values, each 1022 deep: the second fits only if the levels of the first were
    // given back.
    siblings.emplace_back("a", arrays_nested(1022));
    siblings.emplace_back("b", arrays_nested(1022));
    EXPECT_EQ(error_text(map(siblings)), "<decoded>");
    // An array of 3000 empty arrays is wide but only three levels deep: the envelope, the outer
    // array and one inner array at a time.
    Payload many;
    many += array_header(3000);
    for (int i = 0; i < 3000; ++i) many += array({});
    EXPECT_EQ(error_text(depth_holding(many)), "<decoded>");
    // The failing call is made first, so the 1022 case that follows checks recovery after an
    // aborted decode, not only after one that completed.
    EXPECT_EQ(error_text(depth_holding(arrays_nested(1023))), "depth limit exceeded");
    EXPECT_EQ(error_text(depth_holding(arrays_nested(1022))), "<decoded>");
}

}  // namespace
}  // namespace ladderscope::l2
