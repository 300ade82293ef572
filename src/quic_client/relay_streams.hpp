#pragma once

// The relay's unidirectional streams of one connection, each carrying one length-prefixed
// message. Their messages are handed on in the order the relay opened the streams, as reading
// them one at a time in that order would give: a stream whose message is complete waits for
// every earlier one. Each stream's bytes are taken as they arrive, without waiting, so that its
// credit goes back to the relay while an earlier stream is still coming in.
//
// A stream is given up only for the relay's silence: when none of its bytes has arrived for
// kStreamStallLimit, read or not, while the relay had room to send them. The streams behind it
// then go on, and those of them that were as silent go with it.
//
// What is held stays bounded whatever the relay does: a stream keeps its place in the relay's
// allowance until its message is handed on or it is given up, and a stream behind the oldest is
// begun (its message given a buffer of its length) only while the messages being read hold less
// than kHeldBytesLimit. A stream not begun waits in the transport, which takes no more of it
// than the stream's own window and gives the relay room for the others meanwhile; so the bound
// never starves the oldest stream, and a stream it holds back is not silent.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "quic/connection.hpp"

namespace ladderscope::quic_client {

inline constexpr std::chrono::seconds kStreamStallLimit{5};
inline constexpr std::size_t kHeldBytesLimit = 32 * 1024 * 1024;

class RelayStreams {
  public:
    using Clock = std::chrono::steady_clock;

    // A stream just accepted; streams come in the relay's order. Its message, when every stream
    // before it is done with and it has arrived whole.
    std::optional<std::string> add(quic::RecvStream stream);
    // The next message in the relay's order once it has arrived whole. Streams ahead of it that
    // broke off, were refused or stalled are dropped on the way.
    std::optional<std::string> next_message();
    // Takes what has arrived on the streams behind the oldest one.
    void read_later();
    // When the oldest stream, still incomplete, counts as stalled unless more of it arrives.
    std::optional<Clock::time_point> stall_deadline() const;

  private:
    enum class State { Waiting, Complete, Ended };

    struct Reader {
        explicit Reader(quic::RecvStream s) : stream(std::move(s)) {}

        quic::RecvStream stream;  // kept, stopped once read, until the message is handed on
        State state = State::Waiting;
        std::array<std::uint8_t, 4> prefix{};
        std::size_t prefix_have = 0;
        std::string payload;  // of the message's length once begun
        std::size_t have = 0;

        std::size_t received() const { return prefix_have + have; }
        // The length is in, and the payload has its buffer (a length over the limit ends the
        // stream instead).
        bool begun() const { return prefix_have == prefix.size(); }
    };

    // `may_begin`: a stream not begun yet may be.
    void read_arrived(Reader& reader, bool may_begin);
    static State take_arrived(Reader& reader);
    std::string pop_oldest();

    std::deque<Reader> pending_;  // oldest first
    std::size_t held_ = 0;        // the buffers of the messages in pending_
};

}  // namespace ladderscope::quic_client
