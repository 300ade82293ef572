/*
 * Turns one key event into a change of the open overlay, a write to the pass's shared display
 * cells, or an ExitAction that ends the loop. handle_key picks the key table from the Overlay
 * alternative; the prompt and dialog edit their text in place, adding and removing whole UTF-8
 * characters. Enter in the dialog saves only when the port parses.
 */
#include "tui/input/key_handling.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <utility>

#include "common/symbol.hpp"
#include "common/utf8.hpp"

namespace ladderscope::tui::input {

namespace {

using backend::KeyCode;
using backend::KeyEvent;

// Both limits count bytes and are checked before a character is added, so a text can end a few
// bytes over them.
constexpr std::size_t kPromptLimit = 10;
constexpr std::size_t kFieldLimit = 64;

// Only Unicode scalar values pass: surrogates and anything above U+10FFFF are refused, so
// append_utf8 gets nothing it cannot encode.
bool is_scalar_value(char32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

void pop_utf8(std::string& text) {
    if (text.empty()) return;
    std::size_t start = text.size() - 1;
    // Step back over continuation bytes to the lead byte of the last character.
    while (start > 0 && U8_IS_TRAIL(text[start])) --start;
    // For "AÉ" (41 C3 89) the scan stops at the lead byte C3 and leaves "A"; a text of nothing but
    // continuation bytes is emptied.
    text.erase(start);
}

std::optional<pass::ExitAction> main_view(Overlay& overlay, const KeyEvent& key,
                                          const KeyContext& context) {
    if (key.code != KeyCode::Char) return std::nullopt;
    const pass::TuiContext& tui = context.tui;
    const bool ctrl = (key.modifiers & backend::kCtrl) != 0;
    // Modifiers matter only for c and q: Ctrl+C alone quits, a plain c toggles the chart and c
    // with Ctrl plus anything else does nothing; q quits unless Ctrl is held, and every other
    // character acts whatever modifiers are held.
    switch (key.ch) {
        case U'+':
        case U'=': {
            const std::size_t depth = tui.display_depth->load();
            if (depth < tui.max_depth) tui.display_depth->store(depth + 1);
            break;
        }
        case U'-': {
            const std::size_t depth = tui.display_depth->load();
            // '-' only lowers a depth of 2 or more, so it stops at 1, as '+' stops at max_depth.
            if (depth >= 2) tui.display_depth->store(depth - 1);
            break;
        }
        case U'/':
        case U's':
            overlay = SymbolPrompt{};
            break;
        case U'?':
        case U'h':
            overlay = Help{};
            break;
        case U'c':
            if (key.modifiers == backend::kCtrl) return pass::Quit{};
            if (!ctrl) tui.show_chart->store(!tui.show_chart->load());
            break;
        case U'l':
            tui.show_luld->store(!tui.show_luld->load());
            break;
        case U'o':
            overlay = SettingsDialog{settings_form_from(tui)};
            break;
        case U'q':
            if (!ctrl) return pass::Quit{};
            break;
        default:
            break;
    }
    return std::nullopt;
}

std::optional<pass::ExitAction> symbol_prompt(Overlay& overlay, std::string& text,
                                              const KeyEvent& key) {
    switch (key.code) {
        case KeyCode::Char:
            if (text.size() < kPromptLimit && is_scalar_value(key.ch)) {
                // ASCII letters are upper-cased as typed; any other character is kept as it is.
                const char32_t c =
                    (key.ch >= U'a' && key.ch <= U'z') ? key.ch - U'a' + U'A' : key.ch;
                append_utf8(text, c);
            }
            break;
        case KeyCode::Backspace:
            pop_utf8(text);
            break;
        case KeyCode::Enter: {
            std::string symbol = uppercase_symbol(trim_unicode(text));
            // A text that trims to nothing closes the prompt as Esc does; otherwise the overlay is
            // left open and the action ends the loop.
            if (!symbol.empty()) return pass::SwitchSymbol{std::move(symbol)};
            overlay = None{};
            break;
        }
        case KeyCode::Esc:
            overlay = None{};
            break;
        default:
            break;
    }
    return std::nullopt;
}

std::optional<std::string> trimmed_or_absent(std::string_view text) {
    std::string trimmed = trim_unicode(text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<pass::ExitAction> save_settings_form(const SettingsForm& form,
                                                   const KeyContext& context) {
    const std::optional<std::uint16_t> port = parse_port(form.ibkr_port);
    // An invalid port, empty included, leaves the dialog open with nothing saved, as though Enter
    // had not been pressed.
    if (!port) return std::nullopt;
    // Loading first keeps any saved setting the form does not cover; blank fields are then stored
    // as absent, not empty.
    settings::SavedSettings saved = context.settings.load();
    saved.host = trimmed_or_absent(form.ibkr_host);
    saved.port = *port;
    saved.api_key = trimmed_or_absent(form.api_key);
    saved.protocol = trimmed_or_absent(form.protocol);
    saved.remote = trimmed_or_absent(form.remote);
    saved.quic_url = trimmed_or_absent(form.quic_url);
    // A failed write is not the dialog's to report: the reload reads whatever the file holds.
    (void)context.settings.save(saved);
    return pass::ReloadSettings{};
}

std::optional<pass::ExitAction> settings_dialog(Overlay& overlay, SettingsForm& form,
                                                const KeyEvent& key, const KeyContext& context) {
    switch (key.code) {
        case KeyCode::Char: {
            std::string& field = form.field(form.focus);
            if (field.size() < kFieldLimit && is_scalar_value(key.ch)) append_utf8(field, key.ch);
            break;
        }
        case KeyCode::Backspace:
            pop_utf8(form.field(form.focus));
            break;
        case KeyCode::Tab:
            form.focus = (form.focus + 1) % kSettingsFieldCount;
            break;
        case KeyCode::BackTab:
            // Adding the count minus one steps back without a negative operand: focus 0 goes to (0
            // + 5) % 6 = 5, the API key.
            form.focus = (form.focus + kSettingsFieldCount - 1) % kSettingsFieldCount;
            break;
        case KeyCode::Esc:
            overlay = None{};
            break;
        case KeyCode::Enter:
            return save_settings_form(form, context);
        default:
            break;
    }
    return std::nullopt;
}

}  // namespace

std::string& SettingsForm::field(int index) {
    return const_cast<std::string&>(std::as_const(*this).field(index));
}

const std::string& SettingsForm::field(int index) const {
    switch (index) {
        case 0:
            return protocol;
        case 1:
            return remote;
        case 2:
            return quic_url;
        case 3:
            return ibkr_host;
        case 4:
            return ibkr_port;
        default:
            // Any index outside 0 to 4, negative ones included, names the API key.
            return api_key;
    }
}

SettingsForm settings_form_from(const pass::TuiContext& context) {
    return {.protocol = context.protocol,
            .remote = context.remote,
            .quic_url = context.quic_url,
            .ibkr_host = context.ibkr_host,
            .ibkr_port = std::to_string(context.ibkr_port),
            .api_key = context.api_key,
            .focus = 0};
}

SettingsStore default_settings_store() {
    return {[] { return settings::load_settings(); },
            [](const settings::SavedSettings& s) { return settings::save_settings(s); }};
}

std::optional<pass::ExitAction> handle_key(Overlay& overlay, const KeyEvent& key,
                                           const KeyContext& context) {
    if (std::holds_alternative<None>(overlay)) return main_view(overlay, key, context);
    if (auto* prompt = std::get_if<SymbolPrompt>(&overlay))
        return symbol_prompt(overlay, prompt->text, key);
    if (std::holds_alternative<Help>(overlay)) {
        overlay = None{};
        return std::nullopt;
    }
    // The other three alternatives returned above, so this std::get cannot throw.
    return settings_dialog(overlay, std::get<SettingsDialog>(overlay).form, key, context);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps the value below 655360 in 32 bits; "65536" fails at its
        // last digit, and leading zeros pass, so "080" gives 80.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::string trim_unicode(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        // U8_NEXT sets a negative c for an ill-formed sequence, so trimming stops at bad bytes and
        // keeps them.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 c;
        U8_PREV(bytes, begin, prev, c);
        // U8_PREV walks back no further than begin, so a text that is all white space comes out
        // empty.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return std::string(
        text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

}  // namespace ladderscope::tui::input
