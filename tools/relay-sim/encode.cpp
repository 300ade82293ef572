/*
 * Serializes each L2 message kind into one MessagePack map by appending bytes to a growing string.
 * encode_envelope visits the message variant, and the matching body overload writes the header
 * through head and then its own key/value pairs, with Writer doing the byte encoding. A map header
 * states its entry count before any entry is written, so the count each body passes to head must
 * equal the pairs it writes afterwards.
 */
#include "relay-sim/encode.hpp"

#include <msgpuck.h>

#include <string_view>
#include <type_traits>

namespace ladderscope::relay_sim {

namespace {

class Writer {
  public:
    void map(std::uint32_t entries) {
        put(mp_sizeof_map(entries), [&](char* p) { return mp_encode_map(p, entries); });
    }
    void array(std::uint32_t elements) {
        put(mp_sizeof_array(elements), [&](char* p) { return mp_encode_array(p, elements); });
    }
    void str(std::string_view s) {
        const auto n = static_cast<std::uint32_t>(s.size());
        put(mp_sizeof_str(n), [&](char* p) { return mp_encode_str(p, s.data(), n); });
    }
    void uint(std::uint64_t v) {
        put(mp_sizeof_uint(v), [&](char* p) { return mp_encode_uint(p, v); });
    }
    // msgpuck's int encoder takes negative numbers only.
    void integer(std::int64_t v) {
        // Zero and positive values take the unsigned path instead, so 5, for example, is written
        // as a single positive fixint byte.
        if (v >= 0) return uint(static_cast<std::uint64_t>(v));
        put(mp_sizeof_int(v), [&](char* p) { return mp_encode_int(p, v); });
    }
    void dbl(double v) {
        put(mp_sizeof_double(v), [&](char* p) { return mp_encode_double(p, v); });
    }

    void key(std::string_view k) { str(k); }

    // Usable only on an rvalue Writer, so the buffer is moved out once at the end, as
    // encode_envelope does with std::move(w).
    std::string take() && { return std::move(out_); }

  private:
    template <class Encode>
    void put(std::size_t size, Encode encode) {
        // The string grows by exactly the size passed and the encoder writes in place at the old
        // end, so each caller passes the mp_sizeof_ result for the very value it then encodes.
        const std::size_t at = out_.size();
        out_.resize(at + size);
        encode(out_.data() + at);
    }

    std::string out_;
};

void head(Writer& w, std::uint64_t seq, std::string_view type, std::uint32_t fields) {
    // The map holds seq and type plus the body's fields; a depth body passes 7, for example, and
    // gets a 9-entry map.
    w.map(2 + fields);
    w.key("seq");
    w.uint(seq);
    w.key("type");
    w.str(type);
}

void rows(Writer& w, const std::vector<l2::SnapshotEntry>& entries) {
    // An outer array with one element per entry, where each row is a 5-element array in the fixed
    // order position, side, price, size, exchange; an empty vector gives an empty array.
    w.array(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
        w.array(5);
        w.integer(e.position);
        w.str(e.side);
        w.dbl(e.price);
        w.integer(e.size);
        w.str(e.exchange);
    }
}

void body(Writer& w, std::uint64_t seq, const l2::Depth& m) {
    head(w, seq, "depth", 7);
    w.key("symbol");
    w.str(m.symbol);
    w.key("position");
    w.integer(m.position);
    w.key("operation");
    w.integer(m.operation);
    w.key("side");
    w.str(m.side);
    w.key("price");
    w.dbl(m.price);
    w.key("size");
    w.integer(m.size);
    w.key("exchange");
    w.str(m.exchange);
}

void body(Writer& w, std::uint64_t seq, const l2::Trade& m) {
    head(w, seq, "trade", 5);
    w.key("symbol");
    w.str(m.symbol);
    w.key("time");
    w.str(m.time);
    w.key("price");
    w.dbl(m.price);
    w.key("size");
    w.integer(m.size);
    w.key("exchange");
    w.str(m.exchange);
}

void body(Writer& w, std::uint64_t seq, const l2::RtVolume& m) {
    head(w, seq, "rt_volume", 3);
    w.key("symbol");
    w.str(m.symbol);
    w.key("total_volume");
    w.dbl(m.total_volume);
    w.key("vwap");
    w.dbl(m.vwap);
}

void body(Writer& w, std::uint64_t seq, const l2::ContractInfo& m) {
    head(w, seq, "contract_info", 4);
    w.key("symbol");
    w.str(m.symbol);
    w.key("long_name");
    w.str(m.long_name);
    w.key("industry");
    w.str(m.industry);
    w.key("category");
    w.str(m.category);
}

void body(Writer& w, std::uint64_t seq, const l2::Snapshot& m) {
    head(w, seq, "snapshot", 3);
    w.key("symbol");
    w.str(m.symbol);
    w.key("bids");
    rows(w, m.bids);
    w.key("asks");
    rows(w, m.asks);
}

void body(Writer& w, std::uint64_t seq, const l2::DepthStatus& m) {
    head(w, seq, "depth_status", 2);
    w.key("symbol");
    w.str(m.symbol);
    w.key("message");
    w.str(m.message);
}

void body(Writer& w, std::uint64_t seq, const l2::Luld& m) {
    // The count follows the optional indicator, so the header matches the three or four pairs
    // written below.
    head(w, seq, "luld", m.indicator ? 4 : 3);
    w.key("symbol");
    w.str(m.symbol);
    w.key("limit_up");
    w.dbl(m.limit_up);
    w.key("limit_down");
    w.dbl(m.limit_down);
    if (m.indicator) {
        w.key("indicator");
        w.str(*m.indicator);
    }
}

}  // namespace

std::string encode_envelope(std::uint64_t seq, const l2::L2Message& message) {
    Writer w;
    // std::visit picks the body overload by the message's alternative type, so every alternative
    // of L2Message needs an overload in this file.
    std::visit([&](const auto& m) { body(w, seq, m); }, message);
    return std::move(w).take();
}

// The explicit length of 8 keeps every byte of the literal, which contains a zero byte that would
// otherwise end it early.
std::string malformed_payload() {
    // fixmap of 9 entries, "seq", then a uint 64 marker with only two of its eight bytes.
    return std::string("\x89\xa3seq\xcf\x00\x01", 8);
}

}  // namespace ladderscope::relay_sim
