// libFuzzer entry: any byte string must decode or fail cleanly, never crash,
// leak or trip a sanitizer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "l2/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto result = ladderscope::l2::decode_l2_envelope(std::span<const std::uint8_t>(data, size));
    if (!result.has_value() && result.error().text.empty()) __builtin_trap();
    return 0;
}
