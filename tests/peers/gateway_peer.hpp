#pragma once

// A fake TWS gateway on 127.0.0.1 for the broker tests: it speaks the server side of the TWS API
// socket protocol (hello, server version, START_API, then NEXT_VALID_ID and MANAGED_ACCTS or a
// refusal), records every request a client sends and sends what a test tells it to. Runs on its
// own thread; several connections at once, numbered from 0 in the order they were accepted.
//
//   GatewayPeer peer;                                   // server version 178
//   ... Connection::connect(executor, peer.address(), 1100) ...
//   auto depth = peer.wait_request(10);                 // reqMktDepth arrived
//   peer.send_depth_l2(depth->connection, *depth->request_id(), 0, "NSDQ", 0, 1, 4.25, 300);
//
// The send functions write on the peer's thread and return once the bytes are written (false:
// no such connection, or it is closed). Never call them from a wait predicate.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ladderscope::testing {

class GatewayPeer {
  public:
    struct Options {
        int server_version = 178;
        std::string connection_time = "20240102 09:30:00 EST";
        // Answered with error -1/`refusal_code` and closed right after START_API.
        std::set<std::int32_t> refused_client_ids;
        std::int32_t refusal_code = 326;
        // Empty: the real gateway's wording of the client-id refusal.
        std::string refusal_text;
        // Closed right after START_API, without a word.
        std::set<std::int32_t> early_close_client_ids;
        bool close_before_ready = false;  // the same for every client id
        // Closed once the client's hello is read, before the server version goes out.
        bool close_before_version = false;
        // False: the handshake stops after NEXT_VALID_ID; a test may send MANAGED_ACCTS itself.
        bool send_managed_accounts = true;
        bool farm_notices = true;  // 2104, 2106, 2158 with id -1 once ready
        std::string accounts = "DU1234567";
        std::int64_t next_valid_id = 1;
    };

    // One message a client sent after its hello (START_API included), fields as texts.
    struct Request {
        std::size_t connection = 0;
        std::vector<std::string> fields;

        int message_id() const;
        // The request or ticker id: the third field, or the second for the messages without a
        // version field (tick-by-tick 97 and 98).
        std::optional<std::int32_t> request_id() const;
    };

    struct Session {
        std::string hello;  // the client's version range text, e.g. "v100..178"
        std::optional<std::int32_t> client_id;
        bool ready = false;    // NEXT_VALID_ID (and MANAGED_ACCTS) went out
        bool refused = false;  // the refusal went out
        bool closed = false;
    };

    struct Record {
        std::vector<Session> sessions;  // by connection index
        std::vector<Request> requests;  // in arrival order, over every connection
        std::size_t connections_closed = 0;

        std::size_t count(int message_id) const;
    };

    // What the CONTRACT_DATA record carries; encoded for the peer's server version.
    struct ContractRecord {
        std::string symbol = "ABAT";
        std::string sec_type = "STK";
        std::string last_trade_date;
        std::string strike = "0";
        std::string right;
        std::string exchange = "SMART";
        std::string currency = "USD";
        std::string local_symbol = "ABAT";
        std::string market_name = "NMS";
        std::string trading_class = "NMS";
        std::int32_t con_id = 0;
        std::string min_tick = "0.01";
        std::string multiplier;
        std::string long_name;
        std::string primary_exchange = "NASDAQ";
        std::string industry;
        std::string category;
        std::string subcategory;
        std::string time_zone_id = "US/Eastern";
        std::vector<std::pair<std::string, std::string>> sec_ids;
    };

    explicit GatewayPeer(Options options);
    GatewayPeer() : GatewayPeer(Options{}) {}
    ~GatewayPeer();
    GatewayPeer(const GatewayPeer&) = delete;
    GatewayPeer& operator=(const GatewayPeer&) = delete;

    std::uint16_t port() const;
    std::string address() const;  // "127.0.0.1:<port>"
    int server_version() const;

    Record record() const;
    // Waits until `condition` holds for the record (checked on every change) or `limit` passes.
    bool wait(const std::function<bool(const Record&)>& condition,
              std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // The latest request with this message id, waiting for one up to `limit`.
    std::optional<Request> wait_request(
        int message_id, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // Waits until `n` requests with this message id have arrived; all of them, in order.
    std::vector<Request> wait_requests(
        int message_id, std::size_t n,
        std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    std::size_t connections_closed() const;

    // MARKET_DEPTH: 12, 1, id, position, operation, side, price, size.
    bool send_depth(std::size_t connection, std::int32_t id, std::int32_t position,
                    std::int32_t operation, std::int32_t side, double price, double size);
    // MARKET_DEPTH_L2; the smart-depth flag only from server version 146.
    bool send_depth_l2(std::size_t connection, std::int32_t id, std::int32_t position,
                       const std::string& market_maker, std::int32_t operation, std::int32_t side,
                       double price, double size, bool smart_depth = true);
    // ERR_MSG; from server version 166 with an empty advanced-reject field.
    bool send_error(std::size_t connection, std::int32_t id, std::int32_t code,
                    const std::string& message);
    // TICK_BY_TICK of kind 1 (Last) or 2 (AllLast); `time` in seconds since the epoch.
    bool send_trade(std::size_t connection, std::int32_t id, std::int32_t tick_type,
                    std::int64_t time, double price, double size, std::int32_t mask = 0,
                    const std::string& exchange = "NSDQ",
                    const std::string& special_conditions = "");
    bool send_tick_price(std::size_t connection, std::int32_t id, std::int32_t tick_type,
                         double price, double size, std::int32_t attr_mask = 0);
    bool send_tick_size(std::size_t connection, std::int32_t id, std::int32_t tick_type,
                        double size);
    bool send_tick_string(std::size_t connection, std::int32_t id, std::int32_t tick_type,
                          const std::string& value);
    bool send_tick_generic(std::size_t connection, std::int32_t id, std::int32_t tick_type,
                           double value);
    bool send_contract_data(std::size_t connection, std::int32_t id, const ContractRecord& record);
    bool send_contract_data_end(std::size_t connection, std::int32_t id);
    // One framed message of these fields.
    bool send_fields(std::size_t connection, const std::vector<std::string>& fields);
    // Bytes as they are, no framing.
    bool send_raw(std::size_t connection, const std::string& bytes);

    // Closes that connection's socket.
    void close_connection(std::size_t connection);
    // Stops accepting and closes every connection. Idempotent; the destructor does it too.
    void stop();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace ladderscope::testing
