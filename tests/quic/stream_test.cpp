/*
 * Exercises QUIC streams between a loopback client and server: line and length-prefixed framing,
 * large transfers under flow control, early endings seen by read_exact, stops, renewal of stream
 * limits, the order streams are handed out in, and several threads sharing one connection. Most
 * tests combine a sending and a reading coroutine with && inside one task, so both progress
 * together and the task fails as a whole if either stalls past run's deadline. Several tests also
 * look into the connection's core under its lock. They compare the bookkeeping of peer streams
 * with the allowance given back, polling with eventually because credit comes back only after the
 * reads finish.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "peers/feed_test_support.hpp"
#include "quic/detail/core.hpp"
#include "quic/quic_support.hpp"

namespace ladderscope::quic::testing {
namespace {

using ::testing::HasSubstr;

// Reads one byte at a time, so nothing past the newline is taken from the stream. The newline
// itself is dropped. On any read error the partial line is discarded and the error is returned.
net::awaitable<Expected<std::string, Error>> read_line(const RecvStream& stream) {
    std::string line;
    for (;;) {
        auto byte = co_await stream.read_byte();
        if (!byte) co_return unexpected(byte.error());
        if (*byte == '\n') co_return line;
        line.push_back(static_cast<char>(*byte));
    }
}

// A zero-byte read_some is taken as the clean end of the stream. An error at any point drops what
// was gathered and is returned instead.
net::awaitable<Expected<std::string, Error>> read_to_end(const RecvStream& stream) {
    std::string out;
    std::array<std::uint8_t, 8192> buffer;
    std::span<std::uint8_t> into(buffer);
    for (;;) {
        auto n = co_await stream.read_some(into);
        if (!n) co_return unexpected(n.error());
        if (*n == 0) co_return out;
        out.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
}

// finish is called only after the whole write succeeded; a failed write is returned as is and
// leaves the stream unfinished.
net::awaitable<Status> write_and_finish(const SendStream& stream, std::string data) {
    auto written = co_await stream.write_all(std::move(data));
    if (!written) co_return written;
    co_return stream.finish();
}

// Gives the same bytes for a given size and seed, using one linear congruential step per byte and
// keeping the top eight bits. Different seeds start from different states, so concurrent streams
// carry data that can be told apart.
std::string pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// Most significant byte first: 3000, which is 0x00000BB8, becomes the bytes 00 00 0B B8.
std::string big_endian(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

class StreamTest : public QuicTest {};

// Reads `count` unidirectional streams, the i-th carrying the number i; how many did.
net::awaitable<int> read_numbered_streams(const Connection& c, int count) {
    // Counts only streams whose whole content equals their index, so a stream handed out of order
    // or cut short lowers the count. An accept error ends the loop early.
    int in_order = 0;
    for (int i = 0; i < count; ++i) {
        auto in = co_await c.accept_uni_stream();
        if (!in) break;
        auto number = co_await read_to_end(*in);
        if (number && *number == std::to_string(i)) ++in_order;
    }
    co_return in_order;
}

// What the connection's transport and library hold of the peer's unidirectional streams.
detail::Core::PeerStreamCounts peer_uni_counts(const Connection& connection) {
    // Holding the core's lock keeps the counts consistent while pool threads process packets for
    // the same connection.
    const auto& core = detail::Access::core(connection);
    detail::Core::Lock lock(*core);
    return core->peer_uni_counts();
}

// How many more unidirectional streams the peer allows this side to open now.
std::uint64_t uni_streams_left(const Connection& connection) {
    const auto& core = detail::Access::core(connection);
    detail::Core::Lock lock(*core);
    // The ngtcp2 connection is queried under the same core lock as peer_uni_counts.
    return ngtcp2_conn_get_streams_uni_left(core->conn);
}

// Every stream the peer opened and the application read is freed by the library and by the
// transport, and its place given back once, however long the connection lives.
TEST_F(StreamTest, EveryPeerStreamIsFreedOnceReadAndItsPlaceGivenBackOnce) {
    auto pair = connect();
    // 5000 streams on one connection; the 120 s limit passed below replaces run's default 20 s for
    // this longer run.
    constexpr int kStreams = 5000;
    auto read = testing::run(
        pool_,
        [](Pair& p) -> net::awaitable<int> {
            auto sender = [](const Connection& c) -> net::awaitable<bool> {
                for (int i = 0; i < kStreams; ++i) {
                    auto out = co_await c.open_uni_stream();
                    if (!out || !out->send_last(std::to_string(i))) co_return false;
                }
                co_return true;
            };
            // The server opens and sends while the client accepts and reads, both at the same
            // time.
            auto [sent, in_order] =
                co_await (sender(p.server) && read_numbered_streams(p.client, kStreams));
            // A failed send becomes -1, so the assertion shows it apart from a short count.
            co_return sent ? in_order : -1;
        }(pair),
        120s);
    ASSERT_EQ(read, kStreams);
    // Polled because the library and the transport free streams and return credit after the reader
    // is done. limit - opened equal to kMaxStreams means the whole allowance is open again: no
    // place was kept and none was given back twice.
    const auto settled = [&] {
        const auto c = peer_uni_counts(pair.client);
        return c.closed == kStreams && c.records == 0 && c.limit - c.opened == detail::kMaxStreams;
    };
    EXPECT_TRUE(ladderscope::testing::eventually(settled));
    // After settling, the fields are checked one by one so that a failure names which count is
    // off.
    const auto counts = peer_uni_counts(pair.client);
    EXPECT_EQ(counts.opened, static_cast<std::uint64_t>(kStreams));
    EXPECT_EQ(counts.announced, static_cast<std::uint64_t>(kStreams));
    EXPECT_EQ(counts.closed, static_cast<std::uint64_t>(kStreams));
    EXPECT_EQ(counts.records, 0u);
    EXPECT_EQ(counts.limit - counts.opened, detail::kMaxStreams);
}

// Each round the relay opens as many streams as it may and resets all but the last before any
// byte of them: the reset ones end at once for the reader, and every place comes back once, so
// the allowance never passes the limit announced.
TEST_F(StreamTest, StreamsResetBeforeTheirFirstByteEndAtOnceAndGiveTheirPlacesBackOnce) {
    auto pair = connect();
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        // Waits until the server may open a full allowance again, so each round starts only once
        // the previous round's credit is back.
        ASSERT_TRUE(ladderscope::testing::eventually(
            [&] { return uni_streams_left(pair.server) >= detail::kMaxStreams; }));
        const std::uint64_t left = uni_streams_left(pair.server);
        // Exactly kMaxStreams: a place given back twice in the previous round would show up here
        // as more.
        EXPECT_EQ(left, detail::kMaxStreams) << "round " << round;
        auto last = run([](Pair& p, std::uint64_t n) -> net::awaitable<std::string> {
            auto sender = [](const Connection& c, std::uint64_t n) -> net::awaitable<bool> {
                for (std::uint64_t i = 0; i < n; ++i) {
                    auto out = co_await c.open_uni_stream();
                    if (!out) co_return false;
                    // Every stream but the last is reset with code 0 before any byte is written;
                    // the last carries "last".
                    if (i + 1 < n) {
                        out->reset(0);
                    } else if (!out->send_last("last")) {
                        co_return false;
                    }
                }
                co_return true;
            };
            auto reader = [](const Connection& c, std::uint64_t n) -> net::awaitable<std::string> {
                for (std::uint64_t i = 0; i < n; ++i) {
                    auto in = co_await c.accept_uni_stream();
                    if (!in) co_return in.error().message();
                    // read_to_end must fail for a reset stream; if a reset stream ends cleanly,
                    // the reader reports that and stops.
                    auto all = co_await read_to_end(*in);
                    if (i + 1 == n) co_return all ? *all : all.error().message();
                    if (all) co_return "a reset stream read to its end";
                }
                co_return "no stream";
            };
            auto [sent, last] = co_await (sender(p.server, n) && reader(p.client, n));
            co_return sent ? last : "not sent";
        }(pair, left));
        EXPECT_EQ(last, "last") << "round " << round;
        // The library frees the streams that carried bytes and keeps the ones reset first.
        const auto settled = [&] {
            const auto c = peer_uni_counts(pair.client);
            // Streams reset first count as lingering rather than closed, so together the two
            // counts must account for every opened stream.
            return c.closed + c.lingering == c.opened && c.records == 0 &&
                   c.limit - c.opened == detail::kMaxStreams;
        };
        ASSERT_TRUE(ladderscope::testing::eventually(settled)) << "round " << round;
    }
}

TEST_F(StreamTest, BidiStreamCarriesALineEachWayAndLeavesWhatFollowsTheNewline) {
    auto pair = connect();
    struct Seen {
        std::string request, reply, rest;
    };
    auto seen = run([](Pair& p) -> net::awaitable<Seen> {
        Seen seen;
        // The client writes its line without finishing, so the stream stays open for the reply.
        // The write comes before the server accepts.
        auto stream = co_await p.client.open_bidi_stream();
        if (!stream) co_return seen;
        std::string auth = R"({"action":"auth","api_key":""})"
                           "\n";
        co_await stream->send.write_all(std::move(auth));

        auto incoming = co_await p.server.accept_bidi_stream();
        if (!incoming) co_return seen;
        auto request = co_await read_line(incoming->recv);
        seen.request = request ? *request : request.error().message();
        // The reply line and "RAW" go out in one write, so read_line must stop at the newline and
        // leave "RAW" for read_to_end.
        std::string answer = "{\"status\":\"ok\"}\nRAW";
        co_await write_and_finish(incoming->send, std::move(answer));

        auto reply = co_await read_line(stream->recv);
        seen.reply = reply ? *reply : reply.error().message();
        auto rest = co_await read_to_end(stream->recv);
        seen.rest = rest ? *rest : rest.error().message();
        co_return seen;
    }(pair));
    EXPECT_EQ(seen.request, R"({"action":"auth","api_key":""})");
    EXPECT_EQ(seen.reply, R"({"status":"ok"})");
    EXPECT_EQ(seen.rest, "RAW");
}

TEST_F(StreamTest, UniStreamCarriesALengthPrefixedPayload) {
    auto pair = connect();
    // A 3000-byte payload from seed 1; the same string is moved into the task and kept here for
    // comparison.
    const std::string payload = pattern(3000, 1);
    auto got = run([](Pair& p, std::string sent) -> net::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        auto out = co_await p.server.open_uni_stream();
        if (!out) co_return got;
        // The four-byte header goes out in its own write, ahead of the body and the end of the
        // stream.
        std::string header = big_endian(static_cast<std::uint32_t>(sent.size()));
        co_await out->write_all(std::move(header));
        co_await write_and_finish(*out, std::move(sent));

        auto in = co_await p.client.accept_uni_stream();
        if (!in) co_return got;
        auto prefix = co_await in->read_exact(4);
        if (!prefix) co_return got;
        const auto* b = reinterpret_cast<const std::uint8_t*>(prefix->data());
        // b[0] is widened to size_t before its 24-bit shift, which would otherwise be done in int
        // and overflow for bytes of 128 and above; the other shifts fit in int. For 00 00 0B B8
        // this gives 3000.
        const std::size_t length = (std::size_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
        got.push_back(std::to_string(length));
        auto body = co_await in->read_exact(length);
        got.push_back(body ? *body : body.error().message());
        // Nothing may follow the body: read_to_end must return an empty rest, giving "end after
        // 0".
        auto rest = co_await read_to_end(*in);
        got.push_back(rest ? "end after " + std::to_string(rest->size()) : "error");
        co_return got;
    }(pair, payload));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "3000");
    // EXPECT_TRUE rather than EXPECT_EQ keeps gtest from printing 3000 binary bytes on failure.
    EXPECT_TRUE(got[1] == payload);
    EXPECT_EQ(got[2], "end after 0");
}

// Far more than the windows the receiver grants at first: the transfer finishes only when the
// reader hands credit back.
TEST_F(StreamTest, LargeTransferFlowsAsTheReaderGivesCreditBack) {
    auto pair = connect();
    // 4 << 20 is 4 MiB, or 4194304 bytes, from seed 2.
    const std::string data = pattern(4 << 20, 2);
    auto result = run([](Pair& p, std::string sent) -> net::awaitable<std::string> {
        const std::size_t size = sent.size();
        auto stream = co_await p.client.open_bidi_stream();
        if (!stream) co_return "open: " + stream.error().message();
        // On the server side, reads exactly `n` bytes and then requires a clean end with nothing
        // more.
        auto receive = [](const Connection& server,
                          std::size_t n) -> net::awaitable<Expected<std::string, Error>> {
            auto in = co_await server.accept_bidi_stream();
            if (!in) co_return unexpected(in.error());
            auto all = co_await in->recv.read_exact(n);
            if (!all) co_return all;
            auto rest = co_await read_to_end(in->recv);
            if (!rest || !rest->empty()) co_return unexpected(Error("no clean end"));
            co_return all;
        };
        // Writing and receiving run together, because the writer can only finish once the reader
        // hands credit back.
        auto [sent_ok, received] =
            co_await (write_and_finish(stream->send, std::move(sent)) && receive(p.server, size));
        if (!sent_ok) co_return "write: " + sent_ok.error().message();
        if (!received) co_return "read: " + received.error().message();
        co_return std::move(*received);
    }(pair, data));
    EXPECT_EQ(result.size(), data.size());
    // Only the first 200 bytes are printed on a mismatch.
    EXPECT_TRUE(result == data) << result.substr(0, 200);
}

enum class Ending { Finish, Reset, CloseConnection };

// One way for the sender to end a stream after two bytes, and the message that read_exact(4) must
// then report.
struct EarlyEnd {
    const char* what;
    Ending ending;
    std::string error;
};

// Built on StreamTest, so every case gets the fixture's pool, trusted CA and server.
class ReadExactTest : public StreamTest, public ::testing::WithParamInterface<EarlyEnd> {};

TEST_P(ReadExactTest, FailsWhenTheStreamEndsBeforeEnoughBytes) {
    auto pair = connect();
    auto error = run([](Pair& p, Ending ending) -> net::awaitable<std::string> {
        auto out = co_await p.server.open_uni_stream();
        if (!out) co_return "open failed";
        std::string two = "ab";
        co_await out->write_all(std::move(two));
        // "ab" is written first, so each ending arrives after the reader could have two of its
        // four bytes.
        switch (ending) {
            case Ending::Finish:
                out->finish();
                break;
            case Ending::Reset:
                out->reset(5);
                break;
            case Ending::CloseConnection:
                // Closes the whole connection with application error 9 and reason "gone"; the
                // client's pending read sees this through the stream.
                p.server.close(9, "gone");
                break;
        }
        auto in = co_await p.client.accept_uni_stream();
        if (!in) co_return "accept: " + in.error().message();
        // Returns "read ..." if the read wrongly succeeds, so the comparison with the expected
        // error fails visibly.
        auto four = co_await in->read_exact(4);
        co_return four ? "read " + *four : four.error().message();
    }(pair, GetParam().ending));
    EXPECT_EQ(error, GetParam().error) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ReadExactTest,
    ::testing::Values(EarlyEnd{"finished", Ending::Finish, "stream finished early (2 of 4 bytes)"},
                      EarlyEnd{"reset", Ending::Reset, "stream reset by peer with error code 5"},
                      EarlyEnd{"connection closed", Ending::CloseConnection,
                               "connection closed by peer with application error 9: gone"}));

TEST_F(StreamTest, WritesFailOnceThePeerStopsReading) {
    auto pair = connect();
    auto error = run([](Pair& p) -> net::awaitable<std::string> {
        auto out = co_await p.server.open_uni_stream();
        if (!out) co_return "open failed";
        std::string hello = "hello";
        co_await out->write_all(std::move(hello));
        auto in = co_await p.client.accept_uni_stream();
        if (!in) co_return "accept failed";
        // Tells the server, with code 3, that the client will read no more of this stream.
        in->stop(3);
        // Up to 200 writes of 64 KiB, 12800 KiB in all. A write must fail once the stop reaches
        // the sender; if none fails, the task returns "every write succeeded".
        for (int i = 0; i < 200; ++i) {
            std::string chunk(64 * 1024, 'x');
            auto written = co_await out->write_all(std::move(chunk));
            if (!written) co_return written.error().message();
        }
        co_return "every write succeeded";
    }(pair));
    EXPECT_EQ(error, "stream stopped by peer");
}

// Each side lets the other open a limited number of streams at a time; ended streams must make
// room for new ones.
TEST_F(StreamTest, StreamLimitsAreRenewedAsStreamsEnd) {
    auto pair = connect();
    constexpr int kStreams = 300;
    // Four coroutines run at once. The server sends numbered uni streams to the client, and the
    // client sends pings on bidi streams that the server answers with pongs. Each direction must
    // keep opening new streams after earlier ones end.
    auto counts = run([](Pair& p) -> net::awaitable<std::pair<int, int>> {
        auto uni_sender = [](const Connection& c) -> net::awaitable<bool> {
            for (int i = 0; i < kStreams; ++i) {
                auto out = co_await c.open_uni_stream();
                if (!out) co_return false;
                std::string number = std::to_string(i);
                if (!co_await write_and_finish(*out, std::move(number))) co_return false;
            }
            co_return true;
        };
        auto bidi_client = [](const Connection& c) -> net::awaitable<int> {
            int n = 0;
            for (int i = 0; i < kStreams; ++i) {
                auto s = co_await c.open_bidi_stream();
                if (!s) break;
                std::string ping = "ping";
                // The ping stream is finished before the reply is read, and the server reads to
                // the end before answering, so each bidi stream completes before the next one
                // opens.
                if (!co_await write_and_finish(s->send, std::move(ping))) break;
                auto reply = co_await read_to_end(s->recv);
                if (reply && *reply == "pong") ++n;
            }
            co_return n;
        };
        auto bidi_server = [](const Connection& c) -> net::awaitable<bool> {
            for (int i = 0; i < kStreams; ++i) {
                auto s = co_await c.accept_bidi_stream();
                if (!s) co_return false;
                auto ping = co_await read_to_end(s->recv);
                std::string pong = "pong";
                if (!co_await write_and_finish(s->send, std::move(pong))) co_return false;
            }
            co_return true;
        };
        // Also when a lost packet lets a later stream arrive first, they come in order.
        auto [sent, uni, bidi, served] =
            co_await (uni_sender(p.server) && read_numbered_streams(p.client, kStreams) &&
                      bidi_client(p.client) && bidi_server(p.server));
        // The uni count becomes -1 if either server-side coroutine failed; the bidi count comes
        // from the client alone.
        co_return std::make_pair(sent && served ? uni : -1, bidi);
    }(pair));
    EXPECT_EQ(counts.first, kStreams);
    EXPECT_EQ(counts.second, kStreams);
}

// The library keeps a stream whose first frame was a reset until the connection ends: a relay
// that resets ever more streams that way has its connection ended once their number passes the
// bound, instead of growing this side's memory without end.
TEST_F(StreamTest, AConnectionEndsOnceTooManyStreamsWereResetBeforeTheirFirstByte) {
    auto pair = connect();
    auto why = testing::run(
        pool_,
        [](Pair& p) -> net::awaitable<std::string> {
            // Opens and immediately resets streams without end, stopping only when opening fails
            // because the connection is gone.
            auto sender = [](const Connection& c) -> net::awaitable<void> {
                for (;;) {
                    auto out = co_await c.open_uni_stream();
                    if (!out) co_return;
                    out->reset(0);
                }
            };
            // Accepts streams until accept fails; that error's message is the reason the
            // connection ended.
            auto reader = [](const Connection& c) -> net::awaitable<std::string> {
                for (;;) {
                    auto in = co_await c.accept_uni_stream();
                    if (!in) co_return in.error().message();
                }
            };
            // Combining a void awaitable with a string awaitable through && yields the reader's
            // string.
            co_return co_await (sender(p.server) && reader(p.client));
        }(pair),
        120s);
    EXPECT_EQ(why, "QUIC error: more than " + std::to_string(detail::kMaxLingeringStreams) +
                       " streams reset before their first byte");
    const auto counts = peer_uni_counts(pair.client);
    // One more than the bound: the stream that crossed it is still counted.
    EXPECT_EQ(counts.lingering, detail::kMaxLingeringStreams + 1);
    // The server learns this reason from the client's close, so the client is the side that ended
    // the connection.
    EXPECT_THAT(pair.server.close_reason()->reason, HasSubstr("reset before their first byte"));
}

// The client opens two streams and writes the second first: nothing of the first has been sent
// when the second arrives.
TEST_F(StreamTest, UniStreamsAreHandedOutInTheOrderOfTheirIds) {
    auto pair = connect();
    auto seen = run([](Pair& p) -> net::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        // Streams are opened in this order, so `first` is opened before `second` although nothing
        // of it is written yet.
        auto first = co_await p.client.open_uni_stream();
        auto second = co_await p.client.open_uni_stream();
        if (!first || !second) co_return seen;
        co_await write_and_finish(*second, "two");
        // accept_uni_stream must hand out streams in id order, so `a` is the stream that has not
        // sent a byte.
        auto a = co_await p.server.accept_uni_stream();
        auto b = co_await p.server.accept_uni_stream();
        if (!a || !b) co_return seen;
        // The first stream's place is kept although nothing of it has come yet; once its bytes
        // arrive they count as news of it, read or not.
        const auto made = a->last_arrival();
        // After the write, the loop polls every millisecond, within run's 20 s limit, until the
        // first stream's bytes have arrived; only then are both streams read, in id order.
        co_await write_and_finish(*first, "one");
        while (a->last_arrival() == made) co_await sleep_for(1ms);
        for (const RecvStream* in : {&*a, &*b}) {
            auto all = co_await read_to_end(*in);
            seen.push_back(all ? *all : all.error().message());
        }
        co_return seen;
    }(pair));
    EXPECT_THAT(seen, ::testing::ElementsAre("one", "two"));
}

// A stream given up before anything of it arrived (an id the peer skipped, so far) is not handed
// out again and gives its place back at once, exactly once, whatever the peer does with it later.
TEST_F(StreamTest, AUniStreamReleasedBeforeItsFirstBytesGivesItsPlaceBackOnce) {
    enum class Later { Nothing, Bytes, Reset };
    // Each variant runs on a new connection pair, so counts from one variant do not carry into the
    // next.
    for (const Later later : {Later::Nothing, Later::Bytes, Later::Reset}) {
        SCOPED_TRACE(static_cast<int>(later));
        auto pair = connect();
        SendStream first;  // open and unwritten for as long as the test runs, unless `later` acts
        auto seen = run([](Pair& p, Later later, SendStream& first) -> net::awaitable<std::string> {
            auto opened = co_await p.client.open_uni_stream();
            auto second = co_await p.client.open_uni_stream();
            if (!opened || !second) co_return "no stream";
            // Moved into the test's `first`, so the stream stays open after the coroutine ends.
            first = std::move(*opened);
            co_await write_and_finish(*second, "two");
            {
                auto a = co_await p.server.accept_uni_stream();  // the first, given up unread
                if (!a) co_return a.error().message();
            }
            auto b = co_await p.server.accept_uni_stream();
            if (!b) co_return b.error().message();
            // Bytes or a reset for the dropped stream come only now, after the server has given it
            // up.
            if (later == Later::Bytes) co_await write_and_finish(first, "one");
            if (later == Later::Reset) first.reset(0);
            // The third stream must be handed out next, not the dropped first one, and must read
            // "three".
            auto third = co_await p.client.open_uni_stream();
            if (!third) co_return "no third stream";
            co_await write_and_finish(*third, "three");
            auto c = co_await p.server.accept_uni_stream();
            if (!c) co_return c.error().message();
            auto all = co_await read_to_end(*c);
            co_return all ? *all : all.error().message();
        }(pair, later, first));
        EXPECT_EQ(seen, "three");
        const auto settled = [&] {
            const auto c = peer_uni_counts(pair.server);
            // No records and no late entries may remain, and the allowance must be whole again.
            return c.records == 0 && c.late == 0 && c.limit - c.opened == detail::kMaxStreams;
        };
        ASSERT_TRUE(ladderscope::testing::eventually(settled));
        std::this_thread::sleep_for(50ms);  // time for a second credit, were there one
        const auto counts = peer_uni_counts(pair.server);
        // Checked again after the pause: a second credit for the same place would push the
        // allowance past kMaxStreams.
        EXPECT_EQ(counts.limit - counts.opened, detail::kMaxStreams);
    }
}

// Streams dropped with bytes unread must not eat the connection's window: each round leaves
// more unread bytes behind than half the window, so a leak stalls the second or third round.
TEST_F(StreamTest, DroppingPartlyReadStreamsGivesTheConnectionCreditBack) {
    auto pair = connect();
    constexpr int kRounds = 3;
    constexpr int kStreams = 10;  // 10 x 64 KiB per round
    auto last = run([](Pair& p) -> net::awaitable<std::string> {
        // Each round the server writes ten full 64 KiB streams, then one marker byte on the shared
        // bidi stream.
        auto sender = [](const Connection& c) -> net::awaitable<void> {
            auto rounds = co_await c.open_bidi_stream();
            if (!rounds) co_return;
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < kStreams; ++i) {
                    auto out = co_await c.open_uni_stream();
                    if (!out) co_return;
                    std::string data(64 * 1024, 'x');
                    co_await write_and_finish(*out, std::move(data));
                }
                // Sent after the round's bytes, on a stream (a datagram may be lost): when it
                // arrives, they are mostly in.
                std::string marker = "r";
                co_await rounds->send.write_all(std::move(marker));
            }
            auto out = co_await c.open_uni_stream();
            if (!out) co_return;
            std::string data = "last";
            co_await write_and_finish(*out, std::move(data));
        };
        auto reader = [](const Connection& c) -> net::awaitable<std::string> {
            // The bidi stream can be accepted once its first marker arrives, and that marker
            // follows round 0's data.
            auto rounds = co_await c.accept_bidi_stream();
            if (!rounds) co_return rounds.error().message();
            for (int round = 0; round < kRounds; ++round) {
                auto marker = co_await rounds->recv.read_exact(1);
                if (!marker) co_return marker.error().message();
                for (int i = 0; i < kStreams; ++i) {
                    auto in = co_await c.accept_uni_stream();
                    if (!in) co_return in.error().message();
                    // Only 4 bytes of each 64 KiB are read. `in` is dropped at the end of the
                    // iteration with the rest unread, and that must give the connection's credit
                    // back.
                    co_await in->read_exact(4);
                }
            }
            // The final stream gets through only if the dropped streams did not use up the
            // connection's window.
            auto in = co_await c.accept_uni_stream();
            if (!in) co_return in.error().message();
            auto all = co_await read_to_end(*in);
            co_return all ? *all : all.error().message();
        };
        co_return co_await (sender(p.server) && reader(p.client));
    }(pair));
    EXPECT_EQ(last, "last");
}

TEST_F(StreamTest, ConcurrentStreamsFromSeveralThreadsShareOneConnection) {
    auto pair = connect();
    constexpr int kTasks = 8;
    // The server echoes every stream back, one task per stream.
    runtime::spawn_detached(pool_.get_executor(), [](Connection server) -> net::awaitable<void> {
        // The server coroutine takes its Connection by value, so it keeps its own copy after the
        // spawning statement. It accepts exactly kTasks streams and then ends.
        for (int i = 0; i < kTasks; ++i) {
            auto s = co_await server.accept_bidi_stream();
            if (!s) co_return;
            // Each accepted stream gets its own detached task, so the echoes of the eight streams
            // run at the same time.
            runtime::spawn_detached(co_await net::this_coro::executor,
                                    [](BidiStream stream) -> net::awaitable<void> {
                                        auto all = co_await read_to_end(stream.recv);
                                        if (!all) co_return;
                                        co_await write_and_finish(stream.send, std::move(*all));
                                    }(std::move(*s)));
        }
    }(pair.server));

    std::vector<std::future<bool>> done;
    // The vector is sized before any task starts, so the element pointers handed to the tasks stay
    // valid.
    std::vector<std::promise<bool>> promises(kTasks);
    for (int i = 0; i < kTasks; ++i) {
        done.push_back(promises[i].get_future());
        runtime::spawn_detached(
            pool_.get_executor(),
            [](Connection client, unsigned seed, std::promise<bool>* out) -> net::awaitable<void> {
                const std::string data = pattern(100 * 1024, seed);
                bool same = false;
                if (auto s = co_await client.open_bidi_stream()) {
                    std::string copy = data;
                    // Writing and reading run together. The echo comes only after the finish,
                    // because the server reads to the end before answering.
                    auto [written, echoed] = co_await (write_and_finish(s->send, std::move(copy)) &&
                                                       read_to_end(s->recv));
                    same = written && echoed && *echoed == data;
                }
                // Every path sets the promise, so each future becomes ready unless its task hangs.
                out->set_value(same);
            }(pair.client, static_cast<unsigned>(i + 10), &promises[i]));
    }
    for (auto& f : done) {
        // Each wait is limited to 20 s, so a task that never finishes fails the test instead of
        // blocking it.
        ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(f.get());
    }
}

}  // namespace
}  // namespace ladderscope::quic::testing
