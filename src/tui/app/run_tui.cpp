/*
 * Runs one terminal session: opens the terminal over the given io, then loops drawing a frame and
 * waiting up to 100 ms for an event, handing each key to the key handling until that yields an
 * exit action. A draw or poll error ends the loop at once. Once the session ends, the terminal is
 * closed, and a close failure replaces the session's result. The run_tui without devices wires in
 * standard input and output, the default settings store and the process-wide restore hook.
 */
#include "tui/app/run_tui.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "tui/app/frame.hpp"
#include "tui/backend/crash_hook.hpp"
#include "tui/backend/posix_terminal_io.hpp"
#include "tui/backend/terminal.hpp"

namespace ladderscope::tui {

namespace {

constexpr std::chrono::milliseconds kEventWait{100};

Expected<pass::ExitAction, Error> run_session(backend::Terminal& terminal,
                                              const pass::TuiContext& context,
                                              const input::KeyContext& keys) {
    input::Overlay overlay = input::None{};
    FrameState frame_state;
    for (;;) {
        if (Status drawn = draw_frame(terminal, context, frame_state, overlay); !drawn)
            return unexpected(std::move(drawn.error()));
        auto event = terminal.poll_event(kEventWait);
        if (!event) return unexpected(std::move(event.error()));
        // No event arrived within the wait, so the loop draws again; this keeps frames coming at
        // least every 100 ms while the feed changes the book.
        if (!*event) continue;
        // Pastes (their text dropped) only lead to the next frame.
        const auto* key = std::get_if<backend::KeyEvent>(&**event);
        if (key == nullptr) continue;
        if (std::optional<pass::ExitAction> action = input::handle_key(overlay, *key, keys))
            return std::move(*action);
    }
}

}  // namespace

Expected<pass::ExitAction, Error> run_tui(pass::TuiContext context, const TuiDevices& devices) {
    if (devices.install_crash_hook) devices.install_crash_hook();
    auto terminal = backend::Terminal::open(devices.io);
    if (!terminal) return unexpected(std::move(terminal.error()));

    const input::KeyContext keys{context, devices.settings};
    Expected<pass::ExitAction, Error> result = run_session(*terminal, context, keys);
    if (Status closed = terminal->close(); !closed) result = unexpected(std::move(closed.error()));
    return result;
}

Expected<pass::ExitAction, Error> run_tui(pass::TuiContext context) {
    backend::PosixTerminalIo io;
    const TuiDevices devices{io, input::default_settings_store(),
                             [] { backend::install_terminal_restore_hook(); }};
    return run_tui(std::move(context), devices);
}

}  // namespace ladderscope::tui
