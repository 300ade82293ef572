#include "ws_client/control.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace ladderscope::ws_client {

namespace {

// nlohmann::json keeps object members in a std::map, so dump() writes them in name order.
std::string compact(const nlohmann::json& object) {
    // A symbol is not guaranteed to be valid UTF-8; a control message must still go out.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One pass over a text frame that keeps only the top-level "type" and "data" members and data's
// "limit_up" and "limit_down", with the values a parsed tree would give them: a later duplicate
// member replaces an earlier one. Only a depth count grows with nesting.
class TopLevelFields {
  public:
    using json = nlohmann::json;

    explicit TopLevelFields(bool stop_unless_object) : stop_unless_object_(stop_unless_object) {}

    std::optional<std::string> type;
    bool has_data = false;
    double limit_up = 0.0;
    double limit_down = 0.0;

    bool null() { return scalar(nullptr, nullptr); }
    bool boolean(bool) { return scalar(nullptr, nullptr); }
    bool number_integer(json::number_integer_t value) {
        const double number = static_cast<double>(value);
        return scalar(nullptr, &number);
    }
    bool number_unsigned(json::number_unsigned_t value) {
        const double number = static_cast<double>(value);
        return scalar(nullptr, &number);
    }
    bool number_float(json::number_float_t value, const json::string_t&) {
        return scalar(nullptr, &value);
    }
    bool string(json::string_t& value) { return scalar(&value, nullptr); }
    bool binary(json::binary_t&) { return scalar(nullptr, nullptr); }

    bool start_object(std::size_t) {
        if (depth_ == 0) {
            top_is_object_ = true;
        } else {
            const bool is_data = depth_ == 1 && slot_ == Slot::Data;
            take_value(nullptr, nullptr);
            if (is_data) data_open_ = true;
        }
        ++depth_;
        return true;
    }
    bool end_object() {
        --depth_;
        if (depth_ == 1) data_open_ = false;
        return true;
    }
    bool start_array(std::size_t) {
        if (depth_ == 0 && stop_unless_object_) return false;
        if (depth_ > 0) take_value(nullptr, nullptr);
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }
    bool key(json::string_t& name) {
        slot_ = Slot::None;
        if (depth_ == 1) {
            if (name == "type")
                slot_ = Slot::Type;
            else if (name == "data")
                slot_ = Slot::Data;
        } else if (depth_ == 2 && data_open_) {
            if (name == "limit_up")
                slot_ = Slot::LimitUp;
            else if (name == "limit_down")
                slot_ = Slot::LimitDown;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    enum class Slot { None, Type, Data, LimitUp, LimitDown };

    bool scalar(json::string_t* text, const double* number) {
        if (depth_ == 0) return !stop_unless_object_;
        take_value(text, number);
        return true;
    }

    // The member value that follows a key; `text` or `number` when it is one.
    void take_value(json::string_t* text, const double* number) {
        const Slot slot = std::exchange(slot_, Slot::None);
        if (!top_is_object_) return;
        switch (slot) {
            case Slot::None:
                break;
            case Slot::Type:
                if (text)
                    type = std::move(*text);
                else
                    type.reset();
                break;
            case Slot::Data:
                has_data = true;
                limit_up = 0.0;
                limit_down = 0.0;
                break;
            case Slot::LimitUp:
                limit_up = number ? *number : 0.0;
                break;
            case Slot::LimitDown:
                limit_down = number ? *number : 0.0;
                break;
        }
    }

    bool stop_unless_object_;
    bool top_is_object_ = false;
    bool data_open_ = false;
    Slot slot_ = Slot::None;
    std::size_t depth_ = 0;
};

// True only for text that cannot be JSON: its brackets outside strings do not pair up. JSON
// always passes, so this can only spare the parse of what would fail anyway; a nest of 16 MB that
// never closes costs one plain scan instead of millions of parser steps.
bool brackets_unpaired(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                ++depth;
                break;
            case ']':
            case '}':
                if (depth == 0) return true;
                --depth;
                break;
            default:
                break;
        }
    }
    return depth != 0 || in_string;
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
    if (brackets_unpaired(text)) return {};
    TopLevelFields fields(/*stop_unless_object=*/false);
    const bool valid = nlohmann::json::sax_parse(text.begin(), text.end(), &fields);
    if (!valid) return {};
    return TextType{true, std::move(fields.type)};
}

BandText band_text_fields(std::string_view text) {
    if (brackets_unpaired(text)) return {};
    TopLevelFields fields(/*stop_unless_object=*/true);
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &fields)) return {};
    BandText result;
    result.type = std::move(fields.type);
    result.has_data = fields.has_data;
    result.limit_up = fields.limit_up;
    result.limit_down = fields.limit_down;
    return result;
}

}  // namespace ladderscope::ws_client
