#include "tui/buffer/buffer.hpp"

#include <algorithm>

#include <unicode/uchar.h>

#include "common/utf8.hpp"

namespace ladderscope::tui::buffer {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Combining marks beyond this are dropped, so no text can grow one cell without bound.
constexpr std::size_t kMaxSymbolBytes = 32;

// Decodes one code point at `pos` and advances it. Each byte of a bad sequence is a
// replacement character of its own, the columns that `text_width` promises for it.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {  // nearly every character of a frame
        ++pos;
        return b0;
    }
    const Utf8Char c = next_utf8(s.substr(pos));
    if (c.code_point < 0) {
        ++pos;
        return kReplacement;
    }
    pos += c.size;
    return static_cast<char32_t>(c.code_point);
}

bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
}

int code_point_width(char32_t cp) {
    if (is_control(cp)) return 0;
    if (cp < 0x7F) return 1;  // nearly every cell of a frame: spare it the property look-ups
    const auto c = static_cast<UChar32>(cp);
    const auto category = u_charType(c);
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR)
        return 0;
    if (cp >= 0x1160 && cp <= 0x11FF) return 0;  // Hangul vowels and finals join the syllable
    const auto eaw = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    return eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH ? 2 : 1;
}

const Cell kBlank{};

}  // namespace

Rect Rect::intersection(const Rect& other) const {
    const int l = std::max(left(), other.left());
    const int t = std::max(top(), other.top());
    const int r = std::min(right(), other.right());
    const int b = std::min(bottom(), other.bottom());
    if (r <= l || b <= t) return {l, t, 0, 0};
    return {l, t, r - l, b - t};
}

int text_width(std::string_view text) {
    int width = 0;
    for (std::size_t pos = 0; pos < text.size();)
        width += code_point_width(next_code_point(text, pos));
    return width;
}

Buffer::Buffer(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      cells_(static_cast<std::size_t>(width_) * height_) {}

const Cell& Buffer::cell(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return kBlank;
    return cells_[static_cast<std::size_t>(y) * width_ + x];
}

void Buffer::put(int x, int y, std::string_view symbol, Style style, int width) {
    // Never leave half of a wide character behind: the terminal would not show it either.
    if (at(x, y).is_continuation() && x > 0) at(x - 1, y).symbol = " ";
    const int last = x + width - 1;
    if (last + 1 < width_ && at(last + 1, y).is_continuation()) at(last + 1, y).symbol = " ";
    Cell& lead = at(x, y);
    lead.symbol.assign(symbol);
    lead.style = style;
    for (int i = x + 1; i <= last; ++i) {
        at(i, y).symbol.clear();
        at(i, y).style = style;
    }
}

int Buffer::set_string(int x, int y, std::string_view text, Style style, Rect clip) {
    clip = clip.intersection(area());
    if (y < clip.top() || y >= clip.bottom()) return 0;
    int written = 0;
    int last_x = -1;  // the cell that a combining mark joins
    std::string symbol;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t cp = next_code_point(text, pos);
        const int w = code_point_width(cp);
        if (w == 0) {
            if (last_x >= 0 && !is_control(cp)) {
                std::string& s = at(last_x, y).symbol;
                std::string mark;
                append_utf8(mark, cp);
                if (s.size() + mark.size() <= kMaxSymbolBytes) s += mark;
            }
            continue;
        }
        if (x < clip.left()) {
            x += w;
            last_x = -1;
            continue;
        }
        if (x + w > clip.right()) break;
        symbol.clear();
        append_utf8(symbol, cp);
        put(x, y, symbol, style, w);
        last_x = x;
        x += w;
        written += w;
    }
    return written;
}

int Buffer::set_string(int x, int y, std::string_view text, Style style) {
    return set_string(x, y, text, style, area());
}

void Buffer::fill(Rect area, std::string_view symbol, Style style) {
    area = area.intersection(this->area());
    for (int y = area.top(); y < area.bottom(); ++y)
        for (int x = area.left(); x < area.right(); ++x) put(x, y, symbol, style, 1);
}

void Buffer::clear(Rect area) {
    fill(area, " ", Style{});
}

std::string Buffer::row_text(int y) const {
    std::string out;
    for (int x = 0; x < width_; ++x) out += cell(x, y).symbol;
    return out;
}

}  // namespace ladderscope::tui::buffer
