#include "l2/decode.hpp"

namespace ladderscope::l2 {
Expected<L2Envelope, L2DecodeError> decode_l2_envelope(std::span<const std::uint8_t>) {
    return unexpected(L2DecodeError{"not yet"});
}
}  // namespace ladderscope::l2
