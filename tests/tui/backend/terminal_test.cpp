/*
 * Tests Terminal over a TerminalIo, using FakeTerminalIo to record calls and inject failures, and
 * libvterm as an independent emulator that shows what the written bytes would display.
 * Terminal::open turns on raw mode, enters the alternate screen, reads the size and clears the
 * screen, and undoes the earlier steps if a later one fails. begin_frame returns a Buffer sized to
 * the current terminal, draw writes only what differs from the last frame drawn, and close
 * reverses the setup. The draw tests feed io.written into a Screen and compare every cell with the
 * Buffer.
 */
#include "tui/backend/terminal.hpp"

#include <gtest/gtest.h>
#include <vterm.h>

#include "tui/backend/fake_terminal_io.hpp"

namespace ladderscope::tui::backend {
namespace {

using buffer::Buffer;
using buffer::Color;
using buffer::Style;
using testing::FakeTerminalIo;

// Standard xterm sequences: ?1049 h and l switch the alternate screen on and off, and ?25h shows
// the cursor. The tests match recorded write calls against them.
constexpr std::string_view kEnterAlt = "\x1b[?1049h";
constexpr std::string_view kLeaveAlt = "\x1b[?1049l";
constexpr std::string_view kShowCursor = "\x1b[?25h";

// An independent emulator to check what the written bytes show.
class Screen {
  public:
    // vterm_new takes rows before columns, hence height first. UTF-8 mode lets multibyte text land
    // in single cells, and the alternate screen is enabled so kEnterAlt switches screens as a real
    // terminal would. The reset starts from a blank screen in default colours.
    Screen(int width, int height) : vt_(vterm_new(height, width)), width_(width), height_(height) {
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_enable_altscreen(screen_, 1);
        vterm_screen_reset(screen_, 1);
    }
    ~Screen() { vterm_free(vt_); }
    // The object owns vt_ and the destructor frees it, so a copy would free it twice.
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

    // Every cell's text and style as the buffer would hold them; "" on mismatch.
    std::string mismatch(const Buffer& expected) const {
        // Returns the first differing cell as "(x,y) " plus what differs, or "" when every cell
        // matches. Continuation cells of wide characters are skipped because the emulator keeps
        // the character in the left cell.
        for (int y = 0; y < height_; ++y) {
            for (int x = 0; x < width_; ++x) {
                const buffer::Cell& want = expected.cell(x, y);
                if (want.is_continuation()) continue;
                VTermScreenCell cell;
                vterm_screen_get_cell(screen_, VTermPos{y, x}, &cell);
                std::string text;
                for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i)
                    append_utf8(text, cell.chars[i]);
                // An empty emulator cell reads as a space, matching a blank Buffer cell.
                if (text.empty()) text = " ";
                const std::string where = "(" + std::to_string(x) + "," + std::to_string(y) + ") ";
                if (text != want.symbol)
                    return where + "text '" + text + "' != '" + want.symbol + "'";
                if (bool(cell.attrs.bold) != want.style.bold) return where + "bold";
                if (colour(cell.fg, true) != buffer::palette_index(want.style.fg))
                    return where + "fg";
                if (colour(cell.bg, false) != buffer::palette_index(want.style.bg))
                    return where + "bg";
            }
        }
        return "";
    }

  private:
    // Maps an emulator colour to a comparable int: -1 for the default, -2 for anything that is not
    // indexed, otherwise the palette index. The default must be tested with the macro for the
    // matching side.
    static int colour(const VTermColor& c, bool fg) {
        if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return -1;
        if (VTERM_COLOR_IS_INDEXED(&c)) return c.indexed.idx;
        return -2;
    }
    // Encodes one code point as UTF-8. For é (0xE9, below 0x800) the bytes are 0xC0|(0xE9>>6) =
    // 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
    static void append_utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    VTerm* vt_;
    VTermScreen* screen_;
    int width_;
    int height_;
};

// A frame mixing box-drawing, block and braille characters, double-width CJK text, bold, a
// background colour, and text on the last row including its last cell.
Buffer sample_frame(int width, int height) {
    Buffer buf(width, height);
    buf.set_string(0, 0, "┌ AAPL L2 Book ─┐", Style{.fg = Color::White, .bold = true});
    buf.set_string(1, 1, "  100 ██████ 12.30", Style{.fg = Color::Green});
    buf.set_string(1, 2, "12.31 ████", Style{.fg = Color::Red});
    buf.set_string(3, 3, "日本 é ⡜⢸", Style{.fg = Color::Cyan, .bg = Color::DarkGray});
    buf.set_string(0, height - 1, "v0.9.181", Style{.fg = Color::DarkGray, .bold = true});
    buf.set_string(width - 1, height - 1, "x", Style{.fg = Color::LightYellow});
    return buf;
}

// Each test gets a fresh fake whose default size is 20 by 5.
class TerminalDraw : public ::testing::Test {
  protected:
    FakeTerminalIo io;
};

TEST_F(TerminalDraw, FramesMatchTheScreenAndOnlyChangesAreWritten) {
    io.terminal_size = {24, 6};
    Screen screen(24, 6);
    auto term = Terminal::open(io);
    ASSERT_TRUE(term) << term.error().message();

    auto frame = term->begin_frame();
    ASSERT_TRUE(frame);
    *frame = sample_frame(24, 6);
    ASSERT_TRUE(term->draw(*frame));
    screen.feed(io.written);
    EXPECT_EQ(screen.mismatch(*frame), "");

    // The same frame again: not one byte.
    io.written.clear();
    // Terminal diffs each frame against the one it drew last, so identical contents produce no
    // output.
    auto same = term->begin_frame();
    ASSERT_TRUE(same);
    *same = sample_frame(24, 6);
    ASSERT_TRUE(term->draw(*same));
    EXPECT_EQ(io.written, "");

    // One changed row: only that change goes out.
    Buffer changed = sample_frame(24, 6);
    changed.set_string(7, 2, "██  ", Style{.fg = Color::Red});
    changed.set_string(12, 2, "400", Style{.fg = Color::Red});
    ASSERT_TRUE(term->draw(changed));
    // Traced diff: on row 2, x 7-8 still hold █, x 9-10 change from █ to space, x 11 stays blank
    // and x 12-14 gain "400". So the cursor moves to 1-based row 3, column 10 (x=9), red is set,
    // two spaces are written, CSI C steps over the unchanged x 11, "400" follows, and the
    // attributes are reset.
    EXPECT_EQ(io.written, "\x1b[3;10H\x1b[31m  \x1b[C400\x1b[0m");
    // The screen still shows the first frame, so feeding it only the diff must be enough to match
    // changed.
    screen.feed(io.written);
    EXPECT_EQ(screen.mismatch(changed), "");

    // Cells changing back to blank, a wide character replaced by two narrow ones.
    Buffer cleared = changed;
    cleared.clear({0, 1, 24, 1});
    cleared.set_string(3, 3, "ab", Style{});
    io.written.clear();
    ASSERT_TRUE(term->draw(cleared));
    screen.feed(io.written);
    EXPECT_EQ(screen.mismatch(cleared), "");
}

TEST_F(TerminalDraw, AResizeClearsAndRedrawsEverything) {
    io.terminal_size = {24, 6};
    auto term = Terminal::open(io);
    ASSERT_TRUE(term);
    auto first = term->begin_frame();
    ASSERT_TRUE(first);
    *first = sample_frame(24, 6);
    ASSERT_TRUE(term->draw(*first));

    io.terminal_size = {30, 8};
    auto next = term->begin_frame();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->width(), 30);
    EXPECT_EQ(next->height(), 8);
    *next = sample_frame(30, 8);
    io.written.clear();
    ASSERT_TRUE(term->draw(*next));
    // rfind with position 0 can only match at the start, so this checks that the output begins
    // with a reset and a full clear.
    EXPECT_EQ(io.written.rfind("\x1b[0m\x1b[2J", 0), 0u);
    Screen screen(30, 8);
    // The screen is first filled with red junk to show that nothing from before the clear survives
    // the repaint.
    screen.feed("\x1b[31mjunk everywhere\x1b[0m");
    screen.feed(io.written);
    EXPECT_EQ(screen.mismatch(*next), "");
}

// After a failed write, draw returns the io's error, and nothing is known about what reached the
// screen. The next draw of the same frame must therefore start with a full clear instead of a
// diff.
TEST_F(TerminalDraw, AFailedWriteIsReportedAndTheNextFrameStartsClean) {
    auto term = Terminal::open(io);
    ASSERT_TRUE(term);
    io.fail_write_containing = "abc";
    Buffer frame(20, 5);
    frame.set_string(0, 0, "abc", {});
    auto drawn = term->draw(frame);
    ASSERT_FALSE(drawn);
    EXPECT_EQ(drawn.error().message(), "Broken pipe");
    io.fail_write_containing.clear();
    io.written.clear();
    ASSERT_TRUE(term->draw(frame));
    EXPECT_EQ(io.written.rfind("\x1b[0m\x1b[2J", 0), 0u);
}

// open must run raw on, enter the alternate screen, read the size and clear, in that order. close
// must run raw off, leave the alternate screen and show the cursor.
TEST(TerminalSetUp, StepsRunInOrderAndTearDownRestores) {
    FakeTerminalIo io;
    {
        auto term = Terminal::open(io);
        ASSERT_TRUE(term);
        EXPECT_EQ(io.calls, (std::vector<std::string>{"raw on", "write:" + std::string(kEnterAlt),
                                                      "size", "write:\x1b[0m\x1b[2J"}));
        ASSERT_TRUE(term->draw(Buffer(20, 5)));
        io.calls.clear();
        EXPECT_TRUE(term->close());
        EXPECT_EQ(io.calls, (std::vector<std::string>{"raw off", "write:" + std::string(kLeaveAlt),
                                                      "write:" + std::string(kShowCursor)}));
        io.calls.clear();
    }
    // term is destroyed here after close was already called, and no further calls are recorded.
    EXPECT_TRUE(io.calls.empty());  // closed once only
}

// Each case fails one setup step. The expected calls run up to and including the failed one, then
// undo only the steps that succeeded, in reverse order. A failing write is still recorded because
// the fake logs it before checking. The error is the failing step's own message with no causes
// attached.
TEST(TerminalSetUp, AFailedStepUndoesTheEarlierOnes) {
    struct Case {
        const char* name;
        void (*arrange)(FakeTerminalIo&);
        std::vector<std::string> calls;
        const char* error;
    };
    const Case cases[] = {
        {"raw mode",
         [](FakeTerminalIo& io) { io.fail_raw_on = true; },
         {"raw on"},
         "Inappropriate ioctl for device"},
        {"alternate screen",
         [](FakeTerminalIo& io) { io.fail_write_containing = "\x1b[?1049h"; },
         {"raw on", "write:\x1b[?1049h", "raw off"},
         "Broken pipe"},
        {"size",
         [](FakeTerminalIo& io) { io.fail_size = true; },
         {"raw on", "write:\x1b[?1049h", "size", "write:\x1b[?1049l", "raw off"},
         "Inappropriate ioctl for device"},
        {"clear",
         [](FakeTerminalIo& io) { io.fail_write_containing = "\x1b[2J"; },
         {"raw on", "write:\x1b[?1049h", "size", "write:\x1b[0m\x1b[2J", "write:\x1b[?1049l",
          "raw off"},
         "Broken pipe"},
    };
    for (const Case& c : cases) {
        FakeTerminalIo io;
        c.arrange(io);
        auto term = Terminal::open(io);
        ASSERT_FALSE(term) << c.name;
        EXPECT_EQ(term.error().message(), c.error) << c.name;
        EXPECT_TRUE(term.error().causes().empty()) << c.name;
        EXPECT_EQ(io.calls, c.calls) << c.name;
    }
}

// close keeps going after raw off fails, so the alternate screen is still left, and the first
// failure is the one reported. Here nothing is written after the failed leave. The second half
// shows that a leave failure on its own is reported.
TEST(TerminalTearDown, LeavesTheAlternateScreenEvenWhenRawModeCannotBeSwitchedOff) {
    FakeTerminalIo io;
    auto term = Terminal::open(io);
    ASSERT_TRUE(term);
    io.fail_raw_off = true;
    io.fail_write_containing = std::string(kLeaveAlt);
    io.calls.clear();
    auto closed = term->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "Input/output error");  // the first failure wins
    EXPECT_EQ(io.calls, (std::vector<std::string>{"raw off", "write:" + std::string(kLeaveAlt)}));

    FakeTerminalIo io2;
    auto term2 = Terminal::open(io2);
    ASSERT_TRUE(term2);
    io2.fail_write_containing = std::string(kLeaveAlt);
    auto closed2 = term2->close();
    ASSERT_FALSE(closed2);
    EXPECT_EQ(closed2.error().message(), "Broken pipe");
}

// poll_event yields at most one event per call and holds back the rest, so "q\x1b[A" comes out as
// q and then Up. The lone ESC from the second read is reported once the fake has no more input. A
// zero timeout with nothing queued gives an empty optional, not an error.
TEST(TerminalEvents, KeysComeOneAtATimeAndALoneEscAfterItsGrace) {
    FakeTerminalIo io;
    auto term = Terminal::open(io);
    ASSERT_TRUE(term);
    io.input = {"q\x1b[A", "\x1b"};
    auto first = term->poll_event(std::chrono::milliseconds(100));
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(std::get<KeyEvent>(**first), (KeyEvent{KeyCode::Char, 'q', 0}));
    auto second = term->poll_event(std::chrono::milliseconds(100));
    ASSERT_TRUE(second && second->has_value());
    EXPECT_EQ(std::get<KeyEvent>(**second), (KeyEvent{KeyCode::Up, 0, 0}));
    auto esc = term->poll_event(std::chrono::milliseconds(100));
    ASSERT_TRUE(esc && esc->has_value());
    EXPECT_EQ(std::get<KeyEvent>(**esc), (KeyEvent{KeyCode::Esc, 0, 0}));
    auto none = term->poll_event(std::chrono::milliseconds(0));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace ladderscope::tui::backend
