#pragma once

// A TWS API socket client (Interactive Brokers TWS or IB Gateway): the handshake, and the
// few requests the broker tasks make, each answered on its own subscription.
//
//   auto conn = co_await Connection::connect(executor, "127.0.0.1:4001", 1100);
//   auto depth = co_await (*conn)->market_depth(stock_contract("ABAT"), 10, true);
//   while (auto item = co_await depth->next()) { ... }   // nullopt: the stream ended
//
// One Connection serves any number of tasks at once (share the shared_ptr). close() ends it
// for everyone: every subscription's stream ends and every pending request fails. A
// subscription keeps every item the gateway sends for it until next() takes it; dropping the
// subscription cancels its request at the gateway, once, if the connection is still open.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/expected.hpp"

namespace ladderscope::tws {

struct Contract {
    std::int32_t con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string last_trade_date_or_contract_month;
    std::optional<double> strike;  // unset goes out as the empty field
    std::string right;
    std::string multiplier;
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
    std::string local_symbol;
    std::string trading_class;
};

// Security type "STK", exchange "SMART", currency "USD", everything else unset.
Contract stock_contract(std::string symbol);

// A gateway message about a request that the request's kind treats as informational.
struct Notice {
    std::int32_t code = 0;
    std::string message;
};

// Any other failure reported for a subscription; for a gateway message `text` is
// "[code] message".
struct ItemError {
    std::string text;
};

// Market depth (MARKET_DEPTH and MARKET_DEPTH_L2).
struct DepthRow {
    std::int32_t position = 0;
    std::int32_t operation = 0;
    std::int32_t side = 0;
    double price = 0.0;
    double size = 0.0;
};
struct L2DepthRow {
    std::int32_t position = 0;
    std::string market_maker;
    std::int32_t operation = 0;
    std::int32_t side = 0;
    double price = 0.0;
    double size = 0.0;
    bool smart_depth = false;
};
// Gateway codes 2100..2199 arrive as Notice, every other gateway message as ItemError.
using DepthItem = std::variant<DepthRow, L2DepthRow, Notice, ItemError>;

// Tick-by-tick "Last" / "AllLast" trades (TICK_BY_TICK).
struct Trade {
    std::int32_t tick_type = 0;  // 1 Last, 2 AllLast
    std::chrono::sys_seconds time{};
    double price = 0.0;
    double size = 0.0;
    bool past_limit = false;
    bool unreported = false;
    std::string exchange;
    std::string special_conditions;
};
// Every gateway message about the request arrives as ItemError.
using TradeItem = std::variant<Trade, ItemError>;

// Streaming market data (TICK_PRICE, TICK_SIZE, TICK_STRING, TICK_GENERIC).
struct PriceTick {
    std::int32_t tick_type = 0;
    double price = 0.0;
    double size = 0.0;
    std::int32_t attr_mask = 0;
};
struct SizeTick {
    std::int32_t tick_type = 0;
    double size = 0.0;
};
struct StringTick {
    std::int32_t tick_type = 0;
    std::string value;
};
struct GenericTick {
    std::int32_t tick_type = 0;
    double value = 0.0;
};
// Every gateway message about the request arrives as Notice; ItemError is the client's own
// failure (a message it cannot decode).
using MarketDataItem =
    std::variant<PriceTick, SizeTick, StringTick, GenericTick, Notice, ItemError>;

// The fields of one CONTRACT_DATA record that callers read.
struct ContractDetails {
    Contract contract;
    std::string market_name;
    std::string long_name;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string time_zone_id;
};

namespace detail {
class ConnectionCore;
template <class Item>
struct SubscriptionState;
}  // namespace detail

template <class Item>
class Subscription {
  public:
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept = default;
    ~Subscription();

    // The next item, or nullopt once the connection is closed or lost (after the items
    // that arrived before).
    boost::asio::awaitable<std::optional<Item>> next();

  private:
    friend class detail::ConnectionCore;
    explicit Subscription(std::shared_ptr<detail::SubscriptionState<Item>> state)
        : state_(std::move(state)) {}
    std::shared_ptr<detail::SubscriptionState<Item>> state_;
};

// A failed connect. `client_id_refused` holds only when the gateway itself turned the id down:
// its error 326 or its "already in use" wording, or a close of the socket before the handshake
// completed, which is how it refuses an id at times. It never depends on the error's text,
// which may quote an address full of digits.
struct ConnectError {
    Error error;
    bool client_id_refused = false;
};

class Connection {
  public:
    // Connects to "host:port", does the handshake as `client_id` and waits until the gateway
    // is ready for requests. A refused client id gives an error containing "326" and "already
    // in use"; a gateway that closes before the handshake completes, "early eof".
    static boost::asio::awaitable<Expected<std::shared_ptr<Connection>, ConnectError>> connect(
        boost::asio::any_io_executor executor, std::string address, std::int32_t client_id);

    explicit Connection(std::shared_ptr<detail::ConnectionCore> core);
    ~Connection();  // closes
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int server_version() const;

    // Each fails at once, before anything is sent, when the gateway's version is too old for
    // the request ("server version {} required, got {}: {}"), or when the request cannot be
    // sent.
    boost::asio::awaitable<Expected<Subscription<DepthItem>, Error>> market_depth(Contract contract,
                                                                                  std::int32_t rows,
                                                                                  bool smart_depth);
    boost::asio::awaitable<Expected<Subscription<TradeItem>, Error>> tick_by_tick(
        Contract contract, std::string tick_type, std::int32_t number_of_ticks, bool ignore_size);
    boost::asio::awaitable<Expected<Subscription<MarketDataItem>, Error>> market_data(
        Contract contract, std::string generic_tick_list, bool snapshot, bool regulatory_snapshot);
    // Every matching record, or the gateway's refusal ("[code] message") or the lost
    // connection as an error. An answer of more than 1000 records fails with "contract details
    // answer exceeds 1000 records"; the connection stays usable.
    boost::asio::awaitable<Expected<std::vector<ContractDetails>, Error>> contract_details(
        Contract contract);

    // Closes the socket: every stream ends, every pending request fails. Idempotent.
    void close();
    bool is_open() const;

  private:
    std::shared_ptr<detail::ConnectionCore> core_;
};

}  // namespace ladderscope::tws
