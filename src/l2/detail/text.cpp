/*
 * Produces the text that decode errors quote: UTF-8 fault location and description, lossy
 * conversion of bytes to text, float and quoted-string formatting, MessagePack marker names, and
 * short phrases naming a decoded value. find_utf8_fault feeds both describe_utf8_fault and
 * utf8_lossy. value_phrase builds on float_text and quoted_text. None of the functions keep state
 * between calls.
 */
#include "l2/detail/text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/utf8.hpp"

namespace ladderscope::l2::detail {
namespace {

// Code points that print as \u{..}: controls, format characters, separators
// other than the plain space, private use and noncharacters.
bool is_printable(char32_t c) {
    // C0 controls, DEL, the C1 controls and U+00A0 (no-break space) print escaped.
    if (c < 0x20 || (c >= 0x7f && c <= 0xa0)) return false;
    if (c == 0xad || c == 0x61c || c == 0x6dd || c == 0x70f || c == 0x8e2 || c == 0x1680 ||
        c == 0x180e || c == 0x202f || c == 0x205f || c == 0x3000 || c == 0xfeff) {
        return false;
    }
    if ((c >= 0x600 && c <= 0x605) || (c >= 0x890 && c <= 0x891) || (c >= 0x2000 && c <= 0x200f) ||
        (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) ||
        (c >= 0xfff9 && c <= 0xfffb) || (c >= 0xe000 && c <= 0xf8ff) ||
        (c >= 0xfdd0 && c <= 0xfdef) || (c >= 0xe0000 && c <= 0xe007f) || c >= 0xf0000) {
        return false;
    }
    // Catches the two noncharacters at the end of every plane, such as U+FFFE, U+FFFF and U+1FFFE.
    return (c & 0xfffe) != 0xfffe;
}

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Plain ASCII runs are the common case; skip them eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            // Any byte with its high bit set stops the fast skip, and the byte-wise path takes
            // over from there.
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const Utf8Char c = next_utf8(text.substr(i));
        // valid_up_to is the offset of the bad sequence. An error length of 0 marks a sequence cut
        // off by the end of the text, and otherwise next_utf8's size is used.
        if (c.code_point < 0) return Utf8Fault{i, c.cut_off ? 0 : c.size};
        i += c.size;
    }
    return std::nullopt;
}

std::string describe_utf8_fault(const Utf8Fault& f) {
    // A cut-off tail has no length to report, only where it starts.
    if (f.error_len == 0) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(f.valid_up_to);
    }
    return "invalid utf-8 sequence of " + std::to_string(f.error_len) + " bytes from index " +
           std::to_string(f.valid_up_to);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        auto fault = find_utf8_fault(bytes);
        if (!fault) {
            out.append(bytes);
            break;
        }
        out.append(bytes.substr(0, fault->valid_up_to));
        // Each fault becomes one U+FFFD, written out as its UTF-8 bytes.
        out.append("\xEF\xBF\xBD");
        const std::size_t skip =
            fault->error_len == 0 ? bytes.size() : fault->valid_up_to + fault->error_len;
        bytes.remove_prefix(skip);
    }
    return out;
}

std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Shortest round-trip digits come from the scientific form; lay them out
    // positionally ourselves so that large and tiny values print without an exponent.
    char buf[64];
    // Scientific output has the form d.ddde±x, with an optional leading minus and no dot when
    // there is a single digit.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // from_chars does not accept a leading '+', so it is removed first.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
    // value = d.ddd * 10^exp10
    if (exp10 >= 0) {
        const auto int_len = static_cast<std::size_t>(exp10) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, int_len);
            out += '.';
            out += digits.substr(int_len);
        }
    } else {
        out += "0.";
        // Negative exponent: 1.25e-3 becomes "0." plus two zeros plus "125", that is "0.00125".
        out.append(static_cast<std::size_t>(-exp10 - 1), '0');
        out += digits;
    }
    return out;
}

std::string quoted_text(std::string_view utf8) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < utf8.size()) {
        // Only text values, valid UTF-8, are quoted; a bad sequence would be copied unchanged.
        const Utf8Char next = next_utf8(utf8.substr(i));
        const std::size_t width = next.size;
        // A bad sequence is classified as U+FFFD, which counts as printable, so its original bytes
        // are appended.
        const char32_t c = next.code_point < 0 ? U'\uFFFD' : static_cast<char32_t>(next.code_point);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                // Printable characters are copied as their original bytes rather than re-encoded.
                if (is_printable(c)) {
                    out.append(utf8.substr(i, width));
                } else {
                    char hex[16];
                    auto r =
                        std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16);
                    out += "\\u{";
                    out.append(hex, r.ptr);
                    out += '}';
                }
        }
        i += width;
    }
    out += '"';
    return out;
}

std::string marker_name(std::uint8_t m) {
    auto sized = [m](const char* name, int size) {
        return std::string(name) + "(" + std::to_string(size) + ")";
    };
    // Fixed-size families put their embedded count or value in parentheses, for example 0x93
    // becomes FixArray(3).
    if (m <= 0x7f) return sized("FixPos", m);
    if (m <= 0x8f) return sized("FixMap", m & 0x0f);
    if (m <= 0x9f) return sized("FixArray", m & 0x0f);
    if (m <= 0xbf) return sized("FixStr", m & 0x1f);
    // Shows the signed value, for example 0xff becomes FixNeg(-1).
    if (m >= 0xe0) return sized("FixNeg", static_cast<std::int8_t>(m));
    static constexpr const char* names[] = {
        "Null",     "Reserved", "False", "True",  "Bin8",    "Bin16",   "Bin32",   "Ext8",
        "Ext16",    "Ext32",    "F32",   "F64",   "U8",      "U16",     "U32",     "U64",
        "I8",       "I16",      "I32",   "I64",   "FixExt1", "FixExt2", "FixExt4", "FixExt8",
        "FixExt16", "Str8",     "Str16", "Str32", "Array16", "Array32", "Map16",   "Map32"};
    // The remaining markers 0xc0 to 0xdf each index one of these 32 names in marker order.
    return names[m - 0xc0];
}

std::string value_phrase(const WireValue& v) {
    switch (v.kind) {
        case Kind::Bool:
            return v.b ? "boolean `true`" : "boolean `false`";
        case Kind::U8:
        case Kind::U16:
        case Kind::U32:
        case Kind::U64:
            return "integer `" + std::to_string(v.u) + "`";
        case Kind::I8:
        case Kind::I16:
        case Kind::I32:
        case Kind::I64:
            return "integer `" + std::to_string(v.i) + "`";
        case Kind::F32:
            return "floating point `" + float_text(static_cast<double>(v.f32)) + "`";
        case Kind::F64:
            return "floating point `" + float_text(v.f64) + "`";
        case Kind::Nil:
            return "unit value";
        case Kind::Text:
            return "string " + quoted_text(v.bytes());
        case Kind::Bytes:
            return "byte array";
        case Kind::Array:
            return "sequence";
        case Kind::Map:
            return "map";
        case Kind::Ext:
            return "newtype struct";
    }
    // Reached only for a Kind value outside the listed cases.
    return "unit value";
}

}  // namespace ladderscope::l2::detail
