#pragma once

#include "tui/buffer/buffer.hpp"

namespace ladderscope::tui::widgets {

// Blanks every cell of `area` in the default colours, so that nothing beneath an overlay
// shows through.
inline void render_clear(buffer::Buffer& buf, buffer::Rect area) {
    buf.clear(area);
}

}  // namespace ladderscope::tui::widgets
