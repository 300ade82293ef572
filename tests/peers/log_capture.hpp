/*
 * Replaces the process logger, for the object's lifetime, with one that writes every ladderscope
 * level to a file in its own temporary directory; text() reads that file back. Construction
 * uninstalls any earlier logger first, and destruction uninstalls again before the directory is
 * removed.
 */
#pragma once

// Installs the process logger into a temporary file for one test, every level of "ladderscope".

#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "logging/temp_dir.hpp"

namespace ladderscope::testing {

class LogCapture {
  public:
    LogCapture() {
        logging::uninstall();
        std::ostringstream warnings;
        auto filter = logging::build_filter(std::nullopt, "ladderscope=trace", warnings);
        EXPECT_TRUE(filter);
        auto file = logging::log_file_open(dir_ / "log");
        EXPECT_TRUE(file);
        // When the filter or the file fails, the EXPECT marks the test failed and nothing is
        // installed.
        if (filter && file) logging::install(std::move(*filter), std::move(*file));
    }
    ~LogCapture() { logging::uninstall(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return logging::testing::read_file(dir_ / "log"); }

  private:
    logging::testing::TempDir dir_;
};

}  // namespace ladderscope::testing
