#pragma once

// Terminal input bytes to key events. Pure: no terminal is touched here.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ladderscope::tui::backend {

enum class KeyCode : std::uint8_t {
    Char,
    Enter,
    Backspace,
    Tab,
    BackTab,
    Esc,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
};

inline constexpr std::uint8_t kShift = 1;
inline constexpr std::uint8_t kAlt = 2;
inline constexpr std::uint8_t kCtrl = 4;

struct KeyEvent {
    KeyCode code = KeyCode::Char;
    char32_t ch = 0;  // the character of a Char key (for Ctrl+letter the lower-case letter)
    std::uint8_t modifiers = 0;  // kShift | kAlt | kCtrl

    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// A bracketed paste; its text is dropped.
struct PasteEvent {
    friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

using Event = std::variant<KeyEvent, PasteEvent>;

// Decodes a byte stream that may arrive in pieces: a sequence cut at the end of one piece is
// kept until the next. Unknown or malformed sequences are dropped.
class KeyDecoder {
  public:
    std::vector<Event> feed(std::string_view bytes);
    // No more bytes came in time: a pending lone ESC is the Esc key, ESC with "[" or "O" is
    // Alt with that character, any other cut sequence is dropped. A paste stays open.
    std::vector<Event> flush();
    // True while a cut sequence waits for more bytes.
    bool pending() const { return !pending_.empty(); }

  private:
    void decode(bool at_end, std::vector<Event>& out);

    std::string pending_;
    bool in_paste_ = false;
};

// All of `bytes` as one complete input: feed, then flush.
std::vector<Event> decode_keys(std::string_view bytes);

}  // namespace ladderscope::tui::backend
