/*
 * Tests log_file_open, which opens a path for writing and returns either a file that exposes its
 * descriptor or a std::error_code. The cases pin down the following: a new file gets owner-only
 * read and write permissions, and an existing file is truncated. A symlink at the path, even a
 * dangling one, is refused with ELOOP, and its target is neither touched nor created. Other
 * failures carry the system errno and its message text. Each test works inside its own TempDir.
 */
#include "logging/log_file.hpp"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

#include "logging/temp_dir.hpp"

namespace ladderscope::logging {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(LogFileOpen, CreatesMissingFileReadableByOwnerOnly) {
    TempDir dir;
    auto path = dir / "new.log";
    auto file = log_file_open(path);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(fs::is_regular_file(path));
    // The permissions are compared exactly, so any group or other bit fails the test.
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LogFileOpen, EmptiesExistingFileAndWritesFromTheStart) {
    TempDir dir;
    auto path = dir / "old.log";
    write_file(path, "a previous run's lines\nmore\n");
    auto file = log_file_open(path);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(read_file(path), "");
    // Writes straight to the descriptor to show that writing starts at offset zero after
    // truncation.
    ASSERT_EQ(::write(file->fd(), "new\n", 4), 4);
    EXPECT_EQ(read_file(path), "new\n");
}

TEST(LogFileOpen, RefusesSymlinkAndLeavesItsTargetUntouched) {
    TempDir dir;
    auto target = dir / "precious";
    write_file(target, "keep me");
    auto link = dir / "ladderscope-tui.log";
    fs::create_symlink(target, link);

    auto file = log_file_open(link);
    ASSERT_FALSE(file);
    // The error must be ELOOP in the system category, not just any failure.
    EXPECT_EQ(file.error(), std::error_code(ELOOP, std::system_category()));
    EXPECT_EQ(file.error().message(), "Too many levels of symbolic links");
    EXPECT_EQ(read_file(target), "keep me");
}

TEST(LogFileOpen, RefusesDanglingSymlinkWithoutCreatingItsTarget) {
    TempDir dir;
    auto target = dir / "not-yet";
    auto link = dir / "ladderscope-tui.log";
    fs::create_symlink(target, link);

    auto file = log_file_open(link);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().value(), ELOOP);
    // A dangling link must not be followed to create the file it names.
    EXPECT_FALSE(fs::exists(target));
}

TEST(LogFileOpen, FailsWithTheSystemErrorText) {
    TempDir dir;
    fs::create_directory(dir / "a-folder");
    struct Case {
        std::string name;
        int error;
        std::string text;
    };
    const Case cases[] = {
        {"missing/ladderscope-tui.log", ENOENT, "No such file or directory"},
        {"a-folder", EISDIR, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = log_file_open(dir / c.name);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().value(), c.error);
        EXPECT_EQ(file.error().message(), c.text);
    }
    // A missing parent directory must be reported, not created.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace ladderscope::logging
