#pragma once

// The engine behind the connection and stream handles: one ngtcp2 connection with its GnuTLS
// session. Packets and timer expiries arrive on the strand of the connection's UDP endpoint;
// stream and datagram operations arrive from whatever thread holds a handle. One mutex per
// connection guards the library state and every queue and wait list of the connection and its
// streams, so an operation takes effect at once, without a trip to the strand. Waiters are
// woken only after that mutex is released.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/error.hpp"
#include "quic/connection.hpp"
#include "quic/detail/park.hpp"
#include "quic/detail/tls.hpp"
#include "runtime/notifier.hpp"

namespace ladderscope::quic::detail {

namespace net = boost::asio;
using udp = net::ip::udp;
using Strand = net::strand<net::any_io_executor>;

// Flow-control windows and stream limits this side grants its peer. The stream window is
// smaller than the largest relay message on purpose: a stream's credit is given back as the
// application reads it, so a slow reader holds back its peer instead of piling up data here.
// The connection's credit goes back as bytes arrive, read or not: what a peer can leave here
// unread is bounded by its streams' own windows, and a stream nobody reads yet never takes the
// room another one needs.
inline constexpr std::uint64_t kStreamWindow = 256 * 1024;
inline constexpr std::uint64_t kConnectionWindow = 1024 * 1024;
inline constexpr std::uint64_t kMaxStreams = 100;
inline constexpr ngtcp2_duration kIdleTimeout = 30 * NGTCP2_SECONDS;
// Received datagrams nobody has read yet, and datagrams waiting for room in a packet, are kept
// up to this many bytes; beyond it the oldest are dropped, as datagrams may be.
inline constexpr std::size_t kDatagramBuffer = 1'250'000;
// The library never frees a peer's unidirectional stream whose first frame was a reset (some
// 200 bytes each, until the connection ends); past this many on one connection, the connection
// is ended, so that what it holds stays bounded.
inline constexpr std::uint64_t kMaxLingeringStreams = 50'000;
inline constexpr std::size_t kCidLength = 18;

// A UDP socket: a client connection's own, or a server's shared by all its connections. The
// socket object is used on the strand only; sending goes straight to the descriptor and may
// happen on any thread.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
  public:
    Endpoint(Strand strand, udp::socket socket);
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    Strand& strand() { return strand_; }
    udp::socket& socket() { return socket_; }
    const udp::endpoint& local() const { return local_; }

    // Best effort, like the network itself: a full socket buffer drops the packet.
    void send(const std::uint8_t* data, std::size_t size, const udp::endpoint& to);
    // Stops all sending at once; the socket itself is closed on the strand.
    void close();

    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65536);
    udp::endpoint from;

  private:
    Strand strand_;
    udp::socket socket_;
    udp::endpoint local_;
    int fd_;
    std::mutex send_mutex_;
    bool open_ = true;
};

struct StreamState {
    StreamState(std::int64_t stream_id, bool receives, bool sends)
        : id(stream_id), has_rx(receives), has_tx(sends) {}

    const std::int64_t id;
    const bool has_rx;
    const bool has_tx;
    bool closed = false;  // the library has forgotten the stream
    // A peer's stream: the library holds a record of it (it sent bytes, or a reset). The place of
    // a peer's stream is always ours to give back: the library never does it by itself.
    bool known = false;
    bool credited = false;   // a peer's stream: the peer may open another in its place
    bool stop_sent = false;  // the peer was asked to stop sending
    // A peer's unidirectional stream whose first frame was a reset: the library keeps it for
    // good, so it counts as done with there.
    bool lingers = false;

    // Receiving half: bytes arrived and not yet read start at rx_pos.
    std::string rx;
    std::size_t rx_pos = 0;
    bool rx_fin = false;  // every byte of the peer's side is in rx
    std::optional<std::uint64_t> rx_reset;
    bool rx_released = false;     // stopped, or its handle is gone
    bool rx_handle_gone = false;  // nobody holds the receiving half any more
    // The peer's flow control on this stream: bytes that arrived, and the offset it may send to.
    std::uint64_t rx_received = 0;
    std::uint64_t rx_limit = kStreamWindow;
    // When bytes, the end or a reset of the peer's side last arrived, or the peer, which had used
    // all the room it was given, was given more; before any of that, when the stream came into
    // being.
    std::chrono::steady_clock::time_point last_arrival;
    WaitList readers;

    // Sending half: chunks stay until the peer acknowledged all of their bytes, because the
    // library keeps pointing at them until then.
    // A list: an empty one allocates nothing, and most streams of a peer never send.
    std::list<std::string> tx;
    std::uint64_t tx_front = 0;  // stream offset of the first byte of tx.front()
    std::uint64_t tx_end = 0;    // offset after the last byte queued
    std::uint64_t tx_taken = 0;  // offset after the last byte the library took
    bool fin_wanted = false;
    bool fin_taken = false;
    bool tx_reset = false;
    std::optional<std::string> tx_error;
    bool in_send_queue = false;
    WaitList writers;

    std::size_t rx_available() const { return rx.size() - rx_pos; }
    // Bytes that arrived. The buffer grows with what the window lets the peer send, and no
    // further: a string's own growth would double past it.
    void append_rx(const std::uint8_t* data, std::size_t size);
    // Everything that arrived has been read, or is dropped: a large buffer is given back, a small
    // one kept for the next bytes.
    void clear_rx();
    bool tx_pending() const { return tx_taken < tx_end || (fin_wanted && !fin_taken); }
};

// What a connection needs from the server that accepted it.
class ConnectionHost {
  public:
    virtual ~ConnectionHost() = default;
    // Called with the connection's mutex held; takes the host's own lock.
    virtual void add_cid(const ngtcp2_cid& cid, std::weak_ptr<class Core> core) = 0;
    virtual void remove_cid(const ngtcp2_cid& cid) = 0;
    virtual void established(std::shared_ptr<Core> core) = 0;
    // Called without the connection's mutex: the handshake failed or the connection ended.
    virtual void ended(const Core& core) = 0;
};

enum class Phase { Handshaking, Established, Closed };

class Core : public std::enable_shared_from_this<Core> {
  public:
    struct Private {};

    static Expected<std::shared_ptr<Core>, Error> client(std::shared_ptr<Endpoint> endpoint,
                                                         const udp::endpoint& remote,
                                                         TlsSession tls, std::string alpn);
    static Expected<std::shared_ptr<Core>, Error> server(std::shared_ptr<Endpoint> endpoint,
                                                         const udp::endpoint& remote,
                                                         const ngtcp2_pkt_hd& initial,
                                                         TlsSession tls,
                                                         std::weak_ptr<ConnectionHost> host);
    Core(Private, std::shared_ptr<Endpoint> endpoint, const udp::endpoint& remote, TlsSession tls,
         bool is_server);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Holds the mutex; wakes what was queued for waking and re-arms the timer once released.
    class Lock {
      public:
        explicit Lock(Core& core);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        Core& core_;
        std::unique_lock<std::mutex> lock_;
    };

    // Starts a client's handshake (first flight, receive loop, timer).
    void start_client();
    // A packet from the endpoint's socket (strand).
    void on_packet(const std::uint8_t* data, std::size_t size, const udp::endpoint& from);

    // ---- with the mutex held -------------------------------------------------------------
    // Sends what the library has to send now.
    void flush();
    // Sends it once the calling handler is done, so that what it queues shares packets.
    void flush_soon();
    void wake_all(WaitList& list);
    // Wakes the stream's writer once the library has taken all it wrote.
    void wake_writer(StreamState& stream);
    // Fails the connection: every waiter is woken and sees the reason.
    void end(CloseReason reason);
    void close_locally(std::uint64_t code, std::string_view reason);
    // The application read `bytes` of a stream: the peer may send as many more on it.
    void give_credit(StreamState& stream, std::uint64_t bytes);
    void queue_for_sending(const std::shared_ptr<StreamState>& stream);
    std::shared_ptr<StreamState> add_local_stream(std::int64_t id, bool bidi);
    // Stops reading a receiving half: what arrived and what still comes is dropped, and the peer
    // is asked to stop sending.
    void stop_rx(StreamState& stream, std::uint64_t code);
    // The last handle of a receiving half is gone: stopped, and forgotten once the library is
    // done with it too.
    void release_rx(StreamState& stream);
    std::size_t max_datagram_size() const;

    // What the transport and the library hold of the peer's unidirectional streams.
    struct PeerStreamCounts {
        std::size_t records = 0;      // kept by the transport
        std::uint64_t announced = 0;  // announced by the library (stream_open)
        std::uint64_t closed = 0;     // the library is done with them (stream_close)
        std::uint64_t lingering = 0;  // reset before their first byte: the library keeps them
        std::size_t late = 0;         // given up before the library heard of them, held by it now
        std::uint64_t opened = 0;     // stream ids the peer has used
        std::uint64_t limit = 0;      // stream ids the peer may use (MAX_STREAMS)
    };
    PeerStreamCounts peer_uni_counts() const;  // mutex held

    std::mutex mutex;
    const bool is_server;
    Phase phase = Phase::Handshaking;
    bool handshake_done = false;
    std::optional<CloseReason> close_reason;
    ngtcp2_conn* conn = nullptr;
    const udp::endpoint remote;

    WaitList handshake_waiters;
    std::deque<std::string> datagrams;
    std::size_t datagram_bytes = 0;
    WaitList datagram_waiters;
    std::deque<std::shared_ptr<StreamState>> incoming_uni;
    std::deque<std::shared_ptr<StreamState>> incoming_bidi;
    WaitList uni_waiters;
    WaitList bidi_waiters;
    WaitList open_waiters;  // waiting for the peer to allow one more stream
    std::deque<std::string> datagrams_out;
    std::size_t datagram_out_bytes = 0;
    // Rung once the mutex is released whenever something arrived that a try_* operation may now
    // take (see mark_arrival).
    std::shared_ptr<runtime::ReadyNotifier> notifier;

    // A datagram, a peer's stream, bytes, the end or a reset of a stream, or the end of the
    // connection.
    void mark_arrival() { arrival_ = true; }

  private:
    friend struct Callbacks;

    void begin_receiving();
    void on_timer();
    void update_timer();
    // When the timer must fire next (mutex held); UINT64_MAX: never.
    ngtcp2_tstamp next_wakeup() const;
    void fail(int liberr);
    void send_close_packet(const ngtcp2_ccerr& error);
    std::shared_ptr<StreamState> stream(std::int64_t id);
    // The peer's stream `id`, new or known; null for one of its unidirectional streams that was
    // handed out and released already.
    std::shared_ptr<StreamState> open_remote_stream(std::int64_t id);

    // When the packet being read arrived: what the library hands over while reading it arrived
    // then, so one clock read serves all of it.
    std::chrono::steady_clock::time_point packet_arrival_;
    std::shared_ptr<Endpoint> endpoint_;
    TlsSession tls_;
    ngtcp2_crypto_conn_ref conn_ref_{};
    std::weak_ptr<ConnectionHost> host_;
    std::string alpn_;
    std::optional<std::string> failure_;  // why a callback failed the connection
    bool peer_reset_ = false;
    bool notify_host_ = false;
    std::string close_packet_;      // resent while the peer keeps sending after our close
    std::vector<ngtcp2_cid> cids_;  // registered with the host

    // Forgets a peer's stream once both the library and the application are done with it, and
    // gives the peer its place back, exactly once. The library is done with a stream it closed,
    // with one it keeps for good, and with one it never heard of.
    void forget_if_done(StreamState& stream);
    // The peer may open one more stream of the kind.
    void give_place_back(bool bidi);
    // The peer's record of a stream the library now holds (bytes or a reset came for it); null
    // when the transport is done with it already.
    std::shared_ptr<StreamState> known_remote_stream(std::int64_t id);
    // Gives the peer room for `bytes` more on the connection.
    void extend_connection(std::uint64_t bytes);

    // A peer's unidirectional stream given up before the library heard of it, whose place went
    // back then, and which the library holds now that something came for it (late). Until the
    // library is done with it, it takes the place of the next one due: so that a peer that keeps
    // such streams alive only shrinks its own allowance. A late stream reset before its first
    // byte is kept by the library for good, like any other, and counts among the lingering.
    void note_late_stream(std::int64_t id);
    // The library is done with late stream `id`, or keeps it for good: its place is settled.
    void settle_late_stream(std::int64_t id);
    std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
    // The highest stream id of each kind the peer has opened ([0] bidi, [1] uni); -1: none.
    std::int64_t peer_streams_seen_[2] = {-1, -1};
    std::uint64_t peer_uni_announced_ = 0;
    std::uint64_t peer_uni_closed_ = 0;
    std::uint64_t peer_uni_lingering_ = 0;
    // Peer streams reset while the packet being read was; looked at once it has been read.
    std::vector<std::shared_ptr<StreamState>> just_reset_;
    std::vector<std::int64_t> just_reset_late_;
    std::unordered_set<std::int64_t> late_uni_;
    // Places of late streams that went back before the library held them, not yet made up for.
    std::uint64_t uni_places_owed_ = 0;
    // Counts the streams the library will keep although they were reset.
    void note_lingering_streams();
    std::uint64_t peer_uni_limit_ = kMaxStreams;
    std::deque<std::shared_ptr<StreamState>> send_queue_;

    std::vector<std::unique_ptr<Waiter>> to_wake_;
    bool timer_dirty_ = false;
    bool timer_posted_ = false;
    bool arrival_ = false;
    bool flush_posted_ = false;
    ngtcp2_tstamp armed_expiry_ = UINT64_MAX;  // what timer_ waits for; UINT64_MAX: nothing
    static constexpr int kMaxDueRounds = 8;
    int due_rounds_ = 0;       // expiries handled at once in a row, without the timer (strand only)
    net::steady_timer timer_;  // strand only
};

ngtcp2_tstamp timestamp();

// Builds handles around the engine.
struct Access {
    static Connection connection(std::shared_ptr<Core> core);
    static SendStream send_stream(std::shared_ptr<Core> core, std::shared_ptr<StreamState> stream);
    static RecvStream recv_stream(std::shared_ptr<Core> core, std::shared_ptr<StreamState> stream);
    static PendingHandshake pending(std::shared_ptr<Core> core);
    static const std::shared_ptr<Core>& core(const Connection& connection) {
        return connection.core_;
    }
};

}  // namespace ladderscope::quic::detail
