// The TWS message decoder over arbitrary gateway bytes: the framing (fed in pieces whose cuts
// the input chooses), the field split, and every message layout at server versions on both
// sides of each gate, then the broker conversions of what decoded.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "ibkr/conversions.hpp"
#include "tws/detail/messages.hpp"
#include "tws/detail/wire.hpp"

namespace {

using namespace ladderscope;
using namespace ladderscope::tws::detail;

// The lowest version offered, the highest, and each side of the gates the layouts depend on.
constexpr int kVersions[] = {100, 136, 137, 145, 146, 162, 163, 164, 165, 166, 176, 178};

void convert(Incoming& message) {
    if (auto* trade = std::get_if<Routed<tws::Trade>>(&message)) {
        (void)ibkr::trade_record_from_trade(std::move(trade->item));
    } else if (auto* row = std::get_if<Routed<tws::L2DepthRow>>(&message)) {
        (void)ibkr::depth_update_from_broker_row(row->item);
    } else if (auto* plain = std::get_if<Routed<tws::DepthRow>>(&message)) {
        (void)ibkr::depth_update_from_depth_row(plain->item);
    } else if (auto* text = std::get_if<Routed<tws::StringTick>>(&message)) {
        (void)ibkr::parse_rt_volume_vwap(text->item.value);
    }
}

void decode_body(std::string_view body) {
    auto fields = split_fields(body);
    if (!fields) return;
    (void)decode_server_hello(*fields);
    for (int version : kVersions) {
        Incoming message = decode_message(*fields, version);
        convert(message);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the piece length, so that frames are cut everywhere.
    const std::size_t piece = 1 + data[0] % 32;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    // The rest as one message body, so that every layout is reached without framing.
    decode_body(rest);

    // And as the gateway's byte stream.
    FrameBuffer frames;
    std::string_view stream = rest;
    while (!stream.empty()) {
        const std::size_t n = stream.size() < piece ? stream.size() : piece;
        frames.append(stream.data(), n);
        stream.remove_prefix(n);
        for (;;) {
            auto body = frames.next();
            if (!body) return 0;  // a length above the limit: the stream is given up
            if (!*body) break;
            decode_body(**body);
        }
    }
    return 0;
}
