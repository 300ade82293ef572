/*
 * Builds the newline-ended JSON control lines the client sends to the relay. It also reads the
 * relay's reply line one byte at a time through a caller-supplied reader, and decodes the
 * big-endian length prefix of stream messages. Each builder goes through line(), so all of them
 * share the same compact form and terminator.
 */
#include "quic_client/control.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "l2/detail/text.hpp"

namespace ladderscope::quic_client {

namespace {

// ordered_json keeps the members in insertion order, which is the order the relay reads them in.
std::string line(const nlohmann::ordered_json& object) {
    // A symbol or key is not guaranteed to be valid UTF-8; the line must still go out.
    std::string out = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    out += '\n';
    return out;
}

}  // namespace

std::string auth_line(const std::optional<std::string>& api_key) {
    nlohmann::ordered_json object;
    object["action"] = "auth";
    // With no key, the member is still sent, holding an empty string.
    object["api_key"] = api_key.value_or("");
    return line(object);
}

std::string subscribe_line(std::string_view symbol) {
    nlohmann::ordered_json object;
    object["action"] = "subscribe";
    object["symbol"] = symbol;
    return line(object);
}

std::string subscribe_luld_line(std::string_view symbol) {
    nlohmann::ordered_json object;
    object["action"] = "subscribe_luld";
    object["symbol"] = symbol;
    return line(object);
}

std::string set_depth_line(std::string_view symbol, std::int32_t depth) {
    nlohmann::ordered_json object;
    object["action"] = "set_depth";
    object["symbol"] = symbol;
    // The depth goes out as a JSON number, not a string.
    object["depth"] = depth;
    return line(object);
}

bool reply_is_ok(std::string_view reply) {
    // A plain substring search: {"status":"ok"} passes, and so does any reply that contains "ok"
    // in quotes anywhere.
    return reply.find("\"ok\"") != std::string_view::npos;
}

boost::asio::awaitable<Expected<std::string, Error>> read_response_line(
    const ByteReader& read_byte) {
    std::string bytes;
    bytes.reserve(256);
    for (;;) {
        Expected<std::uint8_t, Error> next = co_await read_byte();
        // Any bytes already read are dropped with the error, including when the stream ends before
        // a line feed.
        if (!next) co_return unexpected(Error("read_line failed: " + next.error().message()));
        if (*next == '\n') break;
        bytes.push_back(static_cast<char>(*next));
        // Checked after appending, so exactly 4096 bytes pass and a 4097th fails.
        if (bytes.size() > kMaxResponseLine) co_return unexpected(Error("Response too large"));
    }
    // UTF-8 is checked only once the whole line has arrived.
    if (auto fault = l2::detail::find_utf8_fault(bytes))
        co_return unexpected(Error(l2::detail::describe_utf8_fault(*fault)));
    co_return bytes;
}

std::uint32_t stream_payload_length(const std::array<std::uint8_t, 4>& prefix) {
    // For example, {0,0,1,0} gives 256. kMaxStreamPayload is not applied here.
    return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
           (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
}

}  // namespace ladderscope::quic_client
