// The fake TWS gateway the broker tests talk to.

#include "peers/gateway_peer.hpp"

#include <array>
#include <charconv>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

namespace ladderscope::testing {

namespace net = boost::asio;
using boost::system::error_code;
using net::awaitable;
using net::ip::tcp;

namespace {

// A completion token that yields (error_code, result) as a tuple instead of throwing, so every
// read and accept below checks ec itself.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Wording of the real gateway's refusal.
constexpr const char* kClientIdInUse =
    "Unable to connect as the client id is already in use. Retry with a unique client id.";

// Parses the whole text as a 32-bit integer. Empty text, leading or trailing characters, and
// overflow all give nullopt.
std::optional<std::int32_t> to_int(const std::string& text) {
    std::int32_t value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// fmt's default double formatting gives the shortest text that reads back to the same value, for
// example 10.5 as "10.5".
std::string num(double value) {
    return fmt::format("{}", value);
}

// Length prefix (big-endian) and the fields, each closed by NUL.
std::string frame(const std::vector<std::string>& fields) {
    std::string body;
    for (const auto& f : fields) {
        body += f;
        body.push_back('\0');
    }
    // For example, fields {"9", "1"} give the 4-byte body 9 NUL 1 NUL, so the prefix bytes are 00
    // 00 00 04.
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                    static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
    return out + body;
}

// One connection's socket plus its open flag. State::sessions holds it by shared_ptr, so serve's
// reference to the socket survives the vector growing.
struct SessionIo {
    explicit SessionIo(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    bool open = true;  // peer thread only
};

}  // namespace

// The first field parsed as a number; -1 when there are no fields or the field is not numeric.
int GatewayPeer::Request::message_id() const {
    if (fields.empty()) return -1;
    return to_int(fields[0]).value_or(-1);
}

std::optional<std::int32_t> GatewayPeer::Request::request_id() const {
    const int id = message_id();
    // For ids 97 and 98 the request id is the second field; for any other id it is the third. The
    // result is nullopt if the request is too short or that field is not numeric.
    const std::size_t at = (id == 97 || id == 98) ? 1 : 2;
    if (fields.size() <= at) return std::nullopt;
    return to_int(fields[at]);
}

// A linear count over every request recorded so far, across all connections.
std::size_t GatewayPeer::Record::count(int message_id) const {
    std::size_t n = 0;
    for (const auto& r : requests)
        if (r.message_id() == message_id) ++n;
    return n;
}

// The state shared between the peer's io thread and the test threads. record and stopped are
// guarded by mutex, and every record change notifies changed; the socket-side members are touched
// only on the peer thread.
struct GatewayPeer::State {
    Options options;
    net::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Record record;
    bool stopped = false;
    std::vector<std::shared_ptr<SessionIo>> sessions;  // peer thread only

    // Applies f to record under the lock, then notifies after unlocking, so woken waiters do not
    // block on the mutex straight away.
    template <class F>
    void update(F f) {
        {
            std::lock_guard lock(mutex);
            f(record);
        }
        changed.notify_all();
    }

    // Peer thread only.
    bool write(std::size_t index, const std::string& bytes) {
        // Writes synchronously on the peer thread. Returns false for an unknown index, a session
        // already closed or a write error.
        if (index >= sessions.size() || !sessions[index]->open) return false;
        error_code ec;
        net::write(sessions[index]->socket, net::buffer(bytes), ec);
        return !ec;
    }
    // Safe to repeat: each call shuts down and closes the socket again, but the open flag makes
    // the record count a connection only once.
    void close_session(std::size_t index) {
        if (index >= sessions.size()) return;
        auto& s = *sessions[index];
        error_code ignored;
        s.socket.shutdown(tcp::socket::shutdown_both, ignored);
        s.socket.close(ignored);
        if (!s.open) return;
        s.open = false;
        update([&](Record& r) {
            r.sessions[index].closed = true;
            r.connections_closed++;
        });
    }

    // From a test thread: runs `f` on the peer thread and waits for it.
    template <class F>
    auto on_peer_thread(F f) -> decltype(f()) {
        {
            // After stop the io thread may have returned, and a posted handler would then never
            // run and get() would block. A default value (false for bool) is returned instead.
            std::lock_guard lock(mutex);
            if (stopped) return decltype(f())();
        }
        // use_future hands f to the io thread; get() blocks the caller until f has run, then
        // returns its result or rethrows.
        return net::post(io, net::use_future(std::move(f))).get();
    }
};

namespace {

using State = GatewayPeer::State;
using Record = GatewayPeer::Record;

// Reads one frame: a 4-byte big-endian length, then that many body bytes. Returns nullopt on any
// read error, end of stream included, or when the length exceeds 0xFFFFFF, which is checked before
// the body buffer is allocated.
awaitable<std::optional<std::string>> read_message(tcp::socket& socket) {
    std::array<unsigned char, 4> head;
    auto [ec, n] = co_await net::async_read(socket, net::buffer(head), kTuple);
    if (ec) co_return std::nullopt;
    const std::size_t length = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                               (std::size_t{head[2]} << 8) | std::size_t{head[3]};
    if (length > 0xFFFFFF) co_return std::nullopt;
    std::string body(length, '\0');
    auto [body_ec, m] = co_await net::async_read(socket, net::buffer(body), kTuple);
    if (body_ec) co_return std::nullopt;
    co_return body;
}

// Splits on NUL, and the last field runs to the end if no NUL closes it. Empty fields in the
// middle are kept but a trailing NUL adds none; for example "a", NUL, NUL, "b", NUL gives {"a",
// "", "b"}.
std::vector<std::string> fields_of(const std::string& body) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < body.size()) {
        auto nul = body.find('\0', from);
        if (nul == std::string::npos) nul = body.size();
        out.push_back(body.substr(from, nul - from));
        from = nul + 1;
    }
    return out;
}

// The fields of an error frame; from server version 166 on, one more empty field is appended.
std::vector<std::string> error_fields(int version, std::int32_t id, std::int32_t code,
                                      const std::string& message) {
    std::vector<std::string> f{"4", "2", std::to_string(id), std::to_string(code), message};
    if (version >= 166) f.emplace_back();
    return f;
}

// Runs one connection's handshake in order: the 4-byte prefix, a hello frame, the version reply, a
// start frame carrying the client id, then the ready messages. After that it records every frame
// until the client hangs up. Options flags can cut the sequence short, and every exit goes through
// close_session.
awaitable<void> serve(State* state, std::size_t index) {
    auto& socket = state->sessions[index]->socket;
    const auto& options = state->options;
    std::array<char, 4> api;
    auto [api_ec, n] = co_await net::async_read(socket, net::buffer(api), kTuple);
    // The connection must open with the letters API followed by a NUL; anything else, or a short
    // read, closes it.
    if (api_ec || std::string(api.data(), 4) != std::string("API", 4)) {
        state->close_session(index);
        co_return;
    }
    auto hello = co_await read_message(socket);
    if (!hello) {
        state->close_session(index);
        co_return;
    }
    state->update([&](Record& r) { r.sessions[index].hello = *hello; });
    // The hello is recorded first, so a test can see what the client sent even when the connection
    // closes before the version reply.
    if (options.close_before_version) {
        state->close_session(index);
        co_return;
    }
    state->write(index, frame({std::to_string(options.server_version), options.connection_time}));

    auto start = co_await read_message(socket);
    if (!start) {
        state->close_session(index);
        co_return;
    }
    auto start_fields = fields_of(*start);
    // The client id is the third field of the start frame. A missing or non-numeric id is recorded
    // as nullopt and treated as 0 below.
    const auto client_id =
        start_fields.size() > 2 ? to_int(start_fields[2]) : std::optional<std::int32_t>();
    state->update([&](Record& r) {
        // The start frame is also kept as a request, so message counts include it.
        r.requests.push_back({index, start_fields});
        r.sessions[index].client_id = client_id;
    });

    const std::int32_t id = client_id.value_or(0);
    // A refused id gets one error frame with id -1 and refusal_code, using the built-in wording
    // when refusal_text is empty, and then the connection closes.
    if (options.refused_client_ids.count(id)) {
        const std::string text =
            options.refusal_text.empty() ? std::string(kClientIdInUse) : options.refusal_text;
        state->write(index,
                     frame(error_fields(options.server_version, -1, options.refusal_code, text)));
        state->update([&](Record& r) { r.sessions[index].refused = true; });
        state->close_session(index);
        co_return;
    }
    // These close the connection after the start frame without sending anything, so the client
    // sees it drop during setup.
    if (options.close_before_ready || options.early_close_client_ids.count(id)) {
        state->close_session(index);
        co_return;
    }
    // The ready messages: the next valid id, the accounts if requested, then the farm notices as
    // error frames with id -1.
    state->write(index, frame({"9", "1", std::to_string(options.next_valid_id)}));
    if (options.send_managed_accounts) state->write(index, frame({"15", "1", options.accounts}));
    if (options.farm_notices) {
        const std::pair<int, const char*> notices[] = {
            {2104, "Market data farm connection is OK:usfarm"},
            {2106, "HMDS data farm connection is OK:ushmds"},
            {2158, "Sec-def data farm connection is OK:secdefnj"}};
        for (const auto& [code, text] : notices)
            state->write(index, frame(error_fields(options.server_version, -1, code, text)));
    }
    // ready is set only after every setup frame has been written, so a test waiting on it knows
    // they have all been sent.
    state->update([&](Record& r) { r.sessions[index].ready = true; });

    // Records every later frame; a read error or end of stream ends the loop.
    for (;;) {
        auto body = co_await read_message(socket);
        if (!body) break;
        auto fields = fields_of(*body);
        state->update([&](Record& r) { r.requests.push_back({index, std::move(fields)}); });
    }
    state->close_session(index);
}

// Accepts until the acceptor is closed. Each connection takes the next index in both sessions and
// record.sessions, which grow together, and gets its own serve coroutine on the same io thread.
awaitable<void> accept_loop(State* state) {
    for (;;) {
        auto [ec, socket] = co_await state->acceptor.async_accept(kTuple);
        if (ec) co_return;
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);  // each message goes out at once
        const std::size_t index = state->sessions.size();
        state->sessions.push_back(std::make_shared<SessionIo>(std::move(socket)));
        state->update([](Record& r) { r.sessions.emplace_back(); });
        net::co_spawn(state->io, serve(state, index), net::detached);
    }
}

}  // namespace

// Binds port 0 on loopback so the OS picks a free port, which is read back into port before the io
// thread starts.
GatewayPeer::GatewayPeer(Options options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(net::socket_base::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
    // The accept loop is queued before run, so it starts on the peer thread.
    net::co_spawn(state_->io, accept_loop(state_.get()), net::detached);
    // Runs until stop() has closed the acceptor and every connection has ended.
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

// stop closes the acceptor and all connections so io.run can return; join then waits for the
// thread to finish.
GatewayPeer::~GatewayPeer() {
    stop();
    state_->thread.join();
}

// Closes everything on the peer thread first, then sets stopped. After that, calls that run on the
// peer thread return a default value at once, so a second stop, such as the destructor's after an
// explicit one, does nothing.
void GatewayPeer::stop() {
    state_->on_peer_thread([state = state_.get()] {
        error_code ignored;
        state->acceptor.close(ignored);
        for (std::size_t i = 0; i < state->sessions.size(); ++i) state->close_session(i);
    });
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
}

std::uint16_t GatewayPeer::port() const {
    return state_->port;
}

std::string GatewayPeer::address() const {
    return "127.0.0.1:" + std::to_string(state_->port);
}

int GatewayPeer::server_version() const {
    return state_->options.server_version;
}

// Returns a copy taken under the lock, so the caller can read it without holding the mutex.
GatewayPeer::Record GatewayPeer::record() const {
    std::lock_guard lock(state_->mutex);
    return state_->record;
}

// The condition runs under the mutex, on entry and after each change notification. Returns its
// last result, so false means limit passed first.
bool GatewayPeer::wait(const std::function<bool(const Record&)>& condition,
                       std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return condition(state_->record); });
}

// Scans newest first, so the most recent matching request is returned; nullopt if none arrives
// within limit.
std::optional<GatewayPeer::Request> GatewayPeer::wait_request(
    int message_id, std::chrono::milliseconds limit) const {
    std::optional<Request> found;
    wait(
        [&](const Record& r) {
            for (auto it = r.requests.rbegin(); it != r.requests.rend(); ++it)
                if (it->message_id() == message_id) {
                    found = *it;
                    return true;
                }
            return false;
        },
        limit);
    return found;
}

// Returns every matching request even when fewer than n arrived before limit, so callers must
// check the size.
std::vector<GatewayPeer::Request> GatewayPeer::wait_requests(
    int message_id, std::size_t n, std::chrono::milliseconds limit) const {
    wait([&](const Record& r) { return r.count(message_id) >= n; }, limit);
    std::vector<Request> out;
    for (const auto& r : record().requests)
        if (r.message_id() == message_id) out.push_back(r);
    return out;
}

std::size_t GatewayPeer::connections_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->record.connections_closed;
}

bool GatewayPeer::send_fields(std::size_t connection, const std::vector<std::string>& fields) {
    return send_raw(connection, frame(fields));
}

// Runs on the peer thread and blocks until the write is done, which is why capturing bytes by
// reference holds. Returns false after stop.
bool GatewayPeer::send_raw(std::size_t connection, const std::string& bytes) {
    return state_->on_peer_thread(
        [state = state_.get(), connection, &bytes] { return state->write(connection, bytes); });
}

// Prices and sizes go out in num's shortest form; integers go out as decimal text.
bool GatewayPeer::send_depth(std::size_t connection, std::int32_t id, std::int32_t position,
                             std::int32_t operation, std::int32_t side, double price, double size) {
    return send_fields(connection,
                       {"12", "1", std::to_string(id), std::to_string(position),
                        std::to_string(operation), std::to_string(side), num(price), num(size)});
}

bool GatewayPeer::send_depth_l2(std::size_t connection, std::int32_t id, std::int32_t position,
                                const std::string& market_maker, std::int32_t operation,
                                std::int32_t side, double price, double size, bool smart_depth) {
    std::vector<std::string> f{"13",
                               "1",
                               std::to_string(id),
                               std::to_string(position),
                               market_maker,
                               std::to_string(operation),
                               std::to_string(side),
                               num(price),
                               num(size)};
    // The last field is sent only from server version 146 on.
    if (server_version() >= 146) f.push_back(smart_depth ? "1" : "0");
    return send_fields(connection, f);
}

bool GatewayPeer::send_error(std::size_t connection, std::int32_t id, std::int32_t code,
                             const std::string& message) {
    return send_fields(connection, error_fields(server_version(), id, code, message));
}

bool GatewayPeer::send_trade(std::size_t connection, std::int32_t id, std::int32_t tick_type,
                             std::int64_t time, double price, double size, std::int32_t mask,
                             const std::string& exchange, const std::string& special_conditions) {
    return send_fields(connection,
                       {"99", std::to_string(id), std::to_string(tick_type), std::to_string(time),
                        num(price), num(size), std::to_string(mask), exchange, special_conditions});
}

bool GatewayPeer::send_tick_price(std::size_t connection, std::int32_t id, std::int32_t tick_type,
                                  double price, double size, std::int32_t attr_mask) {
    return send_fields(connection, {"1", "6", std::to_string(id), std::to_string(tick_type),
                                    num(price), num(size), std::to_string(attr_mask)});
}

bool GatewayPeer::send_tick_size(std::size_t connection, std::int32_t id, std::int32_t tick_type,
                                 double size) {
    return send_fields(connection,
                       {"2", "6", std::to_string(id), std::to_string(tick_type), num(size)});
}

bool GatewayPeer::send_tick_string(std::size_t connection, std::int32_t id, std::int32_t tick_type,
                                   const std::string& value) {
    return send_fields(connection,
                       {"46", "6", std::to_string(id), std::to_string(tick_type), value});
}

bool GatewayPeer::send_tick_generic(std::size_t connection, std::int32_t id, std::int32_t tick_type,
                                    double value) {
    return send_fields(connection,
                       {"45", "6", std::to_string(id), std::to_string(tick_type), num(value)});
}

// The field layout depends on server_version. Below 164 an extra "8" goes before the id, and an
// extra field follows min_tick only for versions 110 to 162. Further trailing fields start at 121,
// 122, 126, 134, 152, exactly 163, and 164 or above. The sec_ids pairs follow their count.
bool GatewayPeer::send_contract_data(std::size_t connection, std::int32_t id,
                                     const ContractRecord& c) {
    const int v = server_version();
    std::vector<std::string> f{"10"};
    if (v < 164) f.push_back("8");
    f.insert(f.end(), {std::to_string(id), c.symbol, c.sec_type, c.last_trade_date, c.strike,
                       c.right, c.exchange, c.currency, c.local_symbol, c.market_name,
                       c.trading_class, std::to_string(c.con_id), c.min_tick});
    if (v >= 110 && v < 163) f.push_back("1");  // size multiplier
    f.insert(f.end(),
             {c.multiplier, "ACTIVETIM,AD,LMT,MKT", "SMART,NASDAQ,ARCA", "1", "0", c.long_name,
              c.primary_exchange, "", c.industry, c.category, c.subcategory, c.time_zone_id,
              "20240102:0400-20240102:2000", "20240102:0930-20240102:1600", "", ""});
    f.push_back(std::to_string(c.sec_ids.size()));
    for (const auto& [tag, value] : c.sec_ids) f.insert(f.end(), {tag, value});
    if (v >= 121) f.push_back("1");  // aggregate group
    if (v >= 122) f.insert(f.end(), {"", ""});
    if (v >= 126) f.push_back("26,26");
    if (v >= 134) f.push_back("");
    if (v >= 152) f.push_back("COMMON");
    if (v == 163) f.push_back("1");
    if (v >= 164) f.insert(f.end(), {"1", "1", "100"});
    return send_fields(connection, f);
}

bool GatewayPeer::send_contract_data_end(std::size_t connection, std::int32_t id) {
    return send_fields(connection, {"52", "1", std::to_string(id)});
}

// Closes on the peer thread and waits for it; the record counts the close only the first time.
void GatewayPeer::close_connection(std::size_t connection) {
    state_->on_peer_thread(
        [state = state_.get(), connection] { state->close_session(connection); });
}

}  // namespace ladderscope::testing
