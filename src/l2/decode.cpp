#include "l2/decode.hpp"

#include <array>
#include <limits>
#include <string_view>

#include "l2/detail/text.hpp"
#include "l2/detail/wire_value.hpp"

namespace ladderscope::l2 {
namespace {

using detail::Arena;
using detail::Kind;
using detail::Reader;
using detail::value_phrase;
using detail::WireValue;

constexpr std::size_t kMaxReservedRows = 14563;  // ~1 MiB of SnapshotEntry up front
constexpr std::size_t kArenaKeep = 1 << 16;      // nodes a thread keeps between calls

constexpr std::array<std::string_view, 7> kVariantNames = {
    "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status", "luld"};

bool is_unsigned(Kind k) {
    return k == Kind::U8 || k == Kind::U16 || k == Kind::U32 || k == Kind::U64;
}
bool is_signed(Kind k) {
    return k == Kind::I8 || k == Kind::I16 || k == Kind::I32 || k == Kind::I64;
}
bool is_string(const WireValue& v) {
    return v.kind == Kind::Text || v.kind == Kind::Bytes;
}

// Entries of one map in the arena, key then value. The envelope's own entries
// skip the "type" tags, which belong to the envelope and not to the variant.
struct Entries {
    const Arena* arena;
    std::uint32_t first;
    std::uint32_t count;
    bool skip_tags;
};

bool is_tag_key(const WireValue& k) {
    return is_string(k) && k.bytes() == "type";
}

class Decoder {
  public:
    explicit Decoder(std::span<const std::uint8_t> bytes, Arena& arena)
        : arena_(arena), reader_(bytes.data(), bytes.data() + bytes.size(), arena, error_) {}

    Expected<L2Envelope, L2DecodeError> run() {
        L2Envelope env;
        if (decode_envelope(env)) return env;
        return unexpected(L2DecodeError{std::move(error_)});
    }

  private:
    bool fail(std::string text) { return reader_.fail(std::move(text)); }
    bool invalid_type(const WireValue& v, std::string_view expected) {
        return fail("invalid type: " + value_phrase(v) + ", expected " + std::string(expected));
    }
    bool invalid_value(const WireValue& v, std::string_view expected) {
        return fail("invalid value: " + value_phrase(v) + ", expected " + std::string(expected));
    }
    bool missing(std::string_view field) {
        return fail("missing field `" + std::string(field) + "`");
    }
    bool duplicate(std::string_view field) {
        return fail("duplicate field `" + std::string(field) + "`");
    }

    bool decode_envelope(L2Envelope& env) {
        std::uint8_t m = 0;
        if (!reader_.read_marker(m)) return false;
        const bool is_map = (m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf;
        if (!is_map) return top_level_not_map(m);
        WireValue header;
        if (!reader_.read_header(m, header) || !reader_.enter()) return false;
        reader_.reserve_children(2ull * header.len);

        bool have_seq = false;
        std::uint32_t kept = 0;
        for (std::uint64_t n = 0; n < header.len; ++n) {
            bool is_seq = false;
            if (!read_envelope_key(is_seq)) return false;
            if (is_seq) {
                if (have_seq) return duplicate("seq");
                have_seq = true;
                if (!read_seq(env.seq)) return false;
            } else {
                if (!reader_.read_wire_value()) return false;
                ++kept;
            }
        }
        reader_.leave();
        if (!have_seq) return missing("seq");

        const Entries entries{&arena_, 0, kept, false};
        std::size_t variant = 0;
        if (!find_variant(entries, variant)) return false;
        return fill_variant(variant, Entries{&arena_, 0, kept, true}, env.body);
    }

    bool top_level_not_map(std::uint8_t m) {
        if (m == 0xc1) return fail("wrong msgpack marker Reserved");
        WireValue v;
        if (!reader_.read_header(m, v)) return false;
        const bool str_form = (m >= 0xa0 && m <= 0xbf) || (m >= 0xd9 && m <= 0xdb);
        if (str_form && v.kind == Kind::Bytes) {
            return fail("string found to be invalid utf8: " +
                        detail::describe_utf8_fault(*detail::find_utf8_fault(v.bytes())));
        }
        return invalid_type(v, "struct L2Envelope");
    }

    // Keys of the envelope map: strings (the "seq" key or kept), scalars (kept);
    // containers and extensions cannot name a field.
    bool read_envelope_key(bool& is_seq) {
        std::uint8_t m = 0;
        if (!reader_.read_marker(m) || !reader_.read_header(m, arena_.emplace_back())) return false;
        const WireValue& k = arena_.back();
        if (k.is_container() || k.kind == Kind::Ext) return invalid_type(k, "field identifier");
        if (is_string(k) && k.bytes() == "seq") {
            is_seq = true;
            arena_.pop_back();
        }
        return true;
    }

    // The sequence number is read straight from the bytes: only integer forms
    // holding a value of 0 or more pass.
    bool read_seq(std::uint64_t& seq) {
        std::uint8_t m = 0;
        if (!reader_.read_marker(m)) return false;
        const bool numeric = m <= 0x7f || m >= 0xe0 || m == 0xc0 || (m >= 0xc2 && m <= 0xc3) ||
                             (m >= 0xca && m <= 0xd3);
        if (!numeric) return fail("wrong msgpack marker " + detail::marker_name(m));
        WireValue v;
        if (!reader_.read_header(m, v)) return false;
        if (is_unsigned(v.kind)) {
            seq = v.u;
            return true;
        }
        if (is_signed(v.kind)) {
            if (v.i < 0) return invalid_value(v, "u64");
            seq = static_cast<std::uint64_t>(v.i);
            return true;
        }
        return invalid_type(v, "u64");
    }

    bool find_variant(const Entries& e, std::size_t& variant) {
        bool found = false;
        std::uint32_t i = e.first;
        for (std::uint32_t n = 0; n < e.count; ++n) {
            const std::uint32_t value = i + 1;  // keys are never containers
            if (is_tag_key(arena_[i])) {
                if (found) return duplicate("type");
                found = true;
                if (!variant_from_tag(arena_[value], variant)) return false;
            }
            i = detail::next_sibling(arena_, value);
        }
        if (!found) return missing("type");
        return true;
    }

    bool variant_from_tag(const WireValue& v, std::size_t& variant) {
        if (v.kind == Kind::U8 || v.kind == Kind::U64) {
            if (v.u >= kVariantNames.size()) return invalid_value(v, "variant index 0 <= i < 7");
            variant = static_cast<std::size_t>(v.u);
            return true;
        }
        if (!is_string(v)) return invalid_type(v, "variant identifier");
        for (std::size_t k = 0; k < kVariantNames.size(); ++k) {
            if (v.bytes() == kVariantNames[k]) {
                variant = k;
                return true;
            }
        }
        std::string list = "one of ";
        for (std::size_t k = 0; k < kVariantNames.size(); ++k) {
            if (k) list += ", ";
            list += "`" + std::string(kVariantNames[k]) + "`";
        }
        const std::string shown =
            v.kind == Kind::Text ? std::string(v.bytes()) : detail::utf8_lossy(v.bytes());
        return fail("unknown variant `" + shown + "`, expected " + list);
    }

    // Fills a record from map entries: `assign(field, value_index)` converts one
    // value. Fields are named by their key text or their declaration index.
    template <std::size_t N, class Assign>
    bool fill_map(const Entries& e, const std::array<std::string_view, N>& names,
                  std::uint32_t optional_mask, Assign&& assign) {
        std::uint32_t seen = 0;
        std::uint32_t i = e.first;
        for (std::uint32_t n = 0; n < e.count;) {
            const WireValue& key = arena_[i];
            const std::uint32_t value = detail::next_sibling(arena_, i);
            const std::uint32_t next = detail::next_sibling(arena_, value);
            if (e.skip_tags && is_tag_key(key)) {
                i = next;
                ++n;
                continue;
            }
            std::size_t field = N;
            if (is_string(key)) {
                for (std::size_t f = 0; f < N; ++f) {
                    if (key.bytes() == names[f]) {
                        field = f;
                        break;
                    }
                }
            } else if (key.kind == Kind::U8 || key.kind == Kind::U64) {
                if (key.u < N) field = static_cast<std::size_t>(key.u);
            } else {
                return invalid_type(key, "field identifier");
            }
            if (field < N) {
                if (seen & (1u << field)) return duplicate(names[field]);
                seen |= 1u << field;
                if (!assign(field, value)) return false;
            }
            i = next;
            ++n;
        }
        for (std::size_t f = 0; f < N; ++f) {
            if (!(seen & (1u << f)) && !(optional_mask & (1u << f))) return missing(names[f]);
        }
        return true;
    }

    Entries children(std::uint32_t map_index) const {
        return Entries{&arena_, map_index + 1, arena_[map_index].len, false};
    }

    bool to_text(std::uint32_t at, std::string& out) {
        const WireValue& v = arena_[at];
        if (v.kind == Kind::Text || (v.kind == Kind::Bytes && detail::is_valid_utf8(v.bytes()))) {
            out.assign(v.bytes());
            return true;
        }
        if (v.kind == Kind::Bytes) return invalid_value(v, "a string");
        return invalid_type(v, "a string");
    }

    bool to_optional_text(std::uint32_t at, std::optional<std::string>& out) {
        if (arena_[at].kind == Kind::Nil) {
            out.reset();
            return true;
        }
        return to_text(at, out.emplace());
    }

    bool to_i32(std::uint32_t at, std::int32_t& out) {
        const WireValue& v = arena_[at];
        constexpr auto lo = std::numeric_limits<std::int32_t>::min();
        constexpr auto hi = std::numeric_limits<std::int32_t>::max();
        if (is_unsigned(v.kind)) {
            if (v.u > static_cast<std::uint64_t>(hi)) return invalid_value(v, "i32");
            out = static_cast<std::int32_t>(v.u);
            return true;
        }
        if (is_signed(v.kind)) {
            if (v.i < lo || v.i > hi) return invalid_value(v, "i32");
            out = static_cast<std::int32_t>(v.i);
            return true;
        }
        return invalid_type(v, "i32");
    }

    bool to_i64(std::uint32_t at, std::int64_t& out) {
        const WireValue& v = arena_[at];
        if (is_signed(v.kind)) {
            out = v.i;
            return true;
        }
        if (is_unsigned(v.kind)) {
            if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return invalid_value(v, "i64");
            }
            out = static_cast<std::int64_t>(v.u);
            return true;
        }
        return invalid_type(v, "i64");
    }

    bool to_f64(std::uint32_t at, double& out) {
        const WireValue& v = arena_[at];
        if (is_unsigned(v.kind))
            out = static_cast<double>(v.u);
        else if (is_signed(v.kind))
            out = static_cast<double>(v.i);
        else if (v.kind == Kind::F32)
            out = static_cast<double>(v.f32);
        else if (v.kind == Kind::F64)
            out = v.f64;
        else
            return invalid_type(v, "f64");
        return true;
    }

    bool entry_field(SnapshotEntry& row, std::size_t field, std::uint32_t at) {
        switch (field) {
            case 0:
                return to_i32(at, row.position);
            case 1:
                return to_text(at, row.side);
            case 2:
                return to_f64(at, row.price);
            case 3:
                return to_i64(at, row.size);
            default:
                return to_text(at, row.exchange);
        }
    }

    bool to_row(std::uint32_t at, SnapshotEntry& row) {
        static constexpr std::array<std::string_view, 5> names = {"position", "side", "price",
                                                                  "size", "exchange"};
        const WireValue& v = arena_[at];
        if (v.kind == Kind::Map) {
            return fill_map(children(at), names, 1u << 4, [&](std::size_t f, std::uint32_t val) {
                return entry_field(row, f, val);
            });
        }
        if (v.kind != Kind::Array) return invalid_type(v, "struct SnapshotEntry");
        const std::uint32_t count = v.len;
        std::uint32_t el = at + 1;
        for (std::uint32_t f = 0; f < count && f < names.size(); ++f) {
            if (!entry_field(row, f, el)) return false;
            el = detail::next_sibling(arena_, el);
        }
        if (count < 4) {
            return fail("invalid length " + std::to_string(count) +
                        ", expected struct SnapshotEntry with 5 elements");
        }
        if (count > 5) {
            return fail("invalid length " + std::to_string(count) +
                        ", expected 5 elements in sequence");
        }
        return true;
    }

    bool to_rows(std::uint32_t at, std::vector<SnapshotEntry>& rows) {
        const WireValue& v = arena_[at];
        if (v.kind != Kind::Array) return invalid_type(v, "a sequence");
        rows.reserve(std::min<std::size_t>(v.len, kMaxReservedRows));
        std::uint32_t el = at + 1;
        for (std::uint32_t n = 0; n < v.len; ++n) {
            if (!to_row(el, rows.emplace_back())) return false;
            el = detail::next_sibling(arena_, el);
        }
        return true;
    }

    bool fill_variant(std::size_t variant, const Entries& e, L2Message& body) {
        switch (variant) {
            case 0: {
                static constexpr std::array<std::string_view, 7> names = {
                    "symbol", "position", "operation", "side", "price", "size", "exchange"};
                auto& d = body.emplace<Depth>();
                return fill_map(e, names, 1u << 6, [&](std::size_t f, std::uint32_t at) {
                    switch (f) {
                        case 0:
                            return to_text(at, d.symbol);
                        case 1:
                            return to_i32(at, d.position);
                        case 2:
                            return to_i32(at, d.operation);
                        case 3:
                            return to_text(at, d.side);
                        case 4:
                            return to_f64(at, d.price);
                        case 5:
                            return to_i64(at, d.size);
                        default:
                            return to_text(at, d.exchange);
                    }
                });
            }
            case 1: {
                static constexpr std::array<std::string_view, 5> names = {"symbol", "time", "price",
                                                                          "size", "exchange"};
                auto& t = body.emplace<Trade>();
                return fill_map(e, names, 1u << 4, [&](std::size_t f, std::uint32_t at) {
                    switch (f) {
                        case 0:
                            return to_text(at, t.symbol);
                        case 1:
                            return to_text(at, t.time);
                        case 2:
                            return to_f64(at, t.price);
                        case 3:
                            return to_i64(at, t.size);
                        default:
                            return to_text(at, t.exchange);
                    }
                });
            }
            case 2: {
                static constexpr std::array<std::string_view, 3> names = {"symbol", "total_volume",
                                                                          "vwap"};
                auto& r = body.emplace<RtVolume>();
                return fill_map(e, names, 0, [&](std::size_t f, std::uint32_t at) {
                    switch (f) {
                        case 0:
                            return to_text(at, r.symbol);
                        case 1:
                            return to_f64(at, r.total_volume);
                        default:
                            return to_f64(at, r.vwap);
                    }
                });
            }
            case 3: {
                static constexpr std::array<std::string_view, 4> names = {"symbol", "long_name",
                                                                          "industry", "category"};
                auto& c = body.emplace<ContractInfo>();
                return fill_map(e, names, 0, [&](std::size_t f, std::uint32_t at) {
                    switch (f) {
                        case 0:
                            return to_text(at, c.symbol);
                        case 1:
                            return to_text(at, c.long_name);
                        case 2:
                            return to_text(at, c.industry);
                        default:
                            return to_text(at, c.category);
                    }
                });
            }
            case 4: {
                static constexpr std::array<std::string_view, 3> names = {"symbol", "bids", "asks"};
                auto& s = body.emplace<Snapshot>();
                return fill_map(e, names, 0, [&](std::size_t f, std::uint32_t at) {
                    switch (f) {
                        case 0:
                            return to_text(at, s.symbol);
                        case 1:
                            return to_rows(at, s.bids);
                        default:
                            return to_rows(at, s.asks);
                    }
                });
            }
            case 5: {
                static constexpr std::array<std::string_view, 2> names = {"symbol", "message"};
                auto& d = body.emplace<DepthStatus>();
                return fill_map(e, names, 0, [&](std::size_t f, std::uint32_t at) {
                    return f == 0 ? to_text(at, d.symbol) : to_text(at, d.message);
                });
            }
            default: {
                static constexpr std::array<std::string_view, 4> names = {
                    "symbol", "limit_up", "limit_down", "indicator"};
                auto& l = body.emplace<Luld>();
                return fill_map(e, names, 1u << 3, [&](std::size_t f, std::uint32_t at) {
                    switch (f) {
                        case 0:
                            return to_text(at, l.symbol);
                        case 1:
                            return to_f64(at, l.limit_up);
                        case 2:
                            return to_f64(at, l.limit_down);
                        default:
                            return to_optional_text(at, l.indicator);
                    }
                });
            }
        }
    }

    Arena& arena_;
    std::string error_;
    Reader reader_;
};

}  // namespace

Expected<L2Envelope, L2DecodeError> decode_l2_envelope(std::span<const std::uint8_t> bytes) {
    // One arena per thread: the hot path reuses it instead of allocating per message.
    thread_local Arena arena;
    arena.clear();
    auto result = Decoder(bytes, arena).run();
    if (arena.capacity() > kArenaKeep) Arena().swap(arena);
    return result;
}

}  // namespace ladderscope::l2
