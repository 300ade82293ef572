#pragma once

// The relay's L2 messages as the decoder produces them. Field order is the
// declaration order the wire format's positional keys refer to.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ladderscope::l2 {

struct SnapshotEntry {
    std::int32_t position = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
};

struct Depth {
    std::string symbol;
    std::int32_t position = 0;
    std::int32_t operation = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
};

struct Trade {
    std::string symbol;
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
};

struct RtVolume {
    std::string symbol;
    double total_volume = 0.0;
    double vwap = 0.0;
};

struct ContractInfo {
    std::string symbol;
    std::string long_name;
    std::string industry;
    std::string category;
};

struct Snapshot {
    std::string symbol;
    std::vector<SnapshotEntry> bids;
    std::vector<SnapshotEntry> asks;
};

struct DepthStatus {
    std::string symbol;
    std::string message;
};

struct Luld {
    std::string symbol;
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::optional<std::string> indicator;
};

// Alternatives in the relay's variant-index order ("type" 0 to 6).
using L2Message = std::variant<Depth, Trade, RtVolume, ContractInfo, Snapshot, DepthStatus, Luld>;

struct L2Envelope {
    std::uint64_t seq = 0;
    L2Message body;
};

}  // namespace ladderscope::l2
