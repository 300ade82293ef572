// The settings reader over arbitrary file text: whatever it accepts must write out and read
// back as the same values, and the written text must be stable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ladderscope::settings;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse_settings(text);
    if (!parsed) return 0;
    // A file that loads must also save: the dialog writes back what it loaded.
    const auto written = settings_text(*parsed);
    if (!written) std::abort();
    const auto reread = parse_settings(*written);
    if (!reread || !(*reread == *parsed)) std::abort();
    const auto rewritten = settings_text(*reread);
    if (!rewritten || *rewritten != *written) std::abort();
    return 0;
}
