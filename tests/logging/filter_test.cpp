/*
 * Tests build_filter, which combines an optional comma-separated list of target=level parts from a
 * variable with one fixed directive, and the LogFilter it returns, whose enabled(level, target)
 * decides whether a line passes. A parameterised suite lists the well-formed cases as data: each
 * gives the variable or none, the directive, and checks of target, level and expected result.
 * Separate tests cover bad parts in the variable, which are reported to the warnings stream and
 * skipped, and a bad directive, which fails the whole build. A last test covers max_level.
 */
#include "logging/filter.hpp"

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ladderscope::logging {
namespace {

// One question put to the filter: whether a line at level from target gets through.
struct Check {
    const char* target;
    Level level;
    bool passes;
};

struct FilterCase {
    const char* name;
    // nullopt means the variable is unset, which is kept distinct from a variable set to an empty
    // string.
    std::optional<const char*> variable;
    const char* directive;
    std::vector<Check> checks;
};

class BuildFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(BuildFilter, LetsThroughExactlyTheExpectedLines) {
    const auto& c = GetParam();
    std::ostringstream warnings;
    std::optional<std::string_view> variable;
    // Converts to string_view only when a value is present, so unset and empty stay apart.
    if (c.variable) variable = *c.variable;
    auto filter = build_filter(variable, c.directive, warnings);
    ASSERT_TRUE(filter) << filter.error();
    // Every parameterised case is well formed, so no warning may be written.
    EXPECT_EQ(warnings.str(), "");
    for (const auto& check : c.checks) {
        EXPECT_EQ(filter->enabled(check.level, check.target), check.passes)
            << check.target << " at level " << static_cast<int>(check.level);
    }
}

using L = Level;

// The checks show these rules. A directive's target matches any target that starts with it, so
// ladderscope covers ladderscope_tui, and ladderscope::ws_client covers ladderscope::ws_client_v2.
// The longest matching target decides, whatever the order. A directive replaces the variable's
// part for the same target. Unnamed targets pass only errors, unless the variable has usable
// parts. A bare level covers every target. Level names ignore case. The digits 0, 1, 3, 4 and 5
// stand for off, error, info, debug and trace.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildFilter,
    ::testing::Values(
        FilterCase{"Defaults",
                   std::nullopt,
                   "ladderscope=info",
                   {{"ladderscope_tui", L::Info, true},
                    {"ladderscope_tui", L::Debug, false},
                    {"ladderscope::ws_client", L::Warn, true},
                    {"ladderscope::quic_client", L::Info, true},
                    {"ngtcp2", L::Error, true},
                    {"ngtcp2", L::Warn, false},
                    {"ladder", L::Info, false},
                    {"ladder", L::Error, true}}},
        FilterCase{"EmptyVariableKeepsTheDefault",
                   "",
                   "ladderscope=info",
                   {{"ngtcp2", L::Error, true}, {"ngtcp2", L::Warn, false}}},
        FilterCase{"VariableOfEmptyPartsKeepsTheDefault",
                   ",,",
                   "ladderscope=info",
                   {{"ngtcp2", L::Error, true}}},
        FilterCase{"LongestTargetWins",
                   "ladderscope::ws_client=trace",
                   "ladderscope=info",
                   {{"ladderscope::ws_client", L::Trace, true},
                    {"ladderscope::ws_client_v2", L::Trace, true},
                    {"ladderscope::quic_client", L::Debug, false},
                    {"ladderscope::quic_client", L::Info, true},
                    {"ladderscope_tui", L::Info, true}}},
        FilterCase{"ShorterTargetAddedLaterDoesNotOverrideLonger",
                   "ladderscope::luld=error",
                   "ladderscope=trace",
                   {{"ladderscope::luld", L::Warn, false},
                    {"ladderscope::luld", L::Error, true},
                    {"ladderscope::ibkr", L::Trace, true}}},
        FilterCase{"DirectiveReplacesSameTargetFromVariable",
                   "ladderscope=trace",
                   "ladderscope=warn",
                   {{"ladderscope_tui", L::Info, false}, {"ladderscope_tui", L::Warn, true}}},
        FilterCase{"DirectivesFromVariableReplaceTheDefault",
                   "ladderscope::ibkr=debug",
                   "ladderscope=info",
                   {{"ngtcp2", L::Error, false}, {"ladderscope::ibkr", L::Debug, true}}},
        FilterCase{"BareLevelCoversEveryTarget",
                   "warn,ngtcp2=error",
                   "ladderscope=info",
                   {{"other", L::Warn, true},
                    {"other", L::Info, false},
                    {"ngtcp2", L::Warn, false},
                    {"ngtcp2::conn", L::Error, true},
                    {"ladderscope_tui", L::Info, true}}},
        FilterCase{
            "OffSilencesATarget",
            "ladderscope::luld=off",
            "ladderscope=info",
            {{"ladderscope::luld", L::Error, false}, {"ladderscope::ws_client", L::Error, true}}},
        FilterCase{"LevelNamesIgnoreCase",
                   "ladderscope::ibkr=TrAcE",
                   "ladderscope=Debug",
                   {{"ladderscope_tui", L::Debug, true},
                    {"ladderscope_tui", L::Trace, false},
                    {"ladderscope::ibkr", L::Trace, true}}},
        FilterCase{"DigitZeroIsOff",
                   std::nullopt,
                   "ladderscope=0",
                   {{"ladderscope_tui", L::Error, false}, {"ngtcp2", L::Error, true}}},
        FilterCase{"DigitOneIsError",
                   std::nullopt,
                   "ladderscope=1",
                   {{"ladderscope_tui", L::Error, true}, {"ladderscope_tui", L::Warn, false}}},
        FilterCase{"DigitThreeIsInfo",
                   std::nullopt,
                   "ladderscope=3",
                   {{"ladderscope_tui", L::Info, true}, {"ladderscope_tui", L::Debug, false}}},
        FilterCase{"DigitFiveIsTrace",
                   "4",
                   "ladderscope=5",
                   {{"ladderscope_tui", L::Trace, true},
                    {"other", L::Debug, true},
                    {"other", L::Trace, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each comma-separated part is judged alone. A bare word that is not a level, an empty target or
// level, a space anywhere (a leading one is not trimmed), or a second '=' gets a warning, in input
// order, and the part is skipped; the valid parts still apply.
TEST(BuildFilterVariable, ReportsAndSkipsBadPartsWhileGoodPartsApply) {
    std::ostringstream warnings;
    auto filter = build_filter(
        "ladderscope::luld=debug,verbose,=info,foo=,ladderscope::ibkr=Trace, info,"
        "a b=info,foo=bar=baz,ladderscope",
        "ladderscope=info", warnings);
    ASSERT_TRUE(filter) << filter.error();
    EXPECT_EQ(warnings.str(),
              "ignoring `verbose`: invalid filter directive\n"
              "ignoring `=info`: invalid filter directive\n"
              "ignoring `foo=`: invalid filter directive\n"
              "ignoring ` info`: invalid filter directive\n"
              "ignoring `a b=info`: invalid filter directive\n"
              "ignoring `foo=bar=baz`: invalid filter directive\n"
              "ignoring `ladderscope`: invalid filter directive\n");
    EXPECT_TRUE(filter->enabled(Level::Debug, "ladderscope::luld"));
    EXPECT_TRUE(filter->enabled(Level::Trace, "ladderscope::ibkr"));
    // Not named by the variable, so the directive's ladderscope=info governs it.
    EXPECT_FALSE(filter->enabled(Level::Debug, "ladderscope::ws_client"));
    // Good parts were found, so the error-everywhere start does not apply.
    EXPECT_FALSE(filter->enabled(Level::Error, "ngtcp2"));
}

// When no part is usable, the filter starts from errors for every target, as with an unset
// variable. "loud" is not a level, so that whole part is dropped.
TEST(BuildFilterVariable, OnlyBadPartsFallBackToErrorEverywhere) {
    std::ostringstream warnings;
    auto filter = build_filter("nope,ngtcp2=loud", "ladderscope=info", warnings);
    ASSERT_TRUE(filter) << filter.error();
    EXPECT_EQ(warnings.str(),
              "ignoring `nope`: invalid filter directive\n"
              "ignoring `ngtcp2=loud`: invalid filter directive\n");
    EXPECT_TRUE(filter->enabled(Level::Error, "ngtcp2"));
    EXPECT_FALSE(filter->enabled(Level::Warn, "ngtcp2"));
}

TEST(BuildFilterDirective, ALogLevelThatIsNotALevelFails) {
    // The directive must be exactly one valid target=level. An unknown name, an empty or
    // space-prefixed level, a second part, or a digit above 5 makes build_filter return an error
    // instead of a filter.
    for (const char* directive : {"ladderscope=verbose", "ladderscope=", "ladderscope= info",
                                  "ladderscope=info,foo=debug", "ladderscope=6"}) {
        std::ostringstream warnings;
        auto filter = build_filter(std::nullopt, directive, warnings);
        ASSERT_FALSE(filter) << directive;
        EXPECT_EQ(filter.error(), "invalid filter directive") << directive;
    }
}

// The variable is parsed and its bad parts reported before the directive is checked, so the
// warning appears even though the build then fails.
TEST(BuildFilterDirective, VariableIsReportedBeforeTheDirectiveFails) {
    std::ostringstream warnings;
    auto filter = build_filter("bad", "ladderscope=verbose", warnings);
    ASSERT_FALSE(filter);
    EXPECT_EQ(warnings.str(), "ignoring `bad`: invalid filter directive\n");
}

// max_level is nullopt for an empty filter and stays nullopt when the only directive is off.
// Otherwise it is the most verbose level among the directives: Debug here, over Warn.
TEST(LogFilterMaxLevel, IsTheMostVerboseDirective) {
    LogFilter filter;
    EXPECT_EQ(filter.max_level(), std::nullopt);
    ASSERT_TRUE(filter.add_directive("off"));
    EXPECT_EQ(filter.max_level(), std::nullopt);
    ASSERT_TRUE(filter.add_directive("a::b=debug"));
    ASSERT_TRUE(filter.add_directive("a=warn"));
    EXPECT_EQ(filter.max_level(), Level::Debug);
}

}  // namespace
}  // namespace ladderscope::logging
