#pragma once

#include <string>
#include <string_view>

namespace ladderscope::logging {

// The URL without any api_key query parameter (name, value and its separator), as the URL read
// before the key was appended; the rest of the query and any fragment stay as they were.
std::string redact_api_key(std::string_view url);

}  // namespace ladderscope::logging
