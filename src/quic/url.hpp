#pragma once

// "quic://host:port" -> the socket address to dial and the name the server's certificate must
// carry.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "common/error.hpp"

namespace ladderscope::quic {

struct ParsedQuicUrl {
    boost::asio::ip::udp::endpoint address;
    // A DNS name, or the text of an IP address (without brackets) when the URL held a literal
    // address; start_connect tells the two apart.
    std::string server_name;
};

// A literal address is taken as it is; any other host goes through the system resolver, whose
// first answer wins.
Expected<ParsedQuicUrl, Error> parse_quic_url(std::string_view url);

// "1.2.3.4:5" or "[::1]:5", nothing else (no name, no look-up).
std::optional<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

}  // namespace ladderscope::quic
