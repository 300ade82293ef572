#pragma once

// A fake gateway, a pool and a captured log for the broker task tests, with one connection made
// the way the pass makes it.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers/feed_test_support.hpp"
#include "peers/gateway_peer.hpp"
#include "peers/log_capture.hpp"
#include "runtime/thread_pool.hpp"
#include "tws/client.hpp"

namespace ladderscope::testing {

// Whether every sender of `rx` went, that is, its task ended.
template <class T>
bool ended(runtime::Receiver<T>& rx) {
    return eventually([&] { return rx.is_closed(); });
}

// Each of `lines` in `text`, in this order.
inline ::testing::AssertionResult has_in_order(const std::string& text,
                                               const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const auto& line : lines) {
        const auto found = text.find(line, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << line << "\nin\n" << text;
        at = found + line.size();
    }
    return ::testing::AssertionSuccess();
}

class BrokerTest : public ::testing::Test {
  protected:
    explicit BrokerTest(GatewayPeer::Options options = {}) : gateway_(std::move(options)) {}
    ~BrokerTest() override {
        if (connection_) connection_->close();
        connection_.reset();
    }

    std::shared_ptr<tws::Connection> connect() {
        auto connected = runtime::block_on(
            pool_, tws::Connection::connect(pool_.get_executor(), gateway_.address(), 1100));
        EXPECT_TRUE(connected) << (connected ? "" : connected.error().error.message());
        if (connected) connection_ = *connected;
        return connection_;
    }

    // The request id of the latest request with this message id.
    std::int32_t request_id(int message_id) {
        auto request = gateway_.wait_request(message_id);
        EXPECT_TRUE(request && request->request_id());
        return request && request->request_id() ? *request->request_id() : -1;
    }

    std::string log() const { return log_.text(); }
    bool log_has(const std::string& part) const {
        return eventually([&] { return log().find(part) != std::string::npos; });
    }

    LogCapture log_;
    GatewayPeer gateway_;
    std::shared_ptr<tws::Connection> connection_;
    runtime::ThreadPool pool_{2};
};

}  // namespace ladderscope::testing
