#pragma once

// The process-wide logger. Lines look like
//   2026-12-15T08:00:00.123456Z  INFO ladderscope::ws_client: message
// (UTC, microseconds), one write call per line. Until a logger is installed every call is a
// no-op.

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "logging/filter.hpp"
#include "logging/level.hpp"
#include "logging/log_file.hpp"
#include "logging/redact.hpp"

namespace ladderscope::logging {

// False when a logger is installed already; the arguments are then dropped.
bool install(LogFilter filter, LogFile file);
// Removes the installed logger, closing its file. Meant for tests; production never uninstalls.
void uninstall();

// Cheap: a level above the filter's most verbose one costs one relaxed atomic load.
bool enabled(Level level, std::string_view target) noexcept;

namespace detail {
void write(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);
}  // namespace detail

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target)) return;
    detail::write(level, target, format, fmt::make_format_args(args...));
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Trace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Error, target, format, std::forward<Args>(args)...);
}

}  // namespace ladderscope::logging
