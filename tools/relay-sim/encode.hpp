#pragma once

// Relay messages as MessagePack payloads, laid out the way the relay writes them: one flat map
// with "seq", "type" and then the fields of the message in declaration order.

#include <cstdint>
#include <string>

#include "l2/message.hpp"

namespace ladderscope::relay_sim {

// Snapshot rows go out in the positional array form; an absent Luld indicator is left out.
std::string encode_envelope(std::uint64_t seq, const l2::L2Message& message);

// A frame that starts like an envelope and stops in the middle of the seq value, so no
// MessagePack reader can finish it.
std::string malformed_payload();

}  // namespace ladderscope::relay_sim
