// The program as a user runs it: exit statuses and what it prints.
#include <gtest/gtest.h>

#include <filesystem>

#include "bin/run_binary.hpp"
#include "peers/feed_test_support.hpp"
#include "logging/temp_dir.hpp"

namespace ladderscope {
namespace {

using logging::testing::read_file;
using logging::testing::TempDir;
using logging::testing::write_file;
using testing::run_binary;

// Each run gets an empty home folder and LADDERSCOPE_LOG set to an empty value, so nothing from
// the user's own home or environment reaches the program. The log goes to a file in a second
// temporary folder.
class BinaryTest : public ::testing::Test {
  protected:
    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"HOME", home_.path().string()}, {"LADDERSCOPE_LOG", ""}};
    }
    std::string log_path() const { return (dir_ / "run.log").string(); }
    TempDir home_, dir_;
};

TEST_F(BinaryTest, VersionAndHelpExitZero) {
    auto v = run_binary({"--version"}, env());
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "ladderscope 0.9.181\n");
    auto h = run_binary({"--help"}, env());
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("Level II market depth viewer"), std::string::npos);
    EXPECT_NE(h.out.find("--tunnel-ibkr-host"), std::string::npos);
}

// Any command-line rejection ends with status 2 and some text on standard error, the same status
// the parser tests require.
TEST_F(BinaryTest, RejectedCommandLinesExitTwo) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"A", "B"},
                                                 {"--no-such-option"},
                                                 {"--port", "65536"},
                                                 {"--depth", "-1"},
                                                 {"--chart", "--chart"}}) {
        auto r = run_binary(args, env());
        EXPECT_EQ(r.status, 2) << args.front();
        EXPECT_FALSE(r.err.empty());
    }
}

// With no symbol the program stops with status 1 before touching the log file: the text written
// beforehand is still there, untruncated.
TEST_F(BinaryTest, NoSymbolExitsOneAndKeepsTheLog) {
    write_file(log_path(), "kept\n");
    auto r = run_binary({"--log-file", log_path()}, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Symbol is required. Usage: ladderscope-tui ABAT\n");
    EXPECT_EQ(read_file(log_path()), "kept\n");
}

// Here the log file has been emptied although the level is refused, so the file is opened before
// the level is checked, unlike the missing-symbol case above.
TEST_F(BinaryTest, BadLogLevelExitsOneWithAnEmptyLog) {
    write_file(log_path(), "old\n");
    auto r = run_binary({"abat", "--log-level", "verbose", "--log-file", log_path()}, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: invalid filter directive\n");
    EXPECT_EQ(read_file(log_path()), "");
}

TEST_F(BinaryTest, MissingLogFolderExitsOneWithTheSystemText) {
    auto r = run_binary({"abat", "--log-file", (dir_ / "missing" / "run.log").string()}, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: No such file or directory\n");
}

// The log path is a symbolic link; the program must refuse to open it and leave the file it points
// at unchanged.
TEST_F(BinaryTest, SymlinkedLogFileIsRefused) {
    const auto target = dir_ / "target.txt";
    write_file(target, "precious\n");
    std::filesystem::create_symlink(target, log_path());
    auto r = run_binary({"abat", "--log-file", log_path()}, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Too many levels of symbolic links\n");
    EXPECT_EQ(read_file(target), "precious\n");
}

TEST_F(BinaryTest, ABrokerPassThatCannotStartEndsWithItsError) {
    // Tunnel mode without a tunnel host fails with status 1. The log already holds the mode line,
    // so logging is running before the mode's own check.
    auto tunnel = run_binary({"abat", "--protocol", "quic-tunnel", "--log-file", log_path()}, env());
    EXPECT_EQ(tunnel.status, 1);
    EXPECT_EQ(tunnel.err, "Error: --tunnel-ibkr-host is required for quic-tunnel mode\n");
    EXPECT_NE(read_file(log_path()).find(" INFO ladderscope_tui: QUIC tunnel mode: "),
              std::string::npos);

    // Nothing listens at the gateway's address: one attempt, and its error is the program's.
    const std::string port = std::to_string(testing::closed_port());
    auto direct = run_binary(
        {"abat", "--direct", "--host", "127.0.0.1", "--port", port, "--log-file", log_path()},
        env());
    EXPECT_EQ(direct.status, 1);
    EXPECT_EQ(direct.err.rfind("Error: ", 0), 0u) << direct.err;
    EXPECT_NE(direct.err.find("refused"), std::string::npos) << direct.err;
    const std::string log = read_file(log_path());
    // The log line shows the default client id of 1100 together with the host and port given.
    EXPECT_NE(log.find(" INFO ladderscope::ibkr: Connecting to IBKR at 127.0.0.1:" + port +
                       " (client_id=1100)\n"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace ladderscope
