/*
 * Parses log filter directives, keeps them ordered longest target first, and decides whether a
 * line at a level for a target passes. add_directive validates target and level, then replaces the
 * directive for the same target or inserts before the first shorter one, so enabled can take the
 * first prefix match as the longest. build_filter adds the variable's comma-separated parts and
 * then one required directive, which therefore overrides a variable entry for the same target.
 */
#include "logging/filter.hpp"

#include <algorithm>
#include <cstdlib>

namespace ladderscope::logging {

namespace {

// Puts levels on the directive scale, 1 error to 5 trace, so a line passes when its number is at
// most the directive's verbosity.
constexpr int verbosity_of(Level level) {
    switch (level) {
        case Level::Trace:
            return 5;
        case Level::Debug:
            return 4;
        case Level::Info:
            return 3;
        case Level::Warn:
            return 2;
        case Level::Error:
            return 1;
    }
    return 0;
}

// ASCII-only case folding; bytes outside A to Z must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The index of a name in kNames is its verbosity, e.g. "Warn" gives 2.
std::optional<int> parse_verbosity(std::string_view text) {
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return text[0] - '0';
    static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
    for (int v = 0; v <= 5; ++v) {
        if (equals_ignoring_case(text, kNames[v])) return v;
    }
    return std::nullopt;
}

// An empty target fails here, so "=info" is rejected; the every-target directive only comes from a
// bare level.
bool valid_target(std::string_view target) {
    return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == ':' || c == '-';
    });
}

// Needs verbosity 1 to 5, which max_level ensures by returning early on 0.
Level level_of(int verbosity) {
    static constexpr Level kLevels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug,
                                        Level::Trace};
    return kLevels[verbosity - 1];
}

}  // namespace

bool LogFilter::add_directive(std::string_view text) {
    std::string_view target;
    std::string_view level = text;
    // Only the first '=' splits, so "a=b=info" has level text "b=info" and fails.
    if (auto eq = text.find('='); eq != std::string_view::npos) {
        target = text.substr(0, eq);
        level = text.substr(eq + 1);
        if (!valid_target(target)) return false;
    }
    auto verbosity = parse_verbosity(level);
    if (!verbosity) return false;

    auto same = std::find_if(directives_.begin(), directives_.end(),
                             [&](const Directive& d) { return d.target == target; });
    if (same != directives_.end()) {
        same->verbosity = *verbosity;
        return true;
    }
    // Inserting before the first strictly shorter target keeps the order; e.g. adding
    // "ladderscope" to ["ladderscope::ws" 4, "" 3] lands between them, and an equal-length target
    // goes after those present.
    auto shorter = std::find_if(directives_.begin(), directives_.end(), [&](const Directive& d) {
        return d.target.size() < target.size();
    });
    directives_.insert(shorter, Directive{std::string(target), *verbosity});
    return true;
}

// With ["ladderscope::ws" 4, "" 3], Debug for "ladderscope::ws_client" matches the first at 4 and
// passes, while "other" falls to "" at 3 and is refused; with no match nothing passes.
bool LogFilter::enabled(Level level, std::string_view target) const {
    for (const auto& d : directives_) {
        if (target.starts_with(d.target)) return verbosity_of(level) <= d.verbosity;
    }
    return false;
}

// A directive at 0 never lowers the result, so "off" for one target still reports the others'
// level.
std::optional<Level> LogFilter::max_level() const {
    int most = 0;
    for (const auto& d : directives_) most = std::max(most, d.verbosity);
    if (most == 0) return std::nullopt;
    return level_of(most);
}

Expected<LogFilter, std::string> build_filter(std::optional<std::string_view> variable,
                                              std::string_view directive, std::ostream& warnings) {
    LogFilter filter;
    bool any = false;
    if (variable) {
        std::string_view rest = *variable;
        while (true) {
            auto comma = rest.find(',');
            std::string_view part = rest.substr(0, comma);
            // Empty parts, from ",," or a trailing comma, are skipped without a warning.
            if (!part.empty()) {
                if (filter.add_directive(part)) {
                    any = true;
                } else {
                    warnings << "ignoring `" << part << "`: " << kInvalidDirective << '\n';
                }
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // The fallback goes in before `directive`, so a bare directive such as "info" replaces it
    // instead of sitting beside it.
    if (!any) filter.add_directive("error");
    // Unlike the variable's parts, a bad directive fails the whole build.
    if (!filter.add_directive(directive)) return unexpected(std::string(kInvalidDirective));
    return filter;
}

Expected<LogFilter, std::string> filter_from_environment(std::string_view directive,
                                                         std::ostream& warnings) {
    std::optional<std::string_view> variable;
    // A set but empty variable yields no directives, so the error fallback applies.
    if (const char* value = std::getenv(kFilterVariable)) variable = value;
    return build_filter(variable, directive, warnings);
}

}  // namespace ladderscope::logging
