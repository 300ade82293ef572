#pragma once

// The requests the client makes and the messages it understands, as field lists. Encoders check
// the gateway's version first and refuse what it cannot serve.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/error.hpp"
#include "common/expected.hpp"
#include "tws/client.hpp"
#include "tws/detail/wire.hpp"

namespace ladderscope::tws::detail {

inline constexpr int kMinClientVersion = 100;
inline constexpr int kMaxClientVersion = 178;

// Server versions from which a request or a field exists.
namespace version {
inline constexpr int kCapabilities = 72;
inline constexpr int kRegulatorySnapshot = 114;
inline constexpr int kMdSizeMultiplier = 110;
inline constexpr int kAggGroup = 121;
inline constexpr int kUnderlyingInfo = 122;
inline constexpr int kMarketRules = 126;
inline constexpr int kRealExpirationDate = 134;
inline constexpr int kTickByTick = 137;
inline constexpr int kTickByTickIgnoreSize = 140;
inline constexpr int kSmartDepth = 146;
inline constexpr int kMktDepthPrimaryExchange = 149;
inline constexpr int kStockType = 152;
inline constexpr int kFractionalSizes = 163;
inline constexpr int kSizeRules = 164;
inline constexpr int kAdvancedOrderReject = 166;
inline constexpr int kIssuerId = 176;
}  // namespace version

// Incoming message ids.
namespace in {
inline constexpr int kTickPrice = 1;
inline constexpr int kTickSize = 2;
inline constexpr int kErrMsg = 4;
inline constexpr int kNextValidId = 9;
inline constexpr int kContractData = 10;
inline constexpr int kMarketDepth = 12;
inline constexpr int kMarketDepthL2 = 13;
inline constexpr int kManagedAccts = 15;
inline constexpr int kTickGeneric = 45;
inline constexpr int kTickString = 46;
inline constexpr int kContractDataEnd = 52;
inline constexpr int kTickByTick = 99;
}  // namespace in

// "server version {} required, got {}: {}"
Error version_required(int required, int actual, std::string_view feature);

Fields encode_start_api(int server_version, std::int32_t client_id);
Expected<Fields, Error> encode_market_depth(int server_version, std::int32_t id,
                                            const Contract& contract, std::int32_t rows,
                                            bool smart_depth);
Fields encode_cancel_market_depth(int server_version, std::int32_t id, bool smart_depth);
Expected<Fields, Error> encode_tick_by_tick(int server_version, std::int32_t id,
                                            const Contract& contract, const std::string& tick_type,
                                            std::int32_t number_of_ticks, bool ignore_size);
Fields encode_cancel_tick_by_tick(std::int32_t id);
Expected<Fields, Error> encode_market_data(int server_version, std::int32_t id,
                                           const Contract& contract,
                                           const std::string& generic_tick_list, bool snapshot,
                                           bool regulatory_snapshot);
Fields encode_cancel_market_data(std::int32_t id);
Fields encode_contract_details(int server_version, std::int32_t id, const Contract& contract);

// The gateway's first reply: its version and connection time, or why it cannot be used.
struct ServerHello {
    int server_version = 0;
    std::string connection_time;
};
Expected<ServerHello, std::string> decode_server_hello(const Fields& fields);

struct ErrorMessage {
    std::int32_t id = 0;
    std::int32_t code = 0;
    std::string message;
};
struct NextValidId {
    std::int64_t order_id = 0;
};
struct ManagedAccounts {
    std::string accounts;
};
// An item for the subscription with request id `id`.
template <class Item>
struct Routed {
    std::int32_t id = 0;
    Item item;
};
struct ContractData {
    std::int32_t id = 0;
    ContractDetails details;
};
struct ContractDataEnd {
    std::int32_t id = 0;
};
// A message this client has no use for (or a tick-by-tick kind that is no trade).
struct Ignored {};
// A message that does not decode; `id` when at least its request id did.
struct Undecodable {
    std::optional<std::int32_t> id;
    std::string text;
};

using Incoming =
    std::variant<Ignored, Undecodable, ErrorMessage, NextValidId, ManagedAccounts, Routed<DepthRow>,
                 Routed<L2DepthRow>, Routed<PriceTick>, Routed<SizeTick>, Routed<StringTick>,
                 Routed<GenericTick>, Routed<Trade>, ContractData, ContractDataEnd>;

Incoming decode_message(const Fields& fields, int server_version);

}  // namespace ladderscope::tws::detail
