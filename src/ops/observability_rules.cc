#include "ops/observability_rules.h"

namespace vtl::ops {

// The DNS parser reports the response code by its mnemonic, so a successful
// answer is "NOERROR"; an answer without a code (a lost response) is no DNS
// error.
const std::string_view kObservabilityRules = R"(rule "http_slow" do
  on "http.transaction"
  where not incomplete
  group_by service
  cooldown "30s"
  when duration_ms >= 1000
  emit "http.slow" do
    message = "HTTP request exceeded one second"
    duration_ms = duration_ms
  end
end

rule "database_slow" do
  on "db.transaction"
  where not incomplete
  group_by service, db.system
  cooldown "30s"
  when duration_ms >= 1000
  emit "database.slow" do
    message = "Database operation exceeded one second"
    operation = db.operation
    duration_ms = duration_ms
  end
end

rule "database_error_rate" do
  on "db.transaction"
  where not incomplete
  group_by service, db.system
  window "60s"
  when count() >= 20 and ratio(error) >= 0.10
  emit "database.error_rate" do
    message = "Database error rate exceeded ten percent"
    requests = count()
    error_ratio = ratio(error)
  end
end

rule "dns_error" do
  on "dns.transaction"
  where not incomplete
  group_by service
  cooldown "30s"
  when dns.rcode ~= nil and dns.rcode ~= "NOERROR"
  emit "dns.error" do
    message = "DNS response returned an error"
    code = dns.rcode
  end
end

rule "analysis_quality" do
  on "analysis.anomaly"
  group_by service
  cooldown "30s"
  when incomplete
  emit "analysis.incomplete" do
    message = "Traffic analysis encountered a gap or unsupported state"
    reason = analysis.reason
  end
end

rule "collector_output_pressure" do
  on "collector.stats"
  cooldown "30s"
  when collector.bridge_buffered_bytes >= 3145728
  emit "collector.output_pressure" do
    message = "Collector output buffer exceeded seventy five percent"
    buffered_bytes = collector.bridge_buffered_bytes
  end
end
)";

}  // namespace vtl::ops
