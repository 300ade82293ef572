#pragma once

// The queues of one relay feed: the pass's ends in a FeedHandle, the feed task's ends beside it.

#include <cstdint>

#include "pass/feeds.hpp"
#include "relay/dispatch.hpp"
#include "runtime/channel.hpp"

namespace ladderscope::relay {

struct RelayFeedChannels {
    pass::FeedHandle handle;  // `connected` is false
    RelaySenders senders;
    runtime::Receiver<std::int32_t> command_rx;
};

// Depth 1000, trade 1000, volume 200, contract 4, status 16, LULD 50, command 16.
RelayFeedChannels make_relay_feed_channels();

}  // namespace ladderscope::relay
