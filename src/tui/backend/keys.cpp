/*
 * Turns raw terminal input into key and paste events. KeyDecoder::decode repeatedly asks parse for
 * one Step from the front of the buffered bytes: how many bytes it used, the key they made if any,
 * whether a bracketed paste starts, or that more bytes are needed. parse sends control bytes,
 * ASCII and UTF-8 to parse_plain, ESC [ to parse_csi and interpret_csi, ESC O to parse_ss3, and
 * otherwise treats ESC as an Alt prefix. Used bytes are erased from pending_; an incomplete tail
 * waits there for the next feed, or for flush to decide it with at_end set.
 */
#include "tui/backend/keys.hpp"

#include <algorithm>
#include <optional>

#include "common/utf8.hpp"

namespace ladderscope::tui::backend {
namespace {

// Everything before this marker in a paste is paste text.
constexpr std::string_view kPasteEnd = "\x1b[201~";
// A CSI sequence longer than this is garbage: no key sequence comes close.
constexpr std::size_t kMaxCsiBody = 64;

// Either `incomplete`, with nothing used and more bytes needed, or `used` bytes consumed, with a
// key, with the paste flag, or with neither when the bytes were dropped.
struct Step {
    std::size_t used = 0;
    std::optional<KeyEvent> key;
    bool paste_start = false;
    bool incomplete = false;
};

Step incomplete() {
    Step s;
    s.incomplete = true;
    return s;
}
Step skip(std::size_t n) {
    Step s;
    s.used = n;
    return s;
}
Step emit(std::size_t n, KeyEvent key) {
    Step s;
    s.used = n;
    s.key = key;
    return s;
}
Step emit(std::size_t n, KeyCode code, std::uint8_t modifiers = 0) {
    return emit(n, KeyEvent{code, 0, modifiers});
}
Step emit_char(std::size_t n, char32_t ch, std::uint8_t modifiers = 0) {
    return emit(n, KeyEvent{KeyCode::Char, ch, modifiers});
}

// F1 to F12 are consecutive in KeyCode, so n=1 gives F1 and n=12 gives F12.
KeyCode function_key(int n) {
    return static_cast<KeyCode>(static_cast<int>(KeyCode::F1) + n - 1);
}

Step parse_utf8(std::string_view s, bool at_end) {
    const Utf8Char c = next_utf8(s);
    // A negative code point marks bytes that made no character; unless they are a cut tail waiting
    // for more, skip drops c.size of them.
    if (c.code_point >= 0) return emit_char(c.size, static_cast<char32_t>(c.code_point));
    // The rest of a character cut by the read is still on its way.
    if (c.cut_off && !at_end) return incomplete();
    return skip(c.size);
}

Step parse_plain(std::string_view s, bool at_end) {
    const auto b = static_cast<unsigned char>(s[0]);
    switch (b) {
        // NUL becomes Ctrl+Space.
        case 0x00:
            return emit_char(1, U' ', kCtrl);
        case 0x08:
        case 0x7F:
            return emit(1, KeyCode::Backspace);
        case 0x09:
            return emit(1, KeyCode::Tab);
        case 0x0D:
            return emit(1, KeyCode::Enter);
        default:
            break;
    }
    // The remaining C0 bytes up to 0x1A become Ctrl+letter: 0x01 is Ctrl+a, 0x1A is Ctrl+z. ESC
    // (0x1B) never gets here, as parse takes it first.
    if (b <= 0x1A) return emit_char(1, U'a' + b - 1, kCtrl);
    // 0x1C to 0x1F become Ctrl+4 to Ctrl+7, so 0x1F is Ctrl+7.
    if (b >= 0x1C && b <= 0x1F) return emit_char(1, U'4' + b - 0x1C, kCtrl);
    if (b < 0x80) return emit_char(1, b);
    return parse_utf8(s, at_end);
}

// The modifier parameter is 1 plus a mask of Shift 1, Alt 2, Ctrl 4: parameter 6 gives mask 5,
// Shift|Ctrl. Below 2, including a left-out -1, means none.
std::uint8_t modifiers_from(int param) {
    if (param < 2) return 0;
    const int m = param - 1;
    return static_cast<std::uint8_t>(((m & 1) ? kShift : 0) | ((m & 2) ? kAlt : 0) |
                                     ((m & 4) ? kCtrl : 0));
}

Step interpret_csi(std::string_view body, char final_byte, std::size_t used) {
    // A body starting with a private marker byte, '<' to '?', is never a key and is dropped whole.
    if (!body.empty() && body.front() >= '<' && body.front() <= '?') return skip(used);
    std::vector<int> params;
    int value = -1;  // -1: the parameter was left out
    for (char c : body) {
        if (c == ';') {
            params.push_back(value);
            value = -1;
        } else if (c >= '0' && c <= '9') {
            // Clamped at 100000 so a long digit run cannot overflow int; ESC [ 1 ; 5 A yields
            // params {1, 5}.
            value = std::min((value < 0 ? 0 : value) * 10 + (c - '0'), 100000);
        } else {
            return skip(used);  // sub-parameters, intermediates: no key we know
        }
    }
    params.push_back(value);
    const int first = params[0];
    const std::uint8_t mods = params.size() > 1 ? modifiers_from(params[1]) : 0;
    // The cursor and Home/End/F1-F4 finals accept only an absent or 1 first parameter: ESC [ 1 ; 5
    // A is Ctrl+Up, ESC [ 2 A is dropped.
    const bool plain = first == -1 || first == 1;

    switch (final_byte) {
        case 'A':
            return plain ? emit(used, KeyCode::Up, mods) : skip(used);
        case 'B':
            return plain ? emit(used, KeyCode::Down, mods) : skip(used);
        case 'C':
            return plain ? emit(used, KeyCode::Right, mods) : skip(used);
        case 'D':
            return plain ? emit(used, KeyCode::Left, mods) : skip(used);
        case 'H':
            return plain ? emit(used, KeyCode::Home, mods) : skip(used);
        case 'F':
            return plain ? emit(used, KeyCode::End, mods) : skip(used);
        case 'P':
        case 'Q':
        case 'R':
        case 'S':
            return plain ? emit(used, function_key(final_byte - 'P' + 1), mods) : skip(used);
        case 'Z':
            // Back-tab always carries Shift, whatever its parameters say.
            return emit(used, KeyCode::BackTab, kShift);
        case '~':
            break;
        default:
            return skip(used);
    }
    // With '~' the first parameter picks the key; 200 opens a bracketed paste and makes no key
    // itself.
    switch (first) {
        case 1:
        case 7:
            return emit(used, KeyCode::Home, mods);
        case 2:
            return emit(used, KeyCode::Insert, mods);
        case 3:
            return emit(used, KeyCode::Delete, mods);
        case 4:
        case 8:
            return emit(used, KeyCode::End, mods);
        case 5:
            return emit(used, KeyCode::PageUp, mods);
        case 6:
            return emit(used, KeyCode::PageDown, mods);
        case 200: {
            Step s = skip(used);
            s.paste_start = true;
            return s;
        }
        default:
            break;
    }
    // The numbers skip 16 and 22: 11 to 15 are F1 to F5, 17 to 21 F6 to F10, 23 and 24 F11 and
    // F12, so ESC [ 17 ~ is F6.
    if (first >= 11 && first <= 15) return emit(used, function_key(first - 10), mods);
    if (first >= 17 && first <= 21) return emit(used, function_key(first - 11), mods);
    if (first == 23 || first == 24) return emit(used, function_key(first - 12), mods);
    return skip(used);
}

// `s` starts with ESC [.
Step parse_csi(std::string_view s) {
    // A third byte is needed to tell the ESC [ [ form apart.
    if (s.size() < 3) return incomplete();
    if (s[2] == '[') {  // the Linux console's F1 to F5
        if (s.size() < 4) return incomplete();
        if (s[3] >= 'A' && s[3] <= 'E') return emit(4, function_key(s[3] - 'A' + 1));
        return skip(4);
    }
    for (std::size_t i = 2; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // A byte in 0x40 to 0x7E ends the sequence; the body between ESC [ and it is interpreted
        // and all bytes through the final one are used, so ESC [ 3 ~ uses 4.
        if (c >= 0x40 && c <= 0x7E) return interpret_csi(s.substr(2, i - 2), s[i], i + 1);
        // A byte that cannot be part of the sequence ends it unread.
        if (c < 0x20 || c > 0x7E || i - 2 >= kMaxCsiBody) return skip(i);
    }
    // No final byte yet; parse decides what to do at the end of input.
    return incomplete();
}

// `s` starts with ESC O and has a third byte.
Step parse_ss3(std::string_view s) {
    switch (s[2]) {
        case 'P':
        case 'Q':
        case 'R':
        case 'S':
            return emit(3, function_key(s[2] - 'P' + 1));
        case 'A':
            return emit(3, KeyCode::Up);
        case 'B':
            return emit(3, KeyCode::Down);
        case 'C':
            return emit(3, KeyCode::Right);
        case 'D':
            return emit(3, KeyCode::Left);
        case 'H':
            return emit(3, KeyCode::Home);
        case 'F':
            return emit(3, KeyCode::End);
        default:
            break;
    }
    const auto c = static_cast<unsigned char>(s[2]);
    // A control or non-ASCII third byte is no part of the sequence: only ESC O is used, as Alt+O,
    // and that byte is parsed next.
    if (c < 0x20 || c > 0x7E) return emit_char(2, U'O', kAlt);
    // Any other printable third byte makes an unknown sequence, and all three bytes are dropped.
    return skip(3);
}

// One key (or nothing) from the front of `s`, which is not empty. At the end of the input
// nothing is left incomplete. `allow_alt` keeps an ESC prefix from nesting.
Step parse(std::string_view s, bool at_end, bool allow_alt) {
    if (s[0] != '\x1b') return parse_plain(s, at_end);
    if (s.size() == 1) return at_end ? emit(1, KeyCode::Esc) : incomplete();
    if (s[1] == '[') {
        Step st = parse_csi(s);
        // At the end of input a cut CSI is dropped whole, except a bare ESC [, which becomes
        // Alt+[.
        if (st.incomplete && at_end)
            return s.size() == 2 ? emit_char(2, U'[', kAlt) : skip(s.size());
        return st;
    }
    if (s[1] == 'O') {
        if (s.size() == 2) return at_end ? emit_char(2, U'O', kAlt) : incomplete();
        return parse_ss3(s);
    }
    // Inside an Alt prefix an ESC that starts no sequence is a plain Esc, so ESC ESC x decodes as
    // Alt+Esc, then x.
    if (!allow_alt) return emit(1, KeyCode::Esc);
    // The rest is parsed on its own and gets Alt added, one byte more used: ESC a is Alt+a over 2
    // bytes, ESC ESC [ A is Alt+Up over 4.
    Step inner = parse(s.substr(1), at_end, false);
    // An incomplete inner step keeps the ESC waiting with it.
    if (inner.incomplete) return inner;
    inner.used += 1;
    if (inner.key) inner.key->modifiers |= kAlt;
    return inner;
}

}  // namespace

// pos counts the bytes decided; only those are erased at the end, so a cut tail is parsed again
// from its start next time. Inside a paste nothing but kPasteEnd is looked for.
void KeyDecoder::decode(bool at_end, std::vector<Event>& out) {
    const std::string_view all = pending_;
    std::size_t pos = 0;
    while (pos < all.size()) {
        if (in_paste_) {
            const std::size_t end = all.find(kPasteEnd, pos);
            if (end == std::string_view::npos) {
                // The pasted text is dropped as it comes; only a possible start of the end
                // marker is kept.
                std::size_t keep = std::min(kPasteEnd.size() - 1, all.size() - pos);
                // The longest tail that begins the marker stays: if the bytes end in ESC [ 2,
                // three stay, and the marker matches once 0 1 ~ arrive.
                while (keep > 0 && all.substr(all.size() - keep) != kPasteEnd.substr(0, keep))
                    --keep;
                pos = all.size() - keep;
                break;
            }
            pos = end + kPasteEnd.size();
            in_paste_ = false;
            // A paste yields one PasteEvent, when its end marker arrives.
            out.emplace_back(PasteEvent{});
            continue;
        }
        const Step st = parse(all.substr(pos), at_end, true);
        // An incomplete Step used nothing, so the loop stops and the tail stays in pending_.
        if (st.incomplete) break;
        pos += st.used;
        if (st.key) out.emplace_back(*st.key);
        if (st.paste_start) in_paste_ = true;
    }
    pending_.erase(0, pos);
}

std::vector<Event> KeyDecoder::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::vector<Event> out;
    decode(false, out);
    return out;
}

std::vector<Event> KeyDecoder::flush() {
    std::vector<Event> out;
    decode(true, out);
    return out;
}

std::vector<Event> decode_keys(std::string_view bytes) {
    KeyDecoder decoder;
    std::vector<Event> out = decoder.feed(bytes);
    for (Event& e : decoder.flush()) out.push_back(e);
    return out;
}

}  // namespace ladderscope::tui::backend
