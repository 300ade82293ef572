#pragma once

#include <string>
#include <string_view>

namespace ladderscope::logging {

// The URL without any api_key query parameter (name, value and its separator), as the URL read
// before the key was appended; the rest of the query and any fragment stay as they were.
std::string redact_api_key(std::string_view url);

// `text` (a URL or any piece of one) with the value of every api_key parameter replaced by
// "***" and everything else kept, for error texts that quote what the user typed.
std::string mask_api_key(std::string_view text);

// `text` with every occurrence of `secret` replaced by "***"; unchanged for an empty secret.
// For texts from outside, such as a relay's reply that quotes the key it refused.
std::string redact_secret(std::string_view text, std::string_view secret);

}  // namespace ladderscope::logging
