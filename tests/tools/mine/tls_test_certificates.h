// Keys and certificates made at test time (nothing secret in the tree):
// a CA, leaves it signs, self-signed ones, with the names, addresses and
// dates a case needs.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace orvtool::mine::testing {

// Deleters let unique_ptr own OpenSSL objects, so a throw midway through building an identity
// frees the key and certificate made so far. A spec goes into make_identity, which generates a
// key, fills in and signs a certificate and returns both; passing that result as issuer to the
// next call makes a chain. pem_of turns a certificate into text.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

struct Identity {
    KeyPtr key;
    CertPtr cert;
};

struct CertificateSpec {
    std::string common_name = "orvandelix test";
    std::string alt_names;  // "DNS:localhost,IP:127.0.0.1"; empty: none
    // Both bounds are offsets: the defaults give a certificate valid since an hour ago and for a
    // day more, and a negative valid_until gives one already expired.
    long valid_from = -3600;         // seconds from now
    long valid_until = 24 * 3600;    // seconds from now
    bool ca = false;
};

inline void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) throw std::runtime_error("bad extension " + value);
    // X509_add_ext stores its own copy, at the end for -1, so the one built here still has to be
    // freed.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// issuer null: self-signed.
inline Identity make_identity(const CertificateSpec& wanted, const Identity* issuer = nullptr) {
    static long serial = 1;
    Identity made;
    made.key.reset(EVP_EC_gen("P-256"));
    made.cert.reset(X509_new());
    X509* cert = made.cert.get();
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), wanted.valid_from);
    X509_gmtime_adj(X509_getm_notAfter(cert), wanted.valid_until);
    X509_set_pubkey(cert, made.key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(wanted.common_name.c_str()), -1, -1, 0);
    X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : cert;
    // Needs the subject name set above: a self-signed certificate copies it from itself.
    X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
    add_extension(cert, issuer_cert, NID_basic_constraints, wanted.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (wanted.ca) add_extension(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (!wanted.alt_names.empty()) add_extension(cert, issuer_cert, NID_subject_alt_name, wanted.alt_names);
    // Signing comes last because the signature covers the fields and extensions set before it.
    if (X509_sign(cert, issuer != nullptr ? issuer->key.get() : made.key.get(), EVP_sha256()) == 0)
        throw std::runtime_error("cannot sign a test certificate");
    return made;
}

inline std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own buffer, which has no terminating NUL to rely on, so
    // copy by length and before BIO_free.
    std::string text(data, static_cast<size_t>(length));
    BIO_free(bio);
    return text;
}

}  // namespace orvtool::mine::testing
