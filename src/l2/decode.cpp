/*
 * Turns one MessagePack payload into an L2Envelope: a map holding a "seq" number, a "type" tag
 * that picks one of seven message variants, and that variant's fields. decode_l2_envelope first
 * tries Decoder::decode_fast, which converts scalar values straight from their headers in one
 * pass. If that declines for any reason, it clears the shared arena and runs decode_envelope. That
 * second pass records every non-"seq" entry in the arena, finds the tag, and then fills the
 * variant through fill_map and assign_field. Both passes share the per-thread arena, so it must be
 * empty when a Decoder starts, because entry indices begin at 0. Every failure goes through
 * Reader::fail, which leaves its text in the decoder's error string.
 */
#include "l2/decode.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <span>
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

// Upper bound on what to_rows reserves from a payload-declared list length; longer lists still
// decode and grow the vector as rows arrive.
constexpr std::size_t kMaxReservedRows = 14563;  // ~1 MiB of SnapshotEntry up front
// decode_l2_envelope releases the arena's storage when its capacity grows past this many nodes.
constexpr std::size_t kArenaKeep = 1 << 16;      // nodes a thread keeps between calls

// The position in this table is the variant index. It must match the L2Message alternatives, the
// kShapes rows, emplace_variant and assign_field.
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
    // Arena index of the first key; each key is followed by its value's subtree.
    std::uint32_t first;
    // Number of key/value pairs, not of arena nodes.
    std::uint32_t count;
    bool skip_tags;
};

template <class T>
T load(const void* p) {
    // memcpy into a local reads unaligned text bytes without breaking alignment or aliasing rules.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Keys are a few bytes long: two overlapping word compares beat a byte loop
// or a call to memcmp, and never read outside either text.
bool same_bytes(const WireValue& v, std::string_view name) {
    const std::size_t n = name.size();
    if (v.len != n) return false;
    const std::uint8_t* a = v.data;
    const char* b = name.data();
    // For n from 8 to 16, the loads at 0 and n-8 together cover every byte. For "total_volume" (12
    // bytes) they cover bytes 0-7 and 4-11. The 4-byte case works the same way for lengths 4 to 7.
    if (n >= 8 && n <= 16) {
        return load<std::uint64_t>(a) == load<std::uint64_t>(b) &&
               load<std::uint64_t>(a + n - 8) == load<std::uint64_t>(b + n - 8);
    }
    if (n >= 4 && n < 8) {
        return load<std::uint32_t>(a) == load<std::uint32_t>(b) &&
               load<std::uint32_t>(a + n - 4) == load<std::uint32_t>(b + n - 4);
    }
    // Lengths under 4 and over 16 fall back to memcmp.
    return std::memcmp(a, b, n) == 0;
}

bool is_tag_key(const WireValue& k) {
    return is_string(k) && same_bytes(k, "type");
}

// Which fields have a name of each length, so a key is compared with one or two names only.
using LengthIndex = std::array<std::uint8_t, 16>;

template <std::size_t N>
constexpr LengthIndex index_lengths(const std::string_view (&names)[N]) {
    // Each index entry is an 8-bit field mask, so a shape can hold at most eight fields.
    static_assert(N <= 8);
    LengthIndex index{};
    for (std::size_t f = 0; f < N; ++f) {
        // Names of 16 bytes or more are left out of the index, so no key of that length can ever
        // match them.
        if (names[f].size() < index.size())
            index[names[f].size()] |= static_cast<std::uint8_t>(1u << f);
    }
    return index;
}

struct RecordShape {
    std::span<const std::string_view> names;  // declaration order
    // Bit f set means field f may be absent; check_missing and decode_fast's final test skip it.
    std::uint32_t optional_mask;              // fields with a default
    LengthIndex by_length;
};

// For these names index_lengths sets slot 4 to bits 3 and 5 ("side", "size") and slot 8 to bits 1
// and 6 ("position", "exchange"). A 4-byte key is therefore compared with two names only.
constexpr std::string_view kDepthFields[] = {"symbol", "position", "operation", "side",
                                             "price",  "size",     "exchange"};
constexpr std::string_view kTradeFields[] = {"symbol", "time", "price", "size", "exchange"};
constexpr std::string_view kRtVolumeFields[] = {"symbol", "total_volume", "vwap"};
constexpr std::string_view kContractFields[] = {"symbol", "long_name", "industry", "category"};
constexpr std::string_view kSnapshotFields[] = {"symbol", "bids", "asks"};
constexpr std::string_view kStatusFields[] = {"symbol", "message"};
constexpr std::string_view kLuldFields[] = {"symbol", "limit_up", "limit_down", "indicator"};
constexpr std::string_view kEntryFields[] = {"position", "side", "price", "size", "exchange"};

// In variant-index order.
constexpr RecordShape kShapes[] = {{kDepthFields, 1u << 6, index_lengths(kDepthFields)},
                                   {kTradeFields, 1u << 4, index_lengths(kTradeFields)},
                                   {kRtVolumeFields, 0, index_lengths(kRtVolumeFields)},
                                   {kContractFields, 0, index_lengths(kContractFields)},
                                   {kSnapshotFields, 0, index_lengths(kSnapshotFields)},
                                   {kStatusFields, 0, index_lengths(kStatusFields)},
                                   {kLuldFields, 1u << 3, index_lengths(kLuldFields)}};
// "exchange" is optional here, which is why to_row accepts a 4-element array as well as a
// 5-element one.
constexpr RecordShape kEntryShape = {kEntryFields, 1u << 4, index_lengths(kEntryFields)};

// Sentinel for a key that names no field of the shape.
constexpr std::size_t kNoField = ~std::size_t{0};

// The field a key names (kNoField: none, so the entry is ignored); false for a
// key kind that cannot name a field.
bool field_of(const WireValue& key, const RecordShape& shape, std::size_t& field) {
    field = kNoField;
    if (is_string(key)) {
        // Keys too long for the length index cannot match any name, so they count as unknown and
        // are skipped, not rejected.
        if (key.len >= shape.by_length.size()) return true;
        // Walks the set bits of the length slot, lowest first, clearing one per step.
        for (unsigned mask = shape.by_length[key.len]; mask != 0; mask &= mask - 1) {
            const auto f = static_cast<std::size_t>(std::countr_zero(mask));
            if (same_bytes(key, shape.names[f])) {
                field = f;
                break;
            }
        }
        return true;
    }
    // Only U8 and U64 keys count as declaration indices; an out-of-range index is ignored like an
    // unknown name. Other integer kinds, floats, bools and nil return false, which callers report
    // as a bad field identifier.
    if (key.kind == Kind::U8 || key.kind == Kind::U64) {
        if (key.u < shape.names.size()) field = static_cast<std::size_t>(key.u);
        return true;
    }
    return false;
}

// Markers whose whole value read_header reads: no container, no extension, not 0xc1.
bool is_scalar_marker(std::uint8_t m) {
    // Positive and negative fixints and fixstr carry their whole value in the header.
    if (m <= 0x7f || m >= 0xe0 || (m >= 0xa0 && m <= 0xbf)) return true;
    if (m <= 0x9f || m == 0xc1) return false;
    // From 0xc2 to 0xdb this keeps bool, bin, float, int and str forms. It excludes ext
    // (0xc7-0xc9), fixext (0xd4-0xd8) and the 16/32-bit array and map forms from 0xdc up.
    return !(m >= 0xc7 && m <= 0xc9) && !(m >= 0xd4 && m <= 0xd8) && m < 0xdc;
}

bool is_map_marker(std::uint8_t m) {
    return (m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf;
}

class Decoder {
  public:
    // reader_ is handed a reference to error_, so error_ must stay declared ahead of reader_ for
    // it to be constructed first.
    explicit Decoder(std::span<const std::uint8_t> bytes, Arena& arena)
        : arena_(arena), reader_(bytes.data(), bytes.data() + bytes.size(), arena, error_) {}

    // The relay's usual shape: "seq" and "type" ahead of the variant's fields,
    // each key once. Anything else, every failure included, makes it decline;
    // the full decode then starts afresh and reports the first failure in
    // reading order. Its success implies the full decode's, with equal results.
    bool decode_fast(L2Envelope& env) {
        std::uint8_t m = 0;
        WireValue header;
        // Declines unless the top value is a map whose header reads and whose nesting the reader
        // accepts.
        if (!reader_.read_marker(m) || !is_map_marker(m) || !reader_.read_header(m, header) ||
            !reader_.enter()) {
            return false;
        }
        bool have_seq = false;
        const RecordShape* shape = nullptr;
        std::uint32_t seen = 0;
        // header.len is the map's pair count; each step reads one key and then its value.
        for (std::uint64_t n = 0; n < header.len; ++n) {
            WireValue key;
            if (!reader_.read_marker(m) || !reader_.read_header(m, key)) return false;
            // Same key rule as read_envelope_key, but here the pass only declines and leaves
            // reporting to decode_envelope.
            if (key.is_container() || key.kind == Kind::Ext) return false;
            if (is_string(key) && same_bytes(key, "seq")) {
                // "seq" may come anywhere, once, and is read before any variant is known.
                if (have_seq || !read_seq(env.seq)) return false;
                have_seq = true;
                continue;
            }
            // Scalars are converted straight from their header; containers
            // and extensions go through the arena.
            const auto at = static_cast<std::uint32_t>(arena_.size());
            WireValue value;
            if (!reader_.read_marker(m)) return false;
            if (is_scalar_marker(m)) {
                if (!reader_.read_header(m, value)) return false;
            } else {
                // Puts the marker back so read_wire_value sees the whole value from its first
                // byte.
                reader_.unread_marker();
                if (!reader_.read_wire_value()) return false;
                value = arena_[at];
            }
            if (is_tag_key(key)) {
                std::size_t variant = 0;
                // A second "type" or an unusable tag declines. The full pass then reports the
                // duplicate or the conversion error.
                if (shape || !variant_from_tag(value, variant)) return false;
                emplace_variant(env.body, variant);
                shape = &kShapes[variant];
                continue;
            }
            std::size_t field = 0;
            // A field key before the tag declines, because no shape is known yet. This is what
            // restricts the fast path to "type" ahead of the fields.
            if (!shape || !field_of(key, *shape, field)) return false;
            if (field == kNoField) continue;
            // Repeated fields decline here; the full decode reports them as duplicates.
            if (seen & (1u << field)) return false;
            seen |= 1u << field;
            if (!assign_field(*this, env.body, field, value, at)) return false;
        }
        reader_.leave();
        if (!have_seq || !shape) return false;
        // Mask of all fields. For Depth's seven fields that is 0x7f, and Depth passes when
        // everything except bit 6 (exchange) was seen.
        const std::uint32_t all = (1u << shape->names.size()) - 1;
        return (seen | shape->optional_mask) == all;
    }

    bool decode_envelope(L2Envelope& env) {
        std::uint8_t m = 0;
        if (!reader_.read_marker(m)) return false;
        // A non-map top level still gets a precise message about what was found instead.
        if (!is_map_marker(m)) return top_level_not_map(m);
        WireValue header;
        if (!reader_.read_header(m, header) || !reader_.enter()) return false;
        // Keys and values take at least one node each, hence twice the pair count.
        reader_.reserve_children(2ull * header.len);
        return read_envelope_entries(env, header.len);
    }

    std::string& error() { return error_; }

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

    bool read_envelope_entries(L2Envelope& env, std::uint64_t count) {
        bool have_seq = false;
        // Counts the pairs copied into the arena; "seq" pairs are not among them.
        std::uint32_t kept = 0;
        for (std::uint64_t n = 0; n < count; ++n) {
            bool is_seq = false;
            // The key is appended to the arena unless it is "seq", whose value is then read
            // directly and never stored.
            if (!read_envelope_key(is_seq)) return false;
            if (is_seq) {
                if (have_seq) return duplicate("seq");
                have_seq = true;
                if (!read_seq(env.seq)) return false;
            } else {
                // Appends the value and its whole subtree, so any later lookup goes through
                // next_sibling.
                if (!reader_.read_wire_value()) return false;
                ++kept;
            }
        }
        reader_.leave();
        // Reading order sets which error wins: syntax errors anywhere in the map come first, then
        // a duplicate or missing "seq", then the tag, and only then the fields.
        if (!have_seq) return missing("seq");

        // Indices start at 0 because the arena was empty when decode_envelope began. The tag
        // search needs the "type" entries, so they are not skipped here.
        const Entries entries{&arena_, 0, kept, false};
        std::size_t variant = 0;
        if (!find_variant(entries, variant)) return false;
        // The fill skips "type" entries, so the tag key is never taken for a variant field.
        return fill_variant(variant, Entries{&arena_, 0, kept, true}, env.body);
    }

    bool top_level_not_map(std::uint8_t m) {
        // 0xc1 has no header to read; it is reported by its marker name.
        if (m == 0xc1) return fail("wrong msgpack marker Reserved");
        WireValue v;
        if (!reader_.read_header(m, v)) return false;
        // str8/16/32 and fixstr forms. A str marker that read back as Bytes is treated as invalid
        // UTF-8 text, and its first fault is described.
        const bool str_form = (m >= 0xa0 && m <= 0xbf) || (m >= 0xd9 && m <= 0xdb);
        if (str_form && v.kind == Kind::Bytes) {
            return fail("string found to be invalid utf8: " +
                        detail::describe_utf8_fault(*detail::find_utf8_fault(v.bytes())));
        }
        // Every other scalar or container, arrays included, is reported as a wrong type.
        return invalid_type(v, "struct L2Envelope");
    }

    // Keys of the envelope map: strings (the "seq" key or kept), scalars (kept);
    // containers and extensions cannot name a field.
    bool read_envelope_key(bool& is_seq) {
        std::uint8_t m = 0;
        // The key is written directly into a new arena node, so a kept key needs no copy.
        if (!reader_.read_marker(m) || !reader_.read_header(m, arena_.emplace_back())) return false;
        const WireValue& k = arena_.back();
        // Containers and extensions are rejected before "seq" is checked, with the key's own
        // phrase in the message.
        if (k.is_container() || k.kind == Kind::Ext) return invalid_type(k, "field identifier");
        if (is_string(k) && same_bytes(k, "seq")) {
            is_seq = true;
            // Drops the "seq" key node so kept entries stay contiguous pairs.
            arena_.pop_back();
        }
        return true;
    }

    // The sequence number is read straight from the bytes: only integer forms
    // holding a value of 0 or more pass.
    bool read_seq(std::uint64_t& seq) {
        std::uint8_t m = 0;
        if (!reader_.read_marker(m)) return false;
        // Nil, bool, float and integer markers pass this check only to get a typed error below.
        // Strings, bins, containers, extensions and 0xc1 fail on the marker, which also guarantees
        // that the header alone is the whole value.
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
            // A negative integer is a wrong value, not a wrong type; for example -1 gives "invalid
            // value: integer `-1`, expected u64".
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
            // A key is a single node, so its value always sits at the next index.
            const std::uint32_t value = i + 1;  // keys are never containers
            if (is_tag_key(arena_[i])) {
                if (found) return duplicate("type");
                found = true;
                if (!variant_from_tag(arena_[value], variant)) return false;
            }
            // Skips the value's subtree to reach the next key.
            i = detail::next_sibling(arena_, value);
        }
        if (!found) return missing("type");
        return true;
    }

    bool variant_from_tag(const WireValue& v, std::size_t& variant) {
        // Integer tags index kVariantNames directly: 4 selects "snapshot", and 7 or more is
        // rejected.
        if (v.kind == Kind::U8 || v.kind == Kind::U64) {
            if (v.u >= kVariantNames.size()) return invalid_value(v, "variant index 0 <= i < 7");
            variant = static_cast<std::size_t>(v.u);
            return true;
        }
        // Bytes tags are compared like text, so a valid name sent as a byte string still matches.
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
        // A Bytes tag may not be valid UTF-8, so it is shown with replacement characters.
        const std::string shown =
            v.kind == Kind::Text ? std::string(v.bytes()) : detail::utf8_lossy(v.bytes());
        return fail("unknown variant `" + shown + "`, expected " + list);
    }

    // Fills a record from map entries: `assign(field, value_index)` converts one
    // value. Fields are named by their key text or their declaration index.
    template <class Assign>
    bool fill_map(const Entries& e, const RecordShape& shape, Assign&& assign) {
        std::uint32_t seen = 0;
        std::uint32_t i = e.first;
        for (std::uint32_t n = 0; n < e.count; ++n) {
            const WireValue& key = arena_[i];
            // The arena holds key then value subtree, so two next_sibling steps reach the
            // following key.
            const std::uint32_t value = detail::next_sibling(arena_, i);
            const std::uint32_t next = detail::next_sibling(arena_, value);
            i = next;
            // The cursor was advanced before this point, so a skipped entry still moves on
            // correctly.
            if (e.skip_tags && is_tag_key(key)) continue;
            std::size_t field = 0;
            if (!field_of(key, shape, field)) return invalid_type(key, "field identifier");
            if (field == kNoField) continue;
            // A name and an index for the same field collide here; for example "symbol" and
            // integer 0 in one map give a duplicate of `symbol`.
            if (seen & (1u << field)) return duplicate(shape.names[field]);
            seen |= 1u << field;
            if (!assign(field, value)) return false;
        }
        // Unknown keys never fail; only required fields that were not seen do.
        return check_missing(shape, seen);
    }

    bool check_missing(const RecordShape& shape, std::uint32_t seen) {
        // Reports the first absent required field in declaration order.
        for (std::size_t f = 0; f < shape.names.size(); ++f) {
            if (!(seen & (1u << f)) && !(shape.optional_mask & (1u << f))) {
                return missing(shape.names[f]);
            }
        }
        return true;
    }

    Entries children(std::uint32_t map_index) const {
        // A map node is followed at once by its entries; len is its pair count.
        return Entries{&arena_, map_index + 1, arena_[map_index].len, false};
    }

    bool to_text(const WireValue& v, std::string& out) {
        // Bytes are accepted as text once they pass UTF-8 validation.
        if (v.kind == Kind::Text || (v.kind == Kind::Bytes && detail::is_valid_utf8(v.bytes()))) {
            out.assign(v.bytes());
            return true;
        }
        // Invalid UTF-8 bytes are a wrong value; any other non-string kind is a wrong type.
        if (v.kind == Kind::Bytes) return invalid_value(v, "a string");
        return invalid_type(v, "a string");
    }

    bool to_optional_text(const WireValue& v, std::optional<std::string>& out) {
        // Nil means absent, and any other value must be text.
        if (v.kind == Kind::Nil) {
            out.reset();
            return true;
        }
        return to_text(v, out.emplace());
    }

    bool to_i32(const WireValue& v, std::int32_t& out) {
        constexpr auto lo = std::numeric_limits<std::int32_t>::min();
        constexpr auto hi = std::numeric_limits<std::int32_t>::max();
        if (is_unsigned(v.kind)) {
            // Values above 2147483647 fail; an unsigned 3000000000 gives "invalid value: integer
            // `3000000000`, expected i32".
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

    bool to_i64(const WireValue& v, std::int64_t& out) {
        if (is_signed(v.kind)) {
            out = v.i;
            return true;
        }
        if (is_unsigned(v.kind)) {
            // Unsigned values above 2^63-1 cannot fit and fail as a wrong value.
            if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return invalid_value(v, "i64");
            }
            out = static_cast<std::int64_t>(v.u);
            return true;
        }
        return invalid_type(v, "i64");
    }

    bool to_f64(const WireValue& v, double& out) {
        // Every integer and float kind converts; integers beyond 2^53 may round to the nearest
        // double.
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

    // Field numbers follow kEntryFields; the default branch is exchange, the only index left below
    // 5.
    bool entry_field(SnapshotEntry& row, std::size_t field, std::uint32_t at) {
        const WireValue& v = arena_[at];
        switch (field) {
            case 0:
                return to_i32(v, row.position);
            case 1:
                return to_text(v, row.side);
            case 2:
                return to_f64(v, row.price);
            case 3:
                return to_i64(v, row.size);
            default:
                return to_text(v, row.exchange);
        }
    }

    bool to_row(std::uint32_t at, SnapshotEntry& row) {
        const WireValue& v = arena_[at];
        if (v.kind == Kind::Map) {
            // A map row uses the same name-or-index rules and duplicate and missing checks as a
            // record.
            return fill_map(children(at), kEntryShape, [&](std::size_t f, std::uint32_t val) {
                return entry_field(row, f, val);
            });
        }
        // Any other kind is neither a map nor an array row, so the row is rejected as the wrong
        // type.
        if (v.kind != Kind::Array) return invalid_type(v, "struct SnapshotEntry");
        const std::uint32_t count = v.len;
        std::uint32_t el = at + 1;
        // Converts up to five elements before checking the length, so an element's type error is
        // reported ahead of a length error. For three elements, position, side and price are
        // converted and then "invalid length 3" fails.
        for (std::uint32_t f = 0; f < count && f < kEntryShape.names.size(); ++f) {
            if (!entry_field(row, f, el)) return false;
            el = detail::next_sibling(arena_, el);
        }
        // Four elements are allowed because exchange is optional.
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

    // `at` is where `v` stands in the arena; a list's rows follow it there.
    bool to_rows(const WireValue& v, std::uint32_t at, std::vector<SnapshotEntry>& rows) {
        if (v.kind != Kind::Array) return invalid_type(v, "a sequence");
        // The reservation is capped so a large declared length in the payload cannot force a large
        // allocation before any row is read.
        rows.reserve(std::min<std::size_t>(v.len, kMaxReservedRows));
        std::uint32_t el = at + 1;
        for (std::uint32_t n = 0; n < v.len; ++n) {
            // The row is appended first and filled in place. On failure the whole decode fails, so
            // the partial row is never returned.
            if (!to_row(el, rows.emplace_back())) return false;
            el = detail::next_sibling(arena_, el);
        }
        return true;
    }

    // Declaration order of each variant's fields; defaulted fields are optional.
    // `at` is where `v` stands in the arena; only lists need it.
    static bool assign_field(Decoder& d, L2Message& body, std::size_t f, const WireValue& v,
                             std::uint32_t at) {
        // Field indices come from field_of and stay below the shape's field count, so each default
        // branch is that variant's last field.
        switch (body.index()) {
            case 0: {
                auto& m = std::get<Depth>(body);
                switch (f) {
                    case 0:
                        return d.to_text(v, m.symbol);
                    case 1:
                        return d.to_i32(v, m.position);
                    case 2:
                        return d.to_i32(v, m.operation);
                    case 3:
                        return d.to_text(v, m.side);
                    case 4:
                        return d.to_f64(v, m.price);
                    case 5:
                        return d.to_i64(v, m.size);
                    default:
                        return d.to_text(v, m.exchange);
                }
            }
            case 1: {
                auto& m = std::get<Trade>(body);
                switch (f) {
                    case 0:
                        return d.to_text(v, m.symbol);
                    case 1:
                        return d.to_text(v, m.time);
                    case 2:
                        return d.to_f64(v, m.price);
                    case 3:
                        return d.to_i64(v, m.size);
                    default:
                        return d.to_text(v, m.exchange);
                }
            }
            case 2: {
                auto& m = std::get<RtVolume>(body);
                switch (f) {
                    case 0:
                        return d.to_text(v, m.symbol);
                    case 1:
                        return d.to_f64(v, m.total_volume);
                    default:
                        return d.to_f64(v, m.vwap);
                }
            }
            case 3: {
                auto& m = std::get<ContractInfo>(body);
                switch (f) {
                    case 0:
                        return d.to_text(v, m.symbol);
                    case 1:
                        return d.to_text(v, m.long_name);
                    case 2:
                        return d.to_text(v, m.industry);
                    default:
                        return d.to_text(v, m.category);
                }
            }
            case 4: {
                auto& m = std::get<Snapshot>(body);
                switch (f) {
                    case 0:
                        return d.to_text(v, m.symbol);
                    case 1:
                        return d.to_rows(v, at, m.bids);
                    default:
                        return d.to_rows(v, at, m.asks);
                }
            }
            case 5: {
                auto& m = std::get<DepthStatus>(body);
                return f == 0 ? d.to_text(v, m.symbol) : d.to_text(v, m.message);
            }
            default: {
                auto& m = std::get<Luld>(body);
                switch (f) {
                    case 0:
                        return d.to_text(v, m.symbol);
                    case 1:
                        return d.to_f64(v, m.limit_up);
                    case 2:
                        return d.to_f64(v, m.limit_down);
                    default:
                        return d.to_optional_text(v, m.indicator);
                }
            }
        }
    }

    // variant comes from variant_from_tag and is below 7; the default branch is Luld.
    static void emplace_variant(L2Message& body, std::size_t variant) {
        switch (variant) {
            case 0:
                body.emplace<Depth>();
                break;
            case 1:
                body.emplace<Trade>();
                break;
            case 2:
                body.emplace<RtVolume>();
                break;
            case 3:
                body.emplace<ContractInfo>();
                break;
            case 4:
                body.emplace<Snapshot>();
                break;
            case 5:
                body.emplace<DepthStatus>();
                break;
            default:
                body.emplace<Luld>();
                break;
        }
    }

    bool fill_variant(std::size_t variant, const Entries& e, L2Message& body) {
        // The body must hold the chosen alternative before fill_map runs, because assign_field
        // reads it with std::get.
        emplace_variant(body, variant);
        return fill_map(e, kShapes[variant], [&](std::size_t f, std::uint32_t at) {
            return assign_field(*this, body, f, arena_[at], at);
        });
    }

    // Shared with the caller; every arena index a decoder uses is relative to the arena's start.
    Arena& arena_;
    std::string error_;
    Reader reader_;
};

}  // namespace

Expected<L2Envelope, L2DecodeError> decode_l2_envelope(std::span<const std::uint8_t> bytes) {
    // One arena per thread: the hot path reuses it instead of allocating per message.
    thread_local Arena arena;
    // The destructor runs on every return path. It empties the arena and, if it grew past
    // kArenaKeep, swaps in a fresh one so the large buffer is freed.
    struct Trim {
        ~Trim() {
            arena.clear();
            if (arena.capacity() > kArenaKeep) Arena().swap(arena);
        }
    } trim;
    L2Envelope env;
    // Both decoders index from 0, so the arena must be empty before each one starts.
    arena.clear();
    if (Decoder(bytes, arena).decode_fast(env)) return env;
    // The fast pass may have left arena nodes and a partly filled body, so both are reset before
    // the full pass.
    arena.clear();
    env = L2Envelope{};
    Decoder full(bytes, arena);
    if (full.decode_envelope(env)) return env;
    // Only the full pass produces error text; the fast pass's outcome is discarded.
    return unexpected(L2DecodeError{std::move(full.error())});
}

}  // namespace ladderscope::l2
