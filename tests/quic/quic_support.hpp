#pragma once

// Loopback QUIC peers for the transport's tests: a server of this layer with a test
// certificate, clients that trust the test CA through SSL_CERT_FILE, and a way to run a
// coroutine on the pool with a deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "peers/test_certs.hpp"
#include "quic/connection.hpp"
#include "quic/server.hpp"
#include "runtime/thread_pool.hpp"

namespace ladderscope::quic::testing {

namespace net = boost::asio;
using net::ip::udp;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;

inline constexpr const char* kAlpn = "tidelark-l2";

// Points SSL_CERT_FILE at a file with `pem` (nullopt: unsets it) and restores it afterwards.
class TrustEnv {
  public:
    explicit TrustEnv(std::optional<std::string> pem) {
        if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
        if (!pem) {
            ::unsetenv("SSL_CERT_FILE");
            return;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "quic-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        const auto file = *dir_ / "trust.pem";
        std::ofstream(file) << *pem;
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    }
    ~TrustEnv() {
        if (old_) {
            ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
        if (dir_) {
            std::error_code ec;
            std::filesystem::remove_all(*dir_, ec);
        }
    }
    TrustEnv(const TrustEnv&) = delete;
    TrustEnv& operator=(const TrustEnv&) = delete;

  private:
    std::optional<std::string> old_;
    std::optional<std::filesystem::path> dir_;
};

inline net::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    net::steady_timer timer(co_await net::this_coro::executor, d);
    co_await timer.async_wait(net::use_awaitable);
}

// Runs `task` on the pool and returns its result; a task still running after the deadline is
// cancelled and the test fails.
template <class T>
T run(runtime::ThreadPool& pool, net::awaitable<T> task, std::chrono::seconds limit = 20s) {
    auto guarded = [](net::awaitable<T> t, std::chrono::seconds l) -> net::awaitable<T> {
        auto result = co_await (std::move(t) || sleep_for(l));
        if (result.index() == 1) throw std::runtime_error("test task ran out of time");
        if constexpr (std::is_void_v<T>) {
            co_return;
        } else {
            co_return std::move(std::get<0>(result));
        }
    };
    return runtime::block_on(pool, guarded(std::move(task), limit));
}

inline Server start_server(runtime::ThreadPool& pool, const ladderscope::testing::TlsIdentity& id,
                           std::string alpn = kAlpn,
                           udp::endpoint bind = {net::ip::address_v4::loopback(), 0}) {
    auto server = Server::start(pool.get_executor(), {bind, id.cert_pem, id.key_pem, alpn});
    if (!server) throw std::runtime_error("server: " + server.error().message());
    return std::move(server.value());
}

inline net::awaitable<Expected<Connection, Error>> connect_to(const Server& server,
                                                              std::string name,
                                                              std::string alpn = kAlpn) {
    auto pending = start_connect(co_await net::this_coro::executor, server.local_endpoint(),
                                 std::move(name), std::move(alpn));
    if (!pending) co_return unexpected(pending.error());
    co_return co_await pending->handshake();
}

struct Pair {
    Connection client;
    Connection server;
};

// A client connection to `server` and the server's side of it.
inline net::awaitable<Pair> connect_pair(const Server& server, std::string name = "localhost") {
    auto client = co_await connect_to(server, std::move(name));
    if (!client) throw std::runtime_error("connect: " + client.error().message());
    auto accepted = co_await server.accept();
    if (!accepted) throw std::runtime_error("accept: " + accepted.error().message());
    co_return Pair{std::move(client.value()), std::move(accepted.value())};
}

// A pool, a trusted test CA and a server with the localhost identity.
class QuicTest : public ::testing::Test {
  protected:
    template <class T>
    T run(net::awaitable<T> task) {
        return testing::run(pool_, std::move(task));
    }
    Pair connect() { return run(connect_pair(server_)); }

    runtime::ThreadPool pool_{4};
    TrustEnv trust_{ladderscope::testing::test_certs().ca_pem};
    Server server_ = start_server(pool_, ladderscope::testing::test_certs().localhost);
};

}  // namespace ladderscope::quic::testing
