/*
 * Builds MessagePack byte strings for decoder test cases. Payload is a growable byte buffer that
 * joins with + and +=, compares by bytes and prints as hex in failure messages. Each free function
 * yields one encoded value. The msgpuck-backed ones size a scratch buffer with mp_sizeof_* and
 * encode into it through detail::encoded; the fixed-form ones write a marker byte and a big-endian
 * value through detail::marker_be. array and map write a count header and then append Payloads
 * that are already encoded, so nesting is just composition. Entries lists describe whole messages,
 * can be edited with with and without, and become bytes through map; error_text runs the decoder
 * on the result.
 */
#pragma once

// Builds MessagePack payloads for the decoder tests so that cases read as data.
// The smallest-form helpers go through msgpuck, an encoder independent of the
// decoder under test; the fixed-form helpers (u16, i8, ext, ...) spell the bytes
// out because there the exact wire form is what a case is about.

#include <msgpuck.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "l2/decode.hpp"

namespace ladderscope::l2::mp {

// Holds the encoded bytes of one value or of several values in a row. Because the text
// constructors encode their argument as a msgpack str, a bare string literal inside an Entries or
// array brace list becomes a str value.
class Payload {
  public:
    Payload() = default;
    // Text is by far the most common key and value, so it converts implicitly.
    Payload(const char* text);
    Payload(std::string_view text);
    Payload(const std::string& text);

    // Appends the other payload's bytes in order; this is how a container header gets followed by
    // its encoded elements.
    Payload& operator+=(const Payload& other) {
        bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
        return *this;
    }
    // Takes the left operand by value, so its copy is the one extended and returned and neither
    // argument changes.
    friend Payload operator+(Payload a, const Payload& b) { return a += b; }
    // The defaulted equality compares the byte vectors, so two payloads are equal only when their
    // wire forms match byte for byte; with and without rely on this to find keys.
    friend bool operator==(const Payload&, const Payload&) = default;

    void push(std::uint8_t b) { bytes_.push_back(b); }
    // Writes the low width bytes of v, most significant first. For example, v = 0x1234 with width
    // 2 gives 12 34, while width 1 keeps only 34.
    void push_be(std::uint64_t v, int width) {
        for (int i = width - 1; i >= 0; --i)
            bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void push_bytes(std::string_view s) { bytes_.insert(bytes_.end(), s.begin(), s.end()); }

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

    // Renders lowercase two-digit hex separated by spaces, for assertion output. A payload over 80
    // bytes stops after 64 bytes and appends the total, so a 100-byte payload shows 64 bytes and
    // then "... (100 bytes)". Payloads of 65 to 80 bytes print whole.
    std::string hex() const {
        std::string out;
        // Room for " ff" plus the terminator.
        char buf[4];
        for (std::size_t i = 0; i < bytes_.size(); ++i) {
            if (i == 64 && bytes_.size() > 80) {
                out += "... (" + std::to_string(bytes_.size()) + " bytes)";
                break;
            }
            std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : " %02x", bytes_[i]);
            out += buf;
        }
        return out;
    }

  private:
    std::vector<std::uint8_t> bytes_;
};

namespace detail {

// Allocates exactly the size msgpuck reports and lets encode write from the start. Only the bytes
// up to the returned end pointer are kept.
template <class Encode>
Payload encoded(std::size_t size, Encode encode) {
    std::vector<char> buf(size);
    char* end = encode(buf.data());
    Payload p;
    p.push_bytes(std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data())));
    return p;
}

// One marker byte followed by v in width big-endian bytes; the fixed-form helpers below are built
// from this.
inline Payload marker_be(std::uint8_t marker, std::uint64_t v, int width) {
    Payload p;
    p.push(marker);
    p.push_be(v, width);
    return p;
}

}  // namespace detail

// --- smallest forms, through msgpuck ---

inline Payload str(std::string_view s) {
    // The length is narrowed to 32 bits, the type msgpuck's str functions take.
    const auto len = static_cast<std::uint32_t>(s.size());
    return detail::encoded(mp_sizeof_str(len),
                           [&](char* d) { return mp_encode_str(d, s.data(), len); });
}

// Delegates to str, so every text constructor yields the smallest str form for the text's length.
inline Payload::Payload(const char* text) : Payload(str(text)) {}
inline Payload::Payload(std::string_view text) : Payload(str(text)) {}
inline Payload::Payload(const std::string& text) : Payload(str(text)) {}

inline Payload bin(std::string_view s) {
    const auto len = static_cast<std::uint32_t>(s.size());
    return detail::encoded(mp_sizeof_bin(len),
                           [&](char* d) { return mp_encode_bin(d, s.data(), len); });
}

inline Payload num(std::uint64_t v) {
    return detail::encoded(mp_sizeof_uint(v), [&](char* d) { return mp_encode_uint(d, v); });
}

// Negative values only, as msgpuck's int encoder demands.
inline Payload neg(std::int64_t v) {
    return detail::encoded(mp_sizeof_int(v), [&](char* d) { return mp_encode_int(d, v); });
}

inline Payload f64(double v) {
    return detail::encoded(mp_sizeof_double(v), [&](char* d) { return mp_encode_double(d, v); });
}

inline Payload f32(float v) {
    return detail::encoded(mp_sizeof_float(v), [&](char* d) { return mp_encode_float(d, v); });
}

inline Payload nil() {
    return detail::encoded(mp_sizeof_nil(), [](char* d) { return mp_encode_nil(d); });
}

inline Payload boolean(bool v) {
    return detail::encoded(mp_sizeof_bool(v), [&](char* d) { return mp_encode_bool(d, v); });
}

inline Payload array_header(std::uint32_t n) {
    return detail::encoded(mp_sizeof_array(n), [&](char* d) { return mp_encode_array(d, n); });
}

inline Payload map_header(std::uint32_t n) {
    return detail::encoded(mp_sizeof_map(n), [&](char* d) { return mp_encode_map(d, n); });
}

// The header counts the list's elements. An element that is itself several concatenated values
// still counts as one.
inline Payload array(std::initializer_list<Payload> elements) {
    Payload p = array_header(static_cast<std::uint32_t>(elements.size()));
    for (const auto& e : elements) p += e;
    return p;
}

using Entries = std::vector<std::pair<Payload, Payload>>;

// The header counts pairs, and each pair adds its key bytes and then its value bytes. Duplicate
// keys are written exactly as given.
inline Payload map(const Entries& entries) {
    Payload p = map_header(static_cast<std::uint32_t>(entries.size()));
    for (const auto& [k, v] : entries) p += k + v;
    return p;
}

// --- exact wire forms ---

inline Payload raw(std::initializer_list<std::uint8_t> bytes) {
    Payload p;
    for (auto b : bytes) p.push(b);
    return p;
}

inline Payload u8(std::uint8_t v) {
    return detail::marker_be(0xcc, v, 1);
}
inline Payload u16(std::uint16_t v) {
    return detail::marker_be(0xcd, v, 2);
}
inline Payload u32(std::uint32_t v) {
    return detail::marker_be(0xce, v, 4);
}
inline Payload u64(std::uint64_t v) {
    return detail::marker_be(0xcf, v, 8);
}
// Signed values are reinterpreted as unsigned of the same width before writing. For example,
// i8(-1) gives d0 ff and i16(-2) gives d1 ff fe.
inline Payload i8(std::int8_t v) {
    return detail::marker_be(0xd0, static_cast<std::uint8_t>(v), 1);
}
inline Payload i16(std::int16_t v) {
    return detail::marker_be(0xd1, static_cast<std::uint16_t>(v), 2);
}
inline Payload i32(std::int32_t v) {
    return detail::marker_be(0xd2, static_cast<std::uint32_t>(v), 4);
}
inline Payload i64(std::int64_t v) {
    return detail::marker_be(0xd3, static_cast<std::uint64_t>(v), 8);
}

// Always uses the 0xd9 form with a one-byte length, even for text short enough for the smaller
// fixstr form.
inline Payload str8(std::string_view s) {
    Payload p = detail::marker_be(0xd9, s.size(), 1);
    p.push_bytes(s);
    return p;
}

// fixext for the sizes that have one, else the smallest ext form.
inline Payload ext(std::int8_t type, std::string_view data) {
    // Data of 1, 2, 4, 8 or 16 bytes uses a fixext marker with no length. Any other size,
    // including 0, uses ext with the length in 1, 2 or 4 bytes; 3 bytes of data give c7 03, then
    // the type byte, then the data.
    Payload p;
    const std::size_t n = data.size();
    switch (n) {
        case 1:
            p.push(0xd4);
            break;
        case 2:
            p.push(0xd5);
            break;
        case 4:
            p.push(0xd6);
            break;
        case 8:
            p.push(0xd7);
            break;
        case 16:
            p.push(0xd8);
            break;
        default:
            if (n <= 0xff) {
                p = detail::marker_be(0xc7, n, 1);
            } else if (n <= 0xffff) {
                p = detail::marker_be(0xc8, n, 2);
            } else {
                p = detail::marker_be(0xc9, n, 4);
            }
    }
    // In every form the type byte follows the marker and any length, and comes before the data.
    p.push(static_cast<std::uint8_t>(type));
    p.push_bytes(data);
    return p;
}

// --- entry lists of whole messages ---

// Replaces the value under a text key, or appends the pair when the key is absent.
inline Entries with(Entries entries, std::string_view key, Payload value) {
    // The key is compared in its encoded str form. Only the first matching entry is replaced, and
    // the list is taken by value, so the caller's copy is left unchanged.
    const Payload k = str(key);
    for (auto& [ek, ev] : entries) {
        if (ek == k) {
            ev = std::move(value);
            return entries;
        }
    }
    entries.emplace_back(k, std::move(value));
    return entries;
}

inline Entries without(Entries entries, std::string_view key) {
    const Payload k = str(key);
    // Removes every entry with this key, not just the first.
    std::erase_if(entries, [&](const auto& e) { return e.first == k; });
    return entries;
}

// A complete depth message that tests vary through with and without.
inline Entries depth_entries() {
    return {
        {"seq", num(1)},      {"type", "depth"},     {"symbol", "ABAT"},
        {"position", num(3)}, {"operation", num(1)}, {"side", "bid"},
        {"price", f64(10.5)}, {"size", num(200)},    {"exchange", "ARCA"},
    };
}

// Bids and asks arrive already encoded, so a test can pass arrays of rows or deliberately
// malformed values.
inline Entries snapshot_entries(Payload bids, Payload asks) {
    return {
        {"seq", num(1)},           {"type", "snapshot"},      {"symbol", "ABAT"},
        {"bids", std::move(bids)}, {"asks", std::move(asks)},
    };
}

inline Entries luld_entries() {
    return {
        {"seq", num(1)},         {"type", "luld"},          {"symbol", "ABAT"},
        {"limit_up", f64(12.5)}, {"limit_down", f64(9.75)},
    };
}

// A well-formed snapshot row in map form.
inline Entries row_entries() {
    return {
        {"position", num(0)}, {"side", "bid"},      {"price", f64(10.5)},
        {"size", num(200)},   {"exchange", "ARCA"},
    };
}

// --- running the decoder ---

inline std::string error_text(const Payload& p) {
    // Returns the decoder's error text, or "<decoded>" when decoding succeeds, so a test can
    // assert either outcome by comparing one string.
    auto r = decode_l2_envelope(p.bytes());
    if (r.has_value()) return "<decoded>";
    return r.error().text;
}

}  // namespace ladderscope::l2::mp
