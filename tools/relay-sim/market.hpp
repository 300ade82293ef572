#pragma once

// A synthetic market for one symbol: a market-maker book of a fixed number of slots per side
// around an inside that walks by ticks, trades at the touch and the running volume. The same
// symbol and seed always give the same sequence of messages (trade times aside, which are the
// wall clock).

#include <cstdint>
#include <memory>
#include <string>

#include "l2/message.hpp"

namespace ladderscope::relay_sim {

inline constexpr int kDefaultDepth = 20;
inline constexpr int kMaxDepth = 100;

class Market {
  public:
    Market(std::string symbol, std::uint64_t seed, int depth = kDefaultDepth);
    Market(Market&&) noexcept;
    Market& operator=(Market&&) noexcept;
    ~Market();

    const std::string& symbol() const;
    int depth() const;

    l2::ContractInfo contract_info() const;
    // Every filled slot as it stands; meant for the start of a stream, before next().
    l2::Snapshot snapshot() const;
    // Bands around the current mid.
    l2::Luld luld() const;

    // The next message of the stream: a Depth, a Trade or an RtVolume. Inserts go to empty
    // slots only, updates and deletes to filled ones, no bid is ever at or above an ask, and
    // only a shrinking depth can leave a side empty.
    l2::L2Message next();

    // Clamped to 1..kMaxDepth. Shrinking deletes the slots at and beyond `slots` through the
    // following next() calls; growing fills the new slots the same way.
    void set_depth(int slots);

  private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace ladderscope::relay_sim
