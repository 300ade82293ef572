#include "quic/url.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "logging/redact.hpp"

namespace ladderscope::quic {

namespace {

namespace net = boost::asio;
using net::ip::udp;

constexpr std::string_view kScheme = "quic://";

// Digits only, as a socket address's port is written.
std::optional<std::uint16_t> plain_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Checked after each digit, so the value never exceeds 655359 and the 32-bit sum cannot
        // wrap. For example, "70000" is 7000 after four digits and 70000 after the fifth, which
        // fails. Leading zeros pass: "0080" gives 80.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// The port of a "host:port" URL: an unsigned 16-bit decimal with at most one leading '+'. The
// texts are those every caller of this parser has always reported.
Expected<std::uint16_t, std::string> port_number(std::string_view text) {
    if (text.empty()) return unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = text;
    // Only one '+' is removed. "++5" leaves "+5", whose '+' then fails the digit check.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return unexpected(std::string("invalid digit found in string"));
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return unexpected(std::string("invalid digit found in string"));
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Same bound as plain_port: "65536" fails on its last digit with the "too large" text.
        if (value > 65535) return unexpected(std::string("number too large to fit in target type"));
    }
    return static_cast<std::uint16_t>(value);
}

// Deleter for the unique_ptr, so the resolver's list is freed on every return path.
struct AddrinfoFree {
    void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

std::string resolver_error(int code) {
    // EAI_SYSTEM leaves the actual cause in errno.
    if (code == EAI_SYSTEM) return std::strerror(errno);
    return gai_strerror(code);
}

// The error texts quote pieces of the URL, which can carry the API key in its query; they go to
// the log and to the user.
std::string quoted(std::string_view piece) {
    return logging::mask_api_key(piece);
}

}  // namespace

std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
    // The last colon is used, so "[::1]:5" splits before the 5. An unbracketed "::1:5" gives host
    // "::1", which then fails as IPv4.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = plain_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    boost::system::error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        // Zone indices are not part of the usual text form.
        if (host.find('%') != std::string_view::npos) return std::nullopt;
        const auto v6 = net::ip::make_address_v6(std::string(host), ec);
        if (ec) return std::nullopt;
        return udp::endpoint(v6, *port);
    }
    // Unbracketed hosts must be dotted IPv4. Names never resolve here.
    const auto v4 = net::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    return udp::endpoint(v4, *port);
}

Expected<ParsedQuicUrl, Error> parse_quic_url(std::string_view url) {
    // A URL shorter than the scheme yields a shorter substring, which fails the comparison.
    if (url.substr(0, kScheme.size()) != kScheme) {
        return unexpected(Error("QUIC URL must start with quic://"));
    }
    const std::string_view rest = url.substr(kScheme.size());
    // Here server_name is the address text with no brackets or port.
    if (auto literal = parse_socket_address(rest)) {
        return ParsedQuicUrl{*literal, literal->address().to_string()};
    }
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
        return unexpected(Error("QUIC URL must include port: " + quoted(rest)));
    }
    const std::string host(rest.substr(0, colon));
    const std::string_view port_text = rest.substr(colon + 1);
    auto port = port_number(port_text);
    if (!port) {
        return unexpected(Error("Invalid port '" + quoted(port_text) + "': " + port.error()));
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for datagram sockets gives one entry per address rather than one per socket type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* raw = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
    // Wrapped before rc is checked. The deleter runs only when raw is non-null.
    std::unique_ptr<addrinfo, AddrinfoFree> answer(raw);
    if (rc != 0) {
        return unexpected(
            Error("DNS resolution failed for '" + quoted(host) + "': " + resolver_error(rc)));
    }
    // Entries are taken in resolver order; families other than IPv4 and IPv6 are skipped.
    for (const addrinfo* a = answer.get(); a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            net::ip::address_v4::bytes_type bytes;
            // sin_addr and bytes_type both hold the address in network byte order.
            std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
            return ParsedQuicUrl{udp::endpoint(net::ip::address_v4(bytes), *port), host};
        }
        if (a->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            net::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
            // The scope id is kept, so a link-local IPv6 answer still names its interface.
            return ParsedQuicUrl{
                udp::endpoint(net::ip::address_v6(bytes, in6->sin6_scope_id), *port), host};
        }
    }
    return unexpected(Error("No addresses found for '" + quoted(host) + "'"));
}

}  // namespace ladderscope::quic
