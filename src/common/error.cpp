/*
 * Builds the standard-error text for an Error: the message first, then the causes, with each
 * cause's later lines indented to sit under its first line.
 */
#include "common/error.hpp"

#include <cstdio>
#include <string_view>

namespace ladderscope {
namespace {

// Writes each line of `text` followed by a newline and indents every line but the first, which the
// caller has already placed after its own prefix. For example, "a\nb" with a four-space indent
// gives "a\n    b\n".
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        if (start > 0) out += indent;
        out += text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        out += '\n';
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

}  // namespace

std::string error_report(const Error& error) {
    std::string out = "Error: " + error.message() + "\n";
    const auto& causes = error.causes();
    if (causes.empty()) return out;
    out += "\nCaused by:\n";
    if (causes.size() == 1) {
        out += "    ";
        append_indented(out, causes.front(), "    ");
        return out;
    }
    for (std::size_t i = 0; i < causes.size(); ++i) {
        char index[32];
        // %5zu right-aligns the index in five columns, so "    0: " is seven characters wide,
        // matching the seven-space indent of continuation lines.
        std::snprintf(index, sizeof index, "%5zu: ", i);
        out += index;
        append_indented(out, causes[i], "       ");
    }
    return out;
}

}  // namespace ladderscope
