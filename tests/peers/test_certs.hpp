#pragma once

// A throw-away certificate authority and server certificates for TLS peers on loopback, made
// once per test run with OpenSSL.

#include <string>

namespace ladderscope::testing {

struct TlsIdentity {
    std::string cert_pem;  // the server certificate
    std::string key_pem;
};

struct TestCerts {
    std::string ca_pem;
    TlsIdentity localhost;   // names localhost and 127.0.0.1
    TlsIdentity wrong_name;  // names only wrong-name.example
    // Names localhost and 127.0.0.1, but is for client authentication only.
    TlsIdentity client_auth_only;
};

const TestCerts& test_certs();

}  // namespace ladderscope::testing
