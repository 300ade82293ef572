// The broker feed's receive path per message: framing, field splitting and decoding of a
// MARKET_DEPTH_L2 message, and its conversion to a channel record, against a bare walk over
// the same bytes that only finds the NUL separators.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <variant>

#include "ibkr/conversions.hpp"
#include "tws/detail/messages.hpp"
#include "tws/detail/wire.hpp"

namespace {

using namespace ladderscope;

constexpr int kServerVersion = 178;

// 13, version, request id, position, market maker, operation, side, price, size, smart depth.
const tws::detail::Fields kDepthL2 = {"13", "1", "7", "3", "NSDQ", "1", "1", "12.34", "200", "1"};

std::string body_of(const tws::detail::Fields& fields) {
    const std::string frame = tws::detail::encode_frame(fields);
    return frame.substr(4);  // past the length prefix
}

// Baseline: every NUL found, nothing kept.
void BM_BaselineFindSeparators(benchmark::State& state) {
    const std::string body = body_of(kDepthL2);
    for (auto _ : state) {
        std::string_view rest(body);
        std::size_t fields = 0;
        for (auto nul = rest.find('\0'); nul != std::string_view::npos; nul = rest.find('\0')) {
            ++fields;
            rest.remove_prefix(nul + 1);
        }
        benchmark::DoNotOptimize(fields);
    }
}
BENCHMARK(BM_BaselineFindSeparators);

void BM_SplitAndDecodeDepthL2(benchmark::State& state) {
    const std::string body = body_of(kDepthL2);
    for (auto _ : state) {
        auto fields = tws::detail::split_fields(body);
        auto message = tws::detail::decode_message(*fields, kServerVersion);
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(BM_SplitAndDecodeDepthL2);

// What the reader and the depth task do for one message that arrived in its own read.
void BM_FrameDecodeAndConvertDepthL2(benchmark::State& state) {
    const std::string frame = tws::detail::encode_frame(kDepthL2);
    tws::detail::FrameBuffer buffer;
    for (auto _ : state) {
        buffer.append(frame.data(), frame.size());
        auto body = buffer.next();
        auto fields = tws::detail::split_fields(**body);
        auto message = tws::detail::decode_message(*fields, kServerVersion);
        const auto& routed = std::get<tws::detail::Routed<tws::L2DepthRow>>(message);
        auto update = ibkr::depth_update_from_broker_row(routed.item);
        benchmark::DoNotOptimize(update);
    }
}
BENCHMARK(BM_FrameDecodeAndConvertDepthL2);

}  // namespace
