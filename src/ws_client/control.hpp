#pragma once

// The text side of the relay's WebSocket protocol, shared by the L2 and the LULD feeds: how the
// API key joins a URL, and the control objects the client sends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ladderscope::ws_client {

// The URL unchanged without a key; otherwise followed by "?api_key=" (or "&api_key=" when the URL
// holds a '?' anywhere) and the key as it is, also an empty one.
std::string url_with_api_key(std::string_view url, const std::optional<std::string>& api_key);

// Compact JSON, keys in name order.
std::string subscribe_message(std::string_view symbol);
std::string subscribe_luld_message(std::string_view symbol);
std::string set_depth_message(std::int32_t depth, std::string_view symbol);
std::string pong_message();

// The "type" member of a text frame: absent when the text is not JSON; empty optional inside when
// it is JSON but not an object with a string "type". A duplicated member counts by its last
// value, as in a parsed tree; no tree is built, so a frame costs no more memory than its nesting
// depth in bits.
struct TextType {
    bool is_json = false;
    std::optional<std::string> type;
};
TextType text_frame_type(std::string_view text);

// A band message of the LULD feed as the feed reads it. `type` is set only for JSON that is an
// object with a string "type". `has_data`: the object has a "data" member, whatever its value;
// each limit is data's number of that name, 0.0 when missing, not a number, or data no object.
struct BandText {
    std::optional<std::string> type;
    bool has_data = false;
    double limit_up = 0.0;
    double limit_down = 0.0;
};
BandText band_text_fields(std::string_view text);

}  // namespace ladderscope::ws_client
