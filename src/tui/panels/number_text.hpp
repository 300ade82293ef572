#pragma once

// Number texts shared by the panels.

#include <string>

namespace ladderscope::tui::panels {

// Two decimals from 1.0 up, four below it (zero and negative prices included).
std::string format_price(double price);

// 1.5M, 2K, 999: a volume in millions with one decimal, in thousands with none, or whole.
std::string volume_text(double volume);

// "+" before a value that is at least 0.0; a negative value carries its own '-'.
std::string signed_text(double value, int decimals);

}  // namespace ladderscope::tui::panels
