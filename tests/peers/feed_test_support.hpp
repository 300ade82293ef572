#pragma once

// Small helpers shared by the feed clients' tests.

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>

#include "l2/payload.hpp"
#include "runtime/channel.hpp"

namespace ladderscope::testing {

// The next value, polling up to `limit`.
template <class T>
std::optional<T> next_value(runtime::Receiver<T>& rx,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto v = rx.try_recv()) return v;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A loopback port that nothing listens on (it was free a moment ago).
inline std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

inline std::string wire(const l2::mp::Payload& payload) {
    auto bytes = payload.bytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The process's peak resident memory so far. A rise only shows once it passes the earlier peak,
// so a bound on the rise catches a blow-up but never a small growth.
inline std::size_t peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// The hostile text frame: a nest of 16 MB that never closes.
inline std::string deep_nest_frame() {
    return std::string(16'000'000, '[');
}

}  // namespace ladderscope::testing
