/*
 * Carries one TWS socket connection. open runs the handshake, starts a detached read loop on the
 * strand, and waits on a one-slot ready channel. dispatch answers that channel once both
 * NextValidId and ManagedAccounts have arrived, or with the gateway's refusal. Each request
 * registers a Route under its id in routes_ before its bytes go out; the Route holds either a
 * subscription's unbounded sender or a PendingDetails collector. The read loop decodes every frame
 * and dispatch passes it to the route for its id. close is idempotent: it takes every route and
 * the ready sender, so streams end and waiters fail, and it shuts the socket on the strand.
 */
#include "tws/detail/connection_core.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "logging/logging.hpp"
#include "runtime/thread_pool.hpp"

namespace ladderscope::tws::detail {

namespace {

namespace net = boost::asio;
using boost::system::error_code;
using net::awaitable;
using net::ip::tcp;

// Async operations yield (error_code, result) tuples instead of throwing, so every failure is
// checked by value.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::string_view kTarget = "ladderscope::tws";
// A stock on SMART in USD matches one record per listing, a handful at most; an answer this long
// is a gateway that does not stop, and collecting it would take memory without bound.
constexpr std::size_t kMaxContractRecords = 1000;
// Its "early eof" wording is what connect's callers are promised.
constexpr std::string_view kEarlyEof =
    "gateway closed the connection during the handshake (early eof)";

// Merges lambdas into one visitor for std::visit.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Inclusive range: 2104 is a notice and 2200 is not.
bool is_notice_code(std::int32_t code) {
    return code >= 2100 && code <= 2199;
}

// Messages without a request id that end a handshake: the gateway's own refusals (system
// codes below 1000, such as 326 for a client id in use). Higher codes are status notices.
bool refuses_connection(std::int32_t code) {
    return code < 1000;
}

// Judged on the gateway's own code and words only.
bool refuses_client_id(const ErrorMessage& e) {
    return e.code == 326 || e.message.find("already in use") != std::string::npos;
}

std::string gateway_text(const ErrorMessage& e) {
    return fmt::format("[{}] {}", e.code, e.message);
}

struct GatewayAddress {
    std::string host;
    std::string port;
};

// Splits at the last colon so an IPv6 host keeps its own colons. For example, "[::1]:4001" gives
// host "::1" after the brackets are stripped and port "4001". The port must be one to five digits
// with a value in 1..65535, so "0" and "70000" fail; the five-digit cap also keeps value from
// overflowing.
Expected<GatewayAddress, Error> parse_address(const std::string& address) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos)
        return unexpected(
            Error(fmt::format("invalid gateway address \"{}\": expected host:port", address)));
    GatewayAddress out{address.substr(0, colon), address.substr(colon + 1)};
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
        out.host = out.host.substr(1, out.host.size() - 2);
    if (out.host.empty())
        return unexpected(Error(fmt::format("invalid gateway address \"{}\": no host", address)));
    unsigned value = 0;
    bool valid = !out.port.empty() && out.port.size() <= 5;
    for (char c : out.port) {
        if (c < '0' || c > '9') valid = false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (!valid || value == 0 || value > 65535)
        return unexpected(Error(fmt::format("invalid port in gateway address \"{}\"", address)));
    return out;
}

}  // namespace

// The socket is built on the strand, so its completion handlers run there.
ConnectionCore::ConnectionCore(const net::any_io_executor& executor)
    : strand_(net::make_strand(executor)), socket_(strand_) {}

ConnectionCore::~ConnectionCore() = default;

// Read under mutex_, since the read loop sets these while any thread may ask.
std::string ConnectionCore::close_reason() const {
    std::lock_guard lock(mutex_);
    return close_reason_;
}

bool ConnectionCore::refused_client_id() const {
    std::lock_guard lock(mutex_);
    return refused_client_id_;
}

// ready_tx_ is set before the handshake; read_frame and on_gateway_error read that as a connect in
// progress. A failed handshake closes the core with its own message. After the handshake the read
// loop owns the socket's reads, and the result arrives only through the ready channel.
awaitable<Status> ConnectionCore::open(std::shared_ptr<ConnectionCore> self, std::string address,
                                       std::int32_t client_id) {
    auto [ready_tx, ready_rx] = runtime::make_channel<Status>(1);
    {
        std::lock_guard lock(self->mutex_);
        self->ready_tx_.emplace(std::move(ready_tx));
    }
    auto shaken = co_await self->handshake(address, client_id);
    if (!shaken) {
        self->close(shaken.error().message());
        co_return shaken;
    }
    runtime::spawn_detached(self->strand_, read_loop(self));
    auto ready = co_await ready_rx.recv();
    // No value means the sender was taken away unanswered, as close() does, so the close reason
    // becomes the error.
    if (!ready) co_return unexpected(Error(self->close_reason()));
    // A refusal closes the connection as well; the refusal itself is returned.
    if (!*ready) self->close(ready->error().message());
    co_return std::move(*ready);
}

// Runs on the strand, because open is started through run_on, so it calls write_on_strand directly
// rather than send.
awaitable<Status> ConnectionCore::handshake(const std::string& address, std::int32_t client_id) {
    auto parsed = parse_address(address);
    if (!parsed) co_return unexpected(parsed.error());

    tcp::resolver resolver(strand_);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
        parsed->host, parsed->port, tcp::resolver::numeric_service, kTuple);
    if (resolve_ec)
        co_return unexpected(Error(fmt::format("cannot resolve gateway host \"{}\": {}",
                                               parsed->host, resolve_ec.message())));
    auto [connect_ec, endpoint] = co_await net::async_connect(socket_, endpoints, kTuple);
    if (connect_ec)
        co_return unexpected(Error(
            fmt::format("cannot connect to the gateway at {}: {}", address, connect_ec.message())));
    error_code ignored;
    // Small request frames go out at once; failing to set the option is not fatal.
    socket_.set_option(tcp::no_delay(true), ignored);

    auto hello = encode_hello(kMinClientVersion, kMaxClientVersion);
    auto hello_sent = co_await write_on_strand(shared_from_this(), std::move(hello));
    if (!hello_sent) co_return hello_sent;

    // The first frame is the version reply; it must come before the start-API message, which is
    // encoded for that version.
    auto reply = co_await read_frame();
    if (!reply) co_return unexpected(Error(reply.error()));
    auto fields = split_fields(*reply);
    if (!fields)
        co_return unexpected(Error(fmt::format("bad server version reply: {}", fields.error())));
    auto server = decode_server_hello(*fields);
    if (!server) co_return unexpected(Error(server.error()));
    // Atomic because request methods read it from other threads.
    server_version_.store(server->server_version);
    logging::debug(kTarget, "TWS gateway at {} speaks server version {}", address,
                   server->server_version);

    auto start = encode_frame(encode_start_api(server->server_version, client_id));
    co_return co_await write_on_strand(shared_from_this(), std::move(start));
}

// Returns the next whole frame body and reads from the socket only when frames_ holds no whole
// frame, so bytes past one frame wait for the next call. Eof or reset before both ready messages
// have come gives the early-eof error; after that it is an ordinary close or failure.
awaitable<Expected<std::string, std::string>> ConnectionCore::read_frame() {
    std::array<char, 65536> chunk;
    for (;;) {
        auto body = frames_.next();
        if (!body)
            co_return unexpected(fmt::format("malformed frame from the gateway: {}", body.error()));
        if (*body) co_return std::move(**body);
        auto [ec, n] = co_await socket_.async_read_some(net::buffer(chunk), kTuple);
        if (ec) {
            const bool gone = ec == net::error::eof || ec == net::error::connection_reset;
            const bool ready = [&] {
                std::lock_guard lock(mutex_);
                const bool was_ready = have_next_valid_id_ && have_accounts_;
                // A close that follows the gateway's answer (a refusal for another reason) is
                // no refusal of the id.
                if (gone && !was_ready && ready_tx_) refused_client_id_ = true;
                return was_ready;
            }();
            if (gone && !ready)
                co_return unexpected(ec == net::error::eof
                                         ? std::string(kEarlyEof)
                                         : fmt::format("{}: {}", kEarlyEof, ec.message()));
            if (ec == net::error::eof)
                co_return unexpected(std::string("gateway closed the connection"));
            co_return unexpected(fmt::format("connection to the gateway failed: {}", ec.message()));
        }
        frames_.append(chunk.data(), n);
    }
}

// Holds self, so the core lives while the loop runs. The first read or split failure closes the
// core with that reason. A close from elsewhere shuts the socket, which fails the pending read the
// same way, and that second close returns at once.
awaitable<void> ConnectionCore::read_loop(std::shared_ptr<ConnectionCore> self) {
    for (;;) {
        auto body = co_await self->read_frame();
        if (!body) {
            self->close(body.error());
            break;
        }
        auto fields = split_fields(*body);
        if (!fields) {
            self->close(fmt::format("malformed message from the gateway: {}", fields.error()));
            break;
        }
        self->dispatch(decode_message(*fields, self->server_version()));
    }
}

// closed_ is checked and set under mutex_, so only the first call records a reason and takes the
// routes.
void ConnectionCore::close(std::string reason) {
    std::unordered_map<std::int32_t, Route> routes;
    std::optional<runtime::Sender<Status>> ready;
    {
        std::lock_guard lock(mutex_);
        if (closed_.load()) return;
        closed_.store(true);
        close_reason_ = reason;
        routes.swap(routes_);
        ready.swap(ready_tx_);
    }
    logging::debug(kTarget, "TWS connection closed: {}", reason);
    // Posted because the socket is used only on the strand; the captured pointer keeps the core
    // alive until the handler runs.
    net::post(strand_, [self = shared_from_this()] {
        error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
        self->socket_.close(ignored);
    });
    // The routes' senders go here, outside the lock: every stream ends, every request fails.
}

// Moves onto the strand, since subscribe and request_details may be running elsewhere.
awaitable<Status> ConnectionCore::send(Fields fields) {
    auto bytes = encode_frame(fields);
    auto write = write_on_strand(shared_from_this(), std::move(bytes));
    co_return co_await run_on(strand_, std::move(write));
}

awaitable<Status> ConnectionCore::write_on_strand(std::shared_ptr<ConnectionCore> self,
                                                  std::string bytes) {
    // The lock keeps one frame's bytes from interleaving with another's. Checking closed_ after
    // taking the lock stops writes that were queued behind a close.
    auto guard = co_await self->write_lock_.lock();
    if (self->closed_.load()) co_return unexpected(Error(self->close_reason()));
    auto [ec, n] = co_await net::async_write(self->socket_, net::buffer(bytes), kTuple);
    // A failed write closes the whole connection, so every route ends, not only this request.
    if (ec) {
        self->close(fmt::format("writing to the gateway failed: {}", ec.message()));
        co_return unexpected(Error(self->close_reason()));
    }
    co_return ok();
}

// Runs detached from release; a cancel that cannot be sent is only logged.
awaitable<void> ConnectionCore::send_cancel(std::shared_ptr<ConnectionCore> self, Fields fields) {
    auto bytes = encode_frame(fields);
    auto sent = co_await write_on_strand(self, std::move(bytes));
    if (!sent) logging::debug(kTarget, "TWS cancel not sent: {}", sent.error().message());
}

template <class Item>
awaitable<Expected<Subscription<Item>, Error>> ConnectionCore::subscribe(std::int32_t id,
                                                                         Fields request,
                                                                         Fields cancel) {
    // Unbounded, so the read loop never blocks or drops an item for a slow reader.
    auto [tx, rx] = runtime::make_channel<Item>(kUnbounded);
    bool registered = false;
    {
        std::lock_guard lock(mutex_);
        if (!closed_.load()) {
            // Registered before the request is sent, so answers that arrive right after it find
            // their route.
            routes_[id] = Route{std::move(tx), std::move(cancel)};
            registered = true;
        }
    }
    if (!registered) co_return unexpected(Error(close_reason()));
    // From here on, dropping the subscription (on any path) takes the route away again.
    Subscription<Item> subscription(
        std::make_shared<SubscriptionState<Item>>(std::move(rx), weak_from_this(), id));
    auto sent = co_await send(std::move(request));
    if (!sent) co_return unexpected(sent.error());
    co_return std::move(subscription);
}

template awaitable<Expected<Subscription<DepthItem>, Error>> ConnectionCore::subscribe<DepthItem>(
    std::int32_t, Fields, Fields);
template awaitable<Expected<Subscription<TradeItem>, Error>> ConnectionCore::subscribe<TradeItem>(
    std::int32_t, Fields, Fields);
template awaitable<Expected<Subscription<MarketDataItem>, Error>>
    ConnectionCore::subscribe<MarketDataItem>(std::int32_t, Fields, Fields);

// The one-slot channel receives exactly one answer, the records or an error, and dispatch removes
// the route when it sends it. The route's cancel is empty, so release never sends one for it.
awaitable<DetailsResult> ConnectionCore::request_details(std::int32_t id, Fields request) {
    auto [tx, rx] = runtime::make_channel<DetailsResult>(1);
    bool registered = false;
    {
        std::lock_guard lock(mutex_);
        if (!closed_.load()) {
            routes_[id] = Route{PendingDetails{std::move(tx), {}}, {}};
            registered = true;
        }
    }
    if (!registered) co_return unexpected(Error(close_reason()));
    auto sent = co_await send(std::move(request));
    if (!sent) co_return unexpected(sent.error());
    auto result = co_await rx.recv();
    // No value means close() took the route away unanswered.
    if (!result) co_return unexpected(Error(close_reason()));
    co_return std::move(*result);
}

// A missing route is a no-op here, for example when a details answer already removed it or close
// cleared it. A cancel is sent only while the connection is open and the route has one. removed is
// declared before the lock, so its sender is destroyed after the lock is released.
void ConnectionCore::release(std::int32_t id) {
    Route removed;
    {
        std::lock_guard lock(mutex_);
        auto it = routes_.find(id);
        if (it == routes_.end()) return;
        removed = std::move(it->second);
        routes_.erase(it);
        if (closed_.load() || removed.cancel.empty()) return;
    }
    // Spawned rather than awaited, since release is synchronous.
    runtime::spawn_detached(strand_, send_cancel(shared_from_this(), std::move(removed.cancel)));
}

// Runs in the read loop. Each handler that removes a route first moves it into done, which is
// declared before the lock_guard, so the sender it holds is destroyed after the lock is released.
void ConnectionCore::dispatch(Incoming message) {
    std::visit(
        Overloaded{
            [](Ignored&) {},
            [&](Undecodable& u) { deliver_failure(u); },
            [&](ErrorMessage& e) { on_gateway_error(e); },
            [&](NextValidId&) { on_ready_part(true); },
            [&](ManagedAccounts&) { on_ready_part(false); },
            [&](Routed<DepthRow>& r) { deliver<DepthItem>(r.id, std::move(r.item)); },
            [&](Routed<L2DepthRow>& r) { deliver<DepthItem>(r.id, std::move(r.item)); },
            [&](Routed<PriceTick>& r) { deliver<MarketDataItem>(r.id, std::move(r.item)); },
            [&](Routed<SizeTick>& r) { deliver<MarketDataItem>(r.id, std::move(r.item)); },
            [&](Routed<StringTick>& r) { deliver<MarketDataItem>(r.id, std::move(r.item)); },
            [&](Routed<GenericTick>& r) { deliver<MarketDataItem>(r.id, std::move(r.item)); },
            [&](Routed<Trade>& r) { deliver<TradeItem>(r.id, std::move(r.item)); },
            [&](ContractData& c) {
                Route done;
                std::lock_guard lock(mutex_);
                auto it = routes_.find(c.id);
                if (it == routes_.end()) return;
                auto* pending = std::get_if<PendingDetails>(&it->second.target);
                if (!pending) return;
                // Records 1 to 1000 are kept; record 1001 fails the request with the limit error
                // and removes its route.
                if (pending->records.size() < kMaxContractRecords) {
                    pending->records.push_back(std::move(c.details));
                    return;
                }
                // The rest of this answer, and its end, find no route and are dropped.
                pending->result.try_send(unexpected(Error(fmt::format(
                    "contract details answer exceeds {} records", kMaxContractRecords))));
                done = std::move(it->second);
                routes_.erase(it);
            },
            [&](ContractDataEnd& e) {
                Route done;
                std::lock_guard lock(mutex_);
                auto it = routes_.find(e.id);
                if (it == routes_.end()) return;
                auto* pending = std::get_if<PendingDetails>(&it->second.target);
                if (!pending) return;
                // Sends whatever was gathered, which may be an empty list.
                pending->result.try_send(std::move(pending->records));
                done = std::move(it->second);
                routes_.erase(it);
            },
        },
        message);
}

template <class Item, class Value>
void ConnectionCore::deliver(std::int32_t id, Value value) {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(id);
    if (it == routes_.end()) return;  // released already, or never ours
    // A route of another kind under this id, such as a details request, takes nothing.
    if (auto* tx = std::get_if<runtime::Sender<Item>>(&it->second.target))
        tx->try_send(Item(std::move(value)));
}

// Messages without a request id are only logged. A subscription gets the text as an ItemError and
// keeps its route; a details request fails and loses its route.
void ConnectionCore::deliver_failure(const Undecodable& failure) {
    if (!failure.id) {
        logging::debug(kTarget, "TWS message ignored: {}", failure.text);
        return;
    }
    Route done;
    std::lock_guard lock(mutex_);
    auto it = routes_.find(*failure.id);
    if (it == routes_.end()) return;
    std::visit(
        Overloaded{
            [](std::monostate&) {},
            [&](runtime::Sender<DepthItem>& tx) { tx.try_send(ItemError{failure.text}); },
            [&](runtime::Sender<TradeItem>& tx) { tx.try_send(ItemError{failure.text}); },
            [&](runtime::Sender<MarketDataItem>& tx) { tx.try_send(ItemError{failure.text}); },
            [&](PendingDetails& pending) {
                pending.result.try_send(unexpected(Error(failure.text)));
                done = std::move(it->second);
                routes_.erase(it);
            },
        },
        it->second.target);
}

void ConnectionCore::on_gateway_error(const ErrorMessage& e) {
    Route done;
    std::optional<runtime::Sender<Status>> answered;
    std::lock_guard lock(mutex_);
    auto it = routes_.find(e.id);
    if (it == routes_.end()) {
        // Only a message with id -1 and a code below 1000, arriving while a handshake waits, ends
        // the connect. answered takes the ready sender so that it is destroyed after the lock is
        // released.
        if (e.id == -1 && ready_tx_ && refuses_connection(e.code)) {
            if (refuses_client_id(e)) refused_client_id_ = true;
            ready_tx_->try_send(unexpected(Error(gateway_text(e))));
            answered.swap(ready_tx_);
            return;
        }
        logging::debug(kTarget, "TWS gateway message for id {}: [{}] {}", e.id, e.code, e.message);
        return;
    }
    // Depth separates notices from errors by code, trades get every message as ItemError, and
    // market data gets every message as Notice. A details request logs notices but fails on any
    // other code and loses its route.
    std::visit(Overloaded{
                   [](std::monostate&) {},
                   [&](runtime::Sender<DepthItem>& tx) {
                       if (is_notice_code(e.code))
                           tx.try_send(Notice{e.code, e.message});
                       else
                           tx.try_send(ItemError{gateway_text(e)});
                   },
                   [&](runtime::Sender<TradeItem>& tx) { tx.try_send(ItemError{gateway_text(e)}); },
                   [&](runtime::Sender<MarketDataItem>& tx) {
                       tx.try_send(Notice{e.code, e.message});
                   },
                   [&](PendingDetails& pending) {
                       if (is_notice_code(e.code)) {
                           logging::debug(kTarget, "TWS notice for contract details {}: [{}] {}",
                                          e.id, e.code, e.message);
                           return;
                       }
                       pending.result.try_send(unexpected(Error(gateway_text(e))));
                       done = std::move(it->second);
                       routes_.erase(it);
                   },
               },
               it->second.target);
}

// The two parts may arrive in either order. The ok is sent once, when the second part arrives
// while a handshake still waits, and taking ready_tx_ stops it from being sent again. The flags
// stay set, and read_frame reads them as a finished handshake.
void ConnectionCore::on_ready_part(bool next_valid_id) {
    std::optional<runtime::Sender<Status>> ready;
    std::lock_guard lock(mutex_);
    (next_valid_id ? have_next_valid_id_ : have_accounts_) = true;
    if (have_next_valid_id_ && have_accounts_ && ready_tx_) {
        ready_tx_->try_send(ok());
        ready.swap(ready_tx_);
    }
}

}  // namespace ladderscope::tws::detail
