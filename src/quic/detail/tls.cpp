/*
 * Builds GnuTLS credentials and sessions set up for QUIC. The credential loaders fill a shared
 * certificate-credentials object with trust roots or a server key pair, and new_session turns
 * those credentials into a session limited by a priority string, hooked to ngtcp2's GnuTLS crypto
 * callbacks and bound to one mandatory ALPN id. client_session also records what the server's
 * certificate is checked against, in a heap VerifyTarget whose address stays fixed. The remaining
 * functions read results back out of a session: the chosen ALPN id, a readable reason for a failed
 * client handshake, and the client's signature schemes.
 */
#include "quic/detail/tls.hpp"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdlib>
#include <cstring>

#include <boost/asio/ip/address.hpp>

namespace ladderscope::quic::detail {

namespace {

// QUIC carries TLS 1.3 only, and its handshake has no use for the middlebox compatibility
// records. The client names its signature schemes in the order it prefers them.
constexpr const char* kClientPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:"
    "+SIGN-RSA-SHA256:+SIGN-RSA-SHA384:+SIGN-RSA-SHA512:"
    "+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP521R1-SHA512:"
    "+SIGN-RSA-PSS-RSAE-SHA256:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA512:"
    "+SIGN-EdDSA-Ed25519:+SIGN-EdDSA-Ed448:"
    "%DISABLE_TLS13_COMPAT_MODE";
// The server takes the same TLS 1.3-only limit but keeps GnuTLS's default set of signature
// schemes.
constexpr const char* kServerPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// Joins a context and GnuTLS's text for a negative return code, giving a message such as "cannot
// set ALPN: " followed by the library's explanation.
Error gnutls_failure(const std::string& what, int rc) {
    return Error(what + ": " + gnutls_strerror(rc));
}

// The raw handle is wrapped in the Credentials deleter at once, so every caller's later failure
// path frees it. When allocation fails, nothing is owned.
Expected<std::shared_ptr<Credentials>, Error> allocate_credentials() {
    gnutls_certificate_credentials_t raw = nullptr;
    if (int rc = gnutls_certificate_allocate_credentials(&raw); rc < 0) {
        return unexpected(gnutls_failure("cannot allocate TLS credentials", rc));
    }
    return std::make_shared<Credentials>(raw);
}

// The datum only borrows: it points at the view's bytes without copying them, so the text must
// outlive every use of the datum. The const_cast is needed because gnutls_datum_t has a non-const
// data pointer.
gnutls_datum_t datum(std::string_view text) {
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
            static_cast<unsigned>(text.size())};
}

// Ties the session to QUIC and to one ALPN id, which both sides insist on.
Expected<Session, Error> new_session(unsigned flags, const char* priority,
                                     gnutls_certificate_credentials_t credentials,
                                     std::string_view alpn) {
    gnutls_session_t raw = nullptr;
    // GNUTLS_NO_END_OF_EARLY_DATA is added to every session because QUIC does not carry the TLS
    // EndOfEarlyData message.
    if (int rc = gnutls_init(&raw, flags | GNUTLS_NO_END_OF_EARLY_DATA); rc < 0) {
        return unexpected(gnutls_failure("cannot create TLS session", rc));
    }
    // Ownership is taken here, so each early return below deinitialises the half-configured
    // session.
    Session session(raw);
    const char* where = nullptr;
    if (int rc = gnutls_priority_set_direct(raw, priority, &where); rc < 0) {
        return unexpected(gnutls_failure("cannot set TLS priorities", rc));
    }
    // The GNUTLS_SERVER bit chooses which set of ngtcp2 hooks is installed. These calls report
    // success as 0, unlike the negative error codes GnuTLS uses.
    const int quic = (flags & GNUTLS_SERVER) ? ngtcp2_crypto_gnutls_configure_server_session(raw)
                                             : ngtcp2_crypto_gnutls_configure_client_session(raw);
    if (quic != 0) return unexpected(Error("cannot prepare the TLS session for QUIC"));
    if (int rc = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, credentials); rc < 0) {
        return unexpected(gnutls_failure("cannot set TLS credentials", rc));
    }
    gnutls_datum_t protocol = datum(alpn);
    // With GNUTLS_ALPN_MANDATORY the handshake is aborted when the peer offers no matching
    // protocol, so a session only ever completes on this single id.
    if (int rc = gnutls_alpn_set_protocols(raw, &protocol, 1, GNUTLS_ALPN_MANDATORY); rc < 0) {
        return unexpected(gnutls_failure("cannot set ALPN", rc));
    }
    return session;
}

// Removes only trailing spaces and newlines, so the verification printout ends cleanly after being
// joined with ": ". A string that is all blanks becomes empty.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
}

}  // namespace

// When SSL_CERT_FILE is set and non-empty, only that PEM file is loaded and the system store is
// skipped; an empty value counts as unset. Both loaders return a count of certificates on success,
// so only negative results are errors.
Expected<std::shared_ptr<Credentials>, Error> client_credentials() {
    auto credentials = allocate_credentials();
    if (!credentials) return credentials;
    auto* raw = credentials.value()->get();
    const char* file = std::getenv("SSL_CERT_FILE");
    if (file != nullptr && *file != '\0') {
        if (int rc = gnutls_certificate_set_x509_trust_file(raw, file, GNUTLS_X509_FMT_PEM);
            rc < 0) {
            return unexpected(
                gnutls_failure(std::string("cannot load trusted certificates from ") + file, rc));
        }
    } else if (int rc = gnutls_certificate_set_x509_system_trust(raw); rc < 0) {
        return unexpected(gnutls_failure("cannot load the system's trusted certificates", rc));
    }
    return credentials;
}

// Takes a PEM certificate chain and its private key. Any parse failure or key mismatch is reported
// as the single error "invalid server certificate or key".
Expected<std::shared_ptr<Credentials>, Error> server_credentials(const std::string& cert_pem,
                                                                 const std::string& key_pem) {
    auto credentials = allocate_credentials();
    if (!credentials) return credentials;
    gnutls_datum_t cert = datum(cert_pem);
    gnutls_datum_t key = datum(key_pem);
    if (int rc = gnutls_certificate_set_x509_key_mem(credentials.value()->get(), &cert, &key,
                                                     GNUTLS_X509_FMT_PEM);
        rc < 0) {
        return unexpected(gnutls_failure("invalid server certificate or key", rc));
    }
    return credentials;
}

Expected<TlsSession, Error> client_session(std::shared_ptr<Credentials> credentials,
                                           const std::string& server_name, std::string_view alpn) {
    auto session = new_session(GNUTLS_CLIENT, kClientPriority, credentials->get(), alpn);
    if (!session) return unexpected(session.error());
    auto* raw = session.value().get();
    // VerifyTarget lives on the heap so that the pointers GnuTLS keeps into name and ip stay valid
    // when the TlsSession itself is moved.
    auto target = std::make_unique<VerifyTarget>();
    target->name = server_name;

    // One list of checks whichever form the name takes: the name, and the purpose a server's
    // certificate must be issued for.
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(server_name, ec);
    if (!ec) {
        unsigned size = 0;
        if (ip.is_v4()) {
            const auto bytes = ip.to_v4().to_bytes();
            // ip has room for 16 bytes, enough for either family; size records 4 or 16, so only
            // the filled bytes are compared.
            std::memcpy(target->ip, bytes.data(), bytes.size());
            size = static_cast<unsigned>(bytes.size());
        } else {
            const auto bytes = ip.to_v6().to_bytes();
            std::memcpy(target->ip, bytes.data(), bytes.size());
            size = static_cast<unsigned>(bytes.size());
        }
        target->data[0] = {GNUTLS_DT_IP_ADDRESS, target->ip, size};
    } else {
        // SNI is set only in this branch, so a name that is an IP literal is never sent as SNI.
        if (int rc = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, target->name.data(),
                                            target->name.size());
            rc < 0) {
            return unexpected(gnutls_failure("invalid server name '" + server_name + "'", rc));
        }
        // The size is 0 here, unlike the IP entry, and the name's data() is NUL-terminated, so
        // GnuTLS reads the hostname up to its terminator.
        target->data[0] = {GNUTLS_DT_DNS_HOSTNAME,
                           reinterpret_cast<unsigned char*>(target->name.data()), 0};
    }
    // The second entry requires the certificate to allow TLS server use. The count of 2 passed
    // below must match the number of entries filled.
    target->data[1] = {
        GNUTLS_DT_KEY_PURPOSE_OID,
        reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0};
    gnutls_session_set_verify_cert2(raw, target->data, 2, 0);
    // Because of TlsSession's member order, the session is destroyed before the target and the
    // credentials it points into.
    return TlsSession{std::move(credentials), std::move(target), std::move(session.value())};
}

Expected<TlsSession, Error> server_session(std::shared_ptr<Credentials> credentials,
                                           std::string_view alpn) {
    // GNUTLS_NO_AUTO_SEND_TICKET stops GnuTLS from sending session tickets on its own once the
    // handshake completes.
    auto session = new_session(GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET, kServerPriority,
                               credentials->get(), alpn);
    if (!session) return unexpected(session.error());
    return TlsSession{std::move(credentials), nullptr, std::move(session.value())};
}

std::string negotiated_alpn(gnutls_session_t session) {
    gnutls_datum_t selected{};
    // A negative return, as when no protocol was negotiated, yields an empty string. On success
    // the bytes are copied out of the session's memory.
    if (gnutls_alpn_get_selected_protocol(session, &selected) < 0) return {};
    return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

std::string client_handshake_failure(gnutls_session_t session, unsigned alert) {
    // The certificate check's findings take precedence over any alert, and a status of 0 sends the
    // code on to the alert branch. The printed status is a buffer GnuTLS allocates; it is copied
    // and trimmed, then freed with gnutls_free.
    if (const unsigned status = gnutls_session_get_verify_cert_status(session); status != 0) {
        gnutls_datum_t out{};
        std::string text = "TLS handshake failed: certificate verification failed";
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) >= 0) {
            text += ": " + trimmed(std::string(reinterpret_cast<const char*>(out.data), out.size));
            gnutls_free(out.data);
        }
        return text;
    }
    if (alert != 0) {
        // An alert code GnuTLS has no name for falls back to its decimal number, giving text such
        // as "TLS alert: 250".
        const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
        return std::string("TLS handshake failed: TLS alert: ") +
               (name != nullptr ? name : std::to_string(alert));
    }
    return "TLS handshake failed";
}

// Parses kClientPriority into a temporary priority cache and lists the signature algorithms it
// enables, in its order. A parse failure returns an empty list, and a non-positive count skips the
// loop.
std::vector<std::string> client_signature_schemes() {
    gnutls_priority_t priority = nullptr;
    std::vector<std::string> names;
    if (gnutls_priority_init(&priority, kClientPriority, nullptr) < 0) return names;
    const unsigned* list = nullptr;
    const int count = gnutls_priority_sign_list(priority, &list);
    for (int i = 0; i < count; ++i) {
        names.emplace_back(gnutls_sign_get_name(static_cast<gnutls_sign_algorithm_t>(list[i])));
    }
    gnutls_priority_deinit(priority);
    return names;
}

}  // namespace ladderscope::quic::detail
