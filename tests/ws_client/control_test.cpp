#include "ws_client/control.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ladderscope::ws_client {
namespace {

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
    EXPECT_EQ(set_depth_message(-2147483647 - 1, "A"),
              R"({"action":"set_depth","depth":-2147483648,"symbol":"A"})");
    EXPECT_EQ(pong_message(), R"({"action":"pong"})");
    EXPECT_EQ(subscribe_message("A\"B\\C\n\x01"),
              R"({"action":"subscribe","symbol":"A\"B\\C\n\u0001"})");
}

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

}  // namespace
}  // namespace ladderscope::ws_client
