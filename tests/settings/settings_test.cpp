/*
 * Tests the settings module. The path comes from HOME, and parse_settings reads a whole text as
 * either an object or a nine-element array, accepting or rejecting it entirely. settings_text
 * writes the fixed key layout, and save_settings and load_settings move records through the file
 * under a per-test temporary HOME. The cases cover special files and links at the path, a write
 * cut short by a file-size limit in a child process, and how apply_saved_settings lays a record
 * over command-line args::Args. Loads that fail yield the empty record, while saves report an
 * error_code that is falsy on success.
 */
#include "settings/settings.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ladderscope::settings {

// Declared in the settings namespace so gtest finds it through argument lookup and prints every
// field of a failing record; the lambda prints null for an empty optional, quotes texts and uses
// to_string for numbers.
void PrintTo(const SavedSettings& s, std::ostream* os) {
    auto opt = [](const auto& v) {
        if (!v) return std::string{"null"};
        if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) {
            return "\"" + *v + "\"";
        } else {
            return std::to_string(*v);
        }
    };
    *os << "{host=" << opt(s.host) << " port=" << opt(s.port) << " api_key=" << opt(s.api_key)
        << " protocol=" << opt(s.protocol) << " remote=" << opt(s.remote)
        << " quic_url=" << opt(s.quic_url) << " depth=" << opt(s.depth)
        << " tunnel_quic_url=" << opt(s.tunnel_quic_url)
        << " tunnel_ibkr_host=" << opt(s.tunnel_ibkr_host) << "}";
}

namespace {

namespace fs = std::filesystem;

// Every field is set, so writer and round-trip tests touch every key; api_key carries a quote and
// a backslash to exercise escaping, and depth is the largest 64-bit unsigned value.
SavedSettings full_record() {
    SavedSettings s;
    s.host = "10.0.0.2";
    s.port = 4002;
    s.api_key = "k\"\\ey";
    s.protocol = "ws";
    s.remote = "wss://r.example/api/ws/l2";
    s.quic_url = "quic://q.example:4433";
    s.depth = 18446744073709551615u;
    s.tunnel_quic_url = "quic://t.example:4433";
    s.tunnel_ibkr_host = "gw.example:4001";
    return s;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_all(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Returns 0xFFFF when stat fails, a value the 07777 mask can never produce, so a missing file
// never equals an expected mode like 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

// A fresh folder for each test, and HOME pointed into it; the real HOME comes back afterwards.
class SettingsFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        std::string templ = (fs::temp_directory_path() / "ladderscope-settings-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, which is why the buffer is passed and then copied
        // into dir_.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        ::setenv("HOME", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_home_) {
            ::setenv("HOME", saved_home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        std::error_code ec;
        // The error_code overload keeps cleanup from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }
    // Where save_settings and load_settings should land under the temporary HOME, matching the
    // layout the path tests assert.
    fs::path file() const { return dir_ / ".config" / "tidelark" / "ladderscope-tui.json"; }

    fs::path dir_;
    std::optional<std::string> saved_home_;
};

using SettingsPath = SettingsFiles;

TEST_F(SettingsPath, JoinsHomeWithTheThreeComponents) {
    ::setenv("HOME", "/home/trader", 1);
    // With HOME ending in a slash the result has no doubled slash, and with an empty HOME the path
    // becomes relative.
    EXPECT_EQ(settings_path(), fs::path{"/home/trader/.config/tidelark/ladderscope-tui.json"});
    ::setenv("HOME", "/home/trader/", 1);
    EXPECT_EQ(settings_path()->string(), "/home/trader/.config/tidelark/ladderscope-tui.json");
    ::setenv("HOME", "", 1);
    EXPECT_EQ(settings_path()->string(), ".config/tidelark/ladderscope-tui.json");
}

TEST_F(SettingsPath, IsAbsentWithoutHomeOrWithHomeNotUtf8) {
    ::unsetenv("HOME");
    EXPECT_EQ(settings_path(), std::nullopt);
    ::setenv("HOME", "/home/\xff", 1);
    EXPECT_EQ(settings_path(), std::nullopt);
    ::setenv("HOME", "/home/\xed\xa0\x80", 1);  // an encoded surrogate
    EXPECT_EQ(settings_path(), std::nullopt);
    ::setenv("HOME", "/home/caf\xc3\xa9", 1);
    EXPECT_NE(settings_path(), std::nullopt);
}

struct ReaderCase {
    std::string name;
    std::string text;
    std::optional<SavedSettings> expected;  // absent: the file loads as the empty record
};

void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.name;
}

// A captureless lambda converts to this function pointer, so expected records can be written
// inline in the table.
SavedSettings with(void (*fill)(SavedSettings&)) {
    SavedSettings s;
    fill(s);
    return s;
}

class SettingsReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(SettingsReader, ReadsOrRejectsTheWholeText) {
    const auto& c = GetParam();
    // Comparing optionals makes nullopt the expected result for any text the parser rejects.
    EXPECT_EQ(parse_settings(c.text), c.expected);
}

// Ten thousand nested arrays, used as the value of an unknown key that must be skipped before the
// known key after it is read.
const std::string kDeep = std::string(10000, '[') + std::string(10000, ']');

// The table fixes the reader's rules: one object or array with only whitespace after it, nulls
// counting as absent, case-sensitive keys matched after escape decoding, a known key repeated
// failing even after a null, and unknown keys skipped even when repeated. Port takes plain
// integers 0 to 65535 and depth the full unsigned 64-bit range. Texts must be valid UTF-8 even
// inside skipped values, and one bad field rejects the whole record.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsReader,
    ::testing::Values(
        ReaderCase{"empty", "", std::nullopt},
        ReaderCase{"only_whitespace", " \t\r\n", std::nullopt},
        ReaderCase{"byte_order_mark", "\xEF\xBB\xBF{}", std::nullopt},
        ReaderCase{"empty_object", "{}", SavedSettings{}},
        ReaderCase{"blank_lines_after", "{\"host\":\"h\"}\n\n \r\n\t",
                   with([](SavedSettings& s) { s.host = "h"; })},
        ReaderCase{"second_object_after", "{}{}", std::nullopt},
        ReaderCase{"garbage_after", "{} x", std::nullopt},
        ReaderCase{"nul_after", std::string("{}\0", 3), std::nullopt},
        ReaderCase{"comment", "{} // note", std::nullopt},
        ReaderCase{"truncated", "{\"host\": \"h\"", std::nullopt},
        ReaderCase{"top_null", "null", std::nullopt},
        ReaderCase{"top_number", "4001", std::nullopt},
        ReaderCase{"top_string", "\"host\"", std::nullopt},
        ReaderCase{
            "nulls_are_absent",
            R"({"host":null,"port":null,"api_key":null,"protocol":null,"remote":null,)"
            R"("quic_url":null,"depth":null,"tunnel_quic_url":null,"tunnel_ibkr_host":null})",
            SavedSettings{}},
        ReaderCase{"any_key_order", R"({"depth":5,"tunnel_ibkr_host":"g","host":"h"})",
                   with([](SavedSettings& s) {
                       s.depth = 5;
                       s.tunnel_ibkr_host = "g";
                       s.host = "h";
                   })},
        ReaderCase{"escaped_key_matches", R"({"ho\u0073t":"h"})",
                   with([](SavedSettings& s) { s.host = "h"; })},
        ReaderCase{"text_escapes_decoded", R"({"api_key":"a\"b\\c\/d\te\u00e9\n"})",
                   with([](SavedSettings& s) { s.api_key = "a\"b\\c/d\te\xc3\xa9\n"; })},
        ReaderCase{"empty_text_is_present", R"({"protocol":""})",
                   with([](SavedSettings& s) { s.protocol = ""; })},
        ReaderCase{"port_bounds", R"({"port":65535})",
                   with([](SavedSettings& s) { s.port = 65535; })},
        ReaderCase{"port_zero", R"({"port":0})", with([](SavedSettings& s) { s.port = 0; })},
        ReaderCase{"port_too_large", R"({"host":"h","port":70000})", std::nullopt},
        ReaderCase{"port_65536", R"({"port":65536})", std::nullopt},
        ReaderCase{"port_negative", R"({"host":"h","port":-1})", std::nullopt},
        ReaderCase{"port_minus_zero", R"({"port":-0})", std::nullopt},
        ReaderCase{"port_fraction", R"({"host":"h","port":4001.0})", std::nullopt},
        ReaderCase{"port_exponent", R"({"port":4e3})", std::nullopt},
        ReaderCase{"port_string", R"({"host":"h","port":"4001"})", std::nullopt},
        ReaderCase{"port_bool", R"({"port":true})", std::nullopt},
        ReaderCase{"depth_zero", R"({"depth":0})", with([](SavedSettings& s) { s.depth = 0; })},
        ReaderCase{"depth_max", R"({"depth":18446744073709551615})",
                   with([](SavedSettings& s) { s.depth = 18446744073709551615u; })},
        ReaderCase{"depth_overflow", R"({"depth":18446744073709551616})", std::nullopt},
        ReaderCase{"depth_negative", R"({"depth":-3})", std::nullopt},
        ReaderCase{"depth_fraction", R"({"depth":1.5})", std::nullopt},
        ReaderCase{"text_number", R"({"host":4001})", std::nullopt},
        ReaderCase{"text_bool", R"({"remote":false})", std::nullopt},
        ReaderCase{"text_array", R"({"remote":["a"]})", std::nullopt},
        ReaderCase{"text_object", R"({"remote":{}})", std::nullopt},
        ReaderCase{"duplicate_null_then_text", R"({"host":null,"host":"h"})", std::nullopt},
        ReaderCase{"duplicate_texts", R"({"host":"a","host":"a"})", std::nullopt},
        ReaderCase{"unknown_key_twice", R"({"x":1,"x":"y","host":"h"})",
                   with([](SavedSettings& s) { s.host = "h"; })},
        ReaderCase{"capitalised_key_skipped", R"({"Host":"h"})", SavedSettings{}},
        ReaderCase{"unknown_nested_skipped",
                   R"({"extra":[{"host":[1,{"port":"no"}]},{"a":{"b":[null,true,-1.5e9]}}],)"
                   R"("port":4001})",
                   with([](SavedSettings& s) { s.port = 4001; })},
        ReaderCase{"unknown_deeply_nested", "{\"deep\":" + kDeep + ",\"host\":\"h\"}",
                   with([](SavedSettings& s) { s.host = "h"; })},
        ReaderCase{"array_form", R"(["h",4001,"k","direct",null,"quic://q:1",3,null,"gw:4001"])",
                   with([](SavedSettings& s) {
                       // Array positions follow the writer's key order; the nulls in fifth and
                       // eighth place leave remote and tunnel_quic_url absent.
                       s.host = "h";
                       s.port = 4001;
                       s.api_key = "k";
                       s.protocol = "direct";
                       s.quic_url = "quic://q:1";
                       s.depth = 3;
                       s.tunnel_ibkr_host = "gw:4001";
                   })},
        ReaderCase{"array_all_null", "[null,null,null,null,null,null,null,null,null]",
                   SavedSettings{}},
        ReaderCase{"array_empty", "[]", std::nullopt},
        ReaderCase{"array_eight", "[null,null,null,null,null,null,null,null]", std::nullopt},
        ReaderCase{"array_ten", "[null,null,null,null,null,null,null,null,null,null]",
                   std::nullopt},
        ReaderCase{"array_wrong_type", R"([null,"4001",null,null,null,null,null,null,null])",
                   std::nullopt},
        ReaderCase{"array_nested_element", "[[],null,null,null,null,null,null,null,null]",
                   std::nullopt},
        ReaderCase{"invalid_utf8_in_text", "{\"host\":\"\xff\"}", std::nullopt},
        ReaderCase{"invalid_utf8_in_skipped_value", "{\"x\":\"\xc3\"}", std::nullopt},
        ReaderCase{"lone_surrogate_escape", R"({"host":"\ud800"})", std::nullopt},
        ReaderCase{"raw_control_character", "{\"host\":\"a\tb\"}", std::nullopt},
        ReaderCase{"non_ascii_text", "{\"host\":\"caf\xc3\xa9\"}",
                   with([](SavedSettings& s) { s.host = "caf\xc3\xa9"; })}),
    [](const auto& info) { return info.param.name; });

// Every key is written even when absent, each on its own line with two-space indent, and no
// newline follows the closing brace.
TEST(SettingsWriter, WritesTheEmptyRecordAsNineNullLines) {
    EXPECT_EQ(settings_text(SavedSettings{}),
              "{\n"
              "  \"host\": null,\n"
              "  \"port\": null,\n"
              "  \"api_key\": null,\n"
              "  \"protocol\": null,\n"
              "  \"remote\": null,\n"
              "  \"quic_url\": null,\n"
              "  \"depth\": null,\n"
              "  \"tunnel_quic_url\": null,\n"
              "  \"tunnel_ibkr_host\": null\n"
              "}");
}

TEST(SettingsWriter, WritesAFullRecordInKeyOrder) {
    EXPECT_EQ(settings_text(full_record()),
              "{\n"
              "  \"host\": \"10.0.0.2\",\n"
              "  \"port\": 4002,\n"
              "  \"api_key\": \"k\\\"\\\\ey\",\n"
              "  \"protocol\": \"ws\",\n"
              "  \"remote\": \"wss://r.example/api/ws/l2\",\n"
              "  \"quic_url\": \"quic://q.example:4433\",\n"
              "  \"depth\": 18446744073709551615,\n"
              "  \"tunnel_quic_url\": \"quic://t.example:4433\",\n"
              "  \"tunnel_ibkr_host\": \"gw.example:4001\"\n"
              "}");
}

TEST(SettingsWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
    SavedSettings s;
    s.host = "\"\\\b\f\n\r\t\x01\x1f\x7f/caf\xc3\xa9\xe2\x80\x94";
    s.port = 0;
    const auto text = settings_text(s);
    ASSERT_TRUE(text);
    EXPECT_THAT(*text, ::testing::HasSubstr(
                           "\n  \"host\": \"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/caf\xc3\xa9"
                           "\xe2\x80\x94\",\n  \"port\": 0,\n"));
}

TEST(SettingsWriter, RefusesATextThatIsNotUtf8) {
    SavedSettings s;
    s.api_key = "\xff";
    // One non-UTF-8 text makes the whole write return nullopt.
    EXPECT_EQ(settings_text(s), std::nullopt);
}

// Includes a present but empty remote and control characters in api_key; saving the empty record
// afterwards overwrites the full one.
TEST_F(SettingsFiles, SaveThenLoadGivesTheSameRecord) {
    SavedSettings s = full_record();
    s.remote = "";
    s.api_key = "\"\\\b\f\n\r\t\x01\x7f caf\xc3\xa9";
    ASSERT_FALSE(save_settings(s));
    EXPECT_EQ(load_settings(), s);
    ASSERT_FALSE(save_settings(SavedSettings{}));
    EXPECT_EQ(load_settings(), SavedSettings{});
}

TEST_F(SettingsFiles, SaveCreatesTheFoldersAndAnOwnerOnlyFile) {
    const mode_t old = ::umask(0);  // a permissive umask must not widen the file
    // The fresh HOME has no .config folder yet, so this save must create both folder levels.
    const auto ec = save_settings(full_record());
    ::umask(old);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(read_all(file()), *settings_text(full_record()));
}

// The old file is longer than the new text and mode 0644; afterwards only the new text remains and
// the mode is 0600.
TEST_F(SettingsFiles, RewriteNarrowsAnOpenFileAndReplacesItsContent) {
    fs::create_directories(file().parent_path());
    write_all(file(), std::string(4096, ' ') + "{}");
    ::chmod(file().c_str(), 0644);
    ASSERT_FALSE(save_settings(SavedSettings{}));
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(read_all(file()), *settings_text(SavedSettings{}));
}

TEST_F(SettingsFiles, ABlockedFolderFailsAndWritesNothing) {
    // A regular file named .config stops the folders from being created.
    write_all(dir_ / ".config", "not a folder");
    const auto ec = save_settings(full_record());
    EXPECT_TRUE(ec);
    EXPECT_EQ(read_all(dir_ / ".config"), "not a folder");
    EXPECT_EQ(load_settings(), SavedSettings{});
}

TEST_F(SettingsFiles, ATextThatIsNotUtf8FailsTheSaveAndKeepsTheOldFile) {
    ASSERT_FALSE(save_settings(full_record()));
    SavedSettings bad;
    bad.host = "\xc3";
    // The failed save leaves the earlier record loadable unchanged.
    EXPECT_TRUE(save_settings(bad));
    EXPECT_EQ(load_settings(), full_record());
}

// Without HOME the load ignores the existing file, and the save reports no error yet creates
// nothing.
TEST_F(SettingsFiles, WithoutHomeNothingIsReadOrWritten) {
    ASSERT_FALSE(save_settings(full_record()));
    ::unsetenv("HOME");
    EXPECT_EQ(load_settings(), SavedSettings{});
    fs::remove(file());
    EXPECT_FALSE(save_settings(full_record()));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsFiles, UnreadableFilesLoadAsTheEmptyRecord) {
    EXPECT_EQ(load_settings(), SavedSettings{});  // missing
    fs::create_directories(file());               // a folder where the file should be
    EXPECT_EQ(load_settings(), SavedSettings{});
    fs::remove(file());
    write_all(file(), "{\"host\":\"h\"}");
    EXPECT_EQ(load_settings(), with([](SavedSettings& s) { s.host = "h"; }));
    // A port out of range rejects the whole record, so even the valid host is not kept.
    write_all(file(), "{\"host\":\"h\",\"port\":70000}");
    EXPECT_EQ(load_settings(), SavedSettings{});
}

// What stands at the settings path. `place` puts it there and returns what lets go of it
// again, after the load had its chance to return on its own.
struct PathCase {
    std::string name;
    std::function<std::function<void()>(const fs::path&)> place;
    std::optional<SavedSettings> expected;  // absent: the empty record
};

void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kHostRecord = "{\"host\":\"h\"}";
// One mebibyte, 1048576 bytes; a file of exactly this size is read and one byte more loads as the
// empty record.
constexpr std::size_t kLimit = std::size_t{1} << 20;

std::function<void()> nothing_to_release() {
    return [] {};
}

class SettingsPathKinds : public SettingsFiles, public ::testing::WithParamInterface<PathCase> {};

// The load runs on its own thread with a 20 second limit, so a load blocked on a FIFO or an
// endless device shows as a failure. release runs only after the wait, which lets a blocked load
// finish so get() can return.
TEST_P(SettingsPathKinds, OnlyASmallRegularFileIsReadAndNothingIsWaitedOn) {
    fs::create_directories(file().parent_path());
    const std::function<void()> release = GetParam().place(file());
    auto loaded = std::async(std::launch::async, [] { return load_settings(); });
    const bool returned = loaded.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release();
    EXPECT_TRUE(returned) << "the load waited on what stands at the path";
    EXPECT_EQ(loaded.get(), GetParam().expected.value_or(SavedSettings{}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SettingsPathKinds,
    ::testing::Values(
        // A writer holds it open with a record in it: a blocking read would wait for its end.
        PathCase{"Fifo",
                 [](const fs::path& p) -> std::function<void()> {
                     EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
                     // The non-blocking reader must exist first, since a non-blocking write-only
                     // open of a FIFO with no reader fails; closing it afterwards leaves the
                     // record buffered and the writer still holding the FIFO open.
                     const int reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
                     const int writer = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
                     EXPECT_GE(writer, 0);
                     EXPECT_EQ(::write(writer, kHostRecord.data(), kHostRecord.size()),
                               static_cast<ssize_t>(kHostRecord.size()));
                     ::close(reader);
                     return [writer] { ::close(writer); };
                 },
                 std::nullopt},
        PathCase{"LinkToDevZero",
                 [](const fs::path& p) {
                     fs::create_symlink("/dev/zero", p);
                     return nothing_to_release();
                 },
                 std::nullopt},
        PathCase{"RecordPaddedBeyondTheLimit",
                 [](const fs::path& p) {
                     // The record plus padding reaches kLimit plus 1 bytes; trailing whitespace is
                     // accepted, so only the size decides the outcome.
                     write_all(p, kHostRecord + std::string(kLimit + 1 - kHostRecord.size(), ' '));
                     return nothing_to_release();
                 },
                 std::nullopt},
        PathCase{"RecordPaddedToTheLimit",
                 [](const fs::path& p) {
                     write_all(p, kHostRecord + std::string(kLimit - kHostRecord.size(), ' '));
                     return nothing_to_release();
                 },
                 with([](SavedSettings& s) { s.host = "h"; })},
        PathCase{"LinkToARegularFile",
                 [](const fs::path& p) {
                     write_all(p.parent_path() / "real.json", kHostRecord);
                     // The relative target resolves against the link's own folder, and the regular
                     // file it reaches is read.
                     fs::create_symlink("real.json", p);
                     return nothing_to_release();
                 },
                 with([](SavedSettings& s) { s.host = "h"; })}),
    [](const auto& info) { return info.param.name; });

TEST_F(SettingsFiles, ExplicitPathVariantsUseThatPath) {
    const fs::path p = dir_ / "a" / "b" / "s.json";
    // The nested folders a and b are created as needed, and the default path under HOME is left
    // alone.
    ASSERT_FALSE(save_settings_to(full_record(), p));
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(load_settings_from(p), full_record());
    EXPECT_FALSE(fs::exists(file()));
}

// Everything below `root` as a save may have left it: each entry's kind, a file's bytes and a
// link's target, by the entry's path below `root`. A FIFO is never opened.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // symlink_status records a link as a link rather than what it leads to, and keys relative to
    // root make two snapshots comparable.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).string();
        switch (entry.symlink_status().type()) {
            case fs::file_type::regular:
                out[name] = "file " + read_all(entry.path());
                break;
            case fs::file_type::symlink:
                out[name] = "link " + fs::read_symlink(entry.path()).string();
                break;
            case fs::file_type::directory:
                out[name] = "folder";
                break;
            case fs::file_type::fifo:
                out[name] = "fifo";
                break;
            case fs::file_type::socket:
                out[name] = "socket";
                break;
            default:
                out[name] = "other";
                break;
        }
    }
    return out;
}

// A link at the settings path. `place` makes the file it leads to (or not) and the link, and
// returns that file's path.
struct LinkCase {
    std::string name;
    std::function<fs::path(const fs::path& link, const fs::path& home)> place;
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsSaveThroughLink : public SettingsFiles,
                                public ::testing::WithParamInterface<LinkCase> {};

TEST_P(SettingsSaveThroughLink, ReplacesTheFileItLeadsToAndKeepsTheLink) {
    fs::create_directories(file().parent_path());
    const fs::path target = GetParam().place(file(), dir_);
    // Taken before the save, with only the target's entry replaced afterwards, so any replaced
    // link or temporary file left behind makes the maps differ.
    auto expected = snapshot(dir_);
    ASSERT_FALSE(save_settings(full_record()));
    expected[target.lexically_relative(dir_).string()] = "file " + *settings_text(full_record());
    // Links unchanged, the new text at their end, and no file left over in either folder.
    EXPECT_EQ(snapshot(dir_), expected);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(load_settings(), full_record());
}

// Writes the old record with mode 0644, so the test can see the save narrow it to 0600.
fs::path old_file(const fs::path& p) {
    fs::create_directories(p.parent_path());
    write_all(p, kHostRecord);
    ::chmod(p.c_str(), 0644);
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Links, SettingsSaveThroughLink,
    ::testing::Values(LinkCase{"RelativeInTheSameFolder",
                               [](const fs::path& link, const fs::path&) {
                                   const fs::path target =
                                       old_file(link.parent_path() / "real.json");
                                   fs::create_symlink("real.json", link);
                                   return target;
                               }},
                      LinkCase{"AbsoluteToAnotherFolder",
                               [](const fs::path& link, const fs::path& home) {
                                   const fs::path target =
                                       old_file(home / "dotfiles" / "settings.json");
                                   fs::create_symlink(target, link);
                                   return target;
                               }},
                      LinkCase{"ChainWithARelativeHopUpwards",
                               [](const fs::path& link, const fs::path& home) {
                                   const fs::path target =
                                       old_file(home / "dotfiles" / "settings.json");
                                   // hop sits in .config/tidelark, so going up two levels reaches
                                   // HOME and then dotfiles/settings.json, the same file as
                                   // target.
                                   fs::create_symlink("../../dotfiles/settings.json",
                                                      link.parent_path() / "hop");
                                   fs::create_symlink("hop", link);
                                   return target;
                               }},
                      LinkCase{"ToAFileNotThereYet",
                               [](const fs::path& link, const fs::path& home) {
                                   // Only the folder exists, so the save must create the file at
                                   // the link's end, which also adds a new entry to the expected
                                   // snapshot.
                                   fs::create_directories(home / "dotfiles");
                                   const fs::path target = home / "dotfiles" / "settings.json";
                                   fs::create_symlink(target, link);
                                   return target;
                               }}),
    [](const auto& info) { return info.param.name; });

// What stands at the settings path that is no file to replace.
struct NotAFileCase {
    std::string name;
    std::function<void(const fs::path&)> place;
    std::string error;
};

void PrintTo(const NotAFileCase& c, std::ostream* os) {
    *os << c.name;
}

// The exact message expected for a FIFO, folder or socket; a self-referring link reports the
// standard too-many-link-levels message instead.
const std::string kNotAFile = "the settings path is not a regular file";

class SettingsSaveRefuses : public SettingsFiles,
                            public ::testing::WithParamInterface<NotAFileCase> {};

TEST_P(SettingsSaveRefuses, ReturnsAtOnceWithAnErrorAndChangesNothing) {
    fs::create_directories(file().parent_path());
    GetParam().place(file());
    const auto before = snapshot(dir_);
    // The save runs on its own thread with a 10 second limit, so a save blocked opening a FIFO
    // shows as a failure rather than a hang.
    auto saved = std::async(std::launch::async, [] { return save_settings(full_record()); });
    const bool returned = saved.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    int reader = -1;
    // A writer waiting for a FIFO's reader is let go, so the test ends either way.
    if (!returned) reader = ::open(file().c_str(), O_RDONLY | O_NONBLOCK);
    // get() waits until the save returns, which the reader opened above guarantees in the FIFO
    // cases.
    const std::error_code ec = saved.get();
    if (reader >= 0) ::close(reader);
    EXPECT_TRUE(returned) << "the save waited on what stands at the path";
    EXPECT_TRUE(ec);
    EXPECT_EQ(ec.message(), GetParam().error);
    // The unchanged snapshot shows the refused save created, removed and rewrote nothing.
    EXPECT_EQ(snapshot(dir_), before);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SettingsSaveRefuses,
    ::testing::Values(
        NotAFileCase{"Fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                     kNotAFile},
        NotAFileCase{"LinkToAFifo",
                     [](const fs::path& p) {
                         ASSERT_EQ(::mkfifo((p.parent_path() / "pipe").c_str(), 0600), 0);
                         fs::create_symlink("pipe", p);
                     },
                     kNotAFile},
        NotAFileCase{"Folder",
                     [](const fs::path& p) {
                         // The file inside the folder must survive the refused save.
                         fs::create_directories(p);
                         write_all(p / "kept.json", kHostRecord);
                     },
                     kNotAFile},
        NotAFileCase{"Socket",
                     [](const fs::path& p) {
                         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                         ASSERT_GE(fd, 0);
                         sockaddr_un address{};
                         address.sun_family = AF_UNIX;
                         // address is zero-filled and the path is shorter than sun_path, so the
                         // copied bytes stay NUL-terminated.
                         ASSERT_LT(p.native().size(), sizeof(address.sun_path));
                         p.native().copy(address.sun_path, p.native().size());
                         // bind leaves a socket entry at the path, and it stays after the
                         // descriptor is closed.
                         EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address),
                                          sizeof(address)),
                                   0);
                         ::close(fd);
                     },
                     kNotAFile},
        NotAFileCase{"LinkToItself", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
                     std::make_error_code(std::errc::too_many_symbolic_link_levels).message()}),
    [](const auto& info) { return info.param.name; });

// The write stops part-way through the text: a child process may make files of only kFileLimit
// bytes (RLIMIT_FSIZE binds root too), and with SIGXFSZ ignored the write past it fails with
// EFBIG instead of killing the child. Only then does the old file's fate show.
TEST_F(SettingsFiles, AWriteFailingPartWayLeavesTheOldFileWhole) {
    constexpr rlim_t kFileLimit = 100;
    // The first save's file and folders are the state that must survive the failed save.
    ASSERT_FALSE(save_settings(full_record()));
    const auto before = snapshot(dir_);
    SavedSettings longer = full_record();
    longer.api_key = std::string(4096, 'k');
    // The 4096-byte api_key guarantees the text passes the 100-byte limit, so the write must fail
    // part-way.
    ASSERT_GT(settings_text(longer)->size(), kFileLimit);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Nothing here may print: the child's output may itself be a file over the limit.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = kFileLimit;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
        const std::error_code ec = save_settings(longer);
        ::_exit(ec == std::errc::file_too_large ? 0 : ec ? 11 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10: the limit was not set, 11: the save failed otherwise, 12: the save succeeded";
    // The same snapshot as before the fork: the old file is whole and no partial or extra file is
    // left.
    EXPECT_EQ(snapshot(dir_), before);
}

TEST(SettingsOverlay, AnEmptyRecordChangesNothing) {
    args::Args a;
    a.host = "cli";
    a.direct = true;
    a.protocol = "ws";
    const args::Args before = a;
    apply_saved_settings(SavedSettings{}, a);
    // Args compares equal as a whole, so even direct is untouched when the record holds no
    // protocol.
    EXPECT_EQ(a, before);
}

TEST(SettingsOverlay, EveryPresentFieldReplacesItsArgument) {
    args::Args a;
    a.direct = true;
    a.symbol = "abat";
    a.client_id = 7;
    apply_saved_settings(full_record(), a);
    EXPECT_EQ(a.host, "10.0.0.2");
    EXPECT_EQ(a.port, 4002);
    EXPECT_EQ(a.api_key, "k\"\\ey");
    EXPECT_EQ(a.protocol, "ws");
    EXPECT_FALSE(a.direct);  // decided by the saved protocol, whatever the command line said
    EXPECT_EQ(a.remote, "wss://r.example/api/ws/l2");
    EXPECT_EQ(a.quic_url, "quic://q.example:4433");
    EXPECT_EQ(a.depth, 18446744073709551615u);
    EXPECT_EQ(a.tunnel_quic_url, "quic://t.example:4433");
    EXPECT_EQ(a.tunnel_ibkr_host, "gw.example:4001");
    // Fields the file does not hold stay as they were.
    EXPECT_EQ(a.symbol, "abat");
    EXPECT_EQ(a.client_id, 7);
}

TEST(SettingsOverlay, ASavedProtocolDecidesTheDirectFlagCaseSensitively) {
    struct Case {
        std::string protocol;
        bool direct_before;
        bool direct_after;
    };
    // Only the exact text direct sets the flag; any other saved protocol, including Direct and the
    // empty text, clears it whatever it was before.
    for (const auto& c : {Case{"direct", false, true}, Case{"Direct", true, false},
                          Case{"quic", true, false}, Case{"", true, false}}) {
        args::Args a;
        a.direct = c.direct_before;
        SavedSettings s;
        s.protocol = c.protocol;
        apply_saved_settings(s, a);
        EXPECT_EQ(a.protocol, c.protocol);
        EXPECT_EQ(a.direct, c.direct_after) << c.protocol;
    }
}

TEST(SettingsOverlay, PresentEmptyTextsAndZeroDepthReplaceToo) {
    args::Args a;
    a.host = "cli";
    SavedSettings s;
    s.host = "";
    s.remote = "";
    s.depth = 0;
    apply_saved_settings(s, a);
    EXPECT_EQ(a.host, "");
    EXPECT_EQ(a.remote, "");
    EXPECT_EQ(a.depth, 0u);
    // The record holds no protocol, so these checks see Args' own defaults: quic and not direct.
    EXPECT_EQ(a.protocol, "quic");
    EXPECT_FALSE(a.direct);
}

}  // namespace
}  // namespace ladderscope::settings
