#pragma once

// Records that travel on the feed channels, and the conversion rules every
// producer shares.

#include <cstdint>
#include <string>
#include <string_view>

namespace ladderscope::market {

enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };
enum class BookSide : std::uint8_t { Bid = 0, Ask = 1 };

struct DepthUpdate {
    std::int32_t position = 0;
    DepthOperation operation = DepthOperation::Insert;
    BookSide side = BookSide::Bid;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
};

struct TradeRecord {
    std::string time;
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;
};

// A field not above 0.0 (zero, negative, NaN) carries no news.
struct VolumeUpdate {
    double total_volume = 0.0;
    double vwap = 0.0;
};

struct ContractSummary {
    std::string long_name;
    std::string industry;
    std::string category;
};

// 0.0 means no band is known.
struct LuldBands {
    double limit_up = 0.0;
    double limit_down = 0.0;
};

// 0 -> Insert, 2 -> Delete, anything else -> Update.
DepthOperation operation_from_int(std::int64_t op);
// Exactly "bid" -> Bid; every other text, case variants included -> Ask.
BookSide side_from_relay_text(std::string_view side);
// 1 -> Bid, anything else -> Ask.
BookSide side_from_broker_number(std::int64_t side);
// Truncates toward zero, saturating at the int64 limits; NaN -> 0.
std::int64_t shares_from_broker_double(double shares);

}  // namespace ladderscope::market
