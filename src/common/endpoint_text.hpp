#pragma once

// "address:port" for log lines, an IPv6 address in square brackets; TCP and UDP endpoints alike.

#include <string>

#include <fmt/format.h>

namespace ladderscope {

template <class Endpoint>
std::string endpoint_text(const Endpoint& endpoint) {
    if (endpoint.address().is_v6())
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace ladderscope
