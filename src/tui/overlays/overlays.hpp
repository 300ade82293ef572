#pragma once

// The boxes drawn over the middle of the screen as the last step of a frame: help, settings
// dialog and symbol prompt. Each clears its rectangle first, so nothing beneath shows through.

#include <string_view>

#include "tui/buffer/buffer.hpp"
#include "tui/input/key_handling.hpp"

namespace ladderscope::tui::overlays {

// A width x height box centred in `area` (rounded towards the top-left), shrunk to fit it.
buffer::Rect centered_rect(int width, int height, buffer::Rect area);

void render_help(buffer::Buffer& frame);
void render_settings_dialog(buffer::Buffer& frame, const input::SettingsForm& form);
void render_symbol_prompt(buffer::Buffer& frame, std::string_view text);

// The renderer of the open overlay; nothing for None.
void render_overlay(buffer::Buffer& frame, const input::Overlay& overlay);

}  // namespace ladderscope::tui::overlays
