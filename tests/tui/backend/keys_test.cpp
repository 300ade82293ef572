/*
 * Tests decode_keys, which turns a whole byte string into key and paste events, and KeyDecoder,
 * which is fed input piece by piece and holds an unfinished sequence until more bytes arrive or
 * flush is called. Results are compared through describe, which prints events as text so a failure
 * shows both lists readably. The cases cover plain and UTF-8 characters, control bytes read as
 * Ctrl letters, escape sequences with modifiers, ESC as an Alt prefix, bracketed paste collapsed
 * into one event, and malformed input that must be dropped without losing what follows it.
 */
#include "tui/backend/keys.hpp"

#include <gtest/gtest.h>

namespace ladderscope::tui::backend {
namespace {

// Non-character keys carry 0 as their character, which is also what decoded Up, Esc and similar
// keys hold.
KeyEvent key(KeyCode code, std::uint8_t mods = 0) {
    return {code, 0, mods};
}
// A Char event with a code point; for example ch('c', kCtrl) is what the byte 0x03 decodes to.
KeyEvent ch(char32_t c, std::uint8_t mods = 0) {
    return {KeyCode::Char, c, mods};
}

// Each key becomes "[code ch mods]" and each paste becomes "[paste]", so only a paste's position
// is compared. An event that is neither of these would make std::get throw.
std::string describe(const std::vector<Event>& events) {
    std::string out;
    for (const Event& e : events) {
        if (std::holds_alternative<PasteEvent>(e)) {
            out += "[paste]";
            continue;
        }
        const KeyEvent& k = std::get<KeyEvent>(e);
        out += "[" + std::to_string(static_cast<int>(k.code)) + " " + std::to_string(k.ch) + " " +
               std::to_string(k.modifiers) + "]";
    }
    return out;
}

// bytes is a C string, so it ends at the first zero byte; a case that needs a real NUL passes an
// explicit string_view instead.
struct Case {
    const char* bytes;
    std::vector<Event> events;
};

void check(const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ(describe(decode_keys(c.bytes)), describe(c.events))
            << "bytes: " << ::testing::PrintToString(std::string(c.bytes));
}

// Control bytes 0x01 to 0x1a map to Ctrl plus the matching letter (0x03 gives 'c', 0x11 gives
// 'q'). CR, tab and both backspace bytes are the exceptions and get their own keys, while LF
// (0x0a) is not Enter and comes out as Ctrl+J.
TEST(DecodeKeys, CharactersAndControlBytes) {
    check({
        {"q", {ch('q')}},
        {"Q+=-/?", {ch('Q'), ch('+'), ch('='), ch('-'), ch('/'), ch('?')}},
        {"\xc3\xa9", {ch(U'é')}},
        {"\xe6\x97\xa5", {ch(U'日')}},
        {"\xf0\x9f\x98\x80", {ch(U'😀')}},
        {"\r", {key(KeyCode::Enter)}},
        {"\t", {key(KeyCode::Tab)}},
        {"\x7f", {key(KeyCode::Backspace)}},
        {"\x08", {key(KeyCode::Backspace)}},
        {"\x03", {ch('c', kCtrl)}},
        {"\x11", {ch('q', kCtrl)}},
        {"\x01\x1a", {ch('a', kCtrl), ch('z', kCtrl)}},
        {"\n", {ch('j', kCtrl)}},
        {"\x00", {}},  // the empty C string: no bytes at all
    });
    // A NUL byte needs an explicit length to reach the decoder at all, and it decodes as
    // Ctrl+space.
    EXPECT_EQ(describe(decode_keys(std::string_view("\0", 1))), describe({ch(' ', kCtrl)}));
}

// The CSI (ESC [) and SS3 (ESC O) forms reach the same keys, and several numeric codes are aliases
// for Home and End. In the last case a "1;m" or "3;m" parameter carries the modifier: 2 gives
// Shift, 5 gives Ctrl and 3 gives Alt.
TEST(DecodeKeys, EscapeSequences) {
    check({
        {"\x1b", {key(KeyCode::Esc)}},
        {"\x1b[A\x1b[B\x1b[C\x1b[D",
         {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
        {"\x1bOA\x1bOD", {key(KeyCode::Up), key(KeyCode::Left)}},
        {"\x1b[H\x1b[F\x1bOH\x1bOF",
         {key(KeyCode::Home), key(KeyCode::End), key(KeyCode::Home), key(KeyCode::End)}},
        {"\x1b[1~\x1b[7~\x1b[4~\x1b[8~",
         {key(KeyCode::Home), key(KeyCode::Home), key(KeyCode::End), key(KeyCode::End)}},
        {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
         {key(KeyCode::Insert), key(KeyCode::Delete), key(KeyCode::PageUp),
          key(KeyCode::PageDown)}},
        {"\x1b[Z", {key(KeyCode::BackTab, kShift)}},
        {"\x1bOP\x1bOQ\x1bOR\x1bOS",
         {key(KeyCode::F1), key(KeyCode::F2), key(KeyCode::F3), key(KeyCode::F4)}},
        {"\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~",
         {key(KeyCode::F1), key(KeyCode::F2), key(KeyCode::F3), key(KeyCode::F4),
          key(KeyCode::F5)}},
        {"\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~",
         {key(KeyCode::F6), key(KeyCode::F7), key(KeyCode::F8), key(KeyCode::F9),
          key(KeyCode::F10)}},
        {"\x1b[23~\x1b[24~", {key(KeyCode::F11), key(KeyCode::F12)}},
        {"\x1b[[A\x1b[[E", {key(KeyCode::F1), key(KeyCode::F5)}},
        {"\x1b[1;2P\x1b[1;5A\x1b[3;3~",
         {key(KeyCode::F1, kShift), key(KeyCode::Up, kCtrl), key(KeyCode::Delete, kAlt)}},
    });
}

// An ESC before a complete key adds Alt to it, whether that key is a control byte (ESC 0x03 gives
// Ctrl+Alt+c) or a whole sequence (ESC ESC [A gives Alt+Up). Three ESCs pair the first two and
// leave the third as a plain Esc. ESC [ and ESC O left at the end of input fall back to Alt+'['
// and Alt+'O'.
TEST(DecodeKeys, AltIsAnEscPrefix) {
    check({
        {"\x1b"
         "c",
         {ch('c', kAlt)}},
        {"\x1b"
         "C",
         {ch('C', kAlt)}},
        {"\x1b\x03", {ch('c', kCtrl | kAlt)}},
        {"\x1b\x7f", {key(KeyCode::Backspace, kAlt)}},
        {"\x1b\xc3\xa9", {ch(U'é', kAlt)}},
        {"\x1b\x1b", {key(KeyCode::Esc, kAlt)}},
        {"\x1b\x1b[A", {key(KeyCode::Up, kAlt)}},
        {"\x1b\x1b\x1b", {key(KeyCode::Esc, kAlt), key(KeyCode::Esc)}},
        {"\x1b[", {ch('[', kAlt)}},
        {"\x1bO", {ch('O', kAlt)}},
    });
}

// Everything between the paste start and end markers, keys and escape sequences included, becomes
// one PasteEvent. An empty paste still yields an event, and an end marker with no start is
// discarded.
TEST(DecodeKeys, BracketedPasteIsDroppedWhole) {
    check({
        {"\x1b[200~hello q\r\x1b[A\x1b[201~x", {PasteEvent{}, ch('x')}},
        {"a\x1b[200~\x1b[201~b", {ch('a'), PasteEvent{}, ch('b')}},
        {"\x1b[201~z", {ch('z')}},  // a stray end marker
    });
}

// Each unknown or malformed sequence is followed by a marker letter that must still decode, which
// shows the decoder picks up again right after the bad bytes. A sequence cut off by a control byte
// yields that byte's key. Stray UTF-8 bytes and an encoded surrogate vanish, and a truncated UTF-8
// tail at the end of input yields nothing.
TEST(DecodeKeys, UnknownAndMalformedInputIsSkippedSafely) {
    check({
        {"\x1b[99~a", {ch('a')}},
        {"\x1b[<0;10;5Mb", {ch('b')}},  // a mouse report
        {"\x1b[Ic", {ch('c')}},         // focus
        {"\x1b[12;40Rd", {ch('d')}},    // a cursor report
        {"\x1b[1:2Ae", {ch('e')}},
        {"\x1b[5\rf", {key(KeyCode::Enter), ch('f')}},  // cut off by a control byte
        {"\x1bOxg", {ch('g')}},
        {"\x80\xbf\xfe\xff"
         "h",
         {ch('h')}},
        {"\xc3(", {ch('(')}},
        {"\xed\xa0\x80i", {ch('i')}},  // an encoded surrogate
        {"\xe6\x97", {}},              // cut at the end of the input
    });
    // A 200-digit parameter run must not swallow what follows: whatever it decodes to, the last
    // event is still the 'k'.
    std::string long_csi = "\x1b[" + std::string(200, '1') + "~k";
    const auto events = decode_keys(long_csi);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(describe({events.back()}), describe({ch('k')}));
}

// Each case splits input at an awkward point: inside UTF-8, between ESC and '[', inside the
// parameters, or inside the paste markers. It must give the same events as the unsplit bytes and
// leave nothing pending.
TEST(KeyDecoder, SequencesSplitAcrossReadsWaitForTheirRest) {
    const std::vector<std::pair<std::vector<std::string>, std::vector<Event>>> cases = {
        {{"\xe6", "\x97", "\xa5"}, {ch(U'日')}},
        {{"a\xf0\x9f",
          "\x98\x80"
          "b"},
         {ch('a'), ch(U'😀'), ch('b')}},
        {{"\x1b", "[A"}, {key(KeyCode::Up)}},
        {{"\x1b[1", ";5", "C"}, {key(KeyCode::Right, kCtrl)}},
        {{"\x1b", "x"}, {ch('x', kAlt)}},
        {{"\x1b[20", "0~pasted \x1b[2", "01~", "z"}, {PasteEvent{}, ch('z')}},
    };
    for (const auto& [pieces, expected] : cases) {
        // A fresh decoder per case, so held-back bytes from one case cannot leak into the next.
        KeyDecoder decoder;
        std::vector<Event> got;
        for (const std::string& piece : pieces)
            for (const Event& e : decoder.feed(piece)) got.push_back(e);
        EXPECT_FALSE(decoder.pending()) << ::testing::PrintToString(pieces);
        EXPECT_EQ(describe(got), describe(expected)) << ::testing::PrintToString(pieces);
    }
}

// A lone ESC could start a sequence or an Alt prefix, so feed holds it back. flush commits it as
// Esc and clears the pending state, after which ordinary input decodes again.
TEST(KeyDecoder, ALoneEscWaitsUntilFlushed) {
    KeyDecoder decoder;
    EXPECT_TRUE(decoder.feed("\x1b").empty());
    EXPECT_TRUE(decoder.pending());
    EXPECT_EQ(describe(decoder.flush()), describe({key(KeyCode::Esc)}));
    EXPECT_FALSE(decoder.pending());
    EXPECT_EQ(describe(decoder.feed("q")), describe({ch('q')}));
}

// Inside an open paste, flush emits nothing; the paste stays open and still ends as a single event
// at the later end marker.
TEST(KeyDecoder, APasteStaysOpenAcrossAFlush) {
    KeyDecoder decoder;
    EXPECT_TRUE(decoder.feed("\x1b[200~first half ").empty());
    EXPECT_TRUE(decoder.flush().empty());
    EXPECT_EQ(describe(decoder.feed("second half\x1b[201~q")), describe({PasteEvent{}, ch('q')}));
}

}  // namespace
}  // namespace ladderscope::tui::backend
