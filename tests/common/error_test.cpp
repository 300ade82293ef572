/*
 * Checks how error_report renders an error and its chain of contexts: the outer message after
 * "Error: ", then, under "Caused by:", one cause indented by four spaces or several numbered from
 * 0, with later lines indented to match.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace ladderscope {
namespace {

TEST(ErrorReport, MessageOnly) {
    EXPECT_EQ(error_report(Error("Symbol is required. Usage: ladderscope-tui ABAT")),
              "Error: Symbol is required. Usage: ladderscope-tui ABAT\n");
}

TEST(ErrorReport, SingleCauseIsIndentedByFour) {
    const Error e =
        Error::context("Failed to bind tunnel listener", Error("Address in use\nretry later"));
    EXPECT_EQ(error_report(e),
              "Error: Failed to bind tunnel listener\n\nCaused by:\n    Address in use\n    retry "
              "later\n");
}

TEST(ErrorReport, SeveralCausesAreNumberedFromZero) {
    const Error e = Error::context("outer", Error::context("middle", Error("inner\nsecond line")));
    // Continuation lines line up under the text after "1: ", seven columns in.
    EXPECT_EQ(error_report(e),
              "Error: outer\n\nCaused by:\n"
              "    0: middle\n"
              "    1: inner\n"
              "       second line\n");
}

}  // namespace
}  // namespace ladderscope
