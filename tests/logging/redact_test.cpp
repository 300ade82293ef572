/*
 * Tests three helpers that keep API keys out of log text. redact_api_key drops every api_key query
 * parameter from a URL. mask_api_key keeps each api_key parameter but replaces its value with ***.
 * redact_secret replaces every occurrence of a given string. Each test walks a table of input and
 * expected output.
 */
#include "logging/redact.hpp"

#include <gtest/gtest.h>

namespace ladderscope::logging {
namespace {

TEST(RedactApiKey, RemovesTheWholeParameterAndKeepsTheRest) {
    struct Case {
        const char* url;
        const char* logged;
    };
    // Only a parameter named exactly api_key in the query counts. It is removed with its separator
    // whether its value is present, empty or missing, whether it repeats, and when a fragment
    // follows; the '?' goes too once no parameter remains. Matches in the path, after '#', or
    // inside longer names stay as they are.
    const Case cases[] = {
        {"wss://relay.example/api/ws/l2?api_key=SECRET", "wss://relay.example/api/ws/l2"},
        {"wss://relay.example/api/ws/l2?api_key=", "wss://relay.example/api/ws/l2"},
        {"wss://h/luld?region=1&api_key=SECRET", "wss://h/luld?region=1"},
        {"wss://h/l2?api_key=SECRET&region=1", "wss://h/l2?region=1"},
        {"wss://h/l2?a=1&api_key=SECRET&b=2", "wss://h/l2?a=1&b=2"},
        {"wss://h/l2?api_key=ONE&a=1&api_key=TWO", "wss://h/l2?a=1"},
        {"wss://h/l2?api_key", "wss://h/l2"},
        {"wss://h/l2?api_key=SECRET#top", "wss://h/l2#top"},
        // Nothing to remove: returned as given.
        {"wss://h/api/ws/l2", "wss://h/api/ws/l2"},
        {"wss://h/l2?region=1", "wss://h/l2?region=1"},
        {"wss://h/l2?my_api_key=x&api_keys=y", "wss://h/l2?my_api_key=x&api_keys=y"},
        {"wss://h/api_key=x/l2", "wss://h/api_key=x/l2"},
        {"wss://h/l2#api_key=x", "wss://h/l2#api_key=x"},
        {"wss://h/l2#a?api_key=x", "wss://h/l2#a?api_key=x"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_api_key(c.url), c.logged) << c.url;
    }
}

TEST(MaskApiKey, HidesOnlyTheValueOfEveryKeyParameter) {
    struct Case {
        const char* text;
        const char* shown;
    };
    // The value is masked even when empty, and everything else, fragment included, is kept.
    const Case cases[] = {
        {"4433/?api_key=SECRET", "4433/?api_key=***"},
        {"relay.example/?a=1&api_key=SECRET&b=2#top", "relay.example/?a=1&api_key=***&b=2#top"},
        {"h/?api_key=ONE&api_key=TWO", "h/?api_key=***&api_key=***"},
        {"h/?api_key=", "h/?api_key=***"},
        {"relay.example", "relay.example"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_api_key(c.text), c.shown) << c.text;
    }
}

TEST(RedactSecret, ReplacesEveryOccurrenceAndNothingElse) {
    EXPECT_EQ(redact_secret("{\"error\":\"key K-1 unknown, K-1\"}", "K-1"),
              "{\"error\":\"key *** unknown, ***\"}");
    EXPECT_EQ(redact_secret("denied", "K-1"), "denied");
    // An empty secret leaves the text unchanged instead of inserting *** between characters.
    EXPECT_EQ(redact_secret("denied", ""), "denied");
}

}  // namespace
}  // namespace ladderscope::logging
