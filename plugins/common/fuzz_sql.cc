// Fuzz hooks of the SQL packages (postgresql, mysql; see fuzz_tcp.h):
// VTL_FUZZ_PROTOCOL names the package. db.parameters is a JSON array, and no
// text is over 384 KiB; a gap or giving up still closes the connection.
#include <cstdlib>
#include <string>

#include "fuzz_tcp.h"

namespace {

void CheckRecord(const nlohmann::json& doc) {
  const auto& f = doc["fields"];
  if (f.contains("db.parameters")) {
    auto params = nlohmann::json::parse(f["db.parameters"].get<std::string>(), nullptr, false);
    if (!params.is_array()) abort();
  }
  for (const auto& [name, value] : f.items()) {
    if (value.is_string() && value.get<std::string>().size() > 64 * 1024 * 6) abort();
  }
}

}  // namespace

const fuzz_tcp::Harness fuzz_tcp::kHarness{
    .protocol = VTL_FUZZ_PROTOCOL, .close_after_stop = true, .check_record = CheckRecord};
