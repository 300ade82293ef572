#pragma once

// The log file: created or emptied at every start, never through a symbolic link, since its
// default place is a folder that every user may write to.

#include <filesystem>
#include <system_error>

#include "common/expected.hpp"

namespace ladderscope::logging {

inline constexpr const char* kDefaultLogFile = "/tmp/ladderscope-tui.log";

class LogFile {
  public:
    LogFile(LogFile&& other) noexcept;
    LogFile& operator=(LogFile&& other) noexcept;
    ~LogFile();

    int fd() const noexcept { return fd_; }

  private:
    friend Expected<LogFile, std::error_code> log_file_open(const std::filesystem::path& path);
    explicit LogFile(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};

// Write-only, created with mode 0600 when missing, truncated when present. The folder is not
// created. The error is the operating system's own (its message() is the text to show).
Expected<LogFile, std::error_code> log_file_open(const std::filesystem::path& path);

}  // namespace ladderscope::logging
