// The test's certificates through OpenSSL's API: P-256 keys (fast to make),
// X.509 v3 with the extensions a verifying client looks at.
#include "test_certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace orvtool::testing {
namespace {

// These deleters free the OpenSSL objects on each way out, including when fail() throws halfway
// through a certificate.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test certificates: " + what); }

KeyPtr new_key() {
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) fail("cannot make a key");
    return key;
}

// The data pointer belongs to the BIO and has no terminating zero, so the text is copied by length
// before the BIO goes.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(length));
}

std::string cert_pem_of(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("cannot write a certificate");
    return bio_text(bio.get());
}

std::string key_pem_of(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("cannot write a key");
    return bio_text(bio.get());
}

std::string hex_of(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string fingerprint_of(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) fail("cannot digest a certificate");
    return hex_of(digest, length);
}

// The context names issuer and subject because values such as "hash" and "keyid:always" are worked
// out from those certificates.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) fail("cannot make extension " + value);
    const int added = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so ext is freed here whether or not it was added, and before
    // fail() can throw.
    X509_EXTENSION_free(ext);
    if (added != 1) fail("cannot add extension " + value);
}

// The certificate for key, as wanted; issuer == nullptr makes it self-signed.
X509Ptr make_certificate(EVP_PKEY* key, const CertificateSpec& wanted, bool is_ca, X509* issuer, EVP_PKEY* issuer_key) {
    // The order matters: the public key and the subject go in before the issuer name and the
    // extensions that are derived from them, and the signature comes last because it covers the
    // rest.
    X509Ptr cert(X509_new());
    if (!cert) fail("cannot make a certificate");
    // Versions count from 0, so 2 is X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) fail("no random serial");
    serial[0] &= 0x7f;  // a positive number
    BIGNUM* serial_number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(cert.get()));
    BN_free(serial_number);
    // Both offsets count from now: -3600 makes the certificate valid since an hour ago, and a
    // negative not_after makes one that has already expired.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), wanted.not_before);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), wanted.not_after);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(wanted.common_name.c_str()), -1, -1, 0);
    // A self-signed certificate is its own issuer, so its subject name has to be filled in before
    // this point.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

    add_extension(cert.get(), signer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage,
                  is_ca ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Works because the issuer got a subject key identifier when it was made here; keyid:always
    // fails without one.
    if (issuer != nullptr) add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (!is_ca || issuer == nullptr) add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    std::string alt_names;
    for (const std::string& entry : wanted.alt_names) alt_names += (alt_names.empty() ? "" : ",") + entry;
    if (!alt_names.empty()) add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);

    // X509_sign returns the signature's size, so 0 is the failure and success is not 1.
    if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0)
        fail("cannot sign a certificate");
    return cert;
}

// Needs the directory of files to be set, which the constructor sees to before it calls this with
// itself. A name used twice overwrites the earlier pair of files.
IssuedCertificate save(const std::string& name, X509* cert, EVP_PKEY* key, const TestCertificates& files) {
    IssuedCertificate out;
    out.cert_pem = cert_pem_of(cert);
    out.key_pem = key_pem_of(key);
    out.fingerprint = fingerprint_of(cert);
    out.cert_path = files.write_file(name + ".crt", out.cert_pem);
    out.key_path = files.write_file(name + ".key", out.key_pem);
    return out;
}

}  // namespace

TestCertificates::TestCertificates() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X in place, so the string has to be writable and holds the real
    // path afterwards. An empty TMPDIR counts as unset.
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/orvandelix-certs-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary directory");
    dir_ = pattern;
    // The destructor does not run when this constructor throws, so the directory is removed here.
    try {
        KeyPtr key = new_key();
        CertificateSpec wanted;
        wanted.common_name = "orvandelix test CA";
        wanted.alt_names.clear();
        X509Ptr cert = make_certificate(key.get(), wanted, true, nullptr, nullptr);
        ca_ = save("ca", cert.get(), key.get(), *this);
        // Released only after save has succeeded: until then key frees itself on an exception,
        // from here on the destructor does.
        ca_key_ = key.release();
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        throw;
    }
}

TestCertificates::~TestCertificates() {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(ca_key_));
    // With an error_code a failed removal is ignored rather than thrown out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

IssuedCertificate TestCertificates::signed_by_ca(const std::string& name, const CertificateSpec& wanted) {
    // Only the CA's text and key are kept, so the certificate is read back from the PEM for its
    // name and key identifier.
    BioPtr bio(BIO_new_mem_buf(ca_.cert_pem.data(), static_cast<int>(ca_.cert_pem.size())));
    X509Ptr ca_cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!ca_cert) fail("cannot read the CA back");
    KeyPtr key = new_key();
    X509Ptr cert = make_certificate(key.get(), wanted, false, ca_cert.get(), static_cast<EVP_PKEY*>(ca_key_));
    return save(name, cert.get(), key.get(), *this);
}

IssuedCertificate TestCertificates::self_signed(const std::string& name, const CertificateSpec& wanted) {
    KeyPtr key = new_key();
    // CA:TRUE, as a pool's self-made certificate usually is: a client may trust it as its own anchor.
    X509Ptr cert = make_certificate(key.get(), wanted, true, nullptr, nullptr);
    return save(name, cert.get(), key.get(), *this);
}

std::string TestCertificates::write_file(const std::string& name, const std::string& contents) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    // Closing first flushes the buffer, so a full disk shows up in the check below and not later
    // in a reader.
    out.close();
    if (!out) fail("cannot write " + path);
    return path;
}

std::string certificate_fingerprint(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return "";
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) return "";
    return fingerprint_of(cert.get());
}

}  // namespace orvtool::testing
