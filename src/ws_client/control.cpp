#include "ws_client/control.hpp"

#include <nlohmann/json.hpp>

namespace ladderscope::ws_client {

namespace {

// nlohmann::json keeps object members in a std::map, so dump() writes them in name order.
std::string compact(const nlohmann::json& object) {
    // A symbol is not guaranteed to be valid UTF-8; a control message must still go out.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string url_with_api_key(std::string_view url, const std::optional<std::string>& api_key) {
    std::string out(url);
    if (!api_key) return out;
    out += url.find('?') == std::string_view::npos ? "?api_key=" : "&api_key=";
    out += *api_key;
    return out;
}

std::string subscribe_message(std::string_view symbol) {
    return compact({{"action", "subscribe"}, {"symbol", symbol}});
}

std::string subscribe_luld_message(std::string_view symbol) {
    return compact({{"action", "subscribe_luld"}, {"symbol", symbol}});
}

std::string set_depth_message(std::int32_t depth, std::string_view symbol) {
    return compact({{"action", "set_depth"}, {"depth", depth}, {"symbol", symbol}});
}

std::string pong_message() {
    return compact({{"action", "pong"}});
}

TextType text_frame_type(std::string_view text) {
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return {};
    TextType result{true, std::nullopt};
    if (parsed.is_object()) {
        auto it = parsed.find("type");
        if (it != parsed.end() && it->is_string()) result.type = it->get<std::string>();
    }
    return result;
}

}  // namespace ladderscope::ws_client
