#pragma once

// What both relay feeds do with one decoded relay message: the sequence-gap check of its
// connection, then the records it stands for, onto the feed's queues.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "l2/message.hpp"
#include "market/records.hpp"
#include "runtime/channel.hpp"

namespace ladderscope::relay {

// The data senders of one relay feed; the feed task is their only holder.
struct RelaySenders {
    runtime::Sender<market::DepthUpdate> depth_tx;
    runtime::Sender<market::TradeRecord> trade_tx;
    runtime::Sender<market::VolumeUpdate> volume_tx;
    runtime::Sender<std::optional<market::ContractSummary>> contract_tx;
    runtime::Sender<std::string> status_tx;
    runtime::Sender<market::LuldBands> luld_tx;
};

// Waits while a queue is full. True when the receiver of a depth, trade or volume record is gone:
// the feed must end its connection. A gone contract, status or LULD receiver drops the record,
// and a gone depth receiver drops the rest of a snapshot; neither ends anything.
boost::asio::awaitable<bool> dispatch_l2_message(l2::L2Message message, RelaySenders& senders);

// Warn when messages were skipped since `last_seq` (0: nothing seen on this connection yet), then
// take `seq` as the last one, also when it went back.
void check_ws_seq_gap(std::uint64_t seq, std::uint64_t& last_seq);
void check_quic_seq_gap(std::uint64_t seq, std::uint64_t& last_seq);

}  // namespace ladderscope::relay
