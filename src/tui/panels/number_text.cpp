#include "tui/panels/number_text.hpp"

#include <fmt/format.h>

namespace ladderscope::tui::panels {

std::string format_price(double price) {
    if (price >= 1.0) return fmt::format("{:.2f}", price);
    return fmt::format("{:.4f}", price);
}

std::string volume_text(double volume) {
    if (volume >= 1'000'000.0) return fmt::format("{:.1f}M", volume / 1'000'000.0);
    if (volume >= 1'000.0) return fmt::format("{:.0f}K", volume / 1'000.0);
    return fmt::format("{:.0f}", volume);
}

std::string signed_text(double value, int decimals) {
    // Adding 0.0 turns a negative zero into a positive one, which would otherwise read "+-0.0".
    if (value >= 0.0) return fmt::format("+{:.{}f}", value + 0.0, decimals);
    return fmt::format("{:.{}f}", value, decimals);
}

}  // namespace ladderscope::tui::panels
