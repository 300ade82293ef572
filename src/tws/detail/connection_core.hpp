#pragma once

// The shared state of one gateway connection: the socket, the reader that cuts the stream into
// messages and hands each to the subscription or request with its id, and the serialized
// writes. Every socket operation runs on the connection's strand; the routing table sits behind
// a mutex so that close() and releasing a subscription work from any thread at once.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "common/expected.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "tws/client.hpp"
#include "tws/detail/messages.hpp"
#include "tws/detail/wire.hpp"

namespace ladderscope::tws::detail {

// A subscription keeps whatever arrives until it is taken.
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

using DetailsResult = Expected<std::vector<ContractDetails>, Error>;

template <class Item>
struct SubscriptionState {
    SubscriptionState(runtime::Receiver<Item> rx, std::weak_ptr<ConnectionCore> owner,
                      std::int32_t request_id)
        : items(std::move(rx)), core(std::move(owner)), id(request_id) {}
    // Releasing cancels the request at the gateway (the connection decides whether it still can).
    ~SubscriptionState();
    SubscriptionState(const SubscriptionState&) = delete;
    SubscriptionState& operator=(const SubscriptionState&) = delete;

    runtime::Receiver<Item> items;
    std::weak_ptr<ConnectionCore> core;
    std::int32_t id;
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
  public:
    explicit ConnectionCore(const boost::asio::any_io_executor& executor);
    ~ConnectionCore();
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    // Runs on the strand: resolve, connect, handshake, start the reader, wait until ready.
    static boost::asio::awaitable<Status> open(std::shared_ptr<ConnectionCore> self,
                                               std::string address, std::int32_t client_id);
    const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }

    int server_version() const { return server_version_.load(); }
    bool is_open() const { return !closed_.load(); }
    // The gateway refused the client id while the connection was being opened: its own refusal
    // of the id, or its close before the connection was ready.
    bool refused_client_id() const;
    // Ends every stream and fails every pending request with `reason`; the socket closes on the
    // strand. Only the first call counts.
    void close(std::string reason);

    std::int32_t next_request_id() { return next_id_.fetch_add(1); }

    // Registers the subscription under `id`, then sends `request`. `cancel` goes out when the
    // subscription is released while the connection is open.
    template <class Item>
    boost::asio::awaitable<Expected<Subscription<Item>, Error>> subscribe(std::int32_t id,
                                                                          Fields request,
                                                                          Fields cancel);
    boost::asio::awaitable<DetailsResult> request_details(std::int32_t id, Fields request);

    // The subscription with `id` is gone.
    void release(std::int32_t id);

  private:
    struct PendingDetails {
        runtime::Sender<DetailsResult> result;
        std::vector<ContractDetails> records;
    };
    struct Route {
        std::variant<std::monostate, runtime::Sender<DepthItem>, runtime::Sender<TradeItem>,
                     runtime::Sender<MarketDataItem>, PendingDetails>
            target;
        Fields cancel;
    };

    boost::asio::awaitable<Status> handshake(const std::string& address, std::int32_t client_id);
    boost::asio::awaitable<Expected<std::string, std::string>> read_frame();
    static boost::asio::awaitable<void> read_loop(std::shared_ptr<ConnectionCore> self);
    // Frames and writes `fields`, after any write already under way.
    boost::asio::awaitable<Status> send(Fields fields);
    static boost::asio::awaitable<Status> write_on_strand(std::shared_ptr<ConnectionCore> self,
                                                          std::string bytes);
    static boost::asio::awaitable<void> send_cancel(std::shared_ptr<ConnectionCore> self,
                                                    Fields fields);

    void dispatch(Incoming message);
    void on_gateway_error(const ErrorMessage& error);
    void on_ready_part(bool next_valid_id);
    template <class Item, class Value>
    void deliver(std::int32_t id, Value value);
    void deliver_failure(const Undecodable& failure);
    std::string close_reason() const;

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::ip::tcp::socket socket_;
    FrameBuffer frames_;  // reader only
    runtime::AsyncMutex<std::monostate> write_lock_;
    std::atomic<int> server_version_{0};
    std::atomic<bool> closed_{false};
    std::atomic<std::int32_t> next_id_{1};

    mutable std::mutex mutex_;
    std::string close_reason_;
    std::unordered_map<std::int32_t, Route> routes_;
    std::optional<runtime::Sender<Status>> ready_tx_;  // until the handshake has an outcome
    bool have_next_valid_id_ = false;
    bool have_accounts_ = false;
    bool refused_client_id_ = false;
};

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

// Runs `task` on `executor` and gives its value back to the calling coroutine's executor.
template <class T, class Executor>
boost::asio::awaitable<T> run_on(const Executor& executor, boost::asio::awaitable<T> task) {
    // co_spawn wants a default-constructible value; an Expected is none.
    auto wrapped = as_optional(std::move(task));
    auto value =
        co_await boost::asio::co_spawn(executor, std::move(wrapped), boost::asio::use_awaitable);
    co_return std::move(*value);
}

template <class Item>
SubscriptionState<Item>::~SubscriptionState() {
    if (auto owner = core.lock()) owner->release(id);
}

}  // namespace ladderscope::tws::detail
