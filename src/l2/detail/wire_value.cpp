/*
 * Decodes one MessagePack value and its whole subtree into the reader's arena, in pre-order.
 * read_wire_value reads a marker and lets read_header fill the new node in place. read_header
 * takes the common forms inline and passes the rest to read_header_rest. For an array or map it
 * then recurses once per child and records where the subtree ends. Every byte request goes through
 * take_fixed or take_payload, which check the remaining length before advancing; a failure leaves
 * its text in the shared error string and returns false up the whole recursion.
 */
#include "l2/detail/wire_value.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "l2/detail/text.hpp"

namespace ladderscope::l2::detail {
namespace {

// Caps how many nodes one declared count may pre-reserve, so a huge count in a short message
// cannot force a huge allocation; the arena still grows normally if the children really arrive.
constexpr std::uint64_t kMaxReservedNodes = 32768;  // ~1 MiB up front whatever a count claims

// Builds the value in the unsigned type so shifts never touch a sign bit, then reinterprets it as
// T, e.g. bytes ff fe read as int16_t give -2.
template <class T>
T load_be(const std::uint8_t* at) {
    std::make_unsigned_t<T> u = 0;
    for (std::size_t k = 0; k < sizeof(T); ++k) u = static_cast<decltype(u)>((u << 8) | at[k]);
    return static_cast<T>(u);
}

}  // namespace

// For fixed-width fields: checks that n bytes remain, hands back their start in `at` and advances;
// on a short buffer the position stays where it was.
bool Reader::take_fixed(std::size_t n, const std::uint8_t*& at) {
    if (static_cast<std::size_t>(end_ - p_) < n) {
        return fail("IO error while reading data: failed to fill whole buffer");
    }
    at = p_;
    p_ += n;
    return true;
}

// Same check for payloads whose length comes from the wire, compared in 64 bits so no length can
// wrap; the different error text tells a truncated payload from a truncated header.
bool Reader::take_payload(std::uint64_t n, const std::uint8_t*& at) {
    if (static_cast<std::uint64_t>(end_ - p_) < n) {
        return fail("IO error while reading data: unexpected end of file");
    }
    at = p_;
    p_ += n;
    return true;
}

// Grows at least by doubling to keep growth amortised, but adds no more than kMaxReservedNodes to
// the current size; e.g. size 10, capacity 16, 100 children: want 110 > 16, reserve max(110, 32) =
// 110.
void Reader::reserve_children(std::uint64_t nodes) {
    std::uint64_t want = arena_.size() + std::min(nodes, kMaxReservedNodes);
    if (want > arena_.capacity()) {
        arena_.reserve(std::max<std::uint64_t>(want, 2 * arena_.capacity()));
    }
}

// Reached only after an OR over the bytes found one at 0x80 or above; invalid UTF-8 is kept as
// Bytes rather than rejected.
void Reader::classify_text(WireValue& v) {
    if (!is_valid_utf8(v.bytes())) v.kind = Kind::Bytes;
}

// Decodes every marker, including those read_header takes inline when enough bytes remain; the
// lambdas share `at` and `out`, so each case is one chain that stops at the first failure.
bool Reader::read_header_rest(std::uint8_t m, WireValue& out) {
    const std::uint8_t* at = nullptr;
    auto length = [&](std::size_t width, std::uint32_t& len) {
        if (!take_fixed(width, at)) return false;
        len = width == 1   ? *at
              : width == 2 ? load_be<std::uint16_t>(at)
                           : load_be<std::uint32_t>(at);
        return true;
    };
    // Points out.data into the message buffer without copying; text that fails UTF-8 validation is
    // downgraded to Bytes.
    auto str = [&](Kind kind, std::uint32_t len) {
        if (!take_payload(len, at)) return false;
        out.kind = kind;
        out.len = len;
        out.data = at;
        if (kind == Kind::Text && !is_valid_utf8(out.bytes())) out.kind = Kind::Bytes;
        return true;
    };
    // Reads only the signed type byte; the len payload bytes are claimed later by read_ext_payload
    // from read_wire_value.
    auto ext = [&](std::uint32_t len) {
        if (!take_fixed(1, at)) return false;
        out.kind = Kind::Ext;
        out.ext_type = static_cast<std::int8_t>(*at);
        out.len = len;
        return true;
    };
    // The dummy second argument only selects T; signed types land in out.i and unsigned in out.u,
    // so values are sign- or zero-extended to 64 bits.
    auto number = [&]<class T>(Kind kind, T) {
        if (!take_fixed(sizeof(T), at)) return false;
        out.kind = kind;
        T v = load_be<T>(at);
        if constexpr (std::is_unsigned_v<T>) {
            out.u = v;
        } else {
            out.i = v;
        }
        return true;
    };

    if (m <= 0x7f) {
        out.kind = Kind::U8;
        out.u = m;
        return true;
    }
    // Negative fixint: the marker byte is the value, e.g. 0xff reads as -1.
    if (m >= 0xe0) {
        out.kind = Kind::I8;
        out.i = static_cast<std::int8_t>(m);
        return true;
    }
    if (m <= 0x8f) {
        out.kind = Kind::Map;
        out.len = m & 0x0f;
        return true;
    }
    if (m <= 0x9f) {
        out.kind = Kind::Array;
        out.len = m & 0x0f;
        return true;
    }
    // fixstr: the low five bits give a length of 0 to 31.
    if (m <= 0xbf) return str(Kind::Text, m & 0x1f);

    std::uint32_t len = 0;
    switch (m) {
        case 0xc0:
            out.kind = Kind::Nil;
            return true;
        case 0xc1:
            return fail("wrong msgpack marker Reserved");
        case 0xc2:
            out.kind = Kind::Bool;
            out.b = false;
            return true;
        case 0xc3:
            out.kind = Kind::Bool;
            out.b = true;
            return true;
        case 0xc4:
            return length(1, len) && str(Kind::Bytes, len);
        case 0xc5:
            return length(2, len) && str(Kind::Bytes, len);
        case 0xc6:
            return length(4, len) && str(Kind::Bytes, len);
        case 0xc7:
            return length(1, len) && ext(len);
        case 0xc8:
            return length(2, len) && ext(len);
        case 0xc9:
            return length(4, len) && ext(len);
        case 0xca:
            if (!take_fixed(4, at)) return false;
            out.kind = Kind::F32;
            out.f32 = std::bit_cast<float>(load_be<std::uint32_t>(at));
            return true;
        case 0xcb:
            if (!take_fixed(8, at)) return false;
            out.kind = Kind::F64;
            out.f64 = std::bit_cast<double>(load_be<std::uint64_t>(at));
            return true;
        case 0xcc:
            return number(Kind::U8, std::uint8_t{});
        case 0xcd:
            return number(Kind::U16, std::uint16_t{});
        case 0xce:
            return number(Kind::U32, std::uint32_t{});
        case 0xcf:
            return number(Kind::U64, std::uint64_t{});
        case 0xd0:
            return number(Kind::I8, std::int8_t{});
        case 0xd1:
            return number(Kind::I16, std::int16_t{});
        case 0xd2:
            return number(Kind::I32, std::int32_t{});
        case 0xd3:
            return number(Kind::I64, std::int64_t{});
        case 0xd4:
            return ext(1);
        case 0xd5:
            return ext(2);
        case 0xd6:
            return ext(4);
        case 0xd7:
            return ext(8);
        case 0xd8:
            return ext(16);
        case 0xd9:
            return length(1, len) && str(Kind::Text, len);
        case 0xda:
            return length(2, len) && str(Kind::Text, len);
        case 0xdb:
            return length(4, len) && str(Kind::Text, len);
        case 0xdc:
            if (!length(2, len)) return false;
            out.kind = Kind::Array;
            out.len = len;
            return true;
        case 0xdd:
            if (!length(4, len)) return false;
            out.kind = Kind::Array;
            out.len = len;
            return true;
        case 0xde:
            if (!length(2, len)) return false;
            out.kind = Kind::Map;
            out.len = len;
            return true;
        // After the cases above only 0xdf, the 4-byte map, remains.
        default:
            if (!length(4, len)) return false;
            out.kind = Kind::Map;
            out.len = len;
            return true;
    }
}

bool Reader::read_ext_payload(WireValue& v) {
    const std::uint8_t* at = nullptr;
    if (!take_payload(v.len, at)) return false;
    v.data = at;
    return true;
}

bool Reader::read_wire_value() {
    std::uint8_t m = 0;
    if (!read_marker(m)) return false;
    // Filled in place: copying a freshly written node costs a store-forwarding stall.
    const auto self = static_cast<std::uint32_t>(arena_.size());
    if (!read_header(m, arena_.emplace_back())) return false;
    WireValue& v = arena_[self];
    // An extension takes a depth level while its payload is claimed, so it is refused like a
    // container once the budget is spent.
    if (v.kind == Kind::Ext) {
        if (!enter() || !read_ext_payload(v)) return false;
        leave();
        return true;
    }
    if (!v.is_container()) return true;
    if (!enter()) return false;
    // Each map entry is a key node and a value node, so a fixmap of 3 has 6 children; the product
    // is taken in 64 bits, so a 4-byte count cannot overflow.
    const std::uint64_t children = v.kind == Kind::Map ? 2ull * v.len : v.len;
    reserve_children(children);
    for (std::uint64_t k = 0; k < children; ++k) {
        if (!read_wire_value()) return false;
    }
    // Indexed again instead of through v because the child reads above may have reallocated the
    // arena.
    arena_[self].end = static_cast<std::uint32_t>(arena_.size());
    leave();
    return true;
}

}  // namespace ladderscope::l2::detail
