// What the command line says about one pool's TLS: whom to trust beyond the
// system's store, a pinned certificate, or no verification at all. Plain
// data, checked at start; the OpenSSL side is tls_context.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace orvtool::mine {

// SHA-256 of a certificate's DER form.
using CertificateFingerprint = std::array<uint8_t, 32>;

struct PoolTls {
    std::string ca_file;  // a CA or self-signed certificate (PEM) trusted too; empty: the system's store only
    std::optional<CertificateFingerprint> pin;  // the leaf must be exactly this one, whoever issued it
    bool insecure = false;                      // --insecure-tls: nothing is verified (said at each connection)
};

// 64 hex digits in either case, optionally split by colons between byte
// pairs ("AB:CD:..."); nothing, with a one-line reason, otherwise.
std::optional<CertificateFingerprint> parse_fingerprint(const std::string& text, std::string* error);
// "ab:cd:...", as a fingerprint is shown back.
std::string fingerprint_text(const CertificateFingerprint& fingerprint);

}  // namespace orvtool::mine
