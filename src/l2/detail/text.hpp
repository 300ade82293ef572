#pragma once

// The texts that describe a failed decode: value phrases, marker names and
// UTF-8 faults.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "l2/detail/wire_value.hpp"

namespace ladderscope::l2::detail {

struct Utf8Fault {
    std::size_t valid_up_to = 0;
    std::size_t error_len = 0;  // 0: the text ends inside a sequence
};

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) {
    // Keys and symbols are short and ASCII: one OR over the bytes settles them.
    if (bytes.size() <= 16) {
        unsigned char any = 0;
        for (char c : bytes) any |= static_cast<unsigned char>(c);
        if (any < 0x80) return true;
    }
    return !find_utf8_fault(bytes).has_value();
}
std::string describe_utf8_fault(const Utf8Fault& fault);
// Invalid sequences replaced by U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

// Shortest text that reads back as the same double, in positional notation,
// ".0" added when it has no decimal point.
std::string float_text(double v);
// Double-quoted, with backslash escapes and \u{..} for non-printable characters.
std::string quoted_text(std::string_view utf8);
std::string marker_name(std::uint8_t marker);
// "integer `5`", "string \"x\"", "map", ... for invalid-type and invalid-value texts.
std::string value_phrase(const WireValue& v);

}  // namespace ladderscope::l2::detail
