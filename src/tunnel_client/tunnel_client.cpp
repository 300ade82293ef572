#include "tunnel_client/tunnel_client.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/endpoint_text.hpp"
#include "logging/logging.hpp"
#include "runtime/thread_pool.hpp"
#include "tunnel_client/detail/log.hpp"
#include "tunnel_client/tunnel_session.hpp"

namespace ladderscope::tunnel_client {

namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using detail::kTarget;
using net::awaitable;
using net::ip::tcp;

awaitable<void> tunnel_connection_task(tcp::socket stream, tcp::endpoint peer, std::string quic_url,
                                       std::string api_key, std::string service,
                                       QuicConnectionSlot slot, SessionOutcomeNote outcome) {
    const Status result =
        co_await run_tunnel_session(std::move(stream), peer, std::move(slot), std::move(quic_url),
                                    std::move(api_key), std::move(service), std::move(outcome));
    if (!result)
        logging::warn(kTarget, "Tunnel session from {} ended: {}", endpoint_text(peer),
                      result.error().message());
}

awaitable<void> close_shared_connection(const QuicConnectionSlot& slot) {
    auto guard = co_await slot->lock();
    std::optional<quic::Connection> taken = std::exchange(*guard, std::nullopt);
    if (taken) taken->close(0, "shutdown");
}

// The loop's two event sources. Each wait only notes what it saw, so that a wait which
// completes just after the other one has won loses nothing: the accept itself happens only
// once the loop is sure no shutdown is pending.
class AcceptLoop {
  public:
    AcceptLoop(tcp::acceptor& listener, runtime::WatchReceiver<bool>& shutdown_rx)
        : listener_(listener), shutdown_rx_(shutdown_rx) {}

    enum class Event { Shutdown, Accepted, Failed };

    // The next event, the shutdown always first. `stream` and `peer` are set on Accepted,
    // `failure` on Failed.
    awaitable<Event> next(tcp::socket& stream, tcp::endpoint& peer,
                          boost::system::error_code& failure) {
        for (;;) {
            if (shutdown_noted_ || shutdown_rx_.has_changed()) {
                if (!shutdown_noted_) co_await note_shutdown();
                const bool sender_gone = *shutdown_noted_ == Shutdown::SenderGone;
                shutdown_noted_.reset();
                // A gone sender can never turn the value true, and waiting on it would complete
                // at once forever: the loop ends as on shutdown.
                if (sender_gone || shutdown_rx_.get()) co_return Event::Shutdown;
                continue;
            }
            if (wait_failure_) {
                failure = std::exchange(wait_failure_, {});
                co_return Event::Failed;
            }

            boost::system::error_code ec;
            listener_.accept(stream, peer, ec);
            if (!ec) co_return Event::Accepted;
            if (ec != net::error::would_block && ec != net::error::try_again) {
                failure = ec;
                co_return Event::Failed;
            }

            auto shutdown = note_shutdown();
            auto readable = note_readable();
            co_await (std::move(shutdown) || std::move(readable));
        }
    }

  private:
    enum class Shutdown { Changed, SenderGone };

    awaitable<void> note_shutdown() {
        const bool changed = co_await shutdown_rx_.changed();
        shutdown_noted_ = changed ? Shutdown::Changed : Shutdown::SenderGone;
    }

    awaitable<void> note_readable() {
        auto [ec] = co_await listener_.async_wait(tcp::acceptor::wait_read,
                                                  net::as_tuple(net::use_awaitable));
        if (ec && ec != net::error::operation_aborted) wait_failure_ = ec;
    }

    tcp::acceptor& listener_;
    runtime::WatchReceiver<bool>& shutdown_rx_;
    std::optional<Shutdown> shutdown_noted_;
    boost::system::error_code wait_failure_;
};

}  // namespace

QuicConnectionSlot make_quic_connection_slot() {
    return std::make_shared<runtime::AsyncMutex<std::optional<quic::Connection>>>();
}

void SessionOutcome::failed(Error error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

void SessionOutcome::reached_service() {
    std::lock_guard lock(mutex_);
    failure_.reset();
}

std::optional<Error> SessionOutcome::latest_failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

awaitable<void> run_tunnel_accept_loop(tcp::acceptor listener, std::string quic_url,
                                       std::string api_key, std::string service,
                                       QuicConnectionSlot slot,
                                       runtime::WatchReceiver<bool> shutdown_rx,
                                       SessionOutcomeNote outcome) {
    // Accepts are only tried once the listener is readable, and must never block the loop
    // (and with it the shutdown) when the connection went away in between.
    boost::system::error_code ec;
    listener.non_blocking(true, ec);
    if (ec) {
        logging::warn(kTarget, "Tunnel accept error: {}", ec.message());
        co_return;
    }

    AcceptLoop loop(listener, shutdown_rx);
    for (;;) {
        tcp::socket stream(listener.get_executor());
        tcp::endpoint peer;
        const AcceptLoop::Event event = co_await loop.next(stream, peer, ec);
        if (event == AcceptLoop::Event::Failed) {
            logging::warn(kTarget, "Tunnel accept error: {}", ec.message());
            co_return;
        }
        if (event == AcceptLoop::Event::Shutdown) {
            logging::info(kTarget, "Tunnel accept loop shutting down");
            co_await close_shared_connection(slot);
            co_return;
        }
        logging::debug(kTarget, "Tunnel accepted TCP from {}", endpoint_text(peer));
        // Sessions get the listener's executor, not this loop's strand, so they run side by side.
        runtime::spawn_detached(listener.get_executor(),
                                tunnel_connection_task(std::move(stream), peer, quic_url, api_key,
                                                       service, slot, outcome));
    }
}

std::shared_ptr<const SessionOutcome> spawn_tunnel_accept_loop(
    const boost::asio::any_io_executor& executor, tcp::acceptor listener,
    std::string tunnel_quic_url, std::string api_key, std::string service_name,
    runtime::WatchReceiver<bool> shutdown_rx) {
    auto outcome = std::make_shared<SessionOutcome>();
    runtime::spawn_detached(
        executor,
        run_tunnel_accept_loop(std::move(listener), std::move(tunnel_quic_url), std::move(api_key),
                               std::move(service_name), make_quic_connection_slot(),
                               std::move(shutdown_rx), outcome));
    return outcome;
}

}  // namespace ladderscope::tunnel_client
