/*
 * Exercises decode_l2_envelope on MessagePack messages built with the mp helpers, checking which
 * wire forms each field accepts and what lands in the decoded struct. Most tests start from the
 * default entry lists for a message kind (depth_entries, luld_entries, snapshot_entries,
 * row_entries). They swap, drop or append one key, then decode. They compare the result with
 * expected values or with a decode of the unchanged entries. decode_ok and decode_as report
 * decoder errors and wrong variants as non-fatal failures and return nullopt, so every caller
 * follows them with ASSERT_TRUE before dereferencing. Together the cases cover number, text, map
 * and array forms, key order, index keys, tag forms, unknown keys, trailing bytes and ownership of
 * decoded text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "l2/decode.hpp"
#include "l2/payload.hpp"

namespace ladderscope::l2 {
namespace {

using namespace std::string_view_literals;
using namespace mp;

// Edge values for the range cases below; kU64Max also serves as an index key far past any field.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// Records the decoder's error text and the hex of the input as a non-fatal failure, so the calling
// test decides whether to stop. The value is moved out of the rvalue result rather than copied.
std::optional<L2Envelope> decode_ok(const Payload& p) {
    auto r = decode_l2_envelope(p.bytes());
    if (!r.has_value()) {
        ADD_FAILURE() << "decode failed: " << r.error().text << "\n  input: " << p.hex();
        return std::nullopt;
    }
    return std::move(r).value();
}

// The variant index is printed on a mismatch, which shows which alternative the tag actually
// chose. The body is moved out of the temporary envelope into the returned optional.
template <class T>
std::optional<T> decode_as(const Payload& p) {
    auto env = decode_ok(p);
    if (!env) return std::nullopt;
    if (!std::holds_alternative<T>(env->body)) {
        ADD_FAILURE() << "decoded variant index " << env->body.index() << "\n  input: " << p.hex();
        return std::nullopt;
    }
    return std::get<T>(std::move(env->body));
}

// Ties references to the fields so EXPECT_EQ compares them all at once and prints both tuples on a
// mismatch. The tuple holds references into d, so it is only used within the same expression.
auto fields(const Depth& d) {
    return std::tie(d.symbol, d.position, d.operation, d.side, d.price, d.size, d.exchange);
}

// A snapshot row has no symbol or operation, so only these five fields are compared.
auto fields(const SnapshotEntry& e) {
    return std::tie(e.position, e.side, e.price, e.size, e.exchange);
}

// Builds an expected row in aggregate order: position, side, price, size, exchange.
SnapshotEntry row(std::int32_t position, std::string side, double price, std::int64_t size,
                  std::string exchange) {
    return {position, std::move(side), price, size, std::move(exchange)};
}

// A size mismatch returns from this helper only, not from the calling test. Each row comparison is
// tagged with its index.
void expect_rows(const std::vector<SnapshotEntry>& actual,
                 const std::vector<SnapshotEntry>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(fields(actual[i]), fields(expected[i])) << "row " << i;
    }
}

Payload depth_with(std::string_view key, Payload value) {
    return map(with(depth_entries(), key, std::move(value)));
}

// Appends the pair after the defaults instead of replacing a key. The key may be any payload, not
// just text, which the unknown-key and index-key cases need.
Payload depth_plus(Payload key, Payload value) {
    auto e = depth_entries();
    e.emplace_back(std::move(key), std::move(value));
    return map(e);
}

// Overriding seq with 42 shows the envelope's seq is read from the message rather than defaulted.
TEST(DecodeDepth, FillsEveryField) {
    const auto env = decode_ok(map(with(depth_entries(), "seq", num(42))));
    ASSERT_TRUE(env);
    EXPECT_EQ(env->seq, 42u);
    ASSERT_TRUE(std::holds_alternative<Depth>(env->body));
    const auto& d = std::get<Depth>(env->body);
    EXPECT_EQ(d.symbol, "ABAT");
    EXPECT_EQ(d.position, 3);
    EXPECT_EQ(d.operation, 1);
    EXPECT_EQ(d.side, "bid");
    EXPECT_EQ(d.price, 10.5);
    EXPECT_EQ(d.size, 200);
    EXPECT_EQ(d.exchange, "ARCA");
}

// A missing exchange yields an empty string rather than an error, and the other fields keep their
// values.
TEST(DecodeDepth, ExchangeAbsentIsEmpty) {
    const auto d = decode_as<Depth>(map(without(depth_entries(), "exchange")));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->exchange, "");
    EXPECT_EQ(d->size, 200);
}

// Each reordering must decode to the same fields as the default order. So the decoder cannot rely
// on "type" or "seq" coming first, even though the body kind depends on "type".
TEST(DecodeDepth, KeyOrderDoesNotMatter) {
    const auto canonical = decode_as<Depth>(map(depth_entries()));
    ASSERT_TRUE(canonical);
    const Entries base = depth_entries();
    auto reversed = base;
    std::reverse(reversed.begin(), reversed.end());
    auto type_last = without(base, "type");
    type_last.emplace_back("type", "depth");
    auto seq_last = without(base, "seq");
    seq_last.emplace_back("seq", num(1));
    auto envelope_keys_amid_fields = without(without(base, "seq"), "type");
    // seq is inserted at position 1 after type went in at position 3, which shifts type to
    // position 4. Both envelope keys end up among the field keys.
    envelope_keys_amid_fields.insert(envelope_keys_amid_fields.begin() + 3, {"type", "depth"});
    envelope_keys_amid_fields.insert(envelope_keys_amid_fields.begin() + 1, {"seq", num(1)});

    for (const auto& [name, entries] : std::vector<std::pair<std::string, Entries>>{
             {"reversed", reversed},
             {"type last", type_last},
             {"seq last", seq_last},
             {"envelope keys amid the fields", envelope_keys_amid_fields},
         }) {
        const auto env = decode_ok(map(entries));
        ASSERT_TRUE(env) << name;
        // The expected seq of 1 is the value the default depth entries carry.
        EXPECT_EQ(env->seq, 1u) << name;
        ASSERT_TRUE(std::holds_alternative<Depth>(env->body)) << name;
        EXPECT_EQ(fields(std::get<Depth>(env->body)), fields(*canonical)) << name;
    }
}

// Every integer form is converted to double by rounding to nearest. For example, u64 max (2^64 −
// 1) has no exact double, so it becomes 2^64. 2^53 + 1 lies halfway between 2^53 and 2^53 + 2, so
// the tie goes to the even value, 2^53. A float 32 is widened bit for bit, so 1.1f yields
// static_cast<double>(1.1f), not the decimal 1.1.
TEST(DecodeDepth, PriceTakesEveryNumberKind) {
    const struct {
        std::string name;
        Payload wire;
        double expected;
    } cases[] = {
        {"positive fixint 101", num(101), 101.0},
        {"negative fixint", raw({0xfd}), -3.0},
        {"int 8", i8(7), 7.0},
        {"uint 16", u16(1000), 1000.0},
        {"int 32", i32(-70000), -70000.0},
        {"uint 64 max rounds to nearest", u64(kU64Max), 18446744073709551616.0},
        {"int 64 2^53+1 rounds to even", i64((1LL << 53) + 1), 9007199254740992.0},
        {"int 64 min", i64(kI64Min), -9223372036854775808.0},
        {"float 32 widened exactly", f32(1.1f), static_cast<double>(1.1f)},
        {"float 32 0.5", f32(0.5f), 0.5},
        {"float 64", f64(-0.25), -0.25},
        {"float 64 infinity", f64(std::numeric_limits<double>::infinity()),
         std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) {
        const auto d = decode_as<Depth>(depth_with("price", c.wire));
        ASSERT_TRUE(d) << c.name;
        EXPECT_EQ(d->price, c.expected) << c.name;
    }
    // NaN is checked with isnan because NaN compares unequal to itself, so EXPECT_EQ would fail.
    const auto nan = decode_as<Depth>(depth_with("price", f64(std::nan(""))));
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(nan->price));
}

// position is 32-bit, so any integer form is accepted when its value fits. That includes an
// unsigned 32 at exactly INT32_MAX and an int 64 holding INT32_MIN. Signed forms holding positive
// values also count.
TEST(DecodeDepth, IntegerFieldsTakeEveryIntegerFormInRange) {
    const struct {
        std::string name;
        Payload wire;
        std::int32_t expected;
    } positions[] = {
        {"negative fixint", raw({0xff}), -1},
        {"int 8", i8(-5), -5},
        {"int 8 holding a positive value", i8(5), 5},
        {"uint 8", u8(200), 200},
        {"int 16", i16(-300), -300},
        {"uint 16", u16(65535), 65535},
        {"int 32 min", i32(kI32Min), kI32Min},
        {"int 32 max", i32(kI32Max), kI32Max},
        {"uint 32 at the i32 max", u32(2147483647u), kI32Max},
        {"uint 64 small", u64(7), 7},
        {"int 64 at the i32 min", i64(kI32Min), kI32Min},
    };
    for (const auto& c : positions) {
        const auto d = decode_as<Depth>(depth_with("position", c.wire));
        ASSERT_TRUE(d) << c.name;
        EXPECT_EQ(d->position, c.expected) << c.name;
    }
    // size is 64-bit signed: an unsigned 64 is accepted up to INT64_MAX, and an unsigned 32 of
    // 4294967295 widens unchanged.
    const struct {
        std::string name;
        Payload wire;
        std::int64_t expected;
    } sizes[] = {
        {"int 64 min", i64(kI64Min), kI64Min},
        {"int 64 max", i64(kI64Max), kI64Max},
        {"uint 64 at the i64 max", u64(static_cast<std::uint64_t>(kI64Max)), kI64Max},
        {"uint 32", u32(4294967295u), 4294967295LL},
        {"negative fixint", raw({0xe0}), -32},
        {"uint 8", u8(0), 0},
    };
    for (const auto& c : sizes) {
        const auto d = decode_as<Depth>(depth_with("size", c.wire));
        ASSERT_TRUE(d) << c.name;
        EXPECT_EQ(d->size, c.expected) << c.name;
    }
    // operation takes a negative fixint too, so signed values reach it as well.
    const auto op = decode_as<Depth>(depth_with("operation", raw({0xff})));
    ASSERT_TRUE(op);
    EXPECT_EQ(op->operation, -1);
}

// Lengths are chosen to force each str header. 40 bytes exceeds a fixstr, so it needs str 8. 300
// exceeds 255, so it needs str 16. The str 32 header is written by hand with length 3.
TEST(DecodeDepth, TextFieldsTakeEveryTextForm) {
    const std::string long_symbol(40, 'S');
    const std::string long_exchange(300, 'X');
    auto e = with(depth_entries(), "symbol", long_symbol);                   // str 8
    e = with(std::move(e), "exchange", long_exchange);                       // str 16
    e = with(std::move(e), "side", raw({0xdb, 0, 0, 0, 3, 'a', 's', 'k'}));  // str 32
    auto d = decode_as<Depth>(map(e));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->symbol, long_symbol);
    EXPECT_EQ(d->exchange, long_exchange);
    EXPECT_EQ(d->side, "ask");

    // The second pass covers a byte string feeding a text field, an embedded NUL with non-ASCII
    // bytes, and empty text. All of them must come through byte for byte.
    e = with(depth_entries(), "symbol", bin("caf\xc3\xa9"));  // valid UTF-8 in a byte string
    // The sv suffix keeps the embedded NUL inside the length, so the bytes after it are sent and
    // compared too.
    e = with(std::move(e), "exchange", "a\0b\xe2\x82\xac"sv);
    e = with(std::move(e), "side", "");
    d = decode_as<Depth>(map(e));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->symbol, "caf\xc3\xa9");
    EXPECT_EQ(d->exchange, "a\0b\xe2\x82\xac"sv);
    EXPECT_EQ(d->side, "");
}

// The input is copied into its own buffer, decoded, then overwritten and released before any field
// is read. If the decoded strings still pointed into the input, they would no longer read "ABAT",
// "bid" and "ARCA".
TEST(DecodeDepth, ResultOwnsItsTexts) {
    Payload p = map(depth_entries());
    std::vector<std::uint8_t> buffer(p.bytes().begin(), p.bytes().end());
    auto r = decode_l2_envelope(buffer);
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{'#'});
    buffer.clear();
    buffer.shrink_to_fit();
    ASSERT_TRUE(r.has_value()) << r.error().text;
    const auto& d = std::get<Depth>(r.value().body);
    EXPECT_EQ(d.symbol, "ABAT");
    EXPECT_EQ(d.side, "bid");
    EXPECT_EQ(d.exchange, "ARCA");
}

// seq is unsigned 64-bit. Every unsigned form up to u64 max is accepted, and signed forms are
// accepted when they hold a non-negative value, up to INT64_MAX for int 64.
TEST(DecodeEnvelope, SeqTakesEveryNonNegativeIntegerForm) {
    const struct {
        std::string name;
        Payload wire;
        std::uint64_t expected;
    } cases[] = {
        {"positive fixint 0", num(0), 0},
        {"positive fixint 127", num(127), 127},
        {"uint 8", u8(200), 200},
        {"uint 16", u16(65535), 65535},
        {"uint 32", u32(4294967295u), 4294967295u},
        {"uint 64 max", u64(kU64Max), kU64Max},
        {"uint 64 zero", u64(0), 0},
        {"int 8 holding 5", i8(5), 5},
        {"int 8 holding 0", i8(0), 0},
        {"int 16", i16(300), 300},
        {"int 32", i32(70000), 70000},
        {"int 64 max", i64(kI64Max), static_cast<std::uint64_t>(kI64Max)},
    };
    for (const auto& c : cases) {
        const auto env = decode_ok(map(with(depth_entries(), "seq", c.wire)));
        ASSERT_TRUE(env) << c.name;
        EXPECT_EQ(env->seq, c.expected) << c.name;
    }
}

// The map 16 and map 32 headers are written by hand with the entry count in their last byte, which
// only works while the default entries number under 256. Each key and value payload is then
// appended in order.
TEST(DecodeEnvelope, AnyMapFormHoldsTheEnvelope) {
    const Entries e = depth_entries();
    Payload map16 = raw({0xde, 0x00, static_cast<std::uint8_t>(e.size())});
    Payload map32 = raw({0xdf, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(e.size())});
    for (const auto& [k, v] : e) {
        map16 += k + v;
        map32 += k + v;
    }
    EXPECT_TRUE(decode_as<Depth>(map16));
    EXPECT_TRUE(decode_as<Depth>(map32));
}

// After one complete map, the rest of the buffer is never read. The tail can be arbitrary bytes, a
// whole second message, or an array 32 header announcing far more elements than follow.
TEST(DecodeEnvelope, BytesAfterTheMessageAreIgnored) {
    const auto a = decode_as<Depth>(map(depth_entries()) + raw({0xc1, 0xff, 0x00}));
    const auto b = decode_as<Depth>(map(depth_entries()) + map(luld_entries()));
    const auto c = decode_as<Depth>(map(depth_entries()) + raw({0xdd, 0xff, 0xff, 0xff, 0xff}));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->symbol, "ABAT");
}

// A key sent as a byte string must match the same text key, including the envelope keys seq and
// type.
TEST(DecodeEnvelope, ByteStringKeysMatchLikeText) {
    Entries e;
    for (const auto& [k, v] : depth_entries()) {
        // The keys are all fixstr; re-spell each one as bin with the same bytes.
        std::string key(k.bytes().begin() + 1, k.bytes().end());
        e.emplace_back(bin(key), v);
    }
    const auto env = decode_ok(map(e));
    ASSERT_TRUE(env);
    EXPECT_EQ(env->seq, 1u);
    ASSERT_TRUE(std::holds_alternative<Depth>(env->body));
    EXPECT_EQ(std::get<Depth>(env->body).exchange, "ARCA");
}

// The snapshot tag works as the number 4 in three integer widths, and as the name in text or
// byte-string form.
TEST(DecodeEnvelope, TagFormsSelectingSnapshot) {
    const struct {
        std::string name;
        Payload wire;
    } cases[] = {
        {"positive fixint 4", num(4)},
        {"uint 8 4", u8(4)},
        {"uint 64 4", u64(4)},
        {"text", "snapshot"},
        {"byte string", bin("snapshot")},
    };
    for (const auto& c : cases) {
        const auto s =
            decode_as<Snapshot>(map(with(snapshot_entries(array({}), array({})), "type", c.wire)));
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ(s->symbol, "ABAT") << c.name;
    }
}

// A numeric tag equals the alternative's index in the body variant, so index() can be checked for
// both name and number tags. Each variant is decoded four times, 28 decodes in all. The depth
// fields drop seq and type because the loop supplies its own.
TEST(DecodeEnvelope, EveryVariantByNameAndByIndex) {
    const struct {
        std::size_t index;
        std::string name;
        Entries fields;
    } variants[] = {
        {0, "depth", without(without(depth_entries(), "seq"), "type")},
        {1,
         "trade",
         {{"symbol", "S"}, {"time", "09:30:00"}, {"price", f64(1.5)}, {"size", num(1)}}},
        {2, "rt_volume", {{"symbol", "S"}, {"total_volume", num(1)}, {"vwap", f64(2.5)}}},
        {3,
         "contract_info",
         {{"symbol", "S"}, {"long_name", "L"}, {"industry", "I"}, {"category", "C"}}},
        {4, "snapshot", {{"symbol", "S"}, {"bids", array({})}, {"asks", array({})}}},
        {5, "depth_status", {{"symbol", "S"}, {"message", "M"}}},
        {6, "luld", {{"symbol", "S"}, {"limit_up", f64(2)}, {"limit_down", f64(1)}}},
    };
    for (const auto& v : variants) {
        // The tag is tried as text, as a fixint, as an unsigned 64 and as a byte string, all
        // naming the same variant.
        for (const Payload& tag : {Payload(v.name), num(v.index), u64(v.index), bin(v.name)}) {
            Entries e{{"seq", num(9)}, {"type", tag}};
            e.insert(e.end(), v.fields.begin(), v.fields.end());
            const auto env = decode_ok(map(e));
            ASSERT_TRUE(env) << v.name << " tag " << tag.hex();
            EXPECT_EQ(env->body.index(), v.index) << v.name << " tag " << tag.hex();
        }
    }
}

TEST(DecodeVariants, FieldsOfTradeVolumeContractAndStatus) {
    const auto t = decode_as<Trade>(map({{"seq", num(1)},
                                         {"type", "trade"},
                                         {"symbol", "ABAT"},
                                         {"time", "09:30:01.250"},
                                         {"price", f64(4.25)},
                                         {"size", num(300)},
                                         {"exchange", "NSDQ"}}));
    ASSERT_TRUE(t);
    // The expected tuple holds const char* values, and the element-wise == against std::string
    // compares contents, not pointers.
    EXPECT_EQ(std::tie(t->symbol, t->time, t->price, t->size, t->exchange),
              std::make_tuple("ABAT", "09:30:01.250", 4.25, 300, "NSDQ"));
    // The second trade omits exchange, which defaults to empty, and gives price as a fixint, which
    // is read as 4.0.
    const auto t2 = decode_as<Trade>(map({{"seq", num(1)},
                                          {"type", "trade"},
                                          {"symbol", "ABAT"},
                                          {"time", "t"},
                                          {"price", num(4)},
                                          {"size", num(1)}}));
    ASSERT_TRUE(t2);
    EXPECT_EQ(t2->exchange, "");
    EXPECT_EQ(t2->price, 4.0);

    const auto v = decode_as<RtVolume>(map({{"seq", num(1)},
                                            {"type", "rt_volume"},
                                            {"symbol", "ABAT"},
                                            {"total_volume", u32(1234567)},
                                            {"vwap", f64(3.75)}}));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->total_volume, 1234567.0);
    EXPECT_EQ(v->vwap, 3.75);

    const auto c = decode_as<ContractInfo>(map({{"seq", num(1)},
                                                {"type", "contract_info"},
                                                {"symbol", "ABAT"},
                                                {"long_name", "American Battery Technology"},
                                                {"industry", "Energy"},
                                                {"category", "Batteries"}}));
    ASSERT_TRUE(c);
    EXPECT_EQ(std::tie(c->symbol, c->long_name, c->industry, c->category),
              std::make_tuple("ABAT", "American Battery Technology", "Energy", "Batteries"));

    const auto s = decode_as<DepthStatus>(map({{"seq", num(1)},
                                               {"type", "depth_status"},
                                               {"symbol", "ABAT"},
                                               {"message", "depth unavailable"}}));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->message, "depth unavailable");
}

// The indicator is optional. Absent and nil both give nullopt, while empty text gives an engaged
// empty string, so the two cases stay distinct. The limits are checked each time to show the
// indicator key disturbs nothing else.
TEST(DecodeVariants, LuldIndicatorIsOptional) {
    const struct {
        std::string name;
        std::optional<Payload> wire;
        std::optional<std::string> expected;
    } cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"nil", nil(), std::nullopt},
        {"text", "T1", "T1"},
        {"empty text", "", ""},
        {"byte string", bin("T2"), "T2"},
    };
    for (const auto& c : cases) {
        const auto l = decode_as<Luld>(c.wire ? map(with(luld_entries(), "indicator", *c.wire))
                                              : map(luld_entries()));
        ASSERT_TRUE(l) << c.name;
        EXPECT_EQ(l->indicator, c.expected) << c.name;
        EXPECT_EQ(l->limit_up, 12.5) << c.name;
        EXPECT_EQ(l->limit_down, 9.75) << c.name;
    }
}

// A row can be an array of position, side, price, size and an optional exchange. It can also be a
// map keyed by field name or by index. A four-element array leaves exchange empty. Map rows may
// list keys in any order, and side text keeps its case, as "Bid" shows.
TEST(DecodeSnapshot, RowsInArrayAndMapForm) {
    const auto s = decode_as<Snapshot>(map(snapshot_entries(
        array({
            array({num(3), "bid", f64(10.5), num(200)}),
            array({num(4), "ask", f64(10.25), num(100), "EDGX"}),
            map({{"size", num(50)}, {"price", num(10)}, {"side", "Bid"}, {"position", num(5)}}),
        }),
        array({
            map(row_entries()),
            // Index keys, the same forms as record fields take.
            map({{num(0), num(1)}, {u8(1), "ask"}, {u64(2), f64(11.0)}, {num(3), num(7)}}),
            // Keys that name no field of a row are ignored, "type" and "symbol" included.
            map({{"type", "depth"},
                 {"symbol", nil()},
                 {num(9), nil()},
                 {"position", num(2)},
                 {"side", "ask"},
                 {"price", f64(11.5)},
                 {"size", num(9)}}),
            raw({0xdc, 0x00, 0x05}) + num(6) + "ask" + f64(12.0) + num(1) + "IEX",
        }))));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->symbol, "ABAT");
    expect_rows(s->bids, {
                             row(3, "bid", 10.5, 200, ""),
                             row(4, "ask", 10.25, 100, "EDGX"),
                             row(5, "Bid", 10.0, 50, ""),
                         });
    expect_rows(s->asks, {
                             row(0, "bid", 10.5, 200, "ARCA"),
                             row(1, "ask", 11.0, 7, ""),
                             row(2, "ask", 11.5, 9, ""),
                             row(6, "ask", 12.0, 1, "IEX"),
                         });
}

// Empty lists decode to empty vectors. The second message wraps a bid row in a hand-written array
// 16 header and gives asks as an array 32 header with zero count.
TEST(DecodeSnapshot, EmptyListsAndAnyArrayForm) {
    const auto s = decode_as<Snapshot>(map(snapshot_entries(array({}), array({}))));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->bids.empty());
    EXPECT_TRUE(s->asks.empty());

    const auto forms = decode_as<Snapshot>(
        map(snapshot_entries(raw({0xdc, 0x00, 0x01}) + array({num(1), "bid", f64(1), num(1)}),
                             raw({0xdd, 0x00, 0x00, 0x00, 0x00}))));
    ASSERT_TRUE(forms);
    expect_rows(forms->bids, {row(1, "bid", 1.0, 1, "")});
    EXPECT_TRUE(forms->asks.empty());
}

// Each key here names no depth field, so its value must be read past and dropped whatever its
// type. That covers nested containers, extensions, nil, booleans and text of invalid UTF-8.
// Matching is case-sensitive, a field name from another variant is ignored, and integer keys from
// 7 upward fall past depth's seven fields.
TEST(DecodeKeys, UnknownKeysAreReadAndIgnored) {
    const struct {
        std::string name;
        Payload key;
        Payload value;
    } cases[] = {
        {"nested containers", "note",
         map({{"a", array({num(1), map({{nil(), array({})}, {array({}), ext(2, "xy")}})})}})},
        {"extension value", "blob", ext(-1, "abcdefgh")},
        {"ext 32 value", "blob", raw({0xc9, 0, 0, 0, 2, 0x05, 'a', 'b'})},
        {"str of invalid UTF-8", "bad", raw({0xa2, 0xc3, 0x28})},
        {"nil value", "gone", nil()},
        {"key of invalid UTF-8", raw({0xa2, 0xc3, 0x28}), num(1)},
        {"byte-string key", bin("\xff\xfe"), num(1)},
        {"key differing only in case", "Symbol", num(1)},
        {"key of another variant", "limit_up", "not a number"},
        {"bids holding no list", "bids", num(5)},
        {"index past the last field", num(7), nil()},
        {"uint 8 index past the last field", u8(200), array({})},
        {"uint 64 index past the last field", u64(kU64Max), boolean(true)},
        {"float 32 value", "f", f32(1.5f)},
    };
    for (const auto& c : cases) {
        const auto d = decode_as<Depth>(depth_plus(c.key, c.value));
        ASSERT_TRUE(d) << c.name;
        EXPECT_EQ(d->symbol, "ABAT") << c.name;
    }
}

// Integer keys 0 to 6 fill depth's fields in declaration order: symbol, position, operation, side,
// price, size, exchange. The integer width of the key does not matter.
TEST(DecodeKeys, IndexKeysSelectFieldsInDeclarationOrder) {
    const auto by_index = decode_as<Depth>(map({{"seq", num(1)},
                                                {"type", "depth"},
                                                {num(0), "ABAT"},
                                                {u8(1), num(3)},
                                                {u64(2), num(1)},
                                                {num(3), "bid"},
                                                {num(4), f64(10.5)},
                                                {num(5), num(200)},
                                                {num(6), "ARCA"}}));
    const auto by_name = decode_as<Depth>(map(depth_entries()));
    ASSERT_TRUE(by_index && by_name);
    EXPECT_EQ(fields(*by_index), fields(*by_name));

    // Key 0 fills whichever field comes first in the chosen variant.
    auto e = without(luld_entries(), "symbol");
    // For Luld, index 0 is symbol and index 3 reaches indicator, so index keys follow each
    // variant's own field order.
    e.emplace_back(num(0), "LULDSYM");
    e.emplace_back(num(3), "T9");
    const auto l = decode_as<Luld>(map(e));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->symbol, "LULDSYM");
    EXPECT_EQ(l->indicator, "T9");
}

}  // namespace
}  // namespace ladderscope::l2
