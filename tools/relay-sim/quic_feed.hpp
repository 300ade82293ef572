#pragma once

// The QUIC side of the simulated relay that needs no socket: how a payload travels, the framing
// of a stream, the answer to the auth line and the splitting of the control stream into lines.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "relay-sim/l2_stream.hpp"

namespace ladderscope::relay_sim {

inline constexpr const char* kQuicAlpn = "tidelark-l2";

enum class QuicCarrier { Datagram, Stream };

// The opening messages always go on streams of their own, since a datagram may be lost and
// nothing repeats them: a book without its snapshot stays wrong, a header without its contract
// info stays empty. Everything else goes as a datagram while it fits one packet
// (`max_datagram`, what the connection takes now), unless `streams_only` is set.
QuicCarrier quic_carrier(const L2Stream::Payload& payload, std::size_t max_datagram,
                         bool streams_only);

// A 4-byte big-endian length, then the payload.
std::string stream_frame(std::string_view payload);

// The reply to a connection's first control line (with its line feed), and whether the
// connection may go on. Without a configured key every key, the empty one too, is accepted.
struct AuthVerdict {
    bool accepted = false;
    std::string reply;
};
AuthVerdict check_auth(std::string_view line, const std::optional<std::string>& api_key);

// Cuts the bytes of a control stream into lines, without their line feeds.
class LineSplitter {
  public:
    void append(std::string_view bytes) { buffer_.append(bytes); }
    std::optional<std::string> next_line();
    // Bytes of a line whose line feed has not come yet.
    std::size_t partial_size() const { return buffer_.size(); }

  private:
    std::string buffer_;
};

}  // namespace ladderscope::relay_sim
