#pragma once

// What each key does in the main view and in the open overlay. Pure apart from the settings
// store, which is injected so that the dialog's save can be pointed anywhere.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "pass/market_state.hpp"
#include "settings/settings.hpp"
#include "tui/backend/keys.hpp"

namespace ladderscope::tui::input {

inline constexpr int kSettingsFieldCount = 6;

// The settings dialog's texts, in focus order, and the field that takes typed characters.
struct SettingsForm {
    std::string protocol{};
    std::string remote{};
    std::string quic_url{};
    std::string ibkr_host{};
    std::string ibkr_port{};
    std::string api_key{};
    int focus = 0;

    // Field `index` (0 to 5) in focus order.
    std::string& field(int index);
    const std::string& field(int index) const;

    friend bool operator==(const SettingsForm&, const SettingsForm&) = default;
};

// Pre-filled from the pass's connection texts, focus on the protocol.
SettingsForm settings_form_from(const pass::TuiContext& context);

struct None {
    friend bool operator==(const None&, const None&) = default;
};
struct SymbolPrompt {
    std::string text;
    friend bool operator==(const SymbolPrompt&, const SymbolPrompt&) = default;
};
struct Help {
    friend bool operator==(const Help&, const Help&) = default;
};
struct SettingsDialog {
    SettingsForm form;
    friend bool operator==(const SettingsDialog&, const SettingsDialog&) = default;
};

// Which key table applies; None when the terminal loop starts.
using Overlay = std::variant<None, SymbolPrompt, Help, SettingsDialog>;

struct SettingsStore {
    std::function<settings::SavedSettings()> load;
    std::function<std::error_code(const settings::SavedSettings&)> save;
};

// The user's settings file.
SettingsStore default_settings_store();

struct KeyContext {
    // The depth, chart and LULD cells are written; the connection texts and port only
    // pre-fill the dialog; max_depth bounds '+'.
    const pass::TuiContext& tui;
    SettingsStore settings = default_settings_store();
};

// One key event; an ExitAction ends the terminal loop.
std::optional<pass::ExitAction> handle_key(Overlay& overlay, const backend::KeyEvent& key,
                                           const KeyContext& context);

// An unsigned 16-bit decimal: optional '+', then one or more digits, nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text);

// `text` without Unicode white space at either end.
std::string trim_unicode(std::string_view text);

}  // namespace ladderscope::tui::input
