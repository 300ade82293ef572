// The simulated relay's QUIC feed against the QUIC transport's own client on loopback, decoded
// with the viewer's decoder.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "l2/decode.hpp"
#include "logging/temp_dir.hpp"
#include "quic/connection.hpp"
#include "relay-sim/child_process.hpp"
#include "relay-sim/market.hpp"
#include "relay-sim/quic_feed.hpp"
#include "relay-sim/server.hpp"
#include "runtime/thread_pool.hpp"

namespace ladderscope::relay_sim {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Kind = L2Stream::Payload::Kind;

// Each case gives a payload's kind and size, the client's largest datagram, the streams-only
// switch, and the carrier that quic_carrier must pick. The cases pin four rules. A message exactly
// at the limit (1150 of 1150) still goes as a datagram, while one byte more (1151) goes on a
// stream. An Opening message goes on a stream even when it is small. The streams-only switch
// overrides a size that would fit.
TEST(QuicCarrier, OpeningMessagesAndWhatDoesNotFitGoOnStreams) {
    const struct {
        Kind kind;
        std::size_t size;
        std::size_t max_datagram;
        bool streams_only;
        QuicCarrier carrier;
    } cases[] = {
        {Kind::Message, 80, 1150, false, QuicCarrier::Datagram},
        {Kind::Malformed, 5, 1150, false, QuicCarrier::Datagram},
        {Kind::Message, 1150, 1150, false, QuicCarrier::Datagram},
        {Kind::Message, 1151, 1150, false, QuicCarrier::Stream},
        {Kind::Message, 1, 0, false, QuicCarrier::Stream},  // the client takes no datagrams
        {Kind::Opening, 80, 1150, false, QuicCarrier::Stream},
        {Kind::Message, 80, 1150, true, QuicCarrier::Stream},
    };
    for (const auto& c : cases) {
        // The payload is filled with 'x' only to reach the size, and its third field is false in
        // every case.
        const L2Stream::Payload payload{std::string(c.size, 'x'), c.kind, false};
        EXPECT_EQ(quic_carrier(payload, c.max_datagram, c.streams_only), c.carrier)
            << c.size << " bytes, kind " << static_cast<int>(c.kind);
    }
}

// stream_frame puts the payload's length in front of it as four big-endian bytes, so an empty
// payload gives just four zero bytes.
TEST(StreamFrame, FourByteBigEndianLengthThenThePayload) {
    EXPECT_EQ(stream_frame(""), std::string(4, '\0'));
    EXPECT_EQ(stream_frame("abc"), std::string("\0\0\0\3abc", 7));
    const std::string big(70000, 'y');
    // 70000 is 0x00011170, so the prefix is the bytes 0x00, 0x01, 0x11, 0x70, followed by the
    // 70000 payload bytes, 70004 in all.
    EXPECT_EQ(stream_frame(big).substr(0, 4), std::string("\0\1\x11\x70", 4));
    EXPECT_EQ(stream_frame(big).size(), 70004u);
}

// With no configured key (nullopt), any api_key is accepted, even an empty one, but the line must
// still be an auth action that carries an api_key. With a key, only an exact match passes. The
// quote-and-backslash case shows that the key is compared after JSON unescaping.
TEST(CheckAuth, AcceptsTheConfiguredKeyOrAnyWithoutOne) {
    const struct {
        std::string line;
        std::optional<std::string> key;
        bool accepted;
    } cases[] = {
        {R"({"action":"auth","api_key":""})", std::nullopt, true},
        {R"({"action":"auth","api_key":"anything"})", std::nullopt, true},
        {R"({"action":"auth","api_key":"K1"})", "K1", true},
        {R"({"action":"auth","api_key":"a\"b\\c"})", "a\"b\\c", true},
        {R"({"action":"auth","api_key":"K2"})", "K1", false},
        {R"({"action":"auth","api_key":""})", "K1", false},
        {R"({"action":"auth"})", std::nullopt, false},
        {R"({"action":"subscribe","symbol":"ABAT"})", std::nullopt, false},
        {"not json", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const AuthVerdict verdict = check_auth(c.line, c.key);
        EXPECT_EQ(verdict.accepted, c.accepted) << c.line;
        // Every verdict, accepted or not, carries a one-line JSON reply that ends in a line feed,
        // with status "ok" or "error". parse throws if the reply is not JSON, which fails the
        // test.
        ASSERT_FALSE(verdict.reply.empty());
        EXPECT_EQ(verdict.reply.back(), '\n');
        const auto reply = nlohmann::json::parse(verdict.reply);
        EXPECT_EQ(reply.at("status"), c.accepted ? "ok" : "error") << verdict.reply;
    }
}

// LineSplitter keeps the unfinished tail between appends. "a\nb" yields "a" and holds "b". The
// next piece "c\n\nd" completes "bc", then gives an empty line from the doubled line feed, and
// leaves "d" (partial size 1). next_line returns nullopt rather than handing out a partial line.
TEST(LineSplitter, CutsAtLineFeedsAcrossPieces) {
    LineSplitter lines;
    lines.append("a\nb");
    EXPECT_EQ(lines.next_line(), "a");
    EXPECT_EQ(lines.next_line(), std::nullopt);
    EXPECT_EQ(lines.partial_size(), 1u);
    lines.append("c\n\nd");
    EXPECT_EQ(lines.next_line(), "bc");
    EXPECT_EQ(lines.next_line(), "");
    EXPECT_EQ(lines.next_line(), std::nullopt);
    EXPECT_EQ(lines.partial_size(), 1u);
}

// Trusts one CA through SSL_CERT_FILE for the lifetime of the object.
class TrustedCa {
  public:
    // The PEM goes to a file in the object's own temp dir. Any earlier SSL_CERT_FILE is
    // remembered, and then the process-wide variable is pointed at the new file, so a client built
    // while the object lives reads this CA.
    explicit TrustedCa(const std::string& pem) {
        // The temporary ofstream is flushed and closed at the end of this statement, so the file
        // is complete before setenv names it.
        std::ofstream(path_) << pem;
        if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
        ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
    }
    // Puts back the earlier value, or removes the variable when none was set, so later tests see
    // the environment as it was.
    ~TrustedCa() {
        if (old_)
            ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
    }
    // Copying is deleted so that only one object restores the variable when it is destroyed.
    TrustedCa(const TrustedCa&) = delete;
    TrustedCa& operator=(const TrustedCa&) = delete;

  private:
    // dir_ is declared before path_, so it is built first and path_ can be taken from it. Swapping
    // the two would read dir_ before it exists.
    logging::testing::TempDir dir_;
    std::string path_ = (dir_ / "ca.pem").string();
    // The SSL_CERT_FILE value in force before the constructor ran, or nullopt if the variable was
    // unset.
    std::optional<std::string> old_;
};

// quic_port 0 lets the server pick a free port, which tests read back through quic_port(). Seed 1
// keeps the market the same on every run.
Options quic_options() {
    Options o;
    o.rate = 5000;
    o.seed = 1;
    o.quic_port = 0;
    return o;
}

// Members start in declaration order. The server is built first, then trust_ takes its CA PEM, and
// only then does the thread start run(). So a client made after construction finds the port known
// and the CA trusted. The destructor calls stop before join so that run() can return.
class RunningServer {
  public:
    explicit RunningServer(Options options = quic_options())
        : server_(std::move(options)),
          trust_(server_.quic_ca_pem()),
          thread_([this] { server_.run(); }) {}
    ~RunningServer() {
        server_.stop();
        thread_.join();
    }
    std::uint16_t quic_port() const { return server_.quic_port(); }
    // A test may stop the server early; the destructor still calls stop again before joining.
    void stop() { server_.stop(); }

  private:
    Server server_;
    TrustedCa trust_;
    std::thread thread_;
};

// One decoded relay message. on_stream is true when it came on a unidirectional stream and false
// when it came as a datagram.
struct Arrival {
    bool on_stream = false;
    l2::L2Envelope envelope;
};

// Serves as the time-out arm of the || races below; when another arm finishes first, the operator
// cancels this wait.
net::awaitable<void> sleep_for(std::chrono::milliseconds limit) {
    net::steady_timer timer(co_await net::this_coro::executor, limit);
    co_await timer.async_wait(net::use_awaitable);
}

// Dials the loopback port with "localhost" as the server name and kQuicAlpn. A failure to start is
// returned as the error; otherwise the handshake's own result is returned.
net::awaitable<Expected<quic::Connection, Error>> dial(std::uint16_t port) {
    auto pending =
        quic::start_connect(co_await net::this_coro::executor,
                            {net::ip::make_address("127.0.0.1"), port}, "localhost", kQuicAlpn);
    if (!pending) co_return unexpected(pending.error());
    co_return co_await pending->handshake();
}

// Reads one byte at a time up to a line feed, which is dropped. A failed read ends the line with
// whatever was read so far, so a closed stream gives a partial or empty line rather than an error.
net::awaitable<std::string> read_line(const quic::RecvStream& stream) {
    std::string line;
    for (;;) {
        auto byte = co_await stream.read_byte();
        if (!byte || *byte == '\n') co_return line;
        line.push_back(static_cast<char>(*byte));
    }
}

// Writes the whole text and reports only whether it succeeded; the error itself is dropped.
net::awaitable<bool> write(const quic::SendStream& stream, std::string text) {
    co_return static_cast<bool>(co_await stream.write_all(std::move(text)));
}

// The next relay message of either kind, streams first: the market's datagrams come so fast
// (and slower still under a sanitizer) that a reader taking them first might never get to a
// stream. nullopt on a time-out or a lost connection.
net::awaitable<std::optional<Arrival>> next_arrival(quic::Connection connection,
                                                    std::chrono::milliseconds limit) {
    // The limit bounds the whole call across all rounds, not each single wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The outer result being falsy means the connection is gone; an empty inner value means
        // nothing is waiting yet. A stream is checked before datagrams on every round.
        auto stream = connection.try_accept_uni_stream();
        std::optional<std::string> payload;
        bool on_stream = false;
        if (!stream || !*stream) {
            // Datagrams that came before the end are still handed out.
            auto datagram = connection.try_recv_datagram();
            if (!datagram) co_return std::nullopt;
            if (*datagram) {
                payload = std::move(**datagram);
            } else if (!stream) {
                co_return std::nullopt;
            }
        } else {
            on_stream = true;
            // A stream carries one message framed as stream_frame writes it. For example, the
            // prefix bytes 00 00 00 03 give n = 3 body bytes.
            auto prefix = co_await (*stream)->read_exact(4);
            if (!prefix) co_return std::nullopt;
            const auto* p = reinterpret_cast<const std::uint8_t*>(prefix->data());
            // Each byte is widened to uint32 before shifting, so the top byte cannot shift into an
            // int's sign bit.
            const std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                    (std::uint32_t{p[2]} << 8) | p[3];
            auto body = co_await (*stream)->read_exact(n);
            if (!body) co_return std::nullopt;
            payload = std::move(*body);
        }
        if (payload) {
            auto decoded = l2::decode_l2_envelope(
                std::span(reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size()));
            // A message that cannot be decoded throws rather than returning nullopt, so a bad
            // frame fails the test instead of passing for a time-out.
            if (!decoded) throw std::runtime_error("undecodable: " + decoded.error().text);
            co_return Arrival{on_stream, std::move(*decoded)};
        }
        // The deadline is checked only after a round with nothing to hand out, so a message
        // already waiting is still returned past the limit.
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= 0s) co_return std::nullopt;
        auto datagram_ready = connection.datagram_ready();
        auto stream_ready = connection.uni_stream_ready();
        // Waits for whichever comes first: a datagram, a stream, or the remaining time. The result
        // is ignored because the next round polls both queues again.
        auto timeout = sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(left));
        co_await (std::move(datagram_ready) || std::move(stream_ready) || std::move(timeout));
    }
}

// Until a close reason appears or the limit passes, arrivals are taken and dropped each round.
// Left queued, they would make the ready signals below fire at once on every round.
net::awaitable<std::optional<quic::CloseReason>> wait_closed(quic::Connection connection,
                                                             std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!connection.close_reason() && std::chrono::steady_clock::now() < deadline) {
        // Whatever still arrives is of no interest here.
        while (auto d = connection.try_recv_datagram()) {
            if (!*d) break;
        }
        while (auto s = connection.try_accept_uni_stream()) {
            if (!*s) break;
        }
        auto ready = connection.datagram_ready();
        auto stream_ready = connection.uni_stream_ready();
        // The 20 ms tick makes the loop check close_reason again, since no signal for it is
        // awaited here.
        auto tick = sleep_for(20ms);
        co_await (std::move(ready) || std::move(stream_ready) || std::move(tick));
    }
    // nullopt when the limit passed with the connection still open.
    co_return connection.close_reason();
}

// A QUIC client of the feed, each step bounded in time.
class Client {
  public:
    // The reply to the auth line, without its line feed; empty when the connection failed.
    std::string connect(std::uint16_t port, const std::string& api_key = "") {
        // Each step runs to completion on the one-thread pool through block_on, so the test body
        // stays synchronous. A dial failure is recorded as a test failure. A control stream that
        // fails to open only returns "".
        auto connection = runtime::block_on(pool_, dial(port));
        if (!connection) {
            ADD_FAILURE() << "connect: " << connection.error().message();
            return "";
        }
        connection_ = std::move(*connection);
        auto control = runtime::block_on(pool_, connection_.open_bidi_stream());
        if (!control) return "";
        control_ = std::move(*control);
        // ordered_json keeps "action" before "api_key" in the dump. The auth is sent as one JSON
        // line, as check_auth reads it.
        const nlohmann::ordered_json auth = {{"action", "auth"}, {"api_key", api_key}};
        send(auth.dump() + "\n");
        // read_line drops the line feed, so the reply compares directly with {"status":"ok"}.
        return runtime::block_on(pool_, read_line(control_->recv));
    }
    void send(std::string line) {
        // Needs control_, so connect must have got at least as far as opening the control stream.
        EXPECT_TRUE(runtime::block_on(pool_, write(control_->send, std::move(line))));
    }
    void subscribe() {
        send(R"({"action":"subscribe","symbol":"ABAT"})"
             "\n");
    }
    std::optional<Arrival> next(std::chrono::milliseconds limit = 30s) {
        return runtime::block_on(pool_, next_arrival(connection_, limit));
    }
    std::optional<quic::CloseReason> closed(std::chrono::milliseconds limit = 30s) {
        return runtime::block_on(pool_, wait_closed(connection_, limit));
    }

  private:
    // One thread is enough because each block_on runs a single coroutine at a time. Declared
    // first, the pool is destroyed last, after the stream and the connection.
    runtime::ThreadPool pool_{1};
    quic::Connection connection_;
    std::optional<quic::BidiStream> control_;
};

TEST(RelaySimQuic, OpensOnStreamsThenSendsTheMarketAsDatagrams) {
    RunningServer server;
    Client client;
    ASSERT_EQ(client.connect(server.quic_port()), R"({"status":"ok"})");
    client.subscribe();

    // Datagrams overtake streams, by far when a lost packet holds a stream up until it is sent
    // again: take arrivals until the first three seqs are in.
    std::vector<Arrival> opening;
    // Starts at 3, the highest opening seq, so each later seq is compared against it.
    std::uint64_t last = 3;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The opening messages may come after later datagrams, so arrivals are taken in any order
    // until seqs 1 to 3 are all in. Any higher seq that comes meanwhile must be a datagram, and
    // last keeps the highest one seen.
    while (opening.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        auto arrival = client.next();
        ASSERT_TRUE(arrival);
        if (arrival->envelope.seq <= 3) {
            opening.push_back(std::move(*arrival));
        } else {
            EXPECT_FALSE(arrival->on_stream);
            last = std::max(last, arrival->envelope.seq);
        }
    }
    ASSERT_EQ(opening.size(), 3u);
    // Sorting by seq puts contract info, depth status and snapshot back in the order they were
    // sent, for the checks below.
    std::sort(opening.begin(), opening.end(),
              [](const Arrival& a, const Arrival& b) { return a.envelope.seq < b.envelope.seq; });
    EXPECT_EQ(opening[0].envelope.seq, 1u);
    EXPECT_TRUE(std::holds_alternative<l2::ContractInfo>(opening[0].envelope.body));
    EXPECT_TRUE(opening[0].on_stream);
    EXPECT_TRUE(std::holds_alternative<l2::DepthStatus>(opening[1].envelope.body));
    EXPECT_TRUE(opening[1].on_stream);
    const auto* snapshot = std::get_if<l2::Snapshot>(&opening[2].envelope.body);
    ASSERT_NE(snapshot, nullptr);
    EXPECT_TRUE(opening[2].on_stream);
    EXPECT_GE(snapshot->bids.size(), 10u);
    EXPECT_GE(snapshot->asks.size(), 10u);

    // Then the market, as datagrams, in order on loopback; set_depth narrows the book.
    client.send(R"({"action":"set_depth","symbol":"ABAT","depth":3})"
                "\n");
    // The command takes effect a little later, however loaded the machine: from some message
    // on, no depth message may name a slot beyond the depth again.
    int depths_since = 0;
    // last_beyond is the index of the latest Depth at position 3 or higher. The loop ends once
    // 1500 messages pass without one, or after 300000. For example, if the last such Depth is
    // message 40, the loop stops at i = 1541.
    int last_beyond = -1;
    int i = 0;
    for (; i < 300000 && i - last_beyond <= 1500; ++i) {
        auto arrival = client.next();
        ASSERT_TRUE(arrival) << "after seq " << last;
        EXPECT_FALSE(arrival->on_stream);
        // On loopback the datagrams must come in strictly rising seq, so a loss or a reorder fails
        // here.
        EXPECT_GT(arrival->envelope.seq, last);
        last = arrival->envelope.seq;
        const auto* depth = std::get_if<l2::Depth>(&arrival->envelope.body);
        if (!depth) continue;
        ++depths_since;
        if (depth->position >= 3) {
            last_beyond = i;
            depths_since = 0;
        }
    }
    EXPECT_GT(i - last_beyond, 1500) << "a slot beyond the depth at message " << last_beyond;
    // At least one Depth must follow the last out-of-range one, so a feed that stopped sending
    // depth does not pass.
    EXPECT_GT(depths_since, 0);
}

TEST(RelaySimQuic, AuthChecksTheKey) {
    Options o = quic_options();
    o.api_key = "K1";
    RunningServer server(o);
    {
        // Scoped so that the accepted connection is closed before the refused client connects.
        Client client;
        ASSERT_EQ(client.connect(server.quic_port(), "K1"), R"({"status":"ok"})");
        client.subscribe();
        EXPECT_TRUE(client.next());
    }
    Client refused;
    const std::string reply = refused.connect(server.quic_port(), "K2");
    EXPECT_EQ(nlohmann::json::parse(reply).at("status"), "error") << reply;
    // After a refused auth, the subscribe is still sent and nothing may arrive within 300 ms. next
    // gives nullopt both on a time-out and on a closed connection.
    refused.subscribe();
    EXPECT_FALSE(refused.next(300ms));
}

TEST(RelaySimQuic, StreamsOnlySendsEveryMessageOnAStream) {
    Options o = quic_options();
    o.quic_streams_only = true;
    RunningServer server(o);
    Client client;
    ASSERT_EQ(client.connect(server.quic_port()), R"({"status":"ok"})");
    client.subscribe();
    std::vector<std::uint64_t> seqs;
    for (int i = 0; i < 200; ++i) {
        auto arrival = client.next();
        ASSERT_TRUE(arrival) << "message " << i;
        EXPECT_TRUE(arrival->on_stream);
        seqs.push_back(arrival->envelope.seq);
    }
    // Streams may finish out of order, so the seqs are sorted before checking that 1 is among them
    // and that none repeats.
    std::sort(seqs.begin(), seqs.end());
    EXPECT_EQ(seqs.front(), 1u);
    EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end());
}

TEST(RelaySimQuic, FaultSwitchesApplyToo) {
    Options o = quic_options();
    o.gap_every = 4;
    o.drop_after = 20;
    RunningServer server(o);
    Client client;
    ASSERT_EQ(client.connect(server.quic_port()), R"({"status":"ok"})");
    client.subscribe();
    // The cut may take the last datagrams with it, as a relay that dies would.
    std::vector<std::uint64_t> seqs;
    while (auto arrival = client.next(10s)) seqs.push_back(arrival->envelope.seq);
    // At most 20, because the drop comes after the 20th message. There can be fewer, since
    // datagrams lost in the cut never arrive.
    ASSERT_GE(seqs.size(), 8u);
    EXPECT_LE(seqs.size(), 20u);
    std::sort(seqs.begin(), seqs.end());
    // One number skipped after every fourth message: 1-4, 6-9, ... up to the 20th, 24.
    for (const std::uint64_t seq : seqs) EXPECT_NE(seq % 5, 0u) << seq;
    // The 20th message comes after four skipped numbers (5, 10, 15, 20), so it carries seq 24, and
    // no seq may be higher.
    EXPECT_LE(seqs.back(), 24u);
    const auto close = client.closed();
    ASSERT_TRUE(close);
    // The peer closes with a non-zero code here, while a normal stop in the next test sends code
    // 0.
    EXPECT_EQ(close->kind, quic::CloseReason::Kind::Peer);
    EXPECT_NE(close->code, 0u);
}

TEST(RelaySimQuic, StopClosesClientsWithGoingAway) {
    RunningServer server;
    Client client;
    ASSERT_EQ(client.connect(server.quic_port()), R"({"status":"ok"})");
    client.subscribe();
    ASSERT_TRUE(client.next());
    // Stopping while the client is subscribed must close the connection from the server side with
    // code 0 within the 30 s default.
    server.stop();
    const auto close = client.closed();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, quic::CloseReason::Kind::Peer);
    EXPECT_EQ(close->code, 0u);
}

// The program, asked for the QUIC feed: both listening lines and the CA file.
TEST(RelaySimQuicProgram, PrintsBothPortsAndWritesTheCa) {
    logging::testing::TempDir dir;
    const std::string ca_path = (dir / "relay-ca.pem").string();
    // Port 0 for both listeners lets the program pick free ports. The regex must match the whole
    // output, the TCP line and then the QUIC line, and it captures only the QUIC port.
    ChildProcess program({"--port", "0", "--quic-port", "0", "--quic-ca-out", ca_path}, 2);
    const std::string& text = program.output();
    std::smatch m;
    const bool listening =
        std::regex_match(text, m,
                         std::regex("relay-sim listening on 127\\.0\\.0\\.1:\\d+\n"
                                    "relay-sim QUIC listening on 127\\.0\\.0\\.1:(\\d+)\n"));
    EXPECT_TRUE(listening) << text;

    if (listening) {
        std::ifstream in(ca_path);
        const std::string pem((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        EXPECT_NE(pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
        // The CA reaches the client only through the file the program wrote. With no api_key
        // option given, an empty key must be accepted.
        TrustedCa trust(pem);
        Client client;
        EXPECT_EQ(client.connect(static_cast<std::uint16_t>(std::stoi(m[1]))),
                  R"({"status":"ok"})");
    }

    // SIGTERM must lead to a normal exit with status 0, not death by the signal. nullopt from stop
    // means the program did not end.
    const std::optional<int> status = program.stop(SIGTERM);
    ASSERT_TRUE(status.has_value()) << "relay-sim did not stop";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace ladderscope::relay_sim
