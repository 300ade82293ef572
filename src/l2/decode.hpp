#pragma once

// MessagePack payload of one relay data message -> L2Envelope.

#include <cstdint>
#include <span>
#include <string>

#include "common/expected.hpp"
#include "l2/message.hpp"

namespace ladderscope::l2 {

// Only the text leaves the decoder; feeds log it and drop the payload.
struct L2DecodeError {
    std::string text;
};

// Reads one MessagePack value from the first byte; trailing bytes are ignored.
// Pure: no state survives between calls.
Expected<L2Envelope, L2DecodeError> decode_l2_envelope(std::span<const std::uint8_t> bytes);

}  // namespace ladderscope::l2
