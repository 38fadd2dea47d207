// libFuzzer target: arbitrary bytes as a PCAP file and as one Ethernet
// packet through the whole network input (decoding, fragments, TCP
// reassembly, probing, UDP flows, the loss rule) into an engine with the
// reporting test plugin on routed ports and a signature.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "analyzer/network.h"
#include "analyzer/pcap_reader.h"

namespace {

using namespace vtl;
using namespace vtl::analyzer;

// Manifest written into the temporary package: TCP ports 80 and 7070 route to "report", UDP port
// 53 routes to "udp", and one detection rule names "sig" on the originator side. Its "module" and
// "schema" values match the file names TheEngine writes next to it.
constexpr const char* kManifest = R"({
  "id": "fuzz.report", "version": "1.0.0", "abi_version": 1, "module": "parser.wasm",
  "protocols": ["report", "sig", "udp"],
  "tcp_ports": {"report": [80, 7070]}, "udp_ports": {"udp": [53]},
  "detection": [{"protocol": "sig", "originator": true, "hex": "47455420"}],
  "memory_mib": 4, "call_timeout_ms": 1000, "schema": "schema.json"
})";
// Contents of the package's schema.json. It declares the two test.call fields the manifest's
// "schema" entry refers to.
constexpr const char* kSchema =
    R"({"test.call":{"test.kind":{"type":"number"},"test.hex":{"type":"string"}}})";

// Function-local static holding the temporary package root. TheEngine sets it once, and the exit
// handler reads it again to delete the tree.
std::string& PackageRoot() {
  static std::string root;
  return root;
}

// The lambda runs once, on the first call, because static initialisation guards it. Every later
// input reuses the same engine, so each input only pays for its own Network objects.
Engine* TheEngine() {
  static Engine* engine = [] {
    // mkdtemp rewrites the XXXXXX in place, so tmpl must be a writable array. No input can run
    // without the package, so failure aborts.
    char tmpl[] = "/tmp/vtl-fuzz-network-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    PackageRoot() = tmpl;
    // Deletes the whole temporary tree at normal exit. The error_code overload keeps a failed
    // removal from throwing inside the handler.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(PackageRoot(), ec);
    });
    // The package is a "report" subdirectory, while Engine::New is given the root as its plugin
    // directory.
    const std::string pkg = PackageRoot() + "/report";
    std::filesystem::create_directories(pkg);
    std::ofstream(pkg + "/manifest.json") << kManifest;
    std::ofstream(pkg + "/schema.json") << kSchema;
    // Copies the report test module byte for byte into parser.wasm, the name the manifest's
    // "module" entry gives.
    std::ifstream module(std::string(ENGINE_TESTDATA_DIR) + "/engine_report.wasm",
                         std::ios::binary);
    std::ofstream(pkg + "/parser.wasm", std::ios::binary) << module.rdbuf();
    // The schema starts from the defaults and adds five numeric test.call fields and the string
    // test.hex.
    model::Schema schema = model::DefaultSchema();
    auto& call = schema["test.call"];
    for (const char* f : {"test.kind", "test.handle", "test.originator", "test.ts", "test.size"}) {
      call[f] = model::Field{"number", false};
    }
    call["test.hex"] = model::Field{"string", false};
    // The record sink is a no-op, so emitted records are dropped.
    auto e = Engine::New(Context(), {PackageRoot()}, schema, "fuzz", "fuzz", [](model::Record) {});
    if (!e) std::abort();
    (*e)->set_source("network");
    // release hands ownership to the function-local static; the engine is never deleted.
    return e->release();
  }();
  return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Engine* engine = TheEngine();
  Bytes bytes(data, size);
  {
    // Scoped so this Network is closed and destroyed before the PCAP pass starts on the same
    // engine.
    auto net = Network::New(engine, "network", "");
    if (!net) std::abort();
    // The input size is narrowed to uint32_t and given in two of CaptureInfo's fields.
    const auto n = static_cast<uint32_t>(size);
    (*net)->Feed(bytes, CaptureInfo{1, n, n, 0}, LinkType::kEthernet);
    (*net)->Close();
  }
  // FromMemory yields nothing for bytes that do not parse as a PCAP file. In that case only the
  // single-frame pass runs.
  if (auto reader = PcapReader::FromMemory(bytes, "fuzz")) {
    auto net = Network::New(engine, "network", "");
    if (!net) std::abort();
    PcapPacket pkt;
    for (;;) {
      auto more = reader->Next(&pkt);
      // Stops on a read error (empty result) or at the end (false). Close below still runs for
      // whatever was fed.
      if (!more || !*more) break;
      (*net)->Feed(pkt.data, pkt.ci, reader->link_type());
    }
    (*net)->Close();
  }
  // Nothing may outlive the input.
  if (engine->active() != 0) std::abort();
  return 0;
}
