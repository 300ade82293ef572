/*
 * Produces the ordered payloads of one L2 connection. on_request only records what the client
 * asked for, and next_due hands out queued payloads one at a time, calling fill only when the
 * queue is empty. fill opens a pending subscription, or paces market messages by elapsed time, or
 * sends LULD bands. queue stamps seq numbers and applies the fault switches.
 */
#include "relay-sim/l2_stream.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "relay-sim/encode.hpp"

namespace ladderscope::relay_sim {

namespace {

// A stalled reader is not paid back with a burst: at most this much backlog is kept.
constexpr auto kMaxBacklog = std::chrono::milliseconds(500);

}  // namespace

L2Stream::L2Stream(const Options& options, std::uint64_t seed) : options_(options), seed_(seed) {}

void L2Stream::on_request(const nlohmann::json& request) {
    const std::string action = request.value("action", "");
    if (action == "subscribe") {
        const auto symbol = request.find("symbol");
        // A missing or non-string symbol leaves things as they were; a valid one takes effect at a
        // later fill, replacing any current market.
        if (symbol != request.end() && symbol->is_string())
            subscribe_to_ = symbol->get<std::string>();
    } else if (action == "subscribe_luld") {
        luld_ = true;
        next_luld_ = Clock::now();
    } else if (action == "set_depth") {
        const auto depth = request.find("depth");
        if (depth == request.end() || !depth->is_number_integer()) return;
        // Outside 1..kMaxDepth a relay still keeps some book: the nearest allowed size.
        const auto wanted = depth->get<std::int64_t>();
        // For example, 0 becomes 1 and 500 becomes kMaxDepth; before any subscription the value is
        // only kept and becomes the next market's depth.
        depth_ = static_cast<int>(std::clamp<std::int64_t>(wanted, 1, kMaxDepth));
        if (market_) market_->set_depth(depth_);
    }
}

std::optional<L2Stream::Payload> L2Stream::next_due(Clock::time_point now) {
    if (pending_.empty()) fill(now);
    if (pending_.empty()) return std::nullopt;
    Payload next = std::move(pending_.front());
    pending_.pop_front();
    return next;
}

void L2Stream::fill(Clock::time_point now) {
    if (cut_) return;
    if (subscribe_to_) {
        market_.emplace(std::move(*subscribe_to_), seed_, depth_);
        subscribe_to_.reset();
        queue(market_->contract_info(), Payload::Kind::Opening);
        queue(l2::DepthStatus{market_->symbol(), "Depth data active"}, Payload::Kind::Opening);
        queue(market_->snapshot(), Payload::Kind::Opening);
        stream_start_ = now;
        // Pacing restarts here, so a resubscribed stream does not inherit the old market's count.
        streamed_ = 0;
        return;
    }
    if (!market_) return;

    const double elapsed = std::chrono::duration<double>(now - stream_start_).count();
    const auto due = static_cast<std::uint64_t>(elapsed * options_.rate);
    const auto backlog = static_cast<std::uint64_t>(
        std::chrono::duration<double>(kMaxBacklog).count() * options_.rate);
    // At rate 1000 the backlog is 500 messages: at 3 s elapsed due is 3000, and if only 2000 were
    // streamed the count jumps to 2500 rather than sending all of them.
    if (due > streamed_ + backlog) streamed_ = due - backlog;
    if (streamed_ < due) {
        ++streamed_;
        l2::L2Message message = market_->next();
        if (auto* depth = std::get_if<l2::Depth>(&message); depth && options_.stamp_sends)
            depth->exchange = std::to_string(Clock::now().time_since_epoch().count());
        queue(message, Payload::Kind::Message);
        return;
    }
    // Reached only when no market message is due, since a due message returns above.
    if (luld_ && now >= next_luld_) {
        next_luld_ = now + options_.luld_interval;
        queue(market_->luld(), Payload::Kind::Message);
    }
}

void L2Stream::queue(const l2::L2Message& message, Payload::Kind kind) {
    pending_.push_back({encode_envelope(seq_, message), kind, false});
    ++seq_;
    ++sent_;
    // Skips one seq after every gap_every-th message; with 3, for example, the seqs run 1, 2, 3,
    // 5, 6, 7, 9.
    if (options_.gap_every != 0 && sent_ % options_.gap_every == 0) ++seq_;
    if (options_.malformed_every != 0 && sent_ % options_.malformed_every == 0)
        pending_.push_back({malformed_payload(), Payload::Kind::Malformed, false});
    if (options_.drop_after != 0 && sent_ >= options_.drop_after) {
        // back() is the malformed payload when one was just pushed, so the cut then comes after
        // it.
        pending_.back().cut_after = true;
        cut_ = true;
    }
}

}  // namespace ladderscope::relay_sim
