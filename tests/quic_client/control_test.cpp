/*
 * Tests the helpers for the relay's line protocol: the JSON command lines the client writes,
 * reply_is_ok, read_response_line and stream_payload_length. read_line_from feeds
 * read_response_line from an in-memory buffer, one byte per call. It also counts the bytes
 * consumed, so tests can check where reading stopped as well as what it returned.
 * stream_payload_length is checked on 4-byte prefixes alone.
 */
#include "quic_client/control.hpp"

#include <cstddef>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/thread_pool.hpp"

namespace ladderscope::quic_client {
namespace {

TEST(ControlLines, CompactJsonInTheRelaysKeyOrderEndingInOneLineFeed) {
    const struct {
        std::string line;
        std::string expected;
    } cases[] = {
        {auth_line(std::nullopt), R"({"action":"auth","api_key":""})"},
        {auth_line(""), R"({"action":"auth","api_key":""})"},
        {auth_line("k-123"), R"({"action":"auth","api_key":"k-123"})"},
        {auth_line("a\"b\\c"), R"({"action":"auth","api_key":"a\"b\\c"})"},
        {subscribe_line("ABAT"), R"({"action":"subscribe","symbol":"ABAT"})"},
        {subscribe_luld_line("ABAT"), R"({"action":"subscribe_luld","symbol":"ABAT"})"},
        {set_depth_line("ABAT", 5), R"({"action":"set_depth","symbol":"ABAT","depth":5})"},
        {set_depth_line("A", -2147483647 - 1),
         R"({"action":"set_depth","symbol":"A","depth":-2147483648})"},
        {subscribe_line("A\"B\\C\n\x01"), R"({"action":"subscribe","symbol":"A\"B\\C\n\u0001"})"},
        // Bytes that are not UTF-8 cannot travel in JSON; the line goes out all the same.
        {subscribe_line("A\xff"), "{\"action\":\"subscribe\",\"symbol\":\"A\xef\xbf\xbd\"}"},
    };
    // Each line is the expected JSON followed by exactly one line feed.
    for (const auto& c : cases) EXPECT_EQ(c.line, c.expected + "\n");
}

TEST(ControlLines, AnEscapedKeyReadsBackAsTheSameText) {
    const std::string key = "q\"uo\\te\t";
    const std::string line = auth_line(key);
    ASSERT_EQ(line.back(), '\n');
    // The trailing line feed is cut off before parsing, so the round trip compares the key's text
    // alone.
    const auto parsed = nlohmann::json::parse(line.substr(0, line.size() - 1));
    EXPECT_EQ(parsed.at("api_key"), key);
}

// The match is case-sensitive and needs both quotation marks, so a lone opening quote or a bare ok
// is refused. The rest of the reply may be anything, even text that is not JSON.
TEST(ReplyIsOk, NeedsOkInsideQuotationMarksAnywhereInTheLine) {
    const struct {
        std::string reply;
        bool ok;
    } cases[] = {
        {R"({"status":"ok"})", true},
        {R"({"status": "ok" })", true},
        {R"(not json but "ok")", true},
        {R"("ok)", false},
        {"ok", false},
        {R"({"status":"OK"})", false},
        {R"({"status":"error","message":"bad key"})", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_is_ok(c.reply), c.ok) << c.reply;
}

// Runs read_response_line over `bytes`; the source fails once they are used up.
struct LineRead {
    Expected<std::string, Error> result;
    std::size_t bytes_read;
};

// A one-thread pool is enough, because block_on runs the coroutine to completion before at is
// read.
LineRead read_line_from(const std::string& bytes) {
    runtime::ThreadPool pool(1);
    std::size_t at = 0;
    ByteReader reader = [&]() -> boost::asio::awaitable<Expected<std::uint8_t, Error>> {
        // Once the buffer is used up, every call fails; read_response_line reports this as
        // "read_line failed: stream finished".
        if (at == bytes.size()) co_return unexpected(Error("stream finished"));
        co_return static_cast<std::uint8_t>(bytes[at++]);
    };
    auto result = runtime::block_on(pool, read_response_line(reader));
    return {std::move(result), at};
}

TEST(ReadResponseLine, ReturnsTheLineWithoutItsLineFeedAndReadsNoFurther) {
    const struct {
        std::string bytes;
        std::string line;
    } cases[] = {
        {"{\"status\":\"ok\"}\n", R"({"status":"ok"})"},
        {"\n", ""},
        {"with cr\r\n", "with cr\r"},
        {"first\nsecond\n", "first"},
        {"caf\xc3\xa9\n", "caf\xc3\xa9"},
        {std::string(4096, 'x') + "\n", std::string(4096, 'x')},
    };
    for (const auto& c : cases) {
        const LineRead read = read_line_from(c.bytes);
        ASSERT_TRUE(read.result) << read.result.error().message();
        EXPECT_EQ(*read.result, c.line);
        // The count is the line plus its line feed: for "first\nsecond\n" it is 6, so nothing
        // after the first line feed is read.
        EXPECT_EQ(read.bytes_read, c.line.size() + 1);
    }
}

// The limit is 4096 bytes. The 4097th byte is refused at once, even in a run of 5000 bytes, so the
// size check comes before UTF-8 checking. UTF-8 is checked only after the line feed has been read,
// which is why "\xff\n" consumes 2 bytes. The error's index counts from the start of the line.
TEST(ReadResponseLine, Errors) {
    const struct {
        std::string bytes;
        std::string error;
        std::size_t bytes_read;
    } cases[] = {
        {"", "read_line failed: stream finished", 0},
        {"no line feed", "read_line failed: stream finished", 12},
        // Refused as soon as the 4097th byte arrives, without waiting for the line's end.
        {std::string(4097, 'x') + "\n", "Response too large", 4097},
        {std::string(5000, '\xff'), "Response too large", 4097},
        {"\xff\n", "invalid utf-8 sequence of 1 bytes from index 0", 2},
        {"ab\xe2\x28\xa1\n", "invalid utf-8 sequence of 1 bytes from index 2", 6},
        {"a\xe2\x82\n", "incomplete utf-8 byte sequence from index 1", 4},
    };
    for (const auto& c : cases) {
        const LineRead read = read_line_from(c.bytes);
        ASSERT_FALSE(read.result) << c.error;
        EXPECT_EQ(read.result.error().message(), c.error);
        EXPECT_EQ(read.bytes_read, c.bytes_read) << c.error;
    }
}

// The first byte is the most significant, so {1,2,3,4} gives 0x01020304 and 0x000f4240 gives
// 1,000,000. The full 32-bit range comes through without sign trouble.
TEST(StreamPayloadLength, BigEndian) {
    const struct {
        std::array<std::uint8_t, 4> prefix;
        std::uint32_t length;
    } cases[] = {
        {{0, 0, 0, 0}, 0},
        {{0, 0, 0, 2}, 2},
        {{1, 2, 3, 4}, 0x01020304},
        {{0x00, 0x0f, 0x42, 0x40}, 1'000'000},
        {{0x00, 0x0f, 0x42, 0x41}, 1'000'001},
        {{0xff, 0xff, 0xff, 0xff}, 0xffffffff},
    };
    for (const auto& c : cases) EXPECT_EQ(stream_payload_length(c.prefix), c.length);
}

}  // namespace
}  // namespace ladderscope::quic_client
