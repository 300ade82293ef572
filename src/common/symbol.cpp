#include "common/symbol.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace ladderscope {

std::string uppercase_symbol(std::string_view symbol) {
    // ICU's root-locale mapping is the full, locale-independent one.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(symbol.data(), static_cast<std::int32_t>(symbol.size())));
    text.toUpper(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace ladderscope
