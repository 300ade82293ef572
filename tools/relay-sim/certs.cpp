/*
 * Makes a throw-away certificate authority and server certificates with OpenSSL, returned as PEM
 * text. issue_certs makes a P-256 key and a self-signed CA certificate, then for each request a
 * new key and a leaf certificate signed by that CA, with serial numbers counting up from 2. Every
 * OpenSSL object is held in a unique_ptr with the Free deleter, and any failed step throws
 * std::runtime_error through check. Certificates and keys leave as PEM strings written through a
 * memory BIO; make_quic_certs issues a single localhost certificate and unpacks it.
 */
#include "relay-sim/certs.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ladderscope::relay_sim {

namespace {

// One call operator per OpenSSL type, so each unique_ptr alias frees with its matching function.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate: ") + what);
}

// The context has no config database; issuer and subject are set so values such as "hash" can be
// computed from the certificate.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // Appended at the end (-1); X509_add_ext stores a copy, so the local extension is freed next.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Key new_key() {
    // An elliptic-curve key on P-256.
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

// `issuer` null: self-signed.
Cert new_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
              EVP_PKEY* issuer_key, bool ca, const char* alt_names, const char* key_purpose) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // Version value 2 is X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // A little slack for clocks that are slightly behind; a demo runs for days at most.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // Valid for 30 days from now.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // With no issuer the certificate signs itself, so its issuer name is its own subject.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // A CA may sign certificates and CRLs; a leaf may only sign, with its extended key usage and
    // alternative names taken from the request.
    if (ca) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_ext(cert.get(), signer, NID_ext_key_usage, key_purpose);
        add_ext(cert.get(), signer, NID_subject_alt_name, alt_names);
    }
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Signed with SHA-256 by the issuer's key, or by its own key when self-signed; X509_sign
    // returns a positive size on success.
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
    return cert;
}

template <class Write>
std::string pem(Write write) {
    // The write callback must return 1; the memory BIO's data is not NUL-terminated, so it is
    // copied out by the returned length before the BIO is freed.
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr && write(bio.get()) == 1, "PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

IssuedCerts issue_certs(const std::string& ca_name, const std::vector<ServerRequest>& requests) {
    Key ca_key = new_key();
    // The CA always has serial 1 and passes no names or purpose, which only leaf certificates use.
    Cert ca = new_cert(ca_key.get(), ca_name.c_str(), 1, nullptr, nullptr, true, nullptr, nullptr);
    IssuedCerts out;
    out.ca_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
    long serial = 2;
    for (const ServerRequest& request : requests) {
        Key key = new_key();
        Cert cert =
            new_cert(key.get(), request.common_name.c_str(), serial++, ca.get(), ca_key.get(),
                     false, request.alt_names.c_str(), request.key_purpose.c_str());
        ServerIdentity identity;
        identity.cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
        identity.key_pem = pem([&](BIO* b) {
            return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        });
        out.servers.push_back(std::move(identity));
    }
    return out;
}

QuicCerts make_quic_certs() {
    IssuedCerts issued = issue_certs("relay-sim CA", {{"localhost", "DNS:localhost,IP:127.0.0.1"}});
    return {std::move(issued.ca_pem), std::move(issued.servers[0].cert_pem),
            std::move(issued.servers[0].key_pem)};
}

}  // namespace ladderscope::relay_sim
