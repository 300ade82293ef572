#pragma once

// Plain blocking loopback TCP ends for the tunnel tests, each wait bounded by a deadline so that
// a broken tunnel fails the test instead of hanging it: the local clients of the tunnel's
// listener, and a gateway the relay peer forwards to.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace ladderscope::tunnel_client::testing {

using namespace std::chrono_literals;

class TcpConn {
  public:
    explicit TcpConn(int fd) : fd_(fd) {}
    TcpConn(TcpConn&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    TcpConn& operator=(TcpConn&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~TcpConn() { close(); }

    // nullopt when nothing accepts on the port.
    static std::optional<TcpConn> try_connect(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) throw std::runtime_error("socket failed");
        sockaddr_in address = loopback(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        return TcpConn(fd);
    }
    static TcpConn connect(std::uint16_t port) {
        auto conn = try_connect(port);
        if (!conn) throw std::runtime_error("connect failed");
        return std::move(*conn);
    }

    // The port this end was given, for matching the tunnel's log lines.
    std::uint16_t local_port() const {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }
    std::string local_text() const { return "127.0.0.1:" + std::to_string(local_port()); }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

    // Up to `size` bytes: fewer only when the stream ended, failed or the deadline passed.
    std::string read(std::size_t size, std::chrono::milliseconds limit = 30s) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < size) {
            if (!wait_readable(deadline)) break;
            char buffer[16384];
            const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, size - out.size()), 0);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Everything up to the end of the stream; nullopt when the end did not come in time, or
    // the stream failed.
    std::optional<std::string> read_to_end(std::chrono::milliseconds limit = 30s) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (!wait_readable(deadline)) return std::nullopt;
            char buffer[16384];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0) return out;
            if (n < 0) return std::nullopt;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // True when the other side ends or breaks the stream within `limit` without sending more.
    bool ended(std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        if (!wait_readable(deadline)) return false;
        char byte = 0;
        return ::recv(fd_, &byte, 1, 0) <= 0;
    }

    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

  private:
    bool wait_readable(std::chrono::steady_clock::time_point deadline) const {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd entry{fd_, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
        }
    }

    int fd_ = -1;
};

// A listening socket on 127.0.0.1 with a port of the system's choosing.
class TcpListener {
  public:
    TcpListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_in address = TcpConn::loopback(0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 128) != 0)
            throw std::runtime_error("listen failed");
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~TcpListener() { ::close(fd_); }
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    std::uint16_t port() const { return port_; }
    boost::asio::ip::tcp::endpoint endpoint() const {
        return {boost::asio::ip::address_v4::loopback(), port_};
    }

    std::optional<TcpConn> accept(std::chrono::milliseconds limit = 30s) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        const int fd = ::accept(fd_, nullptr, nullptr);
        if (fd < 0) return std::nullopt;
        return TcpConn(fd);
    }

  private:
    int fd_;
    std::uint16_t port_ = 0;
};

}  // namespace ladderscope::tunnel_client::testing
