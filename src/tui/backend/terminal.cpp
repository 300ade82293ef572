/*
 * Keeps one terminal session on a TerminalIo. open switches on raw mode, enters the alternate
 * screen, reads the size and clears, undoing earlier steps when a later one fails. begin_frame
 * picks up a size change and hands out a blank buffer; draw sends only the cells that differ from
 * previous_ and keeps writer_ in step with the screen. poll_event feeds read bytes to the
 * KeyDecoder and queues its events, and close, also run by the destructor, gives the terminal back
 * once.
 */
#include "tui/backend/terminal.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace ladderscope::tui::backend {
namespace {

// How long the rest of a key sequence may lag behind its ESC. Terminals send a sequence in
// one write; this covers one cut in two by a slow link.
constexpr std::chrono::milliseconds kEscapeGrace{20};

}  // namespace

Status enter_alternate_screen(TerminalIo& io) {
    return io.write(detail::kEnterAlternateScreen);
}

Status leave_alternate_screen(TerminalIo& io) {
    return io.write(detail::kLeaveAlternateScreen);
}

Expected<Terminal, Error> Terminal::open(TerminalIo& io) {
    // Raw mode goes first, so each later failure has something to undo.
    if (auto raw = io.enable_raw_mode(); !raw) return unexpected(raw.error());
    if (auto alt = enter_alternate_screen(io); !alt) {
        (void)io.disable_raw_mode();
        return unexpected(alt.error());
    }
    auto undo = [&io] {
        (void)leave_alternate_screen(io);
        (void)io.disable_raw_mode();
    };
    auto size = io.size();
    if (!size) {
        undo();
        return unexpected(size.error());
    }
    if (auto cleared = io.write(detail::kClearScreen); !cleared) {
        undo();
        return unexpected(cleared.error());
    }
    return Terminal(io, *size);
}

Terminal::Terminal(TerminalIo& io, TerminalSize size)
    : io_(&io), size_(size), previous_(size.width, size.height) {
    // The cursor stays unknown, so the first move is absolute.
    writer_.style = buffer::Style{};  // the clear left the default style
}

Terminal::Terminal(Terminal&& other) noexcept
    : io_(other.io_),
      size_(other.size_),
      previous_(std::move(other.previous_)),
      writer_(other.writer_),
      clear_pending_(other.clear_pending_),
      cursor_hidden_(other.cursor_hidden_),
      decoder_(std::move(other.decoder_)),
      events_(std::move(other.events_)) {
    // The moved-from object's close then returns at once, so the terminal is restored only once.
    other.io_ = nullptr;
}

Terminal::~Terminal() {
    (void)close();
}

Status Terminal::close() {
    if (!io_) return ok();
    TerminalIo& io = *io_;
    // Cleared first, so close runs at most once, even when a step below fails.
    io_ = nullptr;
    Status result = io.disable_raw_mode();
    Status left = leave_alternate_screen(io);
    // The raw-mode error wins; the alternate screen error is returned only when raw mode was
    // restored.
    if (result && !left) result = std::move(left);
    // A failure to show the cursor is printed rather than returned, so it never replaces the
    // earlier result.
    if (cursor_hidden_) {
        if (auto shown = io.write(detail::kShowCursor); !shown)
            std::fprintf(stderr, "Failed to show the cursor: %s\n",
                         shown.error().message().c_str());
    }
    return result;
}

Expected<buffer::Buffer, Error> Terminal::begin_frame() {
    auto size = io_->size();
    if (!size) return unexpected(size.error());
    // A new size makes the next draw clear the screen and write every non-blank cell.
    if (*size != size_) {
        size_ = *size;
        clear_pending_ = true;
    }
    return buffer::Buffer(size_.width, size_.height);
}

Status Terminal::draw(const buffer::Buffer& frame) {
    // A frame of another size cannot be diffed against previous_.
    if (frame.width() != previous_.width() || frame.height() != previous_.height())
        clear_pending_ = true;
    std::string out;
    // After the clear, previous_ is a fresh buffer of the frame's size and the style is the
    // default, so only cells that differ from blank are written.
    if (clear_pending_) {
        out += detail::kClearScreen;
        previous_ = buffer::Buffer(frame.width(), frame.height());
        writer_.cursor.reset();
        writer_.style = buffer::Style{};
    }
    detail::append_diff(out, previous_, frame, writer_);
    // The cursor is hidden with the first write that succeeds, and never again.
    if (!cursor_hidden_) out += detail::kHideCursor;
    // An unchanged frame, once the cursor is hidden, writes nothing.
    if (out.empty()) return ok();
    if (auto written = io_->write(out); !written) {
        // What reached the screen is unknown: start again from a clean one.
        clear_pending_ = true;
        return written;
    }
    // previous_ follows the frame only after a successful write.
    previous_ = frame;
    clear_pending_ = false;
    cursor_hidden_ = true;
    return ok();
}

Expected<std::optional<Event>, Error> Terminal::poll_event(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    while (events_.empty()) {
        const auto left =
            std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                     std::chrono::milliseconds(0));
        const bool waiting_for_rest = decoder_.pending();
        // With a cut sequence pending the wait is at most kEscapeGrace: a lone ESC waits 20 ms for
        // more before flush makes it the Esc key.
        auto ready = io_->wait_readable(waiting_for_rest ? std::min(left, kEscapeGrace) : left);
        if (!ready) return unexpected(ready.error());
        if (!*ready) {
            if (waiting_for_rest) {
                for (Event& e : decoder_.flush()) events_.push_back(e);
                // When flush gave events, or time is left, the loop goes on; queued events are
                // returned first.
                if (!events_.empty() || Clock::now() < deadline) continue;
            }
            return std::optional<Event>{};
        }
        auto bytes = io_->read();
        if (!bytes) return unexpected(bytes.error());
        if (bytes->empty()) {
            // The input is closed: no key will come, but the frames go on at their pace.
            std::this_thread::sleep_until(deadline);
            return std::optional<Event>{};
        }
        for (Event& e : decoder_.feed(*bytes)) events_.push_back(e);
    }
    // One event per call; the rest stay in events_, and later calls return them without waiting.
    Event e = events_.front();
    events_.pop_front();
    return std::optional<Event>{e};
}

}  // namespace ladderscope::tui::backend
