/*
 * Issues one test CA and three certificate and key pairs on the first call to test_certs() and
 * hands out the same set afterwards: a localhost server identity, one for another host name, and a
 * localhost one issued with clientAuth.
 */
#include "peers/test_certs.hpp"

#include "relay-sim/certs.hpp"

namespace ladderscope::testing {

namespace {

TestCerts make_certs() {
    relay_sim::IssuedCerts issued = relay_sim::issue_certs(
        "ladderscope test CA", {{"localhost", "DNS:localhost,IP:127.0.0.1"},
                                {"wrong-name.example", "DNS:wrong-name.example"},
                                {"localhost", "DNS:localhost,IP:127.0.0.1", "clientAuth"}});
    TestCerts out;
    out.ca_pem = std::move(issued.ca_pem);
    // The servers indexes follow the order of the list passed to issue_certs.
    out.localhost = {std::move(issued.servers[0].cert_pem), std::move(issued.servers[0].key_pem)};
    out.wrong_name = {std::move(issued.servers[1].cert_pem), std::move(issued.servers[1].key_pem)};
    out.client_auth_only = {std::move(issued.servers[2].cert_pem),
                            std::move(issued.servers[2].key_pem)};
    return out;
}

}  // namespace

const TestCerts& test_certs() {
    static const TestCerts certs = make_certs();
    return certs;
}

}  // namespace ladderscope::testing
