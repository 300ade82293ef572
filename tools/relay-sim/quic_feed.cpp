/*
 * Helpers for the QUIC feed: choosing stream or datagram per payload, length-prefixing stream
 * payloads, checking the first auth line, and cutting buffered text into lines.
 */
#include "relay-sim/quic_feed.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace ladderscope::relay_sim {

QuicCarrier quic_carrier(const L2Stream::Payload& payload, std::size_t max_datagram,
                         bool streams_only) {
    // Opening payloads always take a stream; other payloads go as datagrams only up to
    // max_datagram bytes inclusive.
    if (streams_only || payload.kind == L2Stream::Payload::Kind::Opening)
        return QuicCarrier::Stream;
    return payload.bytes.size() <= max_datagram ? QuicCarrier::Datagram : QuicCarrier::Stream;
}

std::string stream_frame(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out;
    out.reserve(4 + payload.size());
    // A four-byte big-endian length comes first; 300 bytes, for example, gives 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((n >> shift) & 0xff));
    out.append(payload);
    return out;
}

AuthVerdict check_auth(std::string_view line, const std::optional<std::string>& api_key) {
    auto refuse = [](const char* why) {
        return AuthVerdict{false,
                           nlohmann::json{{"status", "error"}, {"message", why}}.dump() + "\n"};
    };
    // Unparsable input yields a discarded value, which is not an object and so is refused.
    const auto request = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!request.is_object() || request.value("action", "") != "auth")
        return refuse("expected an auth request first");
    const auto key = request.find("api_key");
    if (key == request.end() || !key->is_string()) return refuse("missing api_key");
    // With no api_key configured, any string key is accepted.
    if (api_key && key->get<std::string>() != *api_key) return refuse("invalid api key");
    return AuthVerdict{true, "{\"status\":\"ok\"}\n"};
}

std::optional<std::string> LineSplitter::next_line() {
    // The line excludes its newline; an unterminated tail stays buffered.
    const auto end = buffer_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
}

}  // namespace ladderscope::relay_sim
