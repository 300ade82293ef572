/*
 * Turns each decoded relay message into market records, pushes them onto the matching queue of one
 * feed's senders, and checks sequence numbers per connection. dispatch_l2_message tests the
 * message variant one alternative at a time. Only the depth, trade and volume sends, through
 * receiver_gone, report a gone receiver back to the caller.
 */
#include "relay/dispatch.hpp"

#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "logging/logging.hpp"

namespace ladderscope::relay {

namespace {

using boost::asio::awaitable;
using market::DepthUpdate;

// Each feed logs its gaps under its own target.
constexpr std::string_view kWsTarget = "ladderscope::ws_client";
constexpr std::string_view kQuicTarget = "ladderscope::quic_client";

// Sends and reports whether the receiver is gone; waits only while the queue is full.
template <class T>
awaitable<bool> receiver_gone(runtime::Sender<T>& tx, T value) {
    // The non-waiting try comes first; only a Full result waits, re-sending the value that was
    // handed back.
    auto result = tx.try_send(std::move(value));
    if (result.status == runtime::SendStatus::Full)
        result = co_await tx.send(std::move(*result.rejected));
    // True only for Closed, whether from the try or from the wait.
    co_return !result;
}

DepthUpdate snapshot_row(l2::SnapshotEntry& row) {
    // Every snapshot row becomes an Insert at its own position; the row's exchange is moved out.
    return DepthUpdate{row.position,
                       market::DepthOperation::Insert,
                       market::side_from_relay_text(row.side),
                       row.price,
                       row.size,
                       std::move(row.exchange)};
}

bool gap_found(std::uint64_t seq, std::uint64_t last_seq) {
    // last_seq 5, seq 8 is a gap of 6 and 7; seq 6, a repeat or a lower number is not; last_seq 0
    // never counts.
    return last_seq != 0 && seq > last_seq + 1;
}

}  // namespace

awaitable<bool> dispatch_l2_message(l2::L2Message message, RelaySenders& senders) {
    if (auto* depth = std::get_if<l2::Depth>(&message)) {
        DepthUpdate update{depth->position,
                           market::operation_from_int(depth->operation),
                           market::side_from_relay_text(depth->side),
                           depth->price,
                           depth->size,
                           std::move(depth->exchange)};
        co_return co_await receiver_gone(senders.depth_tx, std::move(update));
    }
    if (auto* trade = std::get_if<l2::Trade>(&message)) {
        market::TradeRecord record{std::move(trade->time), std::move(trade->exchange), trade->price,
                                   trade->size};
        co_return co_await receiver_gone(senders.trade_tx, std::move(record));
    }
    if (auto* volume = std::get_if<l2::RtVolume>(&message)) {
        market::VolumeUpdate record{volume->total_volume, volume->vwap};
        co_return co_await receiver_gone(senders.volume_tx, std::move(record));
    }
    if (auto* info = std::get_if<l2::ContractInfo>(&message)) {
        std::optional<market::ContractSummary> summary(market::ContractSummary{
            std::move(info->long_name), std::move(info->industry), std::move(info->category)});
        // The send result is ignored, so a gone receiver only drops the summary.
        co_await senders.contract_tx.send(std::move(summary));
        co_return false;
    }
    if (auto* snapshot = std::get_if<l2::Snapshot>(&message)) {
        // Bids are sent before asks.
        std::vector<l2::SnapshotEntry>* sides[] = {&snapshot->bids, &snapshot->asks};
        for (auto* rows : sides) {
            for (auto& row : *rows) {
                DepthUpdate update = snapshot_row(row);
                // The first gone receiver ends the snapshot, yet false is returned.
                if (co_await receiver_gone(senders.depth_tx, std::move(update))) co_return false;
            }
        }
        co_return false;
    }
    if (auto* status = std::get_if<l2::DepthStatus>(&message)) {
        std::string text = std::move(status->message);
        co_await senders.status_tx.send(std::move(text));
        co_return false;
    }
    // Any alternative not matched above reaches std::get, which throws std::bad_variant_access
    // unless the message holds Luld.
    auto& luld = std::get<l2::Luld>(message);
    market::LuldBands bands{luld.limit_up, luld.limit_down};
    co_await senders.luld_tx.send(std::move(bands));
    co_return false;
}

void check_ws_seq_gap(std::uint64_t seq, std::uint64_t& last_seq) {
    // last 5 and seq 8 logs 2 missed; seq is stored even when it is lower than last_seq.
    if (gap_found(seq, last_seq))
        logging::warn(kWsTarget, "L2 seq gap: {} messages missed (last={}, got={})",
                      seq - last_seq - 1, last_seq, seq);
    last_seq = seq;
}

void check_quic_seq_gap(std::uint64_t seq, std::uint64_t& last_seq) {
    if (gap_found(seq, last_seq))
        logging::warn(kQuicTarget, "L2 QUIC seq gap: {} messages missed (last={}, got={})",
                      seq - last_seq - 1, last_seq, seq);
    last_seq = seq;
}

}  // namespace ladderscope::relay
