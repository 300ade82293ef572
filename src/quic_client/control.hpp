#pragma once

// The text and framing side of the relay's QUIC protocol: the control lines the client writes on
// its control stream, the reading of the relay's one reply line, and the length prefix of a
// message that arrives on a unidirectional stream.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/expected.hpp"

namespace ladderscope::quic_client {

// Compact JSON, keys in the order the relay expects, each ending in one line feed.
std::string auth_line(const std::optional<std::string>& api_key);
std::string subscribe_line(std::string_view symbol);
std::string subscribe_luld_line(std::string_view symbol);
std::string set_depth_line(std::string_view symbol, std::int32_t depth);

// The relay accepts the auth when its reply holds "ok" with both quotation marks, anywhere; the
// reply is not parsed as JSON.
bool reply_is_ok(std::string_view reply);

// One byte of a stream, or the error that ended the read (the stream's end included).
using ByteReader = std::function<boost::asio::awaitable<Expected<std::uint8_t, Error>>()>;

inline constexpr std::size_t kMaxResponseLine = 4096;

// Reads up to a line feed, one byte per read, and returns the line without it (a carriage return
// before it stays). At most kMaxResponseLine bytes before the line feed; the line must be UTF-8.
boost::asio::awaitable<Expected<std::string, Error>> read_response_line(
    const ByteReader& read_byte);

// A relay message on a unidirectional stream: a 4-byte big-endian length, then that many bytes.
inline constexpr std::uint32_t kMaxStreamPayload = 1'000'000;
std::uint32_t stream_payload_length(const std::array<std::uint8_t, 4>& prefix);

}  // namespace ladderscope::quic_client
