/*
 * Holds the process-wide logger and writes each enabled line to the log file. install publishes
 * one Logger, the filter plus an FdSink over the file, through an atomic shared pointer, and
 * caches the filter's most verbose level in g_max_verbosity. enabled can then refuse most lines
 * with one relaxed load before consulting the filter. write formats the message with fmt and wraps
 * it in an spdlog record with the target as logger name; the sink formats the line with a
 * per-thread formatter and writes it out.
 */
#include "logging/logging.hpp"

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <unistd.h>

namespace ladderscope::logging {

namespace {

// A value outside the five enumerators maps to err.
spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
    }
    return spdlog::level::err;
}

// spdlog's own level names are lower case and not aligned.
class PaddedLevelFlag final : public spdlog::custom_flag_formatter {
  public:
    // Writes five right-aligned characters so messages line up; err and any other spdlog level
    // print as ERROR.
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view text = "ERROR";
        switch (msg.level) {
            case spdlog::level::trace:
                text = "TRACE";
                break;
            case spdlog::level::debug:
                text = "DEBUG";
                break;
            case spdlog::level::info:
                text = " INFO";
                break;
            case spdlog::level::warn:
                text = " WARN";
                break;
            default:
                break;
        }
        dest.append(text.data(), text.data() + text.size());
    }
    // The flag keeps no state, so a clone is a fresh instance.
    std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
        return std::make_unique<PaddedLevelFlag>();
    }
};

// UTC time with microseconds (%f), the padded level through the custom '*' flag, the target as %n,
// and "\n" after each line.
std::unique_ptr<spdlog::pattern_formatter> make_line_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc,
                                                                 std::string("\n"));
    formatter->add_flag<PaddedLevelFlag>('*');
    formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
    return formatter;
}

// The target travels as the record's logger name. Each thread formats with its own formatter
// (spdlog's caches the broken-down time), so threads share nothing but the file descriptor,
// and one write(2) per line keeps concurrent lines whole.
class FdSink final : public spdlog::sinks::sink {
  public:
    explicit FdSink(LogFile file) : file_(std::move(file)) {}

    void log(const spdlog::details::log_msg& msg) override {
        // Built on a thread's first line and kept for its lifetime; no other thread uses it, so
        // its time cache needs no lock.
        thread_local const std::unique_ptr<spdlog::pattern_formatter> formatter =
            make_line_formatter();
        spdlog::memory_buf_t line;
        formatter->format(msg, line);
        write_all(line.data(), line.size());
    }
    // Nothing is buffered: log has already written each line.
    void flush() override {}
    // The line format is fixed.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  private:
    // A short write (full disk, signal) continues with the rest rather than losing it.
    void write_all(const char* data, std::size_t size) {
        while (size > 0) {
            ssize_t n = ::write(file_.fd(), data, size);
            // Any error other than EINTR drops the rest of the line; logging never reports its own
            // failures.
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    LogFile file_;
};

struct Logger {
    Logger(LogFilter f, LogFile file) : filter(std::move(f)), sink(std::move(file)) {}
    LogFilter filter;
    FdSink sink;
};

// 0 when nothing can pass, else 1 (error) to 5 (trace): rejects filtered-out levels before
// the logger itself is looked at.
std::atomic<int> g_max_verbosity{0};
// enabled and write hold their own copy, so a logger removed by uninstall lives until calls
// holding it return.
std::atomic<std::shared_ptr<Logger>> g_logger;

// Level counts Trace 0 to Error 4, so this gives Trace 5 to Error 1, the scale LogFilter uses.
int verbosity_of(Level level) {
    return 5 - static_cast<int>(level);
}

}  // namespace

bool install(LogFilter filter, LogFile file) {
    // Read before the filter is moved into the Logger.
    auto max = filter.max_level();
    auto logger = std::make_shared<Logger>(std::move(filter), std::move(file));
    std::shared_ptr<Logger> none;
    // Swaps in only when no logger is set; a losing install drops its Logger, closing its file.
    if (!g_logger.compare_exchange_strong(none, logger)) return false;
    // Raised only after the logger is published, so the fast check never passes lines before one
    // exists; a nullopt maximum keeps 0.
    g_max_verbosity.store(max ? verbosity_of(*max) : 0, std::memory_order_relaxed);
    return true;
}

void uninstall() {
    // Zeroed first so the fast path rejects lines before the logger is cleared.
    g_max_verbosity.store(0, std::memory_order_relaxed);
    g_logger.store(nullptr);
}

bool enabled(Level level, std::string_view target) noexcept {
    // A line more verbose than any directive allows stops here without touching the shared
    // pointer.
    if (verbosity_of(level) > g_max_verbosity.load(std::memory_order_relaxed)) return false;
    auto logger = g_logger.load();
    return logger && logger->filter.enabled(level, target);
}

namespace detail {

void write(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
    auto logger = g_logger.load();
    // The logger may have been uninstalled since enabled passed.
    if (!logger) return;
    fmt::memory_buffer message;
    fmt::vformat_to(std::back_inserter(message), format, args);
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                                 to_spdlog(level),
                                 spdlog::string_view_t(message.data(), message.size()));
    logger->sink.log(msg);
}

}  // namespace detail

}  // namespace ladderscope::logging
