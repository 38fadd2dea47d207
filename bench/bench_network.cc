// The network input end to end: a PCAP file of HTTP/1.1 traffic read,
// decoded, reassembled and probed, and its streams parsed by the
// demonstration TCP parser in the engine; against reading the file alone
// (the floor) and against the same input with no plugin (decoding,
// reassembly and probing only).
//
// Memory: the resident size with 4,096 live connections whose reassembly
// queues are full (BM_LiveFlowsRSS).
//
// The capture is made here: 2,000 keep-alive connections of 8 transactions
// each to port 19090 (the demonstration parser's route), request and
// response headers plus a 2 KiB body of short lines, responses cut into
// 1,448-byte segments, one segment in 20 delivered out of order.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analyzer/network.h"
#include "analyzer/pcap_reader.h"
#include "analyzer/pcap_replay.h"
#include "analyzer/test_packets.h"

namespace {

using namespace vtl;
using namespace vtl::analyzer;
using namespace vtl::analyzer::testing;

constexpr int kConnections = 2000;
constexpr int kTransactions = 8;
constexpr size_t kSegment = 1448;
constexpr uint16_t kPort = 19090;

struct Capture {
  std::string path;
  size_t packets = 0;
  size_t bytes = 0;  // packet bytes (without the file's record headers)
};

Buf Segment(uint32_t client, bool from_client, uint16_t cport, uint32_t seq, uint8_t flags,
            std::string_view data) {
  Buf c = Addr4("127.0.0.1");
  c[3] = static_cast<uint8_t>(1 + client % 250);
  c[2] = static_cast<uint8_t>(client / 250);
  const Buf s = Addr4("127.0.0.1");
  TcpSpec t;
  t.sport = from_client ? cport : kPort;
  t.dport = from_client ? kPort : cport;
  t.seq = seq;
  t.flags = flags;
  t.payload = Text(data);
  Ip4Spec ip;
  ip.src = from_client ? c : s;
  ip.dst = from_client ? s : c;
  return Ethernet(0x0800, Ip4(ip, Tcp(t)));
}

const Capture& MakeCapture() {
  static const Capture* capture = [] {
    auto* cap = new Capture;
    std::string body;
    for (int i = 0; body.size() < 2048; ++i) {
      body += "{\"item\":" + std::to_string(i) + ",\"name\":\"widget\",\"price\":19.99}\n";
    }
    PcapWriter w(true, false);
    int64_t t = 1'765'000'000'000'000'000;
    auto add = [&](const Buf& p) {
      w.Add(t += 20'000, p);
      ++cap->packets;
      cap->bytes += p.size();
    };
    constexpr uint8_t kSyn = 0x02, kAck = 0x10, kPshAck = 0x18, kFin = 0x11;
    for (int n = 0; n < kConnections; ++n) {
      const auto cport = static_cast<uint16_t>(20000 + n % 40000);
      uint32_t cseq = 1000u + static_cast<uint32_t>(n) * 7919u;
      uint32_t sseq = 0xFFFF0000u + static_cast<uint32_t>(n);  // some wrap inside the connection
      add(Segment(n, true, cport, cseq++, kSyn, ""));
      add(Segment(n, false, cport, sseq++, kSyn | kAck, ""));
      add(Segment(n, true, cport, cseq, kAck, ""));
      for (int i = 0; i < kTransactions; ++i) {
        const std::string request = "GET /api/items/" + std::to_string(i) +
                                    " HTTP/1.1\r\nHost: shop.example\r\nUser-Agent: bench/1.0\r\n"
                                    "Accept: application/json\r\n\r\n";
        add(Segment(n, true, cport, cseq, kPshAck, request));
        cseq += static_cast<uint32_t>(request.size());
        const std::string response =
            "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: "
            "application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        std::vector<std::pair<uint32_t, std::string_view>> segs;
        for (size_t off = 0; off < response.size(); off += kSegment) {
          segs.emplace_back(sseq + static_cast<uint32_t>(off),
                            std::string_view(response).substr(off, kSegment));
        }
        if ((n + i) % 20 == 0 && segs.size() > 1) std::swap(segs[0], segs[1]);
        for (const auto& [seq, data] : segs) add(Segment(n, false, cport, seq, kPshAck, data));
        sseq += static_cast<uint32_t>(response.size());
        add(Segment(n, true, cport, cseq, kAck, ""));
      }
      add(Segment(n, true, cport, cseq, kFin, ""));
      add(Segment(n, false, cport, sseq, kFin, ""));
      add(Segment(n, true, cport, cseq + 1, kAck, ""));
    }
    char tmpl[] = "/tmp/vtl-bench-network-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return cap;
    close(fd);
    cap->path = tmpl;
    std::ofstream(cap->path, std::ios::binary)
        .write(reinterpret_cast<const char*>(w.bytes().data()),
               static_cast<std::streamsize>(w.bytes().size()));
    std::atexit([] { std::remove(MakeCapture().path.c_str()); });
    return cap;
  }();
  return *capture;
}

void Report(benchmark::State& state, const Capture& cap) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cap.packets));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cap.bytes));
}

// The floor: the file read packet by packet.
void BM_ReadFileOnly(benchmark::State& state) {
  const Capture& cap = MakeCapture();
  size_t sum = 0;
  for (auto _ : state) {
    auto r = PcapReader::Open(cap.path);
    if (!r) {
      state.SkipWithError("capture not readable");
      return;
    }
    PcapPacket p;
    while (true) {
      auto more = r->Next(&p);
      if (!more || !*more) break;
      sum += p.data.size();
    }
    benchmark::DoNotOptimize(sum);
  }
  Report(state, cap);
}
BENCHMARK(BM_ReadFileOnly)->Unit(benchmark::kMillisecond);

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A directory holding the demonstration parser's package alone; routed:
// false drops its port route, so that no connection is ever analyzed.
std::string PluginDir(bool routed) {
  char tmpl[] = "/tmp/vtl-bench-plugins-XXXXXX";
  std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
  std::string pkg = dir + "/demo_tcp";
  mkdir(pkg.c_str(), 0700);
  const std::string src = std::string(VTL_PLUGINS_DIR) + "/demo_tcp/";
  std::string manifest = ReadAll(src + "manifest.json");
  if (!routed) {
    auto at = manifest.find("\"tcp_ports\"");
    auto end = manifest.find('\n', at);
    if (at != std::string::npos && end != std::string::npos) manifest.erase(at, end + 1 - at);
  }
  std::ofstream(pkg + "/manifest.json") << manifest;
  for (const char* f : {"parser.wasm", "schema.json"}) {
    std::ofstream(pkg + "/" + f, std::ios::binary) << ReadAll(src + f);
  }
  return dir;
}

// The engine's schema with the demonstration parser's type.
model::Schema BenchSchema() {
  model::Schema schema = model::DefaultSchema();
  auto extra = model::DecodeSchema(ReadAll(std::string(VTL_PLUGINS_DIR) + "/demo_tcp/schema.json"));
  if (extra) schema.merge(*extra);
  return schema;
}

void RunInput(benchmark::State& state, bool with_parser) {
  const Capture& cap = MakeCapture();
  const std::string dir = PluginDir(with_parser);
  std::atomic<uint64_t> records{0};
  auto engine = Engine::New(Context(), {dir}, BenchSchema(), "bench", "shop", [&](model::Record) {
    records.fetch_add(1, std::memory_order_relaxed);
  });
  if (!engine) {
    state.SkipWithError(engine.error().message().c_str());
    return;
  }
  (*engine)->set_source("network");
  for (auto _ : state) {
    auto st = ReadPCAP(Context(), engine->get(), cap.path, "network", "");
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  Report(state, cap);
  state.counters["records_per_pass"] =
      static_cast<double>(records.load()) / static_cast<double>(state.iterations());
  state.counters["file_MB"] = static_cast<double>(cap.bytes) / 1e6;
}

// Decoding, TCP reassembly and probing; no route or signature matches, so
// every connection ends as an unanalyzed connection observation.
void BM_DecodeReassemble(benchmark::State& state) { RunInput(state, false); }
BENCHMARK(BM_DecodeReassemble)->Unit(benchmark::kMillisecond);

// The whole way: the demonstration parser turns every line into a record.
void BM_DecodeReassembleEngine(benchmark::State& state) { RunInput(state, true); }
BENCHMARK(BM_DecodeReassembleEngine)->Unit(benchmark::kMillisecond);

// Resident set size of this process, bytes.
double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// 4,095 connections stay open, each with a demo_tcp flow in the engine (at
// 4,096 streams the next TCP packet of any connection counts as a loss and
// resets the network state, so this is the most that can stay live); the first 2,000 have their first server
// segment missing and the next one queued behind the hole, which brings the
// reassembler to its limit of 4,096 pages in all (a queued segment takes two
// pages). More would force delivery past the holes, and a gap ends the
// connection.
void BM_LiveFlowsRSS(benchmark::State& state) {
  constexpr int kFlows = 4095;
  constexpr int kQueuedFlows = 2000;
  std::string line = std::string(63, 'x') + "\n";
  std::string payload;
  while (payload.size() + line.size() <= kSegment) payload += line;
  const std::string dir = PluginDir(true);
  for (auto _ : state) {
    state.PauseTiming();
    double before = ResidentBytes();
    std::atomic<uint64_t> records{0};
    auto engine = Engine::New(Context(), {dir}, BenchSchema(), "bench", "shop",
                              [&](model::Record) { records.fetch_add(1); });
    if (!engine) {
      state.SkipWithError(engine.error().message().c_str());
      return;
    }
    (*engine)->set_source("network");
    auto net = Network::New(engine->get(), "network", "");
    if (!net) {
      state.SkipWithError(net.error().message().c_str());
      return;
    }
    double with_engine = ResidentBytes();
    state.ResumeTiming();
    int64_t t = 1'765'000'000'000'000'000;
    auto feed = [&](const Buf& p) {
      CaptureInfo ci;
      ci.timestamp_ns = t += 1'000;
      ci.captured = ci.length = static_cast<uint32_t>(p.size());
      (*net)->Feed(Bytes(p.data(), p.size()), ci, LinkType::kEthernet);
    };
    constexpr uint8_t kSyn = 0x02, kAck = 0x10, kPshAck = 0x18;
    for (int n = 0; n < kFlows; ++n) {
      const auto cport = static_cast<uint16_t>(20000 + n);
      uint32_t cseq = 1000u + static_cast<uint32_t>(n) * 7919u;
      uint32_t sseq = 5000u + static_cast<uint32_t>(n) * 104729u;
      feed(Segment(n, true, cport, cseq++, kSyn, ""));
      feed(Segment(n, false, cport, sseq++, kSyn | kAck, ""));
      feed(Segment(n, true, cport, cseq, kAck, ""));
      feed(Segment(n, true, cport, cseq, kPshAck, "GET / HTTP/1.1\r\n\r\n"));
      // The first response segment is lost; the next waits behind it.
      if (n < kQueuedFlows) {
        feed(Segment(n, false, cport, sseq + static_cast<uint32_t>(payload.size()), kPshAck,
                     payload));
      }
    }
    state.PauseTiming();
    double full = ResidentBytes();
    state.counters["live_streams"] = static_cast<double>((*net)->streams());
    state.counters["live_flows"] = static_cast<double>((*engine)->active());
    state.counters["rss_MB"] = full / 1e6;
    state.counters["rss_engine_MB"] = (with_engine - before) / 1e6;
    state.counters["rss_flows_MB"] = (full - with_engine) / 1e6;
    state.counters["records"] = static_cast<double>(records.load());
    state.counters["queued_flows"] = kQueuedFlows;
    (*net)->Close();
    net->reset();
    (*engine)->Close();
    state.ResumeTiming();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_LiveFlowsRSS)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
