#pragma once

// Which log lines are written: directives "target=level" or a bare "level", where a target
// covers every target that begins with its text and the longest matching target decides.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "logging/level.hpp"

namespace ladderscope::logging {

// The environment variable that adds filter directives.
inline constexpr const char* kFilterVariable = "LADDERSCOPE_LOG";
inline constexpr std::string_view kInvalidDirective = "invalid filter directive";

class LogFilter {
  public:
    // Lets nothing through until a directive is added.
    LogFilter() = default;

    // Levels: trace, debug, info, warn, error, off in any letter case, or a digit 0 (off) to 5
    // (trace). A directive for a target already present replaces it. False, and the filter
    // unchanged, when the text is not a directive.
    bool add_directive(std::string_view text);

    bool enabled(Level level, std::string_view target) const;
    // The most verbose level that some target lets through; absent when nothing passes.
    std::optional<Level> max_level() const;

  private:
    struct Directive {
        std::string target;  // empty: every target
        int verbosity;       // 0 off, 1 error ... 5 trace
    };
    std::vector<Directive> directives_;  // longest target first
};

// The start-up filter: the directives of `variable` (comma-separated; each part that does not
// parse is reported on `warnings` as "ignoring `part`: reason" and skipped; "error" for every
// target when no part is left), then `directive`, which must parse.
Expected<LogFilter, std::string> build_filter(std::optional<std::string_view> variable,
                                              std::string_view directive, std::ostream& warnings);
// build_filter over the current value of kFilterVariable.
Expected<LogFilter, std::string> filter_from_environment(std::string_view directive,
                                                         std::ostream& warnings);

}  // namespace ladderscope::logging
