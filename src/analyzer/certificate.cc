#include "analyzer/certificate.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "analyzer/http_enrich.h"
#include "base/hash.h"

namespace vtl::analyzer {

namespace {

struct FreeX509 {
  void operator()(X509* x) const { X509_free(x); }
};
struct FreeBIO {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct FreeNames {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

// RFC 2253 form, but with UTF-8 text left as it is rather than escaped byte
// by byte, so that names read as they were written.
std::optional<std::string> NameText(const X509_NAME* name) {
  std::unique_ptr<BIO, FreeBIO> bio(BIO_new(BIO_s_mem()));
  if (!bio) return std::nullopt;
  if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    return std::nullopt;
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  if (len < 0) return std::nullopt;
  return std::string(data, static_cast<size_t>(len));
}

std::optional<std::string> TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The DNS subject alternative names, or nullopt when the extension is
// repeated or does not decode.
std::optional<std::string> DNSNames(X509* x) {
  int critical = 0;
  std::unique_ptr<GENERAL_NAMES, FreeNames> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, &critical, nullptr)));
  if (!names) {
    if (critical == -1) return std::string();  // no such extension
    return std::nullopt;
  }
  std::string out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    if (!out.empty()) out.push_back(',');
    out.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
               static_cast<size_t>(ASN1_STRING_length(dns)));
  }
  return out;
}

CertificateInfo ReadCertificate(std::string_view der_hex) {
  CertificateInfo info;
  std::optional<std::string> der = HexDecode(der_hex);
  if (!der) {
    info.status = "invalid_der";
    return info;
  }
  info.status = "invalid_certificate";
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  const unsigned char* end = p + der->size();
  std::unique_ptr<X509, FreeX509> x(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  // Bytes after the certificate mean it is something else.
  if (!x || p != end) return info;
  // Extensions that do not decode or appear twice make the whole
  // certificate unreadable, as strict parsers treat it.
  if (X509_get_extension_flags(x.get()) & EXFLAG_INVALID) return info;
  auto subject = NameText(X509_get_subject_name(x.get()));
  auto issuer = NameText(X509_get_issuer_name(x.get()));
  auto not_before = TimeText(X509_get0_notBefore(x.get()));
  auto not_after = TimeText(X509_get0_notAfter(x.get()));
  auto names = DNSNames(x.get());
  if (!subject || !issuer || !not_before || !not_after || !names) return info;
  info.status = "parsed_unverified";
  info.sha256 = Sha256Hex(*der);
  info.subject = std::move(*subject);
  info.issuer = std::move(*issuer);
  info.names = std::move(*names);
  info.not_before = std::move(*not_before);
  info.not_after = std::move(*not_after);
  return info;
}

// A server presents the same certificate on every full handshake, and
// reading one through OpenSSL costs about a hundred microseconds (mostly
// decoding its public key), far more than the rest of the record. So each
// thread keeps the last few results, keyed by the exact DER text: bounded to
// kCachedCertificates entries of at most kCachedCertificateHex characters.
constexpr size_t kCachedCertificates = 32;
constexpr size_t kCachedCertificateHex = 64 << 10;

struct CachedCertificate {
  std::string der_hex;
  CertificateInfo info;
};

}  // namespace

CertificateInfo ParseCertificate(std::string_view der_hex) {
  thread_local std::vector<CachedCertificate> cache;
  thread_local size_t next = 0;
  for (const auto& c : cache) {
    if (c.der_hex == der_hex) return c.info;
  }
  CertificateInfo info = ReadCertificate(der_hex);
  if (der_hex.size() <= kCachedCertificateHex) {
    if (cache.size() < kCachedCertificates) {
      cache.push_back({std::string(der_hex), info});
    } else {
      cache[next] = {std::string(der_hex), info};
      next = (next + 1) % kCachedCertificates;
    }
  }
  return info;
}

void EnrichTLS(model::Record& record) {
  std::string der;
  bool came = false;
  if (auto it = record.fields.find("tls.certificate_der"); it != record.fields.end()) {
    // Not what the parser would send: left for validation to judge.
    if (!it->second.is_string()) return;
    der = it->second.as_string();
    came = !der.empty();
    record.fields.erase(it);
  }
  if (!came) {
    SetField(record, "tls.certificate_status",
             record.truncated ? "audit_truncated" : "not_observed");
    return;
  }
  CertificateInfo info = ParseCertificate(der);
  if (info.status == "parsed_unverified") {
    SetField(record, "tls.certificate_sha256", std::move(info.sha256));
    SetField(record, "tls.certificate_subject", std::move(info.subject));
    SetField(record, "tls.certificate_issuer", std::move(info.issuer));
    SetField(record, "tls.certificate_names", std::move(info.names));
    SetField(record, "tls.certificate_not_before", std::move(info.not_before));
    SetField(record, "tls.certificate_not_after", std::move(info.not_after));
  }
  SetField(record, "tls.certificate_status", std::move(info.status));
}

}  // namespace vtl::analyzer
