// The vantorel.tls package over a real capture: openssl s_client against
// s_server on port 4433 (no TLS port, found by the client's first bytes),
// TLS 1.2 with SNI and ALPN. Replayed as `analyze --pcap` does: one
// tls.handshake with the server's choices and the leaf certificate's fields.
// Also a TLS 1.3 handshake and a refused ClientHello, without a certificate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzer/pcap_test_util.h"

namespace vtl::analyzer {
namespace {

using pcap_test::Str;

TEST(TLSPcap, TLS12WithSNIALPNAndCertificate) {
  auto records = pcap_test::Replay({"tls"}, "pcaps/tls12_sni_alpn_openssl.pcap");

  std::vector<const model::Record*> handshakes;
  size_t encrypted_data = 0;  // application data is never decrypted: said once
  for (const auto& r : records) {
    if (r.type == "tls.handshake") {
      handshakes.push_back(&r);
    } else if (r.type == "analysis.anomaly" &&
               r.fields.at("analysis.reason").as_string() == "tls_application_data_encrypted") {
      ++encrypted_data;
    } else if (r.type != "connection") {
      ADD_FAILURE() << "unexpected " << model::EncodeRecord(r);
    }
  }
  EXPECT_EQ(encrypted_data, 1u);
  ASSERT_EQ(handshakes.size(), 1u);
  const model::Record& h = *handshakes[0];
  SCOPED_TRACE(model::EncodeRecord(h));
  EXPECT_EQ(h.protocol, "tls");
  EXPECT_FALSE(h.incomplete);
  EXPECT_FALSE(h.truncated);
  EXPECT_EQ(Str(h, "tls.version"), "1.2");
  EXPECT_EQ(Str(h, "tls.server_name"), "test.example");
  EXPECT_EQ(Str(h, "tls.cipher"), "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384");
  EXPECT_EQ(Str(h, "tls.alpn"), "http/1.1");
  EXPECT_EQ(Str(h, "tls.client_alpn"), "h2,http/1.1");
  // A client capped at TLS 1.2 sends no supported_versions.
  EXPECT_EQ(Str(h, "tls.supported_versions"), "<none>");
  // The 886-byte RSA leaf certificate, read by the engine (the values are
  // openssl x509's for the same bytes); the DER itself is not kept.
  EXPECT_EQ(Str(h, "tls.certificate_der"), "<none>");
  EXPECT_EQ(Str(h, "tls.certificate_status"), "parsed_unverified");
  EXPECT_EQ(Str(h, "tls.certificate_sha256"),
            "272fd22dcc881295095a812c7e2d456fe863887633189ade0a02e4b9c4b5fce8");
  EXPECT_EQ(Str(h, "tls.certificate_subject"), "O=Loopback Test,CN=test.example");
  EXPECT_EQ(Str(h, "tls.certificate_issuer"), "O=Loopback Test,CN=test.example");
  EXPECT_EQ(Str(h, "tls.certificate_names"), "test.example,www.test.example");
  EXPECT_EQ(Str(h, "tls.certificate_not_before"), "2026-12-15T02:24:43Z");
  EXPECT_EQ(Str(h, "tls.certificate_not_after"), "2036-12-12T02:24:43Z");
  // The close_notify alerts come after ChangeCipherSpec, encrypted.
  EXPECT_EQ(h.fields.count("tls.alert"), 0u);
  EXPECT_FALSE(h.fields.at("error").as_bool());
  // The ClientHello, then the server's flight up to its ChangeCipherSpec.
  EXPECT_GT(h.fields.at("bytes_sent").as_number(), 100);
  EXPECT_GT(h.fields.at("bytes_received").as_number(), 886);
  EXPECT_GE(h.fields.at("duration_ms").as_number(), 0);
}

// Handshakes whose certificate never crosses in clear: TLS 1.3 (encrypted
// after the ServerHello) and a ClientHello refused with an alert. The
// engine says so instead of reporting certificate fields.
TEST(TLSPcap, NoCertificateInClear) {
  struct {
    const char* file;
    const char* version;
    bool error;
  } cases[] = {
      {"pcaps/tls13_sni_alpn_h2_openssl.pcap", "1.3", false},
      {"pcaps/tls_alert_protocol_version.pcap", "<none>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto records = pcap_test::Replay({"tls"}, c.file);
    auto handshakes = pcap_test::OfType(records, "tls.handshake");
    ASSERT_EQ(handshakes.size(), 1u);
    const model::Record& h = *handshakes[0];
    SCOPED_TRACE(model::EncodeRecord(h));
    EXPECT_EQ(Str(h, "tls.version"), c.version);
    EXPECT_EQ(Str(h, "tls.server_name"), "test.example");
    EXPECT_EQ(h.fields.at("error").as_bool(), c.error);
    EXPECT_EQ(Str(h, "tls.certificate_status"), "not_observed");
    for (const char* f : {"tls.certificate_der", "tls.certificate_sha256",
                          "tls.certificate_subject", "tls.certificate_names"}) {
      EXPECT_EQ(Str(h, f), "<none>") << f;
    }
  }
}

}  // namespace
}  // namespace vtl::analyzer
