/*
 * Runs a QUIC server on one UDP socket bound to a strand. receive() reads datagrams and routes
 * each one by its destination connection ID, either to an existing Core or, for a valid first
 * packet, to a newly created one. ServerState is the ConnectionHost that cores report back to:
 * they register and drop their IDs, move from the handshaking list to the ready queue once
 * established, and are released if they end while still handshaking. accept() parks coroutines
 * until a ready connection or a stop appears, and stop() closes every live core and the socket and
 * wakes every acceptor. All of this state is guarded by the mutex inherited from WaitCore.
 */
#include "quic/server.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "quic/detail/core.hpp"
#include "runtime/detail/waiters.hpp"

namespace ladderscope::quic {

namespace detail {

namespace {

// The key is the raw ID bytes, so IDs of different lengths never collide.
std::string cid_key(const ngtcp2_cid& cid) {
    return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen);
}

}  // namespace

class ServerState : public runtime::detail::WaitCore,
                    public ConnectionHost,
                    public std::enable_shared_from_this<ServerState> {
  public:
    ServerState(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<Credentials> credentials,
                std::string alpn)
        : endpoint_(std::move(endpoint)),
          credentials_(std::move(credentials)),
          alpn_(std::move(alpn)) {}

    Endpoint& endpoint() { return *endpoint_; }

    // Holding a weak reference keeps the map from keeping a connection alive. Registering the same
    // ID again replaces the earlier entry.
    void add_cid(const ngtcp2_cid& cid, std::weak_ptr<Core> core) override {
        std::lock_guard lock(mutex);
        by_cid_[cid_key(cid)] = std::move(core);
    }

    void remove_cid(const ngtcp2_cid& cid) override {
        std::lock_guard lock(mutex);
        by_cid_.erase(cid_key(cid));
    }

    void established(std::shared_ptr<Core> core) override {
        // wakeups is declared before the lock guard, so it is destroyed after the mutex is
        // released. After a stop, an established core is still taken off the handshaking list but
        // never queued, so accept never returns it.
        runtime::detail::Wakeups wakeups;
        std::lock_guard lock(mutex);
        std::erase(handshaking_, core);
        if (stopped_) return;
        ready_.push_back(std::move(core));
        wakeups.take_all(accept_waiters_);
    }

    // Matches by address, because only a reference is passed. A core that ends after it was
    // established is not found here and stays in the ready queue.
    void ended(const Core& core) override {
        std::shared_ptr<Core> gone;  // let go of after the lock
        std::lock_guard lock(mutex);
        auto it = std::find_if(handshaking_.begin(), handshaking_.end(),
                               [&](const auto& c) { return c.get() == &core; });
        if (it == handshaking_.end()) return;
        gone = std::move(*it);
        handshaking_.erase(it);
    }

    // Each completion handles the awaited datagram, drains up to 16 more with synchronous reads on
    // the non-blocking socket, and then re-arms unless the server has stopped. Capturing self
    // keeps the state alive while a receive is pending.
    void receive() {
        auto& socket = endpoint_->socket();
        socket.async_receive_from(
            net::buffer(endpoint_->buffer), endpoint_->from,
            [self = shared_from_this()](boost::system::error_code ec, std::size_t size) {
                // These two errors end only the current read, and receiving goes on; any other
                // error stops receiving for good without re-arming.
                if (ec == net::error::operation_aborted) return;
                if (ec && ec != net::error::connection_refused &&
                    ec != net::error::connection_reset) {
                    return;
                }
                auto& endpoint = *self->endpoint_;
                if (!ec) self->on_packet(endpoint.buffer.data(), size, endpoint.from);
                for (int i = 0; i < 16; ++i) {
                    boost::system::error_code more;
                    size = endpoint.socket().receive_from(net::buffer(endpoint.buffer),
                                                          endpoint.from, 0, more);
                    // The drain ends on the socket's would_block or on any other error, and the
                    // bound of 16 lets other strand work run.
                    if (more) break;
                    self->on_packet(endpoint.buffer.data(), size, endpoint.from);
                }
                {
                    std::lock_guard lock(self->mutex);
                    if (self->stopped_) return;
                }
                self->receive();
            });
    }

    net::awaitable<Expected<Connection, Error>> accept() {
        auto self = shared_from_this();
        // The loop is needed because another acceptor can take the queued core between this one's
        // wake and its lock, and this coroutine then parks again. A cancellation seen after a wake
        // throws instead of returning.
        for (;;) {
            co_await runtime::detail::park(self, accept_waiters_, nullptr,
                                           [&] { return !ready_.empty() || stopped_; });
            runtime::detail::throw_if_cancelled(co_await net::this_coro::cancellation_state);
            std::shared_ptr<Core> core;
            {
                std::lock_guard lock(mutex);
                if (!ready_.empty()) {
                    core = std::move(ready_.front());
                    ready_.pop_front();
                } else if (stopped_) {
                    co_return unexpected(Error("server stopped"));
                }
            }
            if (core) co_return Access::connection(std::move(core));
        }
    }

    // Live cores are gathered from the handshaking list, the ready queue and the weak all_ list
    // under the server mutex. Each is then closed outside that mutex, under its own Core::Lock, so
    // the two locks are never held together.
    void stop() {
        std::vector<std::shared_ptr<Core>> live;
        {
            runtime::detail::Wakeups wakeups;
            std::lock_guard lock(mutex);
            if (stopped_) return;
            stopped_ = true;
            live = std::move(handshaking_);
            // The moved-from vector is cleared so that it is left in a known, empty state.
            handshaking_.clear();
            for (auto& c : ready_) live.push_back(std::move(c));
            ready_.clear();
            for (auto& weak : all_) {
                if (auto c = weak.lock()) live.push_back(std::move(c));
            }
            all_.clear();
            wakeups.take_all(accept_waiters_);
        }
        for (auto& core : live) {
            Core::Lock lock(*core);
            core->close_locally(0, "");
        }
        endpoint_->close();
    }

  private:
    void on_packet(const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
        ngtcp2_version_cid vc;
        // kCidLength lets short headers, which do not carry their ID length, be decoded.
        // Undecodable packets are dropped, as are packets for an unknown ID once the server has
        // stopped.
        if (ngtcp2_pkt_decode_version_cid(&vc, data, size, kCidLength) != 0) return;
        const std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
        std::shared_ptr<Core> core;
        {
            std::lock_guard lock(mutex);
            if (auto it = by_cid_.find(dcid); it != by_cid_.end()) core = it->second.lock();
            if (!core && stopped_) return;
        }
        if (!core) core = accept_new(data, size, from);
        if (core) core->on_packet(data, size, from);
    }

    // A first packet of a new connection, or nothing worth keeping.
    std::shared_ptr<Core> accept_new(const std::uint8_t* data, std::size_t size,
                                     const udp::endpoint& from) {
        ngtcp2_pkt_hd header;
        // ngtcp2_accept rejects anything that cannot open a connection. Each new connection gets
        // its own TLS session over the shared credentials.
        if (ngtcp2_accept(&header, data, size) != 0) return nullptr;
        auto tls = server_session(credentials_, alpn_);
        if (!tls) return nullptr;
        auto core = Core::server(endpoint_, from, header, std::move(tls.value()), weak_from_this());
        if (!core) return nullptr;
        std::lock_guard lock(mutex);
        // A stop may have run since on_packet checked; in that case the new core is dropped.
        // Expired entries in all_ are pruned on each new connection, so its size follows the
        // number of live cores.
        if (stopped_) return nullptr;
        handshaking_.push_back(core.value());
        std::erase_if(all_, [](const auto& weak) { return weak.expired(); });
        all_.push_back(core.value());
        return core.value();
    }

    std::shared_ptr<Endpoint> endpoint_;
    std::shared_ptr<Credentials> credentials_;
    std::string alpn_;

    // Guarded by the mutex.
    std::unordered_map<std::string, std::weak_ptr<Core>> by_cid_;
    std::vector<std::shared_ptr<Core>> handshaking_;
    std::deque<std::shared_ptr<Core>> ready_;
    std::vector<std::weak_ptr<Core>> all_;
    runtime::detail::WaitList accept_waiters_;
    bool stopped_ = false;
};

}  // namespace detail

Expected<Server, Error> Server::start(const boost::asio::any_io_executor& executor,
                                      ServerConfig config) {
    // Credential and session problems are reported before any socket is opened. The socket is made
    // non-blocking so that the drain loop in receive() returns would_block instead of waiting.
    auto credentials = detail::server_credentials(config.cert_pem, config.key_pem);
    if (!credentials) return unexpected(credentials.error());
    // A session made now finds a bad ALPN id or certificate before any client does.
    if (auto probe = detail::server_session(credentials.value(), config.alpn); !probe) {
        return unexpected(probe.error());
    }
    auto strand = boost::asio::make_strand(executor);
    boost::asio::ip::udp::socket socket(strand);
    boost::system::error_code ec;
    socket.open(config.bind.protocol(), ec);
    if (!ec) socket.bind(config.bind, ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
        return unexpected(Error("cannot bind UDP socket to " + config.bind.address().to_string() +
                                ":" + std::to_string(config.bind.port()) + ": " + ec.message()));
    }
    auto endpoint =
        std::make_shared<detail::Endpoint>(detail::Strand(std::move(strand)), std::move(socket));
    auto state = std::make_shared<detail::ServerState>(endpoint, std::move(credentials.value()),
                                                       std::move(config.alpn));
    // The first receive is posted to the strand, so every socket handler runs there.
    boost::asio::post(endpoint->strand(), [state] { state->receive(); });
    return Server(std::move(state));
}

Server& Server::operator=(Server&& other) noexcept {
    if (this != &other) {
        // The server this object held is stopped before it takes over the other's state.
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}

// Destruction stops the shared state, which closes every connection and ends every pending accept.
Server::~Server() {
    stop();
}

boost::asio::ip::udp::endpoint Server::local_endpoint() const {
    return state_ ? state_->endpoint().local() : boost::asio::ip::udp::endpoint();
}

boost::asio::awaitable<Expected<Connection, Error>> Server::accept() const {
    // Copying the pointer keeps the state alive for the whole wait, even if this Server is moved
    // or destroyed meanwhile.
    auto state = state_;
    if (!state) co_return unexpected(Error("server stopped"));
    co_return co_await state->accept();
}

void Server::stop() const {
    if (state_) state_->stop();
}

}  // namespace ladderscope::quic
