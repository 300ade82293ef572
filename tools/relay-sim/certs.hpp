#pragma once

// Throw-away certificate authorities and the server certificates they sign, made with OpenSSL:
// the QUIC feed's at start-up (clients trust the authority's PEM, for instance through
// SSL_CERT_FILE, and nothing else ever signed by it exists), and the tests' TLS peers'.

#include <string>
#include <vector>

namespace ladderscope::relay_sim {

struct ServerIdentity {
    std::string cert_pem;
    std::string key_pem;
};

struct ServerRequest {
    std::string common_name;
    std::string alt_names;  // subject alternative names, e.g. "DNS:localhost,IP:127.0.0.1"
    std::string key_purpose = "serverAuth";  // the extended key usage
};

struct IssuedCerts {
    std::string ca_pem;
    std::vector<ServerIdentity> servers;  // one per request, in their order
};

// A new authority named `ca_name` and a certificate from it for each request. Throws
// std::runtime_error when OpenSSL cannot make them.
IssuedCerts issue_certs(const std::string& ca_name, const std::vector<ServerRequest>& requests);

struct QuicCerts {
    std::string ca_pem;
    std::string cert_pem;  // names localhost and 127.0.0.1
    std::string key_pem;
};

// Throws std::runtime_error when OpenSSL cannot make them.
QuicCerts make_quic_certs();

}  // namespace ladderscope::relay_sim
