/*
 * Keeps the relay's one-message streams in a deque, oldest first, and hands their messages on in
 * that order. add reads a new stream at once and returns its message directly when nothing waits
 * before it. next_message finishes or drops streams at the front, and read_later reads those
 * behind it. held_ counts the payload buffers of queued streams and decides whether one behind the
 * oldest may be begun.
 */
#include "quic_client/relay_streams.hpp"

#include <span>
#include <string_view>
#include <utility>

#include "common/expected.hpp"
#include "logging/logging.hpp"
#include "quic_client/control.hpp"

namespace ladderscope::quic_client {

namespace {

constexpr std::string_view kTarget = "ladderscope::quic_client";

}  // namespace

RelayStreams::State RelayStreams::take_arrived(Reader& r) {
    // Waiting means nothing has arrived yet; Ended means the stream failed or finished.
    enum class Stop { Waiting, Ended };
    // Bytes read into `into`, or why the read stops. A stream that breaks off costs only its own
    // message, without a log line.
    const auto read_into = [&r](std::span<std::uint8_t> into) -> Expected<std::size_t, Stop> {
        auto got = r.stream.try_read_some(into);
        // An error, or a read of zero bytes (the stream has finished), ends the stream; an empty
        // result only means nothing has arrived yet.
        if (!got || (*got && **got == 0)) return unexpected(Stop::Ended);
        if (!*got) return unexpected(Stop::Waiting);
        return **got;
    };
    const auto stopped = [](Stop why) {
        return why == Stop::Waiting ? State::Waiting : State::Ended;
    };
    if (!r.begun()) {
        while (r.prefix_have < r.prefix.size()) {
            auto got = read_into(std::span(r.prefix).subspan(r.prefix_have));
            if (!got) return stopped(got.error());
            r.prefix_have += *got;
        }
        const std::size_t length = stream_payload_length(r.prefix);
        // An oversized length ends the stream before any buffer is allocated, so held_ never
        // counts it.
        if (length > kMaxStreamPayload) {
            logging::warn(kTarget, "QUIC reliable stream payload too large: {} bytes", length);
            return State::Ended;
        }
        // This runs once, since begun() is true from here on; a length of 0 leaves the payload
        // empty, so the loop below is skipped and the result is Complete.
        r.payload.resize(length);
    }
    while (r.have < r.payload.size()) {
        // Bytes go straight into the string's storage at offset `have`.
        auto* at = reinterpret_cast<std::uint8_t*>(r.payload.data()) + r.have;
        auto got = read_into(std::span(at, r.payload.size() - r.have));
        if (!got) return stopped(got.error());
        r.have += *got;
    }
    return State::Complete;
}

void RelayStreams::read_arrived(Reader& reader, bool may_begin) {
    // A Complete or Ended reader is left alone, and a stream not yet begun without leave stays
    // untouched in the transport.
    if (reader.state != State::Waiting || (!reader.begun() && !may_begin)) return;
    const std::size_t before = reader.payload.size();
    reader.state = take_arrived(reader);
    // The payload grows only through the one resize, so this adds the new buffer's length, or 0
    // when the stream was already begun.
    held_ += reader.payload.size() - before;
    if (reader.state == State::Waiting) return;
    if (reader.state == State::Ended) {
        held_ -= reader.payload.size();
        // Assigning a new empty string gives up the buffer that held_ no longer counts.
        reader.payload = std::string();
    }
    // Nothing more is read from a stream after its one message; its place goes back only once
    // the message has been handed on.
    reader.stream.stop(0);
}

std::string RelayStreams::pop_oldest() {
    // Precondition: pending_ is not empty.
    Reader& oldest = pending_.front();
    held_ -= oldest.payload.size();
    std::string payload = std::move(oldest.payload);
    pending_.pop_front();
    return payload;
}

std::optional<std::string> RelayStreams::add(quic::RecvStream stream) {
    Reader reader(std::move(stream));
    // Most streams arrive whole with their first packet and nothing waits before them: their
    // message goes on without queueing.
    if (pending_.empty()) {
        // With nothing queued, the new stream is the oldest, so it may begin whatever held_ is.
        reader.state = take_arrived(reader);
        // A message completed here never enters held_.
        if (reader.state == State::Complete) return std::move(reader.payload);
        if (reader.state == State::Ended) return std::nullopt;
        held_ += reader.payload.size();
        pending_.push_back(std::move(reader));
        return std::nullopt;
    }
    pending_.push_back(std::move(reader));
    // This is checked before a buffer is added, so one begun message can carry held_ past the
    // limit.
    read_arrived(pending_.back(), held_ < kHeldBytesLimit);
    return std::nullopt;
}

std::optional<std::string> RelayStreams::next_message() {
    while (!pending_.empty()) {
        Reader& oldest = pending_.front();
        // The oldest may always begin, so the held bound never blocks it.
        read_arrived(oldest, true);
        if (oldest.state == State::Waiting) {
            // Last byte at t: at t+4s it keeps waiting; at t+5s it is dropped.
            if (Clock::now() - oldest.stream.last_arrival() < kStreamStallLimit)
                return std::nullopt;
            logging::warn(kTarget, "QUIC reliable stream stalled for {}s, dropped after {} bytes",
                          kStreamStallLimit.count(), oldest.received());
        }
        // A stalled stream is still Waiting, so it is popped like an Ended one and the loop goes
        // on to the next.
        const bool complete = oldest.state == State::Complete;
        std::string payload = pop_oldest();
        if (complete) return payload;
    }
    return std::nullopt;
}

void RelayStreams::read_later() {
    // held_ is read again on each step: at 30 MiB, a 4 MiB stream at index 1 begins and brings
    // held_ to 34 MiB, so one at index 2 is not begun.
    for (std::size_t i = 1; i < pending_.size(); ++i)
        read_arrived(pending_[i], held_ < kHeldBytesLimit);
}

std::optional<RelayStreams::Clock::time_point> RelayStreams::stall_deadline() const {
    if (pending_.empty()) return std::nullopt;
    return pending_.front().stream.last_arrival() + kStreamStallLimit;
}

}  // namespace ladderscope::quic_client
