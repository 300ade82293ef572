#pragma once

// The one spelling of a ticker symbol, whether it comes from the command line or the prompt.

#include <string>
#include <string_view>

namespace ladderscope {

// Full Unicode upper-casing: one character may become several ("ß" -> "SS").
std::string uppercase_symbol(std::string_view symbol);

}  // namespace ladderscope
