/*
 * Turns gateway depth rows, trades and RT Volume text into market records. Both depth row kinds
 * share one mapping of position, operation, side, price and size through the market core's
 * helpers, the broker row adding its market maker as the exchange. Trade times become UTC
 * "HH:MM:SS". The RT Volume VWAP goes through a strict parser that accepts only a complete signed
 * decimal or an infinity or NaN word, and turns out-of-range decimals into infinity or zero
 * instead of failing.
 */
#include "ibkr/conversions.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace ladderscope::ibkr {

namespace {

market::DepthUpdate depth_update(std::int32_t position, std::int32_t operation, std::int32_t side,
                                 double price, double size) {
    market::DepthUpdate update;
    update.position = position;
    update.operation = market::operation_from_int(operation);
    update.side = market::side_from_broker_number(side);
    update.price = price;
    update.size = market::shares_from_broker_double(size);
    return update;
}

// ASCII digits only, independent of the locale.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// `lower` must already be lower case; only ASCII letters of `text` are folded, so "INF" matches
// "inf".
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Sign, digits with at most one point and at least one digit, then an optional exponent.
bool is_decimal_number(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        if (is_digit(text[i])) {
            ++digits;
        } else if (text[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    // A lone sign or point has no digits, so "-" and "." fail while "5." and ".5" pass.
    if (digits == 0) return false;
    // Nothing may follow the number, not even spaces.
    if (i == text.size()) return true;
    if (text[i] != 'e' && text[i] != 'E') return false;
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) ++exponent_digits;
    // The exponent needs digits and must end the text: "1e" and "1e5x" both fail, "-3E+2" passes.
    return exponent_digits > 0 && i == text.size();
}

// For a well-formed number too large or too small for a double: whether its nearest double is
// infinity (rather than zero). Only the order of magnitude matters at those extremes.
bool overflows(std::string_view number) {
    const std::size_t e = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = number.substr(e + 1);
        const bool negative = !digits.empty() && digits[0] == '-';
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
        for (char c : digits) {
            // The cap keeps the accumulation from overflowing on an exponent with many digits; any
            // exponent that large already decides the result.
            exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
        }
        if (negative) exponent = -exponent;
    }
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    // A mantissa of zeros is zero at any exponent.
    if (first == std::string_view::npos) return false;
    // Counts digits before the point from the first nonzero one, negative for leading zeros after
    // it: "123.4" gives 3, "0.001" gives -2.
    const long long magnitude = first < point ? static_cast<long long>(point - first)
                                              : -static_cast<long long>(first - point - 1);
    // "1e400" gives 1 + 400 > 0, infinity; "1e-400" gives 1 - 400, zero.
    return magnitude + exponent > 0;
}

std::optional<double> parse_strict_double(std::string_view text) {
    bool negative = false;
    std::string_view unsigned_text = text;
    if (!unsigned_text.empty() && (unsigned_text[0] == '+' || unsigned_text[0] == '-')) {
        negative = unsigned_text[0] == '-';
        unsigned_text.remove_prefix(1);
    }
    // The words match in any case after an optional sign, so "-INF" is negative infinity; near
    // misses such as "infinit" fall through to the decimal check and fail.
    if (equals_ignoring_case(unsigned_text, "inf") ||
        equals_ignoring_case(unsigned_text, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    if (equals_ignoring_case(unsigned_text, "nan"))
        return negative ? -std::numeric_limits<double>::quiet_NaN()
                        : std::numeric_limits<double>::quiet_NaN();
    // The sign-stripped text goes to from_chars, which does not accept a leading '+'; the sign is
    // applied at the end instead.
    if (!is_decimal_number(text)) return std::nullopt;
    double value = 0.0;
    const char* end = unsigned_text.data() + unsigned_text.size();
    const auto [ptr, ec] = std::from_chars(unsigned_text.data(), end, value);
    // from_chars leaves `value` unchanged when out of range, so it is set here from the order of
    // magnitude.
    if (ec == std::errc::result_out_of_range) {
        value = overflows(unsigned_text) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// The remainder of a day taken on the seconds themselves: flooring to whole days and back
// leaves the 64-bit range for times near its ends, and the gateway may send any of them.
std::string utc_time_of_day(std::chrono::sys_seconds time) {
    constexpr std::int64_t kSecondsPerDay = 86400;
    // C++ remainder takes the sign of the dividend, so a second before the epoch gives -1, which
    // becomes 86399, "23:59:59".
    std::int64_t second_of_day = time.time_since_epoch().count() % kSecondsPerDay;
    if (second_of_day < 0) second_of_day += kSecondsPerDay;
    // 3725 seconds gives 1, 2 and 5: "01:02:05".
    return fmt::format("{:02}:{:02}:{:02}", second_of_day / 3600, second_of_day / 60 % 60,
                       second_of_day % 60);
}

}  // namespace

market::DepthUpdate depth_update_from_broker_row(const tws::L2DepthRow& row) {
    market::DepthUpdate update =
        depth_update(row.position, row.operation, row.side, row.price, row.size);
    // The broker row's market maker is the record's exchange.
    update.exchange = row.market_maker;
    return update;
}

market::DepthUpdate depth_update_from_depth_row(const tws::DepthRow& row) {
    return depth_update(row.position, row.operation, row.side, row.price, row.size);
}

market::TradeRecord trade_record_from_trade(tws::Trade&& trade) {
    market::TradeRecord record;
    record.time = utc_time_of_day(trade.time);
    record.exchange = std::move(trade.exchange);
    record.price = trade.price;
    record.size = market::shares_from_broker_double(trade.size);
    return record;
}

// Skips four separators, then takes the text up to the next ';' or the end: "a;b;c;d;12.5;e" gives
// "12.5", and "a;b;c;d;" gives an empty piece, which fails the strict parse.
std::optional<double> parse_rt_volume_vwap(std::string_view text) {
    std::size_t start = 0;
    for (int piece = 0; piece < 4; ++piece) {
        const std::size_t separator = text.find(';', start);
        if (separator == std::string_view::npos) return std::nullopt;
        start = separator + 1;
    }
    const std::size_t end = text.find(';', start);
    return parse_strict_double(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace ladderscope::ibkr
