/*
 * Converts raw relay and broker values into market record enums and share counts. Every
 * unrecognized input maps to a fixed fallback instead of an error.
 */
#include "market/records.hpp"

#include <cmath>
#include <limits>

namespace ladderscope::market {

DepthOperation operation_from_int(std::int64_t op) {
    switch (op) {
        case 0:
            return DepthOperation::Insert;
        case 2:
            return DepthOperation::Delete;
        // 1 lands here along with every other unlisted number.
        default:
            return DepthOperation::Update;
    }
}

BookSide side_from_relay_text(std::string_view side) {
    return side == "bid" ? BookSide::Bid : BookSide::Ask;
}

BookSide side_from_broker_number(std::int64_t side) {
    return side == 1 ? BookSide::Bid : BookSide::Ask;
}

std::int64_t shares_from_broker_double(double shares) {
    // A double outside the int64 range must not reach the cast: that is undefined behaviour.
    constexpr double two_pow_63 = 9223372036854775808.0;
    if (std::isnan(shares)) return 0;
    if (shares >= two_pow_63) return std::numeric_limits<std::int64_t>::max();
    if (shares <= -two_pow_63) return std::numeric_limits<std::int64_t>::min();
    // The cast truncates toward zero: 12.9 becomes 12, and −12.9 becomes −12.
    return static_cast<std::int64_t>(shares);
}

}  // namespace ladderscope::market
