// Full decode of relay payloads against a bare validate-and-walk of the same
// bytes with msgpuck (mp_check, then mp_next over the value).
#include <benchmark/benchmark.h>
#include <msgpuck.h>

#include <string>
#include <vector>

#include "l2/decode.hpp"

namespace {

// Writes the msgpack string header and bytes, then returns the pointer just past them so the
// encode calls can chain.
char* put_str(char* p, const std::string& s) {
    return mp_encode_str(p, s.data(), static_cast<std::uint32_t>(s.size()));
}

// A depth message as one map; the 9 passed to mp_encode_map must equal the number of key/value
// pairs written below, or the bytes no longer form a valid map.
std::vector<std::uint8_t> depth_payload() {
    // mp_encode_* does not check bounds, so the buffer must be larger than the payload; these
    // fixed fields fit well within 512 bytes.
    std::vector<char> buf(512);
    char* p = buf.data();
    p = mp_encode_map(p, 9);
    p = put_str(p, "seq");
    p = mp_encode_uint(p, 123456);
    p = put_str(p, "type");
    p = put_str(p, "depth");
    p = put_str(p, "symbol");
    p = put_str(p, "ABAT");
    p = put_str(p, "position");
    p = mp_encode_uint(p, 3);
    p = put_str(p, "operation");
    p = mp_encode_uint(p, 1);
    p = put_str(p, "side");
    p = put_str(p, "bid");
    p = put_str(p, "price");
    p = mp_encode_double(p, 10.37);
    p = put_str(p, "size");
    p = mp_encode_uint(p, 1200);
    p = put_str(p, "exchange");
    p = put_str(p, "NSDQ");
    // Copies exactly the bytes written, [buf.data(), p), turning each char into a uint8_t.
    return {buf.data(), p};
}

// 20 rows: 10 per side, as array rows the way the relay sends them.
std::vector<std::uint8_t> snapshot_payload() {
    // Twenty five-field rows need more room than the depth message, hence the larger buffer.
    std::vector<char> buf(4096);
    char* p = buf.data();
    // Five pairs: seq, type and symbol here, plus the "bids" and "asks" arrays the loop adds.
    p = mp_encode_map(p, 5);
    p = put_str(p, "seq");
    p = mp_encode_uint(p, 1);
    p = put_str(p, "type");
    p = put_str(p, "snapshot");
    p = put_str(p, "symbol");
    p = put_str(p, "ABAT");
    const char* exchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX"};
    for (int side = 0; side < 2; ++side) {
        p = put_str(p, side == 0 ? "bids" : "asks");
        p = mp_encode_array(p, 10);
        for (int i = 0; i < 10; ++i) {
            // Row layout is position, side text, price, size, exchange; ask row 2 comes out as [2,
            // "ask", 10.03, 300, "EDGX"].
            p = mp_encode_array(p, 5);
            p = mp_encode_uint(p, i);
            p = put_str(p, side == 0 ? "bid" : "ask");
            p = mp_encode_double(p, side == 0 ? 10.0 - 0.01 * i : 10.01 + 0.01 * i);
            p = mp_encode_uint(p, 100 * (i + 1));
            p = put_str(p, exchanges[i % 5]);
        }
    }
    return {buf.data(), p};
}

void run_baseline(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
    const char* begin = reinterpret_cast<const char*>(bytes.data());
    const char* end = begin + bytes.size();
    for (auto _ : state) {
        const char* p = begin;
        // mp_check validates the whole value and moves p, returning nonzero on malformed bytes; p
        // is then reset so mp_next walks the outer map again, and the baseline pays for both
        // passes.
        int bad = mp_check(&p, end);
        p = begin;
        mp_next(&p);
        benchmark::DoNotOptimize(bad);
        benchmark::DoNotOptimize(p);
    }
    // Throughput is reported in payload bytes, so it compares directly with run_decode on the same
    // buffer.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void run_decode(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
    for (auto _ : state) {
        auto env = ladderscope::l2::decode_l2_envelope(bytes);
        // A failed decode marks the benchmark skipped with the decoder's message, so error-path
        // timings never pass as decode times.
        if (!env) state.SkipWithError(env.error().text.c_str());
        benchmark::DoNotOptimize(env);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_Depth_MsgpuckWalk(benchmark::State& s) {
    // The payload is built once, before the timed loop, and the temporary lives until run_baseline
    // returns.
    run_baseline(s, depth_payload());
}
void BM_Depth_Decode(benchmark::State& s) {
    run_decode(s, depth_payload());
}
void BM_Snapshot20_MsgpuckWalk(benchmark::State& s) {
    run_baseline(s, snapshot_payload());
}
void BM_Snapshot20_Decode(benchmark::State& s) {
    run_decode(s, snapshot_payload());
}

}  // namespace

BENCHMARK(BM_Depth_MsgpuckWalk);
BENCHMARK(BM_Depth_Decode);
BENCHMARK(BM_Snapshot20_MsgpuckWalk);
BENCHMARK(BM_Snapshot20_Decode);
