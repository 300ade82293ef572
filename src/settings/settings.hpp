#pragma once

// The settings file: connection settings saved by the settings dialog, laid over Args at
// start-up and at every settings reload. It holds the API key, so it is kept owner-only (0600).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "args/args.hpp"

namespace ladderscope::settings {

// Field order is the key order of the file.
struct SavedSettings {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> api_key;
    std::optional<std::string> protocol;
    std::optional<std::string> remote;
    std::optional<std::string> quic_url;
    std::optional<std::uint64_t> depth;
    std::optional<std::string> tunnel_quic_url;
    std::optional<std::string> tunnel_ibkr_host;

    bool operator==(const SavedSettings&) const = default;
};

// HOME/.config/tidelark/ladderscope-tui.json; absent when HOME is unset or not UTF-8.
std::optional<std::filesystem::path> settings_path();

// Never fails: a missing, unreadable or malformed file gives the empty record, and so does
// anything but a regular file of at most 1 MiB (a FIFO, a device), which is never waited on.
SavedSettings load_settings();
SavedSettings load_settings_from(const std::filesystem::path& path);
// The strict reader on its own; absent for any text the file may not hold.
std::optional<SavedSettings> parse_settings(std::string_view text);

// Without a path nothing is written and the result is success (an empty error_code). The file is
// replaced whole or not at all; a link at the path stays a link and the file it leads to is the
// one replaced. Anything at the path but a regular file (a FIFO, a folder) is an error, and is
// left as it is.
std::error_code save_settings(const SavedSettings& settings);
std::error_code save_settings_to(const SavedSettings& settings, const std::filesystem::path& path);
// The exact text save_settings writes; absent when a text is not valid UTF-8, since such a
// file would never load again.
std::optional<std::string> settings_text(const SavedSettings& settings);

// Each present field replaces its Args field; a present protocol also decides `direct`.
void apply_saved_settings(const SavedSettings& settings, args::Args& args);

}  // namespace ladderscope::settings
