#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

namespace ladderscope::tunnel_client::detail {

inline constexpr std::string_view kTarget = "ladderscope::tunnel_client";

// "address:port", an IPv6 address in square brackets; for TCP and UDP endpoints alike.
template <class Endpoint>
std::string endpoint_text(const Endpoint& endpoint) {
    if (endpoint.address().is_v6())
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace ladderscope::tunnel_client::detail
