/*
 * Front end of the TWS client. connect builds a ConnectionCore and runs its open on the core's
 * strand. It hands the core to a Connection only on success and closes it otherwise. Each request
 * method takes a fresh request id, encodes the request and its cancel for the server version, and
 * lets the core register a route and send. Subscription::next then drains that route's channel.
 */
#include "tws/client.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tws/detail/connection_core.hpp"
#include "tws/detail/messages.hpp"

namespace ladderscope::tws {

namespace net = boost::asio;
using net::awaitable;

// Only these four fields are set; con_id stays 0 and strike stays unset.
Contract stock_contract(std::string symbol) {
    Contract c;
    c.symbol = std::move(symbol);
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

template <class Item>
Subscription<Item>::~Subscription() = default;

template <class Item>
awaitable<std::optional<Item>> Subscription<Item>::next() {
    // A moved-from subscription has no state and ends at once.
    if (!state_) co_return std::nullopt;
    // The local copy keeps the state alive while suspended, even if this Subscription is moved
    // from or dropped meanwhile.
    auto state = state_;
    co_return co_await state->items.recv();
}

// The members are defined in this file, so these three item types are the only ones Subscription
// can be used with.
template class Subscription<DepthItem>;
template class Subscription<TradeItem>;
template class Subscription<MarketDataItem>;

namespace {

// Closes a connection attempt that nobody takes over (a failed or abandoned connect).
class CloseUnlessKept {
  public:
    explicit CloseUnlessKept(std::shared_ptr<detail::ConnectionCore> core)
        : core_(std::move(core)) {}
    ~CloseUnlessKept() {
        if (core_) core_->close("connection attempt abandoned");
    }
    CloseUnlessKept(const CloseUnlessKept&) = delete;
    CloseUnlessKept& operator=(const CloseUnlessKept&) = delete;
    // Moving the pointer out leaves core_ empty, so the destructor does nothing after a successful
    // connect.
    std::shared_ptr<detail::ConnectionCore> keep() { return std::move(core_); }

  private:
    std::shared_ptr<detail::ConnectionCore> core_;
};

}  // namespace

// The guard closes the core after a failed open, and also if this coroutine is destroyed while
// suspended. refused_client_id is read after the failure, because the handshake sets it while
// failing.
awaitable<Expected<std::shared_ptr<Connection>, ConnectError>> Connection::connect(
    net::any_io_executor executor, std::string address, std::int32_t client_id) {
    auto core = std::make_shared<detail::ConnectionCore>(executor);
    CloseUnlessKept guard(core);
    auto opening = detail::ConnectionCore::open(core, std::move(address), client_id);
    // open runs on the core's strand, where the socket is used.
    auto opened = co_await detail::run_on(core->strand(), std::move(opening));
    if (!opened) co_return unexpected(ConnectError{opened.error(), core->refused_client_id()});
    co_return std::make_shared<Connection>(guard.keep());
}

Connection::Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}

// Dropping the last shared_ptr therefore closes the connection for every subscription on it.
Connection::~Connection() {
    close();
}

int Connection::server_version() const {
    return core_->server_version();
}

void Connection::close() {
    core_->close("connection closed");
}

bool Connection::is_open() const {
    return core_->is_open();
}

awaitable<Expected<Subscription<DepthItem>, Error>> Connection::market_depth(Contract contract,
                                                                             std::int32_t rows,
                                                                             bool smart_depth) {
    // The copy keeps the core alive across the awaits below even if the Connection goes away
    // meanwhile.
    auto core = core_;
    const int version = core->server_version();
    const auto id = core->next_request_id();
    // Encoding fails when the server version is too old, and nothing is registered or sent then.
    // The cancel is encoded up front so that dropping the subscription can send it.
    auto request = detail::encode_market_depth(version, id, contract, rows, smart_depth);
    if (!request) co_return unexpected(request.error());
    auto cancel = detail::encode_cancel_market_depth(version, id, smart_depth);
    co_return co_await core->subscribe<DepthItem>(id, std::move(*request), std::move(cancel));
}

awaitable<Expected<Subscription<TradeItem>, Error>> Connection::tick_by_tick(
    Contract contract, std::string tick_type, std::int32_t number_of_ticks, bool ignore_size) {
    auto core = core_;
    const int version = core->server_version();
    const auto id = core->next_request_id();
    auto request =
        detail::encode_tick_by_tick(version, id, contract, tick_type, number_of_ticks, ignore_size);
    if (!request) co_return unexpected(request.error());
    auto cancel = detail::encode_cancel_tick_by_tick(id);
    co_return co_await core->subscribe<TradeItem>(id, std::move(*request), std::move(cancel));
}

awaitable<Expected<Subscription<MarketDataItem>, Error>> Connection::market_data(
    Contract contract, std::string generic_tick_list, bool snapshot, bool regulatory_snapshot) {
    auto core = core_;
    const int version = core->server_version();
    const auto id = core->next_request_id();
    auto request = detail::encode_market_data(version, id, contract, generic_tick_list, snapshot,
                                              regulatory_snapshot);
    if (!request) co_return unexpected(request.error());
    auto cancel = detail::encode_cancel_market_data(id);
    co_return co_await core->subscribe<MarketDataItem>(id, std::move(*request), std::move(cancel));
}

awaitable<Expected<std::vector<ContractDetails>, Error>> Connection::contract_details(
    Contract contract) {
    auto core = core_;
    const auto id = core->next_request_id();
    // Unlike the streaming requests, this encode cannot fail and no cancel is built; the core
    // answers it once through request_details.
    auto request = detail::encode_contract_details(core->server_version(), id, contract);
    co_return co_await core->request_details(id, std::move(request));
}

}  // namespace ladderscope::tws
