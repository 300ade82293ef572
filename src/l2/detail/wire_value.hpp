#pragma once

// One buffered MessagePack value. Values live in a flat arena in pre-order: a
// container's children follow it and `end` is the index just past its
// subtree, so nothing is allocated per container and texts stay in the
// message buffer until a field takes them.

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ladderscope::l2::detail {

// Kinds follow the wire form, not the value: an int 8 holding 5 is I8.
enum class Kind : std::uint8_t {
    Bool,
    U8,
    U16,
    U32,
    U64,
    I8,
    I16,
    I32,
    I64,
    F32,
    F64,
    Nil,
    Text,
    Bytes,
    Array,
    Map,
    Ext
};

struct WireValue {
    Kind kind = Kind::Nil;
    std::int8_t ext_type = 0;
    std::uint32_t len =
        0;  // payload bytes (text, bytes, ext) or element count (array, map entries)
    std::uint32_t end = 0;  // containers: arena index one past the subtree
    union {
        bool b;
        std::uint64_t u;
        std::int64_t i;
        float f32;
        double f64;
        const std::uint8_t* data;
    };

    WireValue() : u(0) {}
    bool is_container() const { return kind == Kind::Array || kind == Kind::Map; }
    std::string_view bytes() const { return {reinterpret_cast<const char*>(data), len}; }
};

using Arena = std::vector<WireValue>;

// Arena index of the value after the one at `i` (skipping its subtree).
inline std::uint32_t next_sibling(const Arena& arena, std::uint32_t i) {
    return arena[i].is_container() ? arena[i].end : i + 1;
}

// Reads values from one message: position, end and the nesting budget.
// Every read returns false on failure and leaves the error text in `error`.
class Reader {
  public:
    Reader(const std::uint8_t* begin, const std::uint8_t* end, Arena& arena, std::string& error)
        : p_(begin), end_(end), arena_(arena), error_(error) {}

    bool read_marker(std::uint8_t& marker) {
        if (p_ == end_) return fail("IO error while reading marker: failed to fill whole buffer");
        marker = *p_++;
        return true;
    }
    // The fixed parts of the value that starts with `marker`, and the payload of
    // a text or byte string; containers get their count, extensions their
    // length and type, but no contents.
    bool read_header(std::uint8_t marker, WireValue& out) {
        // The forms relay messages are made of, inline; everything else out of line.
        if (marker <= 0x7f) {
            out.kind = Kind::U8;
            out.u = marker;
            return true;
        }
        if ((marker & 0xe0) == 0xa0) {
            const std::uint32_t n = marker & 0x1f;
            if (static_cast<std::size_t>(end_ - p_) < n) return read_header_rest(marker, out);
            out.kind = Kind::Text;
            out.len = n;
            out.data = p_;
            p_ += n;
            std::uint8_t any = 0;
            for (std::uint32_t k = 0; k < n; ++k) any |= out.data[k];
            if (any >= 0x80) classify_text(out);
            return true;
        }
        if ((marker & 0xe0) == 0x80) {
            out.kind = marker < 0x90 ? Kind::Map : Kind::Array;
            out.len = marker & 0x0f;
            return true;
        }
        if (marker == 0xcb && end_ - p_ >= 8) {
            std::uint64_t bits = 0;
            for (int k = 0; k < 8; ++k) bits = (bits << 8) | p_[k];
            p_ += 8;
            out.kind = Kind::F64;
            out.f64 = std::bit_cast<double>(bits);
            return true;
        }
        if (marker == 0xcd && end_ - p_ >= 2) {
            out.kind = Kind::U16;
            out.u = static_cast<std::uint64_t>(p_[0]) << 8 | p_[1];
            p_ += 2;
            return true;
        }
        return read_header_rest(marker, out);
    }
    // One whole value of any kind, appended to the arena.
    bool read_wire_value();
    // Opens a container level (false: "depth limit exceeded") and closes it.
    void unread_marker() { --p_; }
    bool enter() {
        if (budget_ <= 1) return fail("depth limit exceeded");
        --budget_;
        return true;
    }
    void leave() { ++budget_; }
    bool read_ext_payload(WireValue& v);
    void reserve_children(std::uint64_t nodes);

    bool fail(std::string text) {
        error_ = std::move(text);
        return false;
    }

  private:
    bool read_header_rest(std::uint8_t marker, WireValue& out);
    static void classify_text(WireValue& v);
    bool take_fixed(std::size_t n, const std::uint8_t*& at);
    bool take_payload(std::uint64_t n, const std::uint8_t*& at);

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    Arena& arena_;
    std::string& error_;
    int budget_ = 1024;
};

}  // namespace ladderscope::l2::detail
