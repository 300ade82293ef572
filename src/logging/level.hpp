#pragma once

#include <cstdint>

namespace ladderscope::logging {

// Ordered from most to least verbose.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

}  // namespace ladderscope::logging
