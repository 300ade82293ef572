/*
 * Drives one ngtcp2 connection per Core over a UDP Endpoint, with GnuTLS doing the TLS. Packets
 * from the socket go through on_packet into the library. Its callbacks, in the Callbacks table,
 * fill each StreamState's buffers, the datagram queue and the waiter lists, and flush writes
 * queued datagrams and stream bytes back out in bursts. Every entry point holds the Core's mutex
 * through Lock, and work is only queued while it is held: ~Lock wakes waiters, tells the notifier,
 * schedules the timer and reports an ended server connection only after unlocking. fail,
 * close_locally and note_lingering_streams all end the connection through end(), which records the
 * CloseReason and wakes every waiter.
 */
#include "quic/detail/core.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>

namespace ladderscope::quic::detail {

namespace {

// Packets written by one flush before it lets other work run; the rest follows on the strand.
constexpr int kMaxBurst = 128;
// Upper bound on a UDP payload built here. flush also caps it at what the library allows for the
// path, and send_close_packet offers the full buffer.
constexpr std::size_t kMaxPacket = 1500;
// TLS alert no_application_protocol.
constexpr std::uint8_t kNoApplicationProtocol = 120;

// Fills connection ids and reset tokens from GnuTLS at its RANDOM level, whereas the library's own
// randomness (Callbacks::rand) uses the NONCE level.
void random_bytes(std::uint8_t* data, std::size_t size) {
    gnutls_rnd(GNUTLS_RND_RANDOM, data, size);
}

// A fresh id of kCidLength random bytes, used for the client's two initial ids and the server's
// first source id.
ngtcp2_cid random_cid() {
    ngtcp2_cid cid{};
    cid.datalen = kCidLength;
    random_bytes(cid.data, kCidLength);
    return cid;
}

// Views the endpoint's sockaddr as a library address without copying it, so the result is valid
// only while that endpoint lives unchanged. The const_cast is there because ngtcp2_addr holds a
// non-const pointer.
ngtcp2_addr to_addr(const udp::endpoint& endpoint) {
    return {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(endpoint.data())),
            static_cast<ngtcp2_socklen>(endpoint.size())};
}

// For example, with_reason("connection closed by peer", "bye") gives "connection closed by peer:
// bye"; an empty reason leaves the text as it is.
std::string with_reason(std::string text, const std::string& reason) {
    if (!reason.empty()) text += ": " + reason;
    return text;
}

// For example, 10 becomes "0xa". 24 bytes hold "0x", up to 16 hex digits and the terminator.
std::string hex(std::uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

// Both sides announce the same parameters: library defaults, then the per-stream and connection
// receive windows, the stream counts for each kind, the idle timeout and the largest DATAGRAM
// frame accepted.
void fill_transport_params(ngtcp2_transport_params& params) {
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = kStreamWindow;
    params.initial_max_data = kConnectionWindow;
    params.initial_max_streams_bidi = kMaxStreams;
    params.initial_max_streams_uni = kMaxStreams;
    params.max_idle_timeout = kIdleTimeout;
    params.max_datagram_frame_size = 65535;
}

// Lets the crypto glue reach the library connection from the GnuTLS session. The session's pointer
// is conn_ref_, whose user_data is the Core, as set in the constructor.
ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Core*>(ref->user_data)->conn;
}

}  // namespace

// Library time in nanoseconds of the steady clock, so steady_time can turn it back into a
// time_point for the asio timer and for arrival stamps.
ngtcp2_tstamp timestamp() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

namespace {

// A library timestamp as the steady clock's time, which it was read from.
std::chrono::steady_clock::time_point steady_time(ngtcp2_tstamp t) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(t)));
}

}  // namespace

// ---- Endpoint ---------------------------------------------------------------------------------

Endpoint::Endpoint(Strand strand, udp::socket socket)
    : strand_(std::move(strand)), socket_(std::move(socket)), fd_(socket_.native_handle()) {
    // Read once here and reused for every path given to the library; on error the local address
    // stays default-constructed.
    boost::system::error_code ec;
    local_ = socket_.local_endpoint(ec);
}

// The send neither blocks (MSG_DONTWAIT) nor raises SIGPIPE, and its result is dropped, so a
// packet the socket cannot take is simply lost and retransmission is left to the protocol. The
// mutex orders sends against close(), so nothing is sent once open_ is false.
void Endpoint::send(const std::uint8_t* data, std::size_t size, const udp::endpoint& to) {
    std::lock_guard lock(send_mutex_);
    if (!open_) return;
    (void)::sendto(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL, to.data(), to.size());
}

// Only the first call does anything. It marks the endpoint closed under the send mutex, so later
// sends return at once. It then posts the socket close onto the strand where the receive handlers
// run; the posted lambda holds a shared_ptr so the Endpoint outlives it.
void Endpoint::close() {
    {
        std::lock_guard lock(send_mutex_);
        if (!open_) return;
        open_ = false;
    }
    net::post(strand_, [self = shared_from_this()] {
        boost::system::error_code ec;
        self->socket_.close(ec);
    });
}

// ---- library callbacks ------------------------------------------------------------------------

struct Callbacks {
    // Every callback's user_data is the Core pointer passed to ngtcp2_conn_client_new or
    // ngtcp2_conn_server_new.
    static Core& core(void* user_data) { return *static_cast<Core*>(user_data); }

    static void rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
        gnutls_rnd(GNUTLS_RND_NONCE, dest, size);
    }

    // Fills the new id and its stateless reset token with random bytes. While a host lives (the
    // server side), the id is registered with it so packets addressed to it reach this Core, and
    // it is kept in cids_ so the destructor can unregister it. Without a host nothing is recorded.
    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                     std::size_t size, void* user_data) {
        random_bytes(cid->data, size);
        cid->datalen = size;
        random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        auto& c = core(user_data);
        if (auto host = c.host_.lock()) {
            host->add_cid(*cid, c.weak_from_this());
            c.cids_.push_back(*cid);
        }
        return 0;
    }

    // Undoes get_new_connection_id: the id leaves both the host's table and cids_. An id not held
    // only finds nothing to erase.
    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
        auto& c = core(user_data);
        if (auto host = c.host_.lock()) host->remove_cid(*cid);
        std::erase_if(c.cids_, [&](const ngtcp2_cid& known) { return ngtcp2_cid_eq(&known, cid); });
        return 0;
    }

    // On a client, an ALPN mismatch fails the callback, and the message is kept in failure_ so
    // fail() can report it and close with the no_application_protocol alert. Otherwise the
    // connection is marked established, every handshake waiter wakes and, on a server, the host
    // receives the Core.
    static int handshake_completed(ngtcp2_conn*, void* user_data) {
        auto& c = core(user_data);
        if (!c.is_server && negotiated_alpn(c.tls_.get()) != c.alpn_) {
            c.failure_ =
                "TLS handshake failed: the server did not agree on ALPN protocol " + c.alpn_;
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        c.phase = Phase::Established;
        c.handshake_done = true;
        c.wake_all(c.handshake_waiters);
        if (c.is_server) {
            if (auto host = c.host_.lock()) host->established(c.shared_from_this());
        }
        return 0;
    }

    // A peer's bidirectional stream gets its record here, at announcement. A unidirectional one
    // gets a record only if its id is beyond the highest seen; one whose record is already gone
    // becomes a late stream that owes a place. peer_uni_announced_ counts every unidirectional
    // announcement for peer_uni_counts.
    static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
        auto& c = core(user_data);
        const bool bidi = ngtcp2_is_bidi_stream(id) != 0;
        if (auto s = bidi ? c.open_remote_stream(id) : c.known_remote_stream(id)) {
            s->known = true;
        } else if (!bidi) {
            c.note_late_stream(id);
        }
        if (!bidi) ++c.peer_uni_announced_;
        return 0;
    }

    // Connection credit goes back at once for every byte, read or not, so the connection window
    // never holds a stream back. Stream credit goes back only as the application reads
    // (give_credit), except on streams nobody will read. Stored bytes stamp last_arrival with this
    // packet's time and wake the readers and the notifier.
    static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                                std::uint64_t, const std::uint8_t* data, std::size_t size,
                                void* user_data, void*) {
        auto& c = core(user_data);
        c.extend_connection(size);
        auto s = c.stream(id);
        if (!s && !ngtcp2_conn_is_local_stream(conn, id)) s = c.known_remote_stream(id);
        if (!s || s->rx_released || s->rx_reset) {
            // Nobody will read these bytes: the stream's credit goes straight back too.
            ngtcp2_conn_extend_max_stream_offset(conn, id, size);
            // A stream stopped before the library knew of it, which it learns of only now: the
            // peer is asked to stop sending it.
            if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) == 0 && (!s || !s->stop_sent)) {
                ngtcp2_conn_shutdown_stream_read(conn, 0, id, 0);
                if (s) s->stop_sent = true;
            }
            return 0;
        }
        // Compared with rx_limit in give_credit to tell whether the peer had used all the room it
        // was given.
        s->rx_received += size;
        s->append_rx(data, size);
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
        s->last_arrival = c.packet_arrival_;
        c.wake_all(s->readers);
        c.mark_arrival();
        return 0;
    }

    // Drops written chunks the peer has acknowledged in full and advances tx_front to the first
    // chunk kept; a chunk only partly covered stays. For example, chunks of 10 and 20 bytes from
    // tx_front 0 with acked 15 pop only the first, leaving tx_front at 10.
    static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                        std::uint64_t size, void* user_data, void*) {
        auto s = core(user_data).stream(id);
        if (!s) return 0;
        const std::uint64_t acked = offset + size;
        while (!s->tx.empty() && s->tx_front + s->tx.front().size() <= acked) {
            s->tx_front += s->tx.front().size();
            s->tx.pop_front();
        }
        return 0;
    }

    // A reset may be all the library ever hears of a stream.
    static int stream_reset(ngtcp2_conn* conn, std::int64_t id, std::uint64_t,
                            std::uint64_t app_error_code, void* user_data, void*) {
        auto& c = core(user_data);
        const bool local = ngtcp2_conn_is_local_stream(conn, id) != 0;
        auto s = c.stream(id);
        if (!s && !local) s = c.known_remote_stream(id);
        if (!s) {
            // A peer's stream given up before the library heard of it, which it may now keep.
            if (!local && !ngtcp2_is_bidi_stream(id)) {
                c.note_late_stream(id);
                c.just_reset_late_.push_back(id);
            }
            return 0;
        }
        s->known = true;
        // A reset stream with no sending half that has not closed yet is checked after the packet
        // by note_lingering_streams.
        if (!s->closed && !s->has_tx) c.just_reset_.push_back(s);
        // A stream that already ended or was reset keeps that first outcome. Otherwise the unread
        // bytes are dropped and readers wake to find the reset code.
        if (s->rx_fin || s->rx_reset) return 0;
        s->rx_reset = app_error_code;
        s->last_arrival = c.packet_arrival_;
        s->clear_rx();
        c.wake_all(s->readers);
        c.mark_arrival();
        return 0;
    }

    // Counts each close of a peer's unidirectional stream for peer_uni_counts, then marks the
    // record closed and wakes both readers and writers. A local record is erased at once. A peer's
    // record stays until its handle is dropped too (forget_if_done), which is when its place goes
    // back. A peer's unidirectional stream with no record settles its late-stream debt instead.
    static int stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                            std::uint64_t app_error_code, void* user_data, void*) {
        auto& c = core(user_data);
        const bool local = ngtcp2_conn_is_local_stream(conn, id) != 0;
        if (!local && !ngtcp2_is_bidi_stream(id)) ++c.peer_uni_closed_;
        auto s = c.stream(id);
        if (!s && !local) s = c.known_remote_stream(id);
        if (!s) {
            if (!local && !ngtcp2_is_bidi_stream(id)) c.settle_late_stream(id);
            return 0;
        }
        s->closed = true;
        s->known = true;
        // Closed before this side finished or reset it: the peer's STOP_SENDING did it, even
        // when the library had already taken every byte written so far.
        if (s->has_tx && !s->fin_taken && !s->tx_reset && !s->tx_error) {
            s->tx_error = "stream stopped by peer";
        }
        // The library holds no pointer into them any more.
        s->tx.clear();
        // A receiving half that had not ended, been reset or been released was closed under it.
        // Readers see it as reset, with code 0 when the peer gave none.
        if (s->has_rx && !s->rx_fin && !s->rx_reset && !s->rx_released) {
            s->rx_reset =
                (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? app_error_code : 0;
            s->last_arrival = c.packet_arrival_;
        }
        c.wake_all(s->readers);
        c.wake_all(s->writers);
        if (s->has_rx) c.mark_arrival();
        if (local) {
            c.streams_.erase(id);
            return 0;
        }
        c.forget_if_done(*s);
        return 0;
    }

    // The unidirectional limit now granted to the peer; only peer_uni_counts reads it.
    static int extend_max_remote_streams_uni(ngtcp2_conn*, std::uint64_t max_streams,
                                             void* user_data) {
        core(user_data).peer_uni_limit_ = max_streams;
        return 0;
    }

    // Both stream kinds share one waiter list, so any raise of either limit wakes every opener to
    // try again.
    static int extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
        auto& c = core(user_data);
        c.wake_all(c.open_waiters);
        return 0;
    }

    // Received datagrams are kept up to kDatagramBuffer bytes by dropping the oldest, but the
    // newest always stays, even if it alone exceeds the budget. For example, with a budget of 100
    // holding 60 and 30, a new 40 drops the 60 and leaves 70.
    static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                             std::size_t size, void* user_data) {
        auto& c = core(user_data);
        c.datagrams.emplace_back(reinterpret_cast<const char*>(data), size);
        c.datagram_bytes += size;
        while (c.datagram_bytes > kDatagramBuffer && c.datagrams.size() > 1) {
            c.datagram_bytes -= c.datagrams.front().size();
            c.datagrams.pop_front();
        }
        c.wake_all(c.datagram_waiters);
        c.mark_arrival();
        return 0;
    }

    static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*,
                                    void* user_data) {
        // Only noted here; fail() reads the flag when the library reports a draining connection,
        // and reports Reset instead of a peer close.
        core(user_data).peer_reset_ = true;
        return 0;
    }

    // The crypto steps go to ngtcp2's GnuTLS glue, and only the client-initial, retry and
    // recv-client-initial hooks differ between the two sides.
    static ngtcp2_callbacks table(bool server) {
        ngtcp2_callbacks cb{};
        if (server) {
            cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        } else {
            cb.client_initial = ngtcp2_crypto_client_initial_cb;
            cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        }
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = rand;
        cb.get_new_connection_id = get_new_connection_id;
        cb.remove_connection_id = remove_connection_id;
        cb.handshake_completed = handshake_completed;
        cb.stream_open = stream_open;
        cb.recv_stream_data = recv_stream_data;
        cb.acked_stream_data_offset = acked_stream_data_offset;
        cb.stream_reset = stream_reset;
        cb.stream_close = stream_close;
        cb.extend_max_local_streams_bidi = extend_max_local_streams;
        cb.extend_max_local_streams_uni = extend_max_local_streams;
        cb.extend_max_remote_streams_uni = extend_max_remote_streams_uni;
        cb.recv_datagram = recv_datagram;
        cb.recv_stateless_reset = recv_stateless_reset;
        return cb;
    }
};

// ---- set-up and teardown ----------------------------------------------------------------------

Core::Core(Private, std::shared_ptr<Endpoint> endpoint, const udp::endpoint& remote_endpoint,
           TlsSession tls, bool server)
    : is_server(server),
      remote(remote_endpoint),
      endpoint_(std::move(endpoint)),
      tls_(std::move(tls)),
      timer_(endpoint_->strand()) {
    // conn_ref_ must be the session's pointer before any handshake message, because the crypto
    // glue finds the connection through it.
    conn_ref_.get_conn = conn_of;
    conn_ref_.user_data = this;
    gnutls_session_set_ptr(tls_.get(), &conn_ref_);
}

// Builds a client Core with random destination and source ids over the endpoint's local address.
// On failure conn is set back to null, so the destructor neither sends a close nor deletes
// anything. Nothing is sent until start_client.
Expected<std::shared_ptr<Core>, Error> Core::client(std::shared_ptr<Endpoint> endpoint,
                                                    const udp::endpoint& remote, TlsSession tls,
                                                    std::string alpn) {
    auto core = std::make_shared<Core>(Private{}, endpoint, remote, std::move(tls), false);
    core->alpn_ = std::move(alpn);
    const ngtcp2_cid dcid = random_cid();
    const ngtcp2_cid scid = random_cid();
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = timestamp();
    ngtcp2_transport_params params;
    fill_transport_params(params);
    const ngtcp2_path path{to_addr(endpoint->local()), to_addr(remote), nullptr};
    const ngtcp2_callbacks callbacks = Callbacks::table(false);
    if (int rv = ngtcp2_conn_client_new(&core->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                        &callbacks, &settings, &params, nullptr, core.get());
        rv != 0) {
        core->conn = nullptr;
        return unexpected(
            Error(std::string("cannot start QUIC connection: ") + ngtcp2_strerror(rv)));
    }
    ngtcp2_conn_set_tls_native_handle(core->conn, core->tls_.get());
    return core;
}

// Builds a server Core for a client's first packet. The client's source id becomes the
// destination, and the original destination id is announced back in the transport parameters
// together with a random stateless reset token. Both that id and the new source id are registered
// with the host, so later packets carrying either reach this Core.
Expected<std::shared_ptr<Core>, Error> Core::server(std::shared_ptr<Endpoint> endpoint,
                                                    const udp::endpoint& remote,
                                                    const ngtcp2_pkt_hd& initial, TlsSession tls,
                                                    std::weak_ptr<ConnectionHost> host) {
    auto core = std::make_shared<Core>(Private{}, endpoint, remote, std::move(tls), true);
    core->host_ = std::move(host);
    const ngtcp2_cid scid = random_cid();
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = timestamp();
    ngtcp2_transport_params params;
    fill_transport_params(params);
    params.original_dcid = initial.dcid;
    params.original_dcid_present = 1;
    params.stateless_reset_token_present = 1;
    random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
    const ngtcp2_path path{to_addr(endpoint->local()), to_addr(remote), nullptr};
    const ngtcp2_callbacks callbacks = Callbacks::table(true);
    if (int rv = ngtcp2_conn_server_new(&core->conn, &initial.scid, &scid, &path, initial.version,
                                        &callbacks, &settings, &params, nullptr, core.get());
        rv != 0) {
        core->conn = nullptr;
        return unexpected(
            Error(std::string("cannot accept QUIC connection: ") + ngtcp2_strerror(rv)));
    }
    ngtcp2_conn_set_tls_native_handle(core->conn, core->tls_.get());
    if (auto h = core->host_.lock()) {
        for (const ngtcp2_cid& cid : {initial.dcid, scid}) {
            h->add_cid(cid, core);
            core->cids_.push_back(cid);
        }
    }
    return core;
}

// A Core that is still open when its last owner goes closes with application error 0 before the
// library state is freed. Then every id it registered leaves the host's table. Only a client
// closes its endpoint.
Core::~Core() {
    if (conn != nullptr) {
        if (phase != Phase::Closed) {
            ngtcp2_ccerr error;
            ngtcp2_ccerr_set_application_error(&error, 0, nullptr, 0);
            send_close_packet(error);
        }
        ngtcp2_conn_del(conn);
    }
    if (auto host = host_.lock()) {
        for (const auto& cid : cids_) host->remove_cid(cid);
    }
    if (!is_server) endpoint_->close();
}

// Writes the first flight under the lock, then starts the receive loop on the strand, so
// begin_receiving always runs there.
void Core::start_client() {
    {
        Lock lock(*this);
        flush();
    }
    net::post(endpoint_->strand(), [self = shared_from_this()] { self->begin_receiving(); });
}

// Each completion handles the packet, then reads up to 16 more directly, stopping at the first
// error, before waiting again. The handler keeps only a weak Core, so a dropped connection ends
// the loop, and keeps the Endpoint alive so that its buffer outlives the wait. Refused and reset
// errors do not stop the loop; a cancel or any other error ends it.
void Core::begin_receiving() {
    auto endpoint = endpoint_;
    endpoint->socket().async_receive_from(
        net::buffer(endpoint->buffer), endpoint->from,
        [endpoint, weak = weak_from_this()](boost::system::error_code ec, std::size_t size) {
            if (ec == net::error::operation_aborted) return;
            auto core = weak.lock();
            if (!core) return;
            if (ec && ec != net::error::connection_refused && ec != net::error::connection_reset) {
                return;
            }
            if (!ec) core->on_packet(endpoint->buffer.data(), size, endpoint->from);
            // Whatever else is queued already, without another trip through the reactor.
            for (int i = 0; i < 16; ++i) {
                boost::system::error_code more;
                size = endpoint->socket().receive_from(net::buffer(endpoint->buffer),
                                                       endpoint->from, 0, more);
                if (more) break;
                core->on_packet(endpoint->buffer.data(), size, endpoint->from);
            }
            core->begin_receiving();
        });
}

// ---- locking ----------------------------------------------------------------------------------

namespace {

// Runs `f` on the strand once the current handler is done. Without net::post's fork: on a strand
// marked as a continuation it runs next on this worker instead of waking another.
template <class F>
void run_later(const Strand& strand, F f) {
    net::require(strand, net::execution::blocking.never).execute(std::move(f));
}

}  // namespace

// Holds the Core's mutex. What must happen outside the lock is queued meanwhile in to_wake_,
// arrival_, timer_dirty_ and notify_host_.
Core::Lock::Lock(Core& core) : core_(core), lock_(core.mutex) {}

// Takes the queued work while still locked, unlocks, and only then acts. Waking waiters,
// notifying, scheduling update_timer and telling the host thus run with no lock held and may
// re-enter the Core. timer_posted_ keeps at most one update_timer queued.
Core::Lock::~Lock() {
    auto waiters = std::move(core_.to_wake_);
    core_.to_wake_.clear();
    // The timer is re-armed only when the connection must be woken earlier than it is set for:
    // a timer that fires early finds nothing due and is armed again then.
    bool post_timer = false;
    if (std::exchange(core_.timer_dirty_, false) && !core_.timer_posted_) {
        post_timer = core_.next_wakeup() < core_.armed_expiry_;
        if (post_timer) core_.timer_posted_ = true;
    }
    std::shared_ptr<ConnectionHost> host;
    if (std::exchange(core_.notify_host_, false)) host = core_.host_.lock();
    std::shared_ptr<runtime::ReadyNotifier> notifier;
    if (std::exchange(core_.arrival_, false)) notifier = core_.notifier;
    std::weak_ptr<Core> weak = core_.weak_from_this();
    Strand strand = core_.endpoint_->strand();
    lock_.unlock();

    for (auto& waiter : waiters) waiter->wake({});
    if (notifier) notifier->notify();
    if (post_timer) {
        run_later(strand, [weak] {
            if (auto core = weak.lock()) core->update_timer();
        });
    }
    if (host) host->ended(core_);
}

// Waiters only move to to_wake_ here; ~Lock wakes them after the mutex is released.
void Core::wake_all(WaitList& list) {
    while (!list.empty()) to_wake_.push_back(list.pop_front());
}

// Each writer's payload is the stream offset its write ends at, and writers wake in order as the
// library takes bytes. For example, with tx_taken 300, writers ending at 100 and 300 wake, while
// one ending at 400 keeps waiting.
void Core::wake_writer(StreamState& stream) {
    while (!stream.writers.empty()) {
        const auto* end = static_cast<const std::uint64_t*>(stream.writers.front_payload());
        if (*end > stream.tx_taken) break;
        to_wake_.push_back(stream.writers.pop_front());
    }
}

// ---- timer ------------------------------------------------------------------------------------

// The library paces what it sends, and after every packet asks to be woken within microseconds
// so that it may send the next. With nothing of ours waiting to go out, that wake-up would only
// find nothing to do, at the price of two system calls and a trip through the reactor for every
// packet: such an expiry is put off by this much. The library still paces each packet when it
// is written, and whatever else falls due in the meantime (an acknowledgement, a loss timer) is
// at most this late.
constexpr ngtcp2_duration kIdlePacingDelay = NGTCP2_MILLISECONDS;

// Never while closed. With stream bytes or datagrams queued, the library's expiry stands, since it
// may be their pacing slot. Otherwise an expiry less than kIdlePacingDelay away is put off to
// exactly that delay: one due in 50 microseconds becomes due in a millisecond, and one already
// past stays as it is.
ngtcp2_tstamp Core::next_wakeup() const {
    if (phase == Phase::Closed || conn == nullptr) return UINT64_MAX;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    if (!send_queue_.empty() || !datagrams_out.empty()) return expiry;
    const ngtcp2_tstamp now = timestamp();
    if (expiry > now && expiry - now < kIdlePacingDelay) return now + kIdlePacingDelay;
    return expiry;
}

// Runs on the strand. The wanted expiry is read and recorded under the mutex and the timer is
// armed outside it; UINT64_MAX cancels the timer. armed_expiry_ is what ~Lock compares with to
// decide whether an earlier wake-up must be scheduled.
void Core::update_timer() {
    ngtcp2_tstamp expiry = UINT64_MAX;
    {
        std::lock_guard lock(mutex);
        timer_posted_ = false;
        expiry = next_wakeup();
        armed_expiry_ = expiry;
    }
    if (expiry == UINT64_MAX) {
        timer_.cancel();
        return;
    }
    // Already due: handled at once, without a timer. A few rounds in a row at most, so that an
    // expiry that stays due cannot keep the strand to itself.
    if (expiry <= timestamp() && due_rounds_ < kMaxDueRounds) {
        ++due_rounds_;
        on_timer();
        return;
    }
    // A real wait is armed, so the count of due rounds starts again.
    due_rounds_ = 0;
    timer_.expires_at(steady_time(expiry));
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto core = weak.lock()) core->on_timer();
    });
}

void Core::on_timer() {
    // Clearing armed_expiry_ makes the next ~Lock schedule update_timer, because any real expiry
    // is then earlier. A library error ends the connection through fail; otherwise whatever the
    // expiry produced is written out.
    Lock lock(*this);
    armed_expiry_ = UINT64_MAX;
    if (phase == Phase::Closed) return;
    if (int rv = ngtcp2_conn_handle_expiry(conn, timestamp()); rv != 0) {
        fail(rv);
        return;
    }
    flush();
    timer_dirty_ = true;
}

// ---- packets in -------------------------------------------------------------------------------

void Core::on_packet(const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
    // Every datagram from the socket passes here under the lock. packet_arrival_ is set before
    // reading, so the callbacks that run inside ngtcp2_conn_read_pkt stamp streams with this
    // packet's time. note_lingering_streams runs before the result is checked, so the resets the
    // callbacks queued are settled either way.
    Lock lock(*this);
    if (phase == Phase::Closed) {
        // Our close went missing: the peer is still talking.
        if (!close_packet_.empty()) {
            endpoint_->send(reinterpret_cast<const std::uint8_t*>(close_packet_.data()),
                            close_packet_.size(), remote);
        }
        return;
    }
    const ngtcp2_path path{to_addr(endpoint_->local()), to_addr(from), nullptr};
    ngtcp2_pkt_info info{};
    const ngtcp2_tstamp now = timestamp();
    packet_arrival_ = steady_time(now);
    const int rv = ngtcp2_conn_read_pkt(conn, &path, &info, data, size, now);
    note_lingering_streams();
    if (rv != 0) {
        fail(rv);
        return;
    }
    // note_lingering_streams may have ended the connection.
    if (phase == Phase::Closed) return;
    // Once every packet that is already waiting has been read: one acknowledgement for them all.
    flush_soon();
}

// A reset closes at once every stream of the peer's that the library created for its bytes. One
// still open once the packet is read had a reset for its first frame: the library created it
// without marking its sending half, which a peer's unidirectional stream does not have, as done,
// so it keeps the stream until the connection ends.
void Core::note_lingering_streams() {
    // Settles the resets queued while one packet was read. A reset peer stream still open counts
    // as lingering and may be forgotten now. A late id not yet closed counts as lingering too and
    // gives its place back. Once more than kMaxLingeringStreams have lingered, the connection is
    // closed with INTERNAL_ERROR and that message.
    if (just_reset_.empty() && just_reset_late_.empty()) return;
    auto reset = std::move(just_reset_);
    just_reset_.clear();
    for (auto& s : reset) {
        if (s->closed || s->lingers) continue;
        s->lingers = true;
        ++peer_uni_lingering_;
        forget_if_done(*s);
    }
    auto late = std::move(just_reset_late_);
    just_reset_late_.clear();
    for (const std::int64_t id : late) {
        if (!late_uni_.contains(id)) continue;  // closed by the reset
        ++peer_uni_lingering_;
        settle_late_stream(id);
    }
    if (phase == Phase::Closed || peer_uni_lingering_ <= kMaxLingeringStreams) return;
    const std::string message = "more than " + std::to_string(kMaxLingeringStreams) +
                                " streams reset before their first byte";
    ngtcp2_ccerr error;
    ngtcp2_ccerr_default(&error);
    ngtcp2_ccerr_set_transport_error(&error, NGTCP2_INTERNAL_ERROR,
                                     reinterpret_cast<const std::uint8_t*>(message.data()),
                                     message.size());
    send_close_packet(error);
    CloseReason why;
    why.kind = CloseReason::Kind::Failed;
    why.code = NGTCP2_INTERNAL_ERROR;
    why.reason = message;
    why.message = "QUIC error: " + message;
    end(std::move(why));
}

// ---- packets out ------------------------------------------------------------------------------

void Core::flush() {
    // Writes packets until the library has nothing more, congestion stops it, or kMaxBurst packets
    // have gone out; in the last case the rest is posted to run after other strand work. Queued
    // datagrams go first. Then streams take turns from send_queue_, and streams blocked by flow
    // control are set aside and queued again at the end so they cannot spin the loop.
    if (phase == Phase::Closed || conn == nullptr) return;
    std::array<std::uint8_t, kMaxPacket> buffer;
    // The library's limit for the path, never more than the stack buffer.
    const std::size_t size = std::min(kMaxPacket, ngtcp2_conn_get_max_tx_udp_payload_size(conn));
    const ngtcp2_tstamp now = timestamp();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    std::vector<std::shared_ptr<StreamState>> blocked;
    int packets = 0;
    bool more = false;

    while (packets < kMaxBurst) {
        if (!datagrams_out.empty()) {
            auto& payload = datagrams_out.front();
            ngtcp2_vec vec{reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()};
            int accepted = 0;
            // Like small stream messages, datagrams share packets.
            const ngtcp2_ssize n =
                ngtcp2_conn_writev_datagram(conn, &ps.path, &info, buffer.data(), size, &accepted,
                                            NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, 1, now);
            // A datagram the library rejects as invalid, or cannot send in the current state, is
            // dropped so it never blocks the queue. An accepted one leaves the queue whether its
            // packet went out or is still being packed (WRITE_MORE).
            if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE || accepted) {
                datagram_out_bytes -= payload.size();
                datagrams_out.pop_front();
            }
            if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE ||
                n == NGTCP2_ERR_WRITE_MORE)
                continue;
            if (n < 0) {
                fail(static_cast<int>(n));
                return;
            }
            if (n == 0) {
                // One that no longer fits any packet would hold up everything behind it.
                if (!accepted && payload.size() > max_datagram_size()) {
                    datagram_out_bytes -= payload.size();
                    datagrams_out.pop_front();
                    continue;
                }
                break;  // congestion: nothing goes out now
            }
            endpoint_->send(buffer.data(), static_cast<std::size_t>(n), remote);
            ++packets;
            continue;
        }

        std::shared_ptr<StreamState> s;
        // Entries for streams that closed, failed or have nothing left are dropped. in_send_queue
        // is cleared for each one taken, so queue_for_sending can add it again.
        while (!send_queue_.empty()) {
            s = std::move(send_queue_.front());
            send_queue_.pop_front();
            s->in_send_queue = false;
            if (!s->closed && !s->tx_reset && !s->tx_error && s->tx_pending()) break;
            s.reset();
        }
        std::array<ngtcp2_vec, 16> vecs;
        std::size_t count = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        if (s) {
            // tx holds written chunks from tx_front on, including bytes the library took but the
            // peer has not acknowledged, and only the part past tx_taken is offered. For example,
            // with tx_front 0, chunks of 100 and 200 and tx_taken 150, the first chunk is skipped,
            // the second is offered from its 50th byte, and covered becomes 300.
            std::uint64_t start = s->tx_front;
            std::uint64_t covered = s->tx_taken;
            for (auto& chunk : s->tx) {
                const std::uint64_t end = start + chunk.size();
                if (end > s->tx_taken) {
                    const std::uint64_t skip = s->tx_taken > start ? s->tx_taken - start : 0;
                    vecs[count++] = {reinterpret_cast<std::uint8_t*>(chunk.data()) + skip,
                                     static_cast<std::size_t>(chunk.size() - skip)};
                    covered = end;
                    // At most 16 vectors per call; covered then falls short of tx_end, so the FIN
                    // waits for a later call.
                    if (count == vecs.size()) break;
                }
                start = end;
            }
            // The FIN may ride only with the last bytes.
            if (s->fin_wanted && covered == s->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            // Small messages on streams of their own share packets: the library says when one
            // is full, and a call for no stream ends the packet.
            flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
        }
        // With no stream, the call only writes what the library has of its own, such as
        // acknowledgements, and ends a packet being packed.
        ngtcp2_ssize taken = -1;
        const ngtcp2_ssize n =
            ngtcp2_conn_writev_stream(conn, &ps.path, &info, buffer.data(), size, &taken, flags,
                                      s ? s->id : -1, vecs.data(), count, now);
        // Flow control holds this stream back; it is set aside until the loop ends so the next
        // stream gets a turn.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            blocked.push_back(std::move(s));
            continue;
        }
        // The peer stopped the stream or the library no longer has it. Writers wake to the error
        // and the stream is not queued again.
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
            s->tx_error = "stream stopped by peer";
            wake_all(s->writers);
            continue;
        }
        const bool packing = n == NGTCP2_ERR_WRITE_MORE;
        if (n < 0 && !packing) {
            fail(static_cast<int>(n));
            return;
        }
        // taken is the number of bytes the library took from the vectors, or -1 when it took none.
        if (s) {
            if (taken > 0) {
                s->tx_taken += static_cast<std::uint64_t>(taken);
                wake_writer(*s);
            }
            if (taken >= 0 && (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_taken == s->tx_end) {
                s->fin_taken = true;
            }
            if (s->tx_pending()) {
                s->in_send_queue = true;
                // A stream the packet had no room for goes first next time.
                if (n == 0 || taken < 0) {
                    send_queue_.push_front(s);
                } else {
                    send_queue_.push_back(s);
                }
            }
        }
        // WRITE_MORE: the packet still has room, so the next stream or datagram is packed into it
        // before it is sent.
        if (packing) continue;
        if (n == 0) break;
        endpoint_->send(buffer.data(), static_cast<std::size_t>(n), remote);
        ++packets;
        more = packets == kMaxBurst;
    }
    for (auto& s : blocked) queue_for_sending(s);
    // Tells the library when this burst went out, for its pacing. timer_dirty_ then lets ~Lock
    // schedule update_timer if the next expiry moved earlier.
    ngtcp2_conn_update_pkt_tx_time(conn, now);
    timer_dirty_ = true;
    if (more) {
        net::post(endpoint_->strand(), [weak = weak_from_this()] {
            if (auto core = weak.lock()) {
                Lock lock(*core);
                core->flush();
            }
        });
    }
}

// At most one flush is queued, and it runs after the current handler, so everything queued
// meanwhile goes out together, for example the acknowledgement for several received packets.
void Core::flush_soon() {
    if (flush_posted_) return;
    flush_posted_ = true;
    run_later(endpoint_->strand(), [weak = weak_from_this()] {
        auto core = weak.lock();
        if (!core) return;
        Lock lock(*core);
        core->flush_posted_ = false;
        core->flush();
    });
}

// The close packet is kept so that on_packet can repeat it to a peer that is still talking. When
// the library writes nothing, nothing is kept or sent.
void Core::send_close_packet(const ngtcp2_ccerr& error) {
    std::array<std::uint8_t, kMaxPacket> buffer;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &info, buffer.data(),
                                                              buffer.size(), &error, timestamp());
    if (n <= 0) return;
    close_packet_.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
    endpoint_->send(buffer.data(), static_cast<std::size_t>(n), remote);
}

// ---- the end of a connection ------------------------------------------------------------------

void Core::fail(int liberr) {
    // Turns a library error into the CloseReason that the connection's operations report, and
    // decides whether a CONNECTION_CLOSE goes out. None is sent when the peer closed or reset the
    // connection, when the idle or handshake time ran out, or when the library dropped it.
    // Otherwise a TLS alert or the library error is sent before end().
    CloseReason reason;
    ngtcp2_ccerr error;
    ngtcp2_ccerr_default(&error);
    bool send = true;
    switch (liberr) {
        case NGTCP2_ERR_DRAINING: {
            send = false;
            // The close the peer sent, as the library recorded it.
            const ngtcp2_ccerr& peer = *ngtcp2_conn_get_ccerr(conn);
            if (peer_reset_) {
                reason.kind = CloseReason::Kind::Reset;
                reason.message = "connection reset by peer";
                break;
            }
            reason.kind = CloseReason::Kind::Peer;
            reason.code = peer.error_code;
            if (peer.reason != nullptr) {
                reason.reason.assign(reinterpret_cast<const char*>(peer.reason), peer.reasonlen);
            }
            if (peer.type == NGTCP2_CCERR_TYPE_APPLICATION) {
                reason.application = true;
                reason.message = with_reason("connection closed by peer with application error " +
                                                 std::to_string(peer.error_code),
                                             reason.reason);
            } else if (peer.error_code == NGTCP2_NO_ERROR) {
                reason.message = with_reason("connection closed by peer", reason.reason);
            } else if ((peer.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
                const auto alert = static_cast<gnutls_alert_description_t>(peer.error_code & 0xff);
                const char* name = gnutls_alert_get_name(alert);
                reason.message = with_reason(
                    std::string("connection closed by peer: TLS alert: ") +
                        (name != nullptr ? name : std::to_string(peer.error_code & 0xff)),
                    reason.reason);
            } else {
                reason.message = with_reason(
                    "connection closed by peer with transport error " + hex(peer.error_code),
                    reason.reason);
            }
            break;
        }
        case NGTCP2_ERR_IDLE_CLOSE:
            send = false;
            reason.kind = CloseReason::Kind::TimedOut;
            reason.message = "connection timed out";
            break;
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
            send = false;
            reason.kind = CloseReason::Kind::TimedOut;
            reason.message = "handshake timed out";
            break;
        // Left with the default kind, Failed.
        case NGTCP2_ERR_DROP_CONN:
            send = false;
            reason.message = "connection dropped";
            break;
        case NGTCP2_ERR_CRYPTO: {
            // A client reports the detail from client_handshake_failure. The close carries the
            // library's alert when it has one, else the library error.
            const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
            reason.message =
                is_server ? "TLS handshake failed" : client_handshake_failure(tls_.get(), alert);
            if (alert != 0) {
                ngtcp2_ccerr_set_tls_alert(&error, alert, nullptr, 0);
            } else {
                ngtcp2_ccerr_set_liberr(&error, liberr, nullptr, 0);
            }
            break;
        }
        case NGTCP2_ERR_CALLBACK_FAILURE:
            // failure_ is set by handshake_completed on an ALPN mismatch, so the close carries
            // no_application_protocol.
            if (failure_) {
                reason.message = *failure_;
                ngtcp2_ccerr_set_tls_alert(&error, kNoApplicationProtocol, nullptr, 0);
                break;
            }
            [[fallthrough]];
        default:
            reason.message = std::string("QUIC error: ") + ngtcp2_strerror(liberr);
            ngtcp2_ccerr_set_liberr(&error, liberr, nullptr, 0);
            break;
    }
    if (send) send_close_packet(error);
    end(std::move(reason));
}

void Core::close_locally(std::uint64_t code, std::string_view reason) {
    // What the application queued before closing, and had not yet gone out with its handler,
    // goes ahead of the close (nothing is sent once the connection has ended).
    flush();
    // flush may itself have ended the connection on a library error; then that reason stands.
    if (phase == Phase::Closed) return;
    ngtcp2_ccerr error;
    ngtcp2_ccerr_default(&error);
    ngtcp2_ccerr_set_application_error(
        &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    send_close_packet(error);
    CloseReason why;
    why.kind = CloseReason::Kind::Local;
    why.application = true;
    why.code = code;
    why.reason = std::string(reason);
    why.message = with_reason(
        "connection closed locally with application error " + std::to_string(code), why.reason);
    end(std::move(why));
}

void Core::end(CloseReason reason) {
    // Only the first call acts, so the first reason wins. Every waiter wakes to find phase Closed,
    // unsent stream and datagram data is dropped, and the notifier is told. A server's host learns
    // of the end from ~Lock, and the rescheduled timer is cancelled because next_wakeup is
    // UINT64_MAX once closed.
    if (phase == Phase::Closed) return;
    phase = Phase::Closed;
    close_reason = std::move(reason);
    wake_all(handshake_waiters);
    wake_all(datagram_waiters);
    wake_all(uni_waiters);
    wake_all(bidi_waiters);
    wake_all(open_waiters);
    for (auto& [id, s] : streams_) {
        wake_all(s->readers);
        wake_all(s->writers);
    }
    send_queue_.clear();
    datagrams_out.clear();
    datagram_out_bytes = 0;
    mark_arrival();
    notify_host_ = is_server;
    timer_dirty_ = true;
}

// ---- streams ----------------------------------------------------------------------------------

namespace {

// What a drained receive buffer may keep for the next bytes.
constexpr std::size_t kKeptReceiveBuffer = 64 * 1024;

}  // namespace

// rx holds unread bytes from rx_pos on. When the new bytes do not fit the capacity, the bytes
// already read are discarded. This is done in place when the unread bytes plus the new ones fit;
// otherwise a new buffer is reserved at the larger of that need and double the capacity, the
// doubling capped at kStreamWindow. For example, capacity 1000, 900 stored, 300 of them unread,
// 500 arriving: 800 fits, so the 600 read bytes are erased in place.
void StreamState::append_rx(const std::uint8_t* data, std::size_t size) {
    if (rx.size() + size > rx.capacity()) {
        const std::size_t need = rx_available() + size;
        if (need <= rx.capacity()) {
            rx.erase(0, rx_pos);
        } else {
            std::string grown;
            grown.reserve(std::max(need, std::min<std::size_t>(2 * rx.capacity(), kStreamWindow)));
            grown.append(rx, rx_pos);
            rx.swap(grown);
        }
        rx_pos = 0;
    }
    rx.append(reinterpret_cast<const char*>(data), size);
}

// Large buffers are freed; small ones keep their capacity for the next bytes.
void StreamState::clear_rx() {
    if (rx.capacity() > kKeptReceiveBuffer) {
        std::string().swap(rx);
    } else {
        rx.clear();
    }
    rx_pos = 0;
}

std::shared_ptr<StreamState> Core::stream(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

// Makes the record for a peer's stream when it is first seen. A bidirectional one is queued for
// accept as it appears. A unidirectional id at or below the highest seen gets nothing. Otherwise
// that id and every lower unseen one of its kind get records, queued in id order, and the record
// for `id` is returned.
std::shared_ptr<StreamState> Core::open_remote_stream(std::int64_t id) {
    if (auto known = stream(id)) return known;
    const bool bidi = ngtcp2_is_bidi_stream(id) != 0;
    auto& seen = peer_streams_seen_[bidi ? 0 : 1];
    if (bidi) {
        seen = std::max(seen, id);
        auto s = std::make_shared<StreamState>(id, true, true);
        s->last_arrival = packet_arrival_;
        streams_.emplace(id, s);
        incoming_bidi.push_back(s);
        wake_all(bidi_waiters);
        mark_arrival();
        return s;
    }
    if (id <= seen) return nullptr;
    // Opening a stream opens every lower one of its kind that was not open yet. They are handed
    // out in the order of their ids, so a stream whose first bytes a later one overtook on the
    // way keeps its place. (A peer's bidirectional stream is not made ahead of its first bytes:
    // the library must know a stream before anything is written to it.)
    std::shared_ptr<StreamState> s;
    // Ids of one kind step by 4 and share their low two bits, so the first is id & 3. For example,
    // seen 3 and id 15 make records 7, 11 and 15.
    for (std::int64_t next = seen < 0 ? (id & 3) : seen + 4; next <= id; next += 4) {
        s = std::make_shared<StreamState>(next, true, false);
        s->last_arrival = packet_arrival_;
        streams_.emplace(next, s);
        incoming_uni.push_back(s);
    }
    seen = id;
    wake_all(uni_waiters);
    mark_arrival();
    return s;
}

// Finds the record of a peer's stream the library reports on, creating unidirectional records only
// beyond the highest id seen; anything else without a record gives null.
std::shared_ptr<StreamState> Core::known_remote_stream(std::int64_t id) {
    if (auto known = stream(id)) return known;
    // A peer's bidirectional stream has its record from its announcement only; one the peer
    // reset before its first byte is never handed out.
    if (ngtcp2_is_bidi_stream(id)) return nullptr;
    // Lower ids are records still, or streams both sides are done with.
    if (id <= peer_streams_seen_[1]) return nullptr;
    return open_remote_stream(id);
}

// A local stream is known to the library from the start, so stop_rx may send STOP_SENDING for it
// at once.
std::shared_ptr<StreamState> Core::add_local_stream(std::int64_t id, bool bidi) {
    auto s = std::make_shared<StreamState>(id, bidi, true);
    s->known = true;
    streams_.emplace(id, s);
    return s;
}

// in_send_queue keeps a stream in send_queue_ at most once.
void Core::queue_for_sending(const std::shared_ptr<StreamState>& stream) {
    if (stream->in_send_queue) return;
    stream->in_send_queue = true;
    send_queue_.push_back(stream);
}

// Stream credit goes back as the application reads. The stamp uses the clock rather than a packet
// time because no packet caused it. For example, with rx_limit 1000 and rx_received 1000, giving
// 200 restamps last_arrival and raises the limit to 1200.
void Core::give_credit(StreamState& stream, std::uint64_t bytes) {
    if (phase == Phase::Closed || bytes == 0 || stream.closed) return;
    // A peer that had used all the room the stream gave it was held back by this side, not
    // silent: its time without news starts again now.
    if (stream.rx_received >= stream.rx_limit)
        stream.last_arrival = std::chrono::steady_clock::now();
    stream.rx_limit += bytes;
    ngtcp2_conn_extend_max_stream_offset(conn, stream.id, bytes);
}

// Connection credit, returned by recv_stream_data as bytes arrive.
void Core::extend_connection(std::uint64_t bytes) {
    if (phase == Phase::Closed || bytes == 0) return;
    ngtcp2_conn_extend_max_offset(conn, bytes);
}

void Core::stop_rx(StreamState& stream, std::uint64_t code) {
    // Acts once per stream. Buffered bytes go and readers wake at once. STOP_SENDING is sent only
    // while the library knows the stream and it is still receiving; otherwise recv_stream_data
    // sends it when bytes come.
    if (stream.rx_released) return;
    stream.rx_released = true;
    stream.clear_rx();
    wake_all(stream.readers);
    if (phase == Phase::Closed) return;
    // A stream the library has not heard of yet is asked to stop once its bytes come.
    if (stream.known && !stream.closed && !stream.rx_fin && !stream.rx_reset) {
        ngtcp2_conn_shutdown_stream_read(conn, 0, stream.id, code);
        stream.stop_sent = true;
    }
    flush_soon();
}

// The receiving handle is gone: reading stops with code 0, and a peer stream's record is forgotten
// if the library is done with it too.
void Core::release_rx(StreamState& stream) {
    stop_rx(stream, 0);
    stream.rx_handle_gone = true;
    if (conn != nullptr && !ngtcp2_conn_is_local_stream(conn, stream.id)) forget_if_done(stream);
}

void Core::forget_if_done(StreamState& stream) {
    // A record goes only once its handle is gone and the library is done with the stream: closed,
    // lingering after a reset, or never announced to it.
    if (!(stream.closed || stream.lingers || !stream.known) || !stream.rx_handle_gone) return;
    // Until both are done, the peer may not open another stream in its place: so what the
    // library and the application hold of a peer's streams stays within the limit announced.
    // Whatever comes later for a stream forgotten here finds no record, so its place goes back
    // only this once.
    if (!stream.credited) {
        stream.credited = true;
        give_place_back(ngtcp2_is_bidi_stream(stream.id) != 0);
    }
    streams_.erase(stream.id);
}

// Raises the peer's allowance by one and sends the update soon. While late streams are owed, a
// returned unidirectional place only pays one of them off instead of raising the limit.
void Core::give_place_back(bool bidi) {
    if (phase == Phase::Closed) return;
    if (bidi) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else if (uni_places_owed_ > 0) {
        --uni_places_owed_;  // taken by a late stream the library still holds
        return;
    } else {
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
    flush_soon();
}

void Core::note_late_stream(std::int64_t id) {
    // Each late id is counted once, however many callbacks report it.
    if (late_uni_.insert(id).second) ++uni_places_owed_;
}

void Core::settle_late_stream(std::int64_t id) {
    // Gives the place back only for an id still held as late, so each late id settles once.
    if (late_uni_.erase(id) == 0) return;
    give_place_back(false);
}

// A snapshot of the peer's unidirectional bookkeeping: records held, announcements, closes,
// lingering and late streams, ids opened so far and the limit granted. Opened counts every id up
// to the highest seen; for example, a highest id of 14 gives 14 >> 2, plus 1, which is 4 (ids 2,
// 6, 10 and 14).
Core::PeerStreamCounts Core::peer_uni_counts() const {
    PeerStreamCounts counts;
    for (const auto& [id, s] : streams_) {
        if (!ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id)) ++counts.records;
    }
    counts.announced = peer_uni_announced_;
    counts.closed = peer_uni_closed_;
    counts.lingering = peer_uni_lingering_;
    counts.late = late_uni_.size();
    const std::int64_t seen = peer_streams_seen_[1];
    counts.opened = seen < 0 ? 0 : static_cast<std::uint64_t>(seen >> 2) + 1;
    counts.limit = peer_uni_limit_;
    return counts;
}

std::size_t Core::max_datagram_size() const {
    // Zero until established, or when the peer takes no datagrams. Otherwise it is the path's
    // payload size less a worst-case header, tag and frame head, capped by the peer's frame limit
    // less 5. For example, a 1200-byte path and an 8-byte destination id leave 1200 - 34 = 1166,
    // and a frame limit of 1000 caps that at 995.
    if (phase != Phase::Established) return 0;
    const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn);
    if (params == nullptr || params->max_datagram_frame_size == 0) return 0;
    // Short header (flags, destination id, longest packet number), the AEAD tag, and the
    // DATAGRAM frame's type and length.
    const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn)->datalen + 4 + 16 + 1 + 4;
    const std::size_t packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    const std::size_t in_packet = packet > overhead ? packet - overhead : 0;
    const std::size_t in_frame =
        params->max_datagram_frame_size > 5 ? params->max_datagram_frame_size - 5 : 0;
    return std::min(in_packet, static_cast<std::size_t>(in_frame));
}

}  // namespace ladderscope::quic::detail
