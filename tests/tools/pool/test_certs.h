// Certificates made at test time for the TLS test pool: a CA of the test's
// own, server certificates it signs with chosen names and dates, and
// self-signed ones. Keys and certificates live as PEM files in a temporary
// directory removed with the object, so nothing secret is kept anywhere.
#pragma once

#include <string>
#include <vector>

namespace orvtool::testing {

// What goes into a server certificate.
struct CertificateSpec {
    std::string common_name = "orvandelix test pool";
    // subjectAltName entries as OpenSSL writes them: "IP:127.0.0.1", "DNS:localhost".
    std::vector<std::string> alt_names = {"IP:127.0.0.1", "DNS:localhost"};
    // Validity, in seconds from now (negative: in the past).
    long not_before = -3600;
    long not_after = 30L * 24 * 3600;
};

// A certificate and its key, as files and as text.
struct IssuedCertificate {
    std::string cert_path;
    std::string key_path;
    std::string cert_pem;
    std::string key_pem;
    std::string fingerprint;  // SHA-256 of the certificate's DER, 64 lower-case hex digits
};

class TestCertificates {
public:
    // Makes the directory and the CA; throws std::runtime_error when OpenSSL refuses.
    TestCertificates();
    // Removes the directory and everything in it.
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    const std::string& dir() const { return dir_; }
    // The CA's certificate, PEM: what a client trusts to accept signed() ones.
    const std::string& ca_path() const { return ca_.cert_path; }
    const IssuedCertificate& ca() const { return ca_; }

    // A server certificate signed by the CA; name picks the files' names.
    IssuedCertificate signed_by_ca(const std::string& name, const CertificateSpec& wanted = {});
    // A self-signed server certificate (its own issuer, usable as its own trust anchor).
    IssuedCertificate self_signed(const std::string& name, const CertificateSpec& wanted = {});
    // Any text as a file in the directory (an invalid PEM, say); its path.
    std::string write_file(const std::string& name, const std::string& contents) const;

private:
    std::string dir_;
    IssuedCertificate ca_;
    void* ca_key_ = nullptr;  // EVP_PKEY*
};

// SHA-256 of the DER form of the first certificate in pem, as 64 lower-case
// hex digits; empty when pem holds no certificate.
std::string certificate_fingerprint(const std::string& pem);

}  // namespace orvtool::testing
