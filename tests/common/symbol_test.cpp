/*
 * Checks that uppercase_symbol maps each character to its full Unicode uppercase form, which may
 * be longer than the input, and keeps spaces and empty input as they are.
 */
#include "common/symbol.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace ladderscope {
namespace {

TEST(Symbol, FullUnicodeUpperCasingWithoutTrimming) {
    const std::pair<const char*, const char*> cases[] = {
        {"abat", "ABAT"},
        {" abat", " ABAT"},
        {"brk.b", "BRK.B"},
        {"stra\xc3\x9f"
         "e",
         "STRASSE"},             // one character becomes two
        {"\xef\xac\x81", "FI"},  // the "fi" ligature
        {"", ""}};
    for (const auto& [in, out] : cases) EXPECT_EQ(uppercase_symbol(in), out) << in;
}

}  // namespace
}  // namespace ladderscope
