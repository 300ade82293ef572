#pragma once

// GnuTLS sessions for QUIC: TLS 1.3 only, one ALPN id, and for clients the verification of the
// server's chain and name against the trusted roots.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gnutls/gnutls.h>

#include "common/error.hpp"

namespace ladderscope::quic::detail {

struct CredentialsFree {
    void operator()(gnutls_certificate_credentials_t c) const {
        gnutls_certificate_free_credentials(c);
    }
};
struct SessionFree {
    void operator()(gnutls_session_t s) const { gnutls_deinit(s); }
};

// A session must not outlive the credentials it was given.
using Credentials =
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsFree>;
using Session = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionFree>;

// Trust: the PEM file named by SSL_CERT_FILE when that is set, else the system's roots.
Expected<std::shared_ptr<Credentials>, Error> client_credentials();
Expected<std::shared_ptr<Credentials>, Error> server_credentials(const std::string& cert_pem,
                                                                 const std::string& key_pem);

// What a client checks the server's certificate against; GnuTLS keeps pointers into it for the
// session's whole life.
struct VerifyTarget {
    std::string name;
    unsigned char ip[16] = {};
    gnutls_typed_vdata_st data[2] = {};
};

struct TlsSession {
    std::shared_ptr<Credentials> credentials;
    std::unique_ptr<VerifyTarget> target;
    Session session;  // declared last, so that it goes first

    gnutls_session_t get() const { return session.get(); }
};

// Not yet tied to a QUIC connection: the caller sets the session pointer (an
// ngtcp2_crypto_conn_ref) before the handshake starts. A server name that is the text of an IP
// address is matched against the certificate's IP addresses and sent without SNI; any other is
// a DNS name, sent as SNI and matched against the certificate's names.
Expected<TlsSession, Error> client_session(std::shared_ptr<Credentials> credentials,
                                           const std::string& server_name, std::string_view alpn);
Expected<TlsSession, Error> server_session(std::shared_ptr<Credentials> credentials,
                                           std::string_view alpn);

// The ALPN id the handshake settled on; empty when none.
std::string negotiated_alpn(gnutls_session_t session);

// Why a client's handshake failed inside TLS: the certificate check's findings when it failed,
// else the alert this side raised (0: none).
std::string client_handshake_failure(gnutls_session_t session, unsigned alert);

// The signature schemes a client announces, in order, by their GnuTLS names.
std::vector<std::string> client_signature_schemes();

}  // namespace ladderscope::quic::detail
