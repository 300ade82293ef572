/*
 * Holds the target name the tunnel client's log calls pass.
 */
#pragma once

#include <string_view>

namespace ladderscope::tunnel_client::detail {

inline constexpr std::string_view kTarget = "ladderscope::tunnel_client";

}  // namespace ladderscope::tunnel_client::detail
