#pragma once

// What one L2 connection of the simulated relay is sent, whichever transport carries it: after a
// subscribe the opening messages (contract info, depth status, snapshot), then the market at the
// configured rate and, once asked for, LULD bands, with the fault switches applied.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "relay-sim/market.hpp"
#include "relay-sim/server.hpp"

namespace ladderscope::relay_sim {

class L2Stream {
  public:
    using Clock = std::chrono::steady_clock;

    struct Payload {
        enum class Kind {
            Message,
            // Sent once, and nothing later makes up for its loss (contract info, depth status,
            // the snapshot): a transport that may drop packets sends it reliably.
            Opening,
            Malformed,  // the fault switch's undecodable payload
        };
        std::string bytes;
        Kind kind = Kind::Message;
        // The fault switch's cut: the connection is to die once this has been sent.
        bool cut_after = false;
    };

    L2Stream(const Options& options, std::uint64_t seed);

    // "subscribe", "subscribe_luld" and "set_depth"; anything else needs no answer.
    void on_request(const nlohmann::json& request);

    // The next payload due at `now`, one at a time; nullopt while nothing more is due, and for
    // good after a payload with `cut_after`.
    std::optional<Payload> next_due(Clock::time_point now);

  private:
    void fill(Clock::time_point now);
    void queue(const l2::L2Message& message, Payload::Kind kind);

    const Options& options_;
    std::uint64_t seed_;
    std::optional<std::string> subscribe_to_;
    std::optional<Market> market_;
    int depth_ = kDefaultDepth;
    bool luld_ = false;
    Clock::time_point next_luld_{};
    Clock::time_point stream_start_{};
    std::uint64_t streamed_ = 0;
    std::uint64_t seq_ = 1;
    std::uint64_t sent_ = 0;
    bool cut_ = false;
    std::deque<Payload> pending_;
};

}  // namespace ladderscope::relay_sim
