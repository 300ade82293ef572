/*
 * Tests quic::Connection on a client and server pair made by QuicTest's connect(). They cover the
 * datagram size limit and how a close, whether explicit, from dropping the last handle or from
 * stopping the server, reaches pending and later operations. They also check that readiness waits
 * and timer-cancelled waits consume nothing, and that a Doorbell notifier hears of each kind of
 * arrival. Each test drives its coroutines through run() and compares error messages by their
 * exact text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quic/quic_support.hpp"
#include "runtime/doorbell.hpp"

namespace ladderscope::quic::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ConnectionTest : public QuicTest {};

TEST_F(ConnectionTest, ServerDatagramsArriveWholeUpToTheSizeLimit) {
    auto pair = connect();
    // The limit is read from the server side of a freshly made pair, before any datagram has been
    // sent.
    const std::size_t limit = pair.server.max_datagram_size();
    // One packet minus its headers: a little over 1100 bytes on a fresh path, more once the
    // path has been probed for bigger packets.
    EXPECT_GT(limit, 1100u);
    EXPECT_LT(limit, 1452u);
    const std::string small =
        "\x82\xa4type\xa4"
        "book";
    // A datagram of exactly limit bytes must be accepted and must arrive unsplit.
    const std::string largest(limit, 'd');
    ASSERT_TRUE(pair.server.send_datagram(small));
    ASSERT_TRUE(pair.server.send_datagram(largest));
    // 1500 is above the bound checked just before, so the send fails at once with the size in its
    // message rather than being split.
    auto too_big = pair.server.send_datagram(std::string(1500, 'd'));
    ASSERT_FALSE(too_big);
    EXPECT_THAT(too_big.error().message(),
                StartsWith("datagram of 1500 bytes does not fit in one packet (at most "));

    // Two receives for the two accepted datagrams; an error is stored as text so that a failure
    // shows up in the comparisons below.
    auto got = run([](Connection client) -> net::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        for (int i = 0; i < 2; ++i) {
            auto d = co_await client.recv_datagram();
            got.push_back(d ? *d : "error: " + d.error().message());
        }
        co_return got;
    }(pair.client));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], small);
    EXPECT_EQ(got[1].size(), limit);
    EXPECT_TRUE(got[1] == largest);
}

TEST_F(ConnectionTest, PeerCloseFailsPendingAndLaterOperationsWithItsCodeAndReason) {
    auto pair = connect();
    const std::string expected = "connection closed by peer with application error 7: bye";
    auto errors = run([](Pair& p) -> net::awaitable<std::vector<std::string>> {
        auto stream = co_await p.client.open_bidi_stream();
        if (!stream) co_return std::vector<std::string>{"open failed"};
        // Takes the server handle by value and closes it with code 7 and reason "bye" without
        // awaiting anything.
        auto close_soon = [](Connection server) -> net::awaitable<bool> {
            server.close(7, "bye");
            co_return true;
        };
        // The first three park before the last one closes the connection.
        auto [datagram, uni, read, closed] =
            co_await (p.client.recv_datagram() && p.client.accept_uni_stream() &&
                      stream->recv.read_byte() && close_soon(p.server));
        std::vector<std::string> errors;
        (void)closed;
        // Each pending operation fails with the same message built from the peer's code and
        // reason.
        errors.push_back(datagram ? "datagram" : datagram.error().message());
        errors.push_back(uni ? "stream" : uni.error().message());
        errors.push_back(read ? "byte" : read.error().message());
        // The readiness waits see the end too, and the takes report it.
        co_await (p.client.datagram_ready() && p.client.uni_stream_ready());
        auto take = p.client.try_recv_datagram();
        errors.push_back(take ? "took" : take.error().message());
        // After the close, opening a stream and writing on an existing one fail at once with that
        // same message.
        auto later = co_await p.client.open_bidi_stream();
        errors.push_back(later ? "opened" : later.error().message());
        std::string more = "more";
        auto write = co_await stream->send.write_all(std::move(more));
        errors.push_back(write ? "wrote" : write.error().message());
        co_return errors;
    }(pair));
    // Six results, all equal to expected: three pending operations, the take and the two later
    // operations.
    ASSERT_EQ(errors.size(), 6u);
    for (const auto& e : errors) EXPECT_EQ(e, expected);

    auto reason = pair.client.close_reason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->kind, CloseReason::Kind::Peer);
    EXPECT_TRUE(reason->application);
    EXPECT_EQ(reason->code, 7u);
    EXPECT_EQ(reason->reason, "bye");
    EXPECT_EQ(reason->message, expected);
    // The closing side keeps its own reason, marked Local and worded "closed locally".
    auto own = pair.server.close_reason();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->kind, CloseReason::Kind::Local);
    EXPECT_EQ(own->message, "connection closed locally with application error 7: bye");
}

TEST_F(ConnectionTest, ShutdownCloseReachesThePeerAsCodeZeroAndReasonShutdown) {
    auto pair = connect();
    pair.client.close(0, "shutdown");
    pair.client.close(1, "again");  // already closed: nothing changes
    // The server's receive fails once the client's close arrives, and by then the server's
    // close_reason is set for the checks below.
    auto seen = run([](Connection server) -> net::awaitable<std::string> {
        auto d = co_await server.recv_datagram();
        co_return d ? "datagram" : d.error().message();
    }(pair.server));
    EXPECT_EQ(seen, "connection closed by peer with application error 0: shutdown");
    auto reason = pair.server.close_reason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->kind, CloseReason::Kind::Peer);
    EXPECT_TRUE(reason->application);
    EXPECT_EQ(reason->code, 0u);
    EXPECT_EQ(reason->reason, "shutdown");
    auto own = pair.client.close_reason();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->kind, CloseReason::Kind::Local);
    EXPECT_EQ(own->code, 0u);
    EXPECT_EQ(own->reason, "shutdown");
}

TEST_F(ConnectionTest, DroppingTheLastHandleClosesTheConnection) {
    auto pair = connect();
    // Handles share one connection, so a copy keeps it open after the original is replaced.
    Connection copy = pair.client;
    pair.client = Connection();
    EXPECT_FALSE(pair.server.close_reason());  // the copy still holds it
    auto stream = run(copy.open_bidi_stream());
    ASSERT_TRUE(stream);
    copy = Connection();
    EXPECT_FALSE(pair.server.close_reason());  // and so do its streams
    *stream = BidiStream();
    auto seen = run([](Connection server) -> net::awaitable<std::string> {
        auto d = co_await server.recv_datagram();
        co_return d ? "datagram" : d.error().message();
    }(pair.server));
    EXPECT_EQ(seen, "connection closed by peer with application error 0");
}

TEST_F(ConnectionTest, ReadinessWaitsConsumeNothing) {
    auto pair = connect();
    auto taken = run([](Pair& p) -> net::awaitable<std::vector<std::string>> {
        std::vector<std::string> taken;
        auto out = co_await p.server.open_uni_stream();
        if (!out) co_return taken;
        std::string bytes = "uni";
        co_await out->write_all(std::move(bytes));
        p.server.send_datagram("dgram");
        // Awaiting both readiness waits ensures that the datagram and the stream have both arrived
        // before they race.
        co_await p.client.datagram_ready();
        co_await p.client.uni_stream_ready();
        // Both are ready: one wins, the other is cancelled, and neither takes anything.
        co_await (p.client.datagram_ready() || p.client.uni_stream_ready());
        // Completing again at once shows the wait that won or was cancelled left the datagram
        // queued.
        co_await p.client.datagram_ready();

        // The try operations return an outer result that fails on a closed connection and an inner
        // optional that is empty when nothing is queued, so d && *d means a datagram was taken.
        auto d = p.client.try_recv_datagram();
        taken.push_back(d && *d ? **d : "no datagram");
        auto s = p.client.try_accept_uni_stream();
        if (s && *s) {
            auto b = co_await (*s)->read_exact(3);
            taken.push_back(b ? *b : b.error().message());
        } else {
            taken.push_back("no stream");
        }
        // Both second takes succeed but come back empty: each item was taken exactly once.
        auto again = p.client.try_recv_datagram();
        taken.push_back(again && !*again ? "empty" : "not empty");
        auto none = p.client.try_accept_uni_stream();
        taken.push_back(none && !*none ? "empty" : "not empty");
        co_return taken;
    }(pair));
    EXPECT_THAT(taken, ::testing::ElementsAre("dgram", "uni", "empty", "empty"));
}

// A loop that waits on one doorbell must hear of every kind of arrival, and take each without
// a wait: a datagram, a new stream, bytes of a stream, its end, and the end of the connection.
TEST_F(ConnectionTest, NotifierHearsOfEveryArrivalThatTryOperationsThenTake) {
    auto pair = connect();
    auto seen = run([](Pair& p) -> net::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        // The Doorbell is made on this coroutine's executor and given to the client, which rings
        // it on arrivals.
        auto bell = std::make_shared<runtime::Doorbell>(co_await net::this_coro::executor);
        p.client.set_notifier(bell);
        // Maps try_read_some's outcome to a label: the error text, "nothing yet" when no bytes are
        // buffered, "end" when it reads 0, or "bytes", appending anything read to into.
        const auto bytes_of = [](const RecvStream& in, std::string& into) {
            std::array<std::uint8_t, 16> buffer{};
            auto got = in.try_read_some(buffer);
            if (!got) return got.error().message();
            if (!*got) return std::string("nothing yet");
            into.append(reinterpret_cast<const char*>(buffer.data()), **got);
            return **got == 0 ? std::string("end") : std::string("bytes");
        };

        p.server.send_datagram("dgram");
        auto datagram = p.client.try_recv_datagram();
        // The bell may ring for some other arrival, so each loop takes again after every ring
        // until its own item is there or an error ends it.
        while (datagram && !*datagram) {
            co_await bell->wait();
            datagram = p.client.try_recv_datagram();
        }
        seen.push_back(datagram ? **datagram : datagram.error().message());

        auto out = co_await p.server.open_uni_stream();
        if (!out) co_return seen;
        std::string first = "ab";
        co_await out->write_all(std::move(first));
        auto in = p.client.try_accept_uni_stream();
        while (in && !*in) {
            co_await bell->wait();
            in = p.client.try_accept_uni_stream();
        }
        if (!in) co_return seen;
        std::string data;
        std::string state = bytes_of(**in, data);
        while (state == "nothing yet") {
            co_await bell->wait();
            state = bytes_of(**in, data);
        }
        seen.push_back(data);
        // A read straight after "ab" finds nothing buffered, which gives the third expected entry.
        seen.push_back(bytes_of(**in, data));

        std::string last = "cd";
        // "cd" is sent together with the stream's end: the data then grows to "abcd" and a later
        // read returns 0, shown as "end".
        out->send_last(std::move(last));
        do {
            co_await bell->wait();
            state = bytes_of(**in, data);
        } while (state == "nothing yet");
        seen.push_back(data);
        while ((state = bytes_of(**in, data)) == "nothing yet") co_await bell->wait();
        seen.push_back(state);

        // The close must ring the client's bell too; the loop stops once the take returns an error
        // rather than an empty result.
        p.server.close(7, "bye");
        auto after = p.client.try_recv_datagram();
        while (after && !*after) {
            co_await bell->wait();
            after = p.client.try_recv_datagram();
        }
        seen.push_back(after ? "still open" : after.error().message());
        // The notifier is cleared before returning, so the client no longer holds this coroutine's
        // bell.
        p.client.set_notifier(nullptr);
        co_return seen;
    }(pair));
    EXPECT_THAT(seen, ::testing::ElementsAre(
                          "dgram", "ab", "nothing yet", "abcd", "end",
                          "connection closed by peer with application error 7: bye"));
}

TEST_F(ConnectionTest, WaitsCancelledByATimerLeaveLaterDataInPlace) {
    auto pair = connect();
    auto got = run([](Pair& p) -> net::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        const auto brief = std::chrono::milliseconds(20);
        // Nothing is sent, so each 20 ms timer wins (index 1) and the other wait is cancelled, on
        // both the client and the server.
        auto a = co_await (p.client.datagram_ready() || sleep_for(brief));
        got.push_back(a.index() == 1 ? "timer" : "ready");
        auto b = co_await (p.client.recv_datagram() || sleep_for(brief));
        got.push_back(b.index() == 1 ? "timer" : "datagram");
        auto c = co_await (p.client.accept_uni_stream() || sleep_for(brief));
        got.push_back(c.index() == 1 ? "timer" : "stream");
        auto d = co_await (p.server.accept_bidi_stream() || sleep_for(brief));
        got.push_back(d.index() == 1 ? "timer" : "stream");

        // A datagram sent after the cancelled receive still reaches the next receive, so the
        // cancellation neither took it nor broke the connection.
        p.server.send_datagram("after");
        auto dgram = co_await p.client.recv_datagram();
        got.push_back(dgram ? *dgram : dgram.error().message());
        co_return got;
    }(pair));
    EXPECT_THAT(got, ::testing::ElementsAre("timer", "timer", "timer", "timer", "after"));
}

TEST_F(ConnectionTest, StoppingTheServerClosesItsConnectionsAndEndsAccept) {
    auto pair = connect();
    // server_ is the fixture's server that made this pair.
    server_.stop();
    auto seen = run([](Pair& p, const Server& server) -> net::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto d = co_await p.client.recv_datagram();
        seen.push_back(d ? "datagram" : d.error().message());
        auto next = co_await server.accept();
        seen.push_back(next ? "accepted" : next.error().message());
        co_return seen;
    }(pair, server_));
    // The client sees the stop as a peer close with code 0 and no reason, and an accept after the
    // stop fails with "server stopped".
    EXPECT_THAT(seen, ::testing::ElementsAre("connection closed by peer with application error 0",
                                             "server stopped"));
    auto own = pair.server.close_reason();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->kind, CloseReason::Kind::Local);
    // A new attempt finds nobody: it is abandoned by the deadline without trouble.
    auto late = run([](udp::endpoint to) -> net::awaitable<bool> {
        // Nothing answers at the stopped server's endpoint, so the handshake is raced against 50
        // ms and the test passes only if the timer wins.
        auto pending = start_connect(co_await net::this_coro::executor, to, "localhost", kAlpn);
        if (!pending) co_return false;
        const auto patience = std::chrono::milliseconds(50);
        auto r = co_await (pending->handshake() || sleep_for(patience));
        co_return r.index() == 1;
    }(server_.local_endpoint()));
    EXPECT_TRUE(late);
}

}  // namespace
}  // namespace ladderscope::quic::testing
