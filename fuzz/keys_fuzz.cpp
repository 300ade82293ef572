// The key decoder over arbitrary terminal input, fed in pieces whose cuts the input chooses.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tui/backend/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ladderscope::tui::backend::KeyDecoder;
    if (size == 0) return 0;
    // The first byte picks the piece length, so that sequences are cut everywhere.
    const std::size_t piece = 1 + data[0] % 16;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    KeyDecoder decoder;
    while (!rest.empty()) {
        const std::size_t n = rest.size() < piece ? rest.size() : piece;
        (void)decoder.feed(rest.substr(0, n));
        rest.remove_prefix(n);
        if (rest.size() % 7 == 3) (void)decoder.flush();
    }
    (void)decoder.flush();
    // And the whole input at once.
    (void)ladderscope::tui::backend::decode_keys(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
