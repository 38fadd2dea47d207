// The server certificate of a TLS handshake: the parser reports it as
// hexadecimal DER; the engine keeps only what identifies it. The certificate
// is read, never verified.
#pragma once

#include <string>
#include <string_view>

#include "model/record.h"

namespace vtl::analyzer {

struct CertificateInfo {
  std::string status;   // "parsed_unverified", "invalid_der" or "invalid_certificate"
  std::string sha256;   // lowercase hexadecimal digest of the DER bytes
  std::string subject;  // RFC 2253 distinguished names
  std::string issuer;
  std::string names;       // DNS subject alternative names joined with ","
  std::string not_before;  // UTC, 2025-01-31T23:59:59Z
  std::string not_after;
};

// Reads one X.509 certificate from its hexadecimal DER. The other members
// are set only with "parsed_unverified".
CertificateInfo ParseCertificate(std::string_view der_hex);

// tls.handshake: tls.certificate_der is replaced by tls.certificate_status
// and, when it parses, the certificate's fields.
void EnrichTLS(model::Record& record);

}  // namespace vtl::analyzer
