/*
 * Tests the websocket control layer. url_with_api_key appends the key as a query parameter, the
 * message builders produce compact JSON with keys in name order, and two one-pass readers pull the
 * top-level "type" and the "data" bands out of incoming text frames. Reference readers built on a
 * fully parsed nlohmann::json tree define the expected answers, and one shared list of texts
 * covering duplicates, nesting, escapes and malformed or deeply nested input is checked against
 * them case by case.
 */
#include "ws_client/control.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ladderscope::ws_client {
namespace {

// The separator is '&' when a '?' occurs anywhere in the URL, even after a '#', and '?' otherwise.
// A nullopt key leaves the URL unchanged, while an empty key still appends "api_key=".
TEST(UrlWithApiKey, AppendsTheKeyAfterTheRightSeparator) {
    const struct {
        std::string url;
        std::optional<std::string> key;
        std::string expected;
    } cases[] = {
        {"wss://h/api/ws/l2", std::nullopt, "wss://h/api/ws/l2"},
        {"wss://h/api/ws/l2", "k1", "wss://h/api/ws/l2?api_key=k1"},
        {"wss://h/luld?region=1", "k1", "wss://h/luld?region=1&api_key=k1"},
        // A '?' anywhere counts, and the key goes in unescaped.
        {"wss://h/a#frag?x", "a b&c", "wss://h/a#frag?x&api_key=a b&c"},
        {"wss://h/api/ws/l2", "", "wss://h/api/ws/l2?api_key="},
    };
    for (const auto& c : cases) EXPECT_EQ(url_with_api_key(c.url, c.key), c.expected) << c.url;
}

TEST(ControlMessages, CompactWithKeysInNameOrderAndStandardEscaping) {
    EXPECT_EQ(subscribe_message("ABAT"), R"({"action":"subscribe","symbol":"ABAT"})");
    EXPECT_EQ(subscribe_luld_message("ABAT"), R"({"action":"subscribe_luld","symbol":"ABAT"})");
    EXPECT_EQ(set_depth_message(5, "ABAT"), R"({"action":"set_depth","depth":5,"symbol":"ABAT"})");
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit in int, so
    // -2147483648 would not be an int expression.
    EXPECT_EQ(set_depth_message(-2147483647 - 1, "A"),
              R"({"action":"set_depth","depth":-2147483648,"symbol":"A"})");
    EXPECT_EQ(pong_message(), R"({"action":"pong"})");
    EXPECT_EQ(subscribe_message("A\"B\\C\n\x01"),
              R"({"action":"subscribe","symbol":"A\"B\\C\n\u0001"})");
}

// is_json holds for any valid JSON text, while type is set only for an object whose "type" member
// is a string.
TEST(TextFrameType, ReadsAStringTypeOfAnObjectOnly) {
    const struct {
        std::string text;
        bool is_json;
        std::optional<std::string> type;
    } cases[] = {
        {"hello", false, std::nullopt},
        {R"({"type":"Ping"})", true, "Ping"},
        {R"({"type":"Status","message":"x"})", true, "Status"},
        {R"({"type":5})", true, std::nullopt},
        {R"([1,2])", true, std::nullopt},
        {R"({"kind":"Ping"})", true, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = text_frame_type(c.text);
        EXPECT_EQ(got.is_json, c.is_json) << c.text;
        EXPECT_EQ(got.type, c.type) << c.text;
    }
}

// Every text the one-pass readers must classify exactly as a parsed tree does.
const std::string kTexts[] = {
    "",
    "hello",
    "  ",
    "5",
    "\"Ping\"",
    "null",
    "[1,2]",
    "[{\"type\":\"Ping\"}]",
    "{}",
    R"({"type":"Ping"})",
    R"( { "type" : "Ping" } )",
    R"({"type":"Status","message":"x"})",
    R"({"type":5})",
    R"({"type":null})",
    R"({"type":["Ping"]})",
    R"({"type":{"type":"Ping"}})",
    R"({"kind":"Ping"})",
    R"({"typ\u0065":"Ping"})",
    R"({"type":"Pi\u006eg"})",
    R"({"type":"Ping"} x)",
    R"({"type":"Ping")",
    R"({"type":"Ping",})",
    R"({"type":"Ping"}{"type":"Status"})",
    "{\"type\":\"\xff\"}",
    // A duplicated member counts by its last value.
    R"({"type":"Ping","type":"Status"})",
    R"({"type":"Ping","type":5})",
    R"({"type":5,"type":"Ping"})",
    // Nested members of the same names are not the top-level ones.
    R"({"x":{"type":"Ping","data":{"limit_up":1}}})",
    R"({"x":[{"type":"Ping"}],"type":"Status"})",
    R"({"type":"Luld","data":{"limit_up":12,"limit_down":10.5}})",
    R"({"type":"Luld","data":{"limit_up":"12.0","limit_down":1e1}})",
    R"({"type":"Luld","data":{"limit_up":18446744073709551615,"limit_down":-9223372036854775808}})",
    R"({"type":"Luld","data":{"limit_up":9007199254740993,"limit_down":1e400}})",
    R"({"type":"Luld","data":null})",
    R"({"type":"Luld","data":[12,10]})",
    R"({"type":"Luld","data":{"limit_down":3}})",
    R"({"type":"Luld"})",
    R"({"data":{"limit_up":1,"limit_down":2},"type":"Luld"})",
    R"({"type":"Luld","data":{"limit_up":1,"x":{"limit_up":7},"limit_down":2}})",
    R"({"type":"Luld","data":{"limit_up":1,"limit_up":true,"limit_down":2,"limit_down":4}})",
    R"({"type":"Luld","data":{"limit_up":1,"limit_down":2},"data":5})",
    R"({"type":"Luld","data":5,"data":{"limit_up":1,"limit_down":2}})",
    R"({"type":"Luld","data":{"limit_up":1,"limit_down":2},"data":{"limit_down":6}})",
    R"({"type":"Luld","data":{"limit_up":1,"limit_down":2})",
    // Brackets inside strings, escapes, and brackets that do not pair up.
    R"({"type":"[[{","x":"]]}"})",
    R"({"type":"a\"[","data":{"limit_up":1,"limit_down":2}})",
    R"({"type":"a\\","x":"["})",
    R"("[[[")",
    R"({"type":"Ping"])",
    R"(]{"type":"Ping"})",
    R"({"type":"Ping"}})",
    R"({"type":"Ping)",
    std::string(1000, '[') + std::string(1000, ']'),
    std::string(1000, '['),
    "{\"type\":\"Luld\",\"data\":" + std::string(500, '[') + std::string(500, ']') + "}",
};

// The readers as they were: the whole text parsed into a tree first.
TextType tree_text_type(const std::string& text) {
    // With exceptions disabled, a parse failure returns a discarded value instead of throwing.
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return {};
    // Parsed text counts as JSON even when no type is found.
    TextType result{true, std::nullopt};
    if (parsed.is_object()) {
        auto it = parsed.find("type");
        if (it != parsed.end() && it->is_string()) result.type = it->get<std::string>();
    }
    return result;
}

// A band is 0.0 unless data is an object holding that member as a JSON number, so a string like
// "12.0" or a boolean counts as 0. Integers too wide for a double convert to the nearest double.
double tree_band(const nlohmann::json& data, const char* name) {
    if (!data.is_object()) return 0.0;
    auto it = data.find(name);
    if (it == data.end() || !it->is_number()) return 0.0;
    return it->get<double>();
}

// has_data is set whenever a "data" member exists, whatever its kind, but only when a string
// "type" was found first. Missing type yields the default BandText even if data is present.
BandText tree_band_text(const std::string& text) {
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    BandText result;
    if (!parsed.is_object()) return result;
    auto type = parsed.find("type");
    if (type == parsed.end() || !type->is_string()) return result;
    result.type = type->get<std::string>();
    auto data = parsed.find("data");
    if (data == parsed.end()) return result;
    result.has_data = true;
    result.limit_up = tree_band(*data, "limit_up");
    result.limit_down = tree_band(*data, "limit_down");
    return result;
}

// Output is cut to 120 characters because some texts hold a thousand brackets.
TEST(TextFrameType, ClassifiesEveryTextAsTheParsedTreeDoes) {
    for (const auto& text : kTexts) {
        const TextType want = tree_text_type(text);
        const TextType got = text_frame_type(text);
        EXPECT_EQ(got.is_json, want.is_json) << text.substr(0, 120);
        EXPECT_EQ(got.type, want.type) << text.substr(0, 120);
    }
    // With a duplicated "type" the last value counts.
    EXPECT_EQ(text_frame_type(R"({"type":"Ping","type":"Status"})").type, "Status");
}

TEST(BandTextFields, ReadsTheBandsAsTheParsedTreeDoes) {
    for (const auto& text : kTexts) {
        const BandText want = tree_band_text(text);
        const BandText got = band_text_fields(text);
        EXPECT_EQ(got.type, want.type) << text.substr(0, 120);
        EXPECT_EQ(got.has_data, want.has_data) << text.substr(0, 120);
        // Exact: the same conversion of the same token, also for infinities.
        EXPECT_EQ(got.limit_up, want.limit_up) << text.substr(0, 120);
        EXPECT_EQ(got.limit_down, want.limit_down) << text.substr(0, 120);
    }
    // Integer 12 and decimal 10.5 both come out as doubles.
    const BandText bands =
        band_text_fields(R"({"type":"Luld","data":{"limit_up":12,"limit_down":10.5}})");
    EXPECT_EQ(bands.type, "Luld");
    EXPECT_TRUE(bands.has_data);
    EXPECT_EQ(bands.limit_up, 12.0);
    EXPECT_EQ(bands.limit_down, 10.5);
}

// The hostile frame: a deep nest that never closes. A tree of it took a gigabyte.
TEST(TextFrameType, ADeepUnclosedNestIsNoJson) {
    // Sixteen million opening brackets that never close must be reported as not JSON, with no
    // type, by both readers.
    const std::string nest(16'000'000, '[');
    EXPECT_FALSE(text_frame_type(nest).is_json);
    EXPECT_FALSE(band_text_fields(nest).type);
    // A million nested brackets that do close are still valid JSON, so depth alone does not make a
    // text invalid.
    const std::string closed = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    EXPECT_TRUE(text_frame_type(closed).is_json);
}

}  // namespace
}  // namespace ladderscope::ws_client
