/*
 * Tests the process-wide logger. After install takes a LogFilter and an opened log file, trace
 * through error, and log with an explicit Level, each write one line when the filter passes the
 * target and level. The InstalledLogger fixture uninstalls before and after each test and builds
 * its filter and file into a temporary directory. Lines are matched against kLine, which fixes the
 * layout: UTC timestamp, padded level, target, then message. Other tests show that dropped lines
 * are never formatted, that a second install is refused, and that concurrent writers keep lines
 * whole and in order.
 */
#include "logging/logging.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/temp_dir.hpp"

namespace {

// Counts how often it is formatted, to show that filtered-out lines format nothing.
struct Counted {
    // Points at a counter owned by the test; each format call increments it.
    int* formats;
};

}  // namespace

// Bumps the counter and then formats as the text "counted" through the string_view formatter.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    auto format(const Counted& c, fmt::format_context& ctx) const {
        ++*c.formats;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace ladderscope::logging {
namespace {

using testing::read_file;
using testing::TempDir;

// Groups 1 to 7 capture an ISO 8601 timestamp ending in Z, with six-digit microseconds. Group 8 is
// the level right-aligned to five characters. Group 9 is the target, made of ::-separated parts
// without spaces or colons. Group 10 is the message after ": ".
const std::regex kLine(
    R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{6})Z (TRACE|DEBUG| INFO| WARN|ERROR) )"
    R"(([^ :]+(?:::[^ :]+)*): (.*)$)");

// Splits on newlines; a trailing newline does not add an empty last element.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class InstalledLogger : public ::testing::Test {
  protected:
    // Uninstalling in SetUp as well as TearDown clears any logger left installed by an earlier
    // test in the process.
    void SetUp() override { uninstall(); }
    void TearDown() override { uninstall(); }

    // The ASSERTs in this void helper return only from the helper, so after a failure the calling
    // test keeps running without a logger.
    void install_with(std::optional<std::string_view> variable, std::string_view directive) {
        std::ostringstream warnings;
        auto filter = build_filter(variable, directive, warnings);
        ASSERT_TRUE(filter) << filter.error();
        auto file = log_file_open(path_);
        ASSERT_TRUE(file) << file.error().message();
        ASSERT_TRUE(install(std::move(*filter), std::move(*file)));
    }
    std::string text() const { return read_file(path_); }
    std::vector<std::string> lines() const { return split_lines(text()); }

    TempDir dir_;
    // Initialised after dir_, because members initialise in declaration order.
    std::filesystem::path path_ = dir_ / "ladderscope-tui.log";
};

TEST_F(InstalledLogger, LineHasTimestampPaddedLevelTargetAndMessage) {
    install_with(std::nullopt, "ladderscope=trace");
    trace("ladderscope::ibkr", "t {}", 1);
    debug("ladderscope::ws_client", "Failed to decode msgpack L2 message: {}", "bad");
    info("ladderscope_tui", "QUIC relay mode: {}", "quic://relay.example:4433");
    warn("ladderscope::quic_client", "gap {} -> {}", 7, 9);
    error("ladderscope::luld", "LULD error: {}", "reset");
    log(Level::Info, "ladderscope_tui", "plain");

    std::string all = text();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), '\n');
    // The file must contain no ANSI colour escapes.
    EXPECT_EQ(all.find('\x1b'), std::string::npos) << "no colour escapes";

    struct Expected {
        const char* level;
        const char* target;
        const char* message;
    };
    const Expected expected[] = {
        {"TRACE", "ladderscope::ibkr", "t 1"},
        {"DEBUG", "ladderscope::ws_client", "Failed to decode msgpack L2 message: bad"},
        {" INFO", "ladderscope_tui", "QUIC relay mode: quic://relay.example:4433"},
        {" WARN", "ladderscope::quic_client", "gap 7 -> 9"},
        {"ERROR", "ladderscope::luld", "LULD error: reset"},
        {" INFO", "ladderscope_tui", "plain"},
    };
    auto got = lines();
    ASSERT_EQ(got.size(), std::size(expected)) << all;
    for (std::size_t i = 0; i < got.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(got[i], m, kLine)) << got[i];
        EXPECT_EQ(m[8], expected[i].level) << got[i];
        EXPECT_EQ(m[9], expected[i].target) << got[i];
        EXPECT_EQ(m[10], expected[i].message) << got[i];
    }
}

TEST_F(InstalledLogger, TimestampIsUtcWithMicroseconds) {
    // A zone far from UTC, so that local time would show.
    const char* old_tz = std::getenv("TZ");
    // Saves TZ so the environment can be restored once the line is written.
    std::optional<std::string> saved = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
    ::setenv("TZ", "XYZ-5:30", 1);
    ::tzset();

    install_with(std::nullopt, "ladderscope=info");
    using namespace std::chrono;
    // Floored to microseconds to match the stamp's resolution; the stamp must fall between before
    // and after.
    auto before = floor<microseconds>(system_clock::now());
    // A fresh thread, so no earlier line's cached clock fields are reused.
    std::thread([] { info("ladderscope_tui", "now"); }).join();
    auto after = floor<microseconds>(system_clock::now());

    if (saved) {
        ::setenv("TZ", saved->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();

    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[0], m, kLine)) << got[0];
    std::tm tm{};
    // Rebuilds the time as UTC through timegm. A line in local time, five and a half hours off,
    // would fall outside the before/after window.
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    auto stamp = sys_seconds(seconds(::timegm(&tm))) + microseconds(std::stoi(m[7]));
    EXPECT_LE(before, stamp) << got[0];
    EXPECT_LE(stamp, after) << got[0];
}

TEST_F(InstalledLogger, InstalledFilterDecidesWhatIsWritten) {
    install_with("ladderscope::ws_client=trace,ladderscope::luld=off", "ladderscope=info");
    trace("ladderscope::ws_client", "kept 1");
    debug("ladderscope::quic_client", "dropped");
    info("ladderscope::quic_client", "kept 2");
    error("ladderscope::luld", "dropped");
    // Because the variable has usable parts, the error-everywhere start does not apply, and ngtcp2
    // errors are dropped.
    error("ngtcp2", "dropped");
    warn("ladderscope_tui", "kept 3");

    auto got = lines();
    ASSERT_EQ(got.size(), 3u) << text();
    EXPECT_TRUE(got[0].ends_with(" TRACE ladderscope::ws_client: kept 1")) << got[0];
    // Two spaces: one separator plus one pad that right-aligns INFO to five characters.
    EXPECT_TRUE(got[1].ends_with("  INFO ladderscope::quic_client: kept 2")) << got[1];
    EXPECT_TRUE(got[2].ends_with("  WARN ladderscope_tui: kept 3")) << got[2];
}

TEST_F(InstalledLogger, DefaultsWriteProgramInfoAndOnlyLibraryErrors) {
    install_with(std::nullopt, "ladderscope=info");
    // With no variable, only ladderscope targets pass at info, and ngtcp2 passes only errors.
    EXPECT_TRUE(enabled(Level::Info, "ladderscope_tui"));
    EXPECT_FALSE(enabled(Level::Debug, "ladderscope::ws_client"));
    EXPECT_TRUE(enabled(Level::Error, "ngtcp2"));
    EXPECT_FALSE(enabled(Level::Warn, "ngtcp2"));
    warn("ngtcp2", "dropped");
    error("ngtcp2", "kept");
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].ends_with("ERROR ngtcp2: kept")) << got[0];
}

TEST_F(InstalledLogger, FilteredOutLineIsNeverFormatted) {
    install_with(std::nullopt, "ladderscope=info");
    int formats = 0;
    // Counted is constructed for each call, but format runs only for lines the filter passes.
    debug("ladderscope::ws_client", "{}", Counted{&formats});
    trace("ladderscope_tui", "{}", Counted{&formats});
    warn("ngtcp2", "{}", Counted{&formats});
    EXPECT_EQ(formats, 0);
    info("ladderscope_tui", "{}", Counted{&formats});
    EXPECT_EQ(formats, 1);
    EXPECT_EQ(lines().size(), 1u);
}

TEST_F(InstalledLogger, SecondInstallIsRefusedAndTheFirstStays) {
    install_with(std::nullopt, "ladderscope=info");
    TempDir other_dir;
    auto other_path = other_dir / "other.log";
    auto other = log_file_open(other_path);
    ASSERT_TRUE(other);
    LogFilter everything;
    ASSERT_TRUE(everything.add_directive("trace"));
    // install returns false while a logger is present. The rejected filter and file are not used:
    // debug stays dropped and the other file stays empty.
    EXPECT_FALSE(install(std::move(everything), std::move(*other)));

    debug("ladderscope_tui", "dropped");
    info("ladderscope_tui", "kept");
    EXPECT_EQ(lines().size(), 1u);
    EXPECT_EQ(read_file(other_path), "");
}

TEST_F(InstalledLogger, NothingIsWrittenWithoutALogger) {
    // Before any install, enabled is false at every level and nothing is formatted.
    EXPECT_FALSE(enabled(Level::Error, "ladderscope_tui"));
    int formats = 0;
    error("ladderscope_tui", "{}", Counted{&formats});
    EXPECT_EQ(formats, 0);

    install_with(std::nullopt, "ladderscope=info");
    // After uninstall the file still exists but receives no more lines.
    uninstall();
    EXPECT_FALSE(enabled(Level::Error, "ladderscope_tui"));
    error("ladderscope_tui", "after uninstall");
    EXPECT_EQ(text(), "");
}

TEST_F(InstalledLogger, ConcurrentLinesStayWhole) {
    install_with(std::nullopt, "ladderscope=info");
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 400;
    // Longer than a pipe's atomic write size and than spdlog's inline buffer.
    constexpr std::size_t kPayload = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread's payload repeats one letter, so interleaved writes would show mixed
            // letters or a broken line.
            std::string payload(kPayload, static_cast<char>('a' + t));
            for (int i = 0; i < kLinesEach; ++i) {
                info("ladderscope::ws_client", "thread {} line {} {}", t, i, payload);
            }
        });
    }
    for (auto& th : threads) th.join();

    auto got = lines();
    // Every line from every thread must appear as its own line.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kLinesEach));
    const std::regex message(R"(thread (\d) line (\d+) ([a-z]+))");
    // next[t] is the line number expected next from thread t. Threads may interleave with each
    // other, but each thread's own lines must stay in order.
    std::vector<int> next(kThreads, 0);
    for (const auto& line : got) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kLine)) << line.substr(0, 120);
        std::string msg = m[10];
        std::smatch mm;
        ASSERT_TRUE(std::regex_match(msg, mm, message)) << msg.substr(0, 120);
        int t = std::stoi(mm[1]);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(std::stoi(mm[2]), next[t]++) << "lines of one thread keep their order";
        EXPECT_EQ(mm[3], std::string(kPayload, static_cast<char>('a' + t)));
    }
}

}  // namespace
}  // namespace ladderscope::logging
