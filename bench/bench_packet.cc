// Packet input: decoding the packets of a real capture, reading the capture
// file (against libpcap reading the same file), and IP fragment reassembly.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "analyzer/fragments.h"
#include "analyzer/packet.h"
#include "analyzer/pcap_reader.h"

namespace {

using namespace vtl::analyzer;

// The file is read from the source tree at run time, so a missing file makes each benchmark skip
// with an error rather than fail the build.
const std::string kCapture =
    std::string(VTL_SOURCE_DIR) + "/tests/data/pcaps/dns_truncated_udp_retry_tcp_big_txt.pcap";

struct Capture {
  LinkType link = LinkType::kEthernet;
  std::vector<std::vector<uint8_t>> packets;
  size_t bytes = 0;
};

// The capture is loaded once, on the first call, and later calls get the same object. If the file
// cannot be opened, the result is an empty capture, which callers test through `packets.empty()`.
const Capture& LoadCapture() {
  static const Capture* capture = [] {
    auto* c = new Capture;
    auto r = PcapReader::Open(kCapture);
    if (!r) return c;
    c->link = r->link_type();
    PcapPacket p;
    while (true) {
      auto more = r->Next(&p);
      // Reading stops on a read error as well as at the end of the file, so a damaged file yields
      // just the packets read before the error.
      if (!more || !*more) break;
      // Each packet's bytes are copied into the capture's own vector, so decoding later does not
      // depend on the reader.
      c->packets.emplace_back(p.data.begin(), p.data.end());
      c->bytes += p.data.size();
    }
    return c;
  }();
  return *capture;
}

void BM_DecodeCapturePackets(benchmark::State& state) {
  const Capture& c = LoadCapture();
  if (c.packets.empty()) {
    state.SkipWithError("capture not readable");
    return;
  }
  DecodedPacket d;
  size_t payload = 0;
  for (auto _ : state) {
    for (const auto& p : c.packets) {
      // Only packets that decode without error add to the payload total. The others still count in
      // the items and bytes set after the loop.
      if (Decode(p, c.link, std::nullopt, &d) == DecodeError::kNone) {
        // TCP payload is checked first, then UDP; a packet with neither adds 0.
        payload += d.tcp ? d.tcp->payload.size() : d.udp ? d.udp->payload.size() : 0;
      }
    }
    benchmark::DoNotOptimize(payload);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.packets.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_DecodeCapturePackets);

// Reading the capture file with our reader, then with libpcap as the baseline.
void BM_ReadCaptureFile(benchmark::State& state) {
  // This count runs across all iterations, so it is already the total number of items the
  // benchmark reports.
  size_t packets = 0;
  for (auto _ : state) {
    auto r = PcapReader::Open(kCapture);
    if (!r) {
      state.SkipWithError("capture not readable");
      return;
    }
    PcapPacket p;
    while (true) {
      auto more = r->Next(&p);
      if (!more || !*more) break;
      ++packets;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
}
BENCHMARK(BM_ReadCaptureFile);

void BM_ReadCaptureFileLibpcap(benchmark::State& state) {
  size_t packets = 0;
  char err[PCAP_ERRBUF_SIZE];
  for (auto _ : state) {
    pcap_t* h = pcap_open_offline(kCapture.c_str(), err);
    if (h == nullptr) {
      state.SkipWithError(err);
      return;
    }
    pcap_pkthdr* hdr;
    const u_char* data;
    while (pcap_next_ex(h, &hdr, &data) == 1) ++packets;
    pcap_close(h);
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
}
BENCHMARK(BM_ReadCaptureFileLibpcap);

// Decoding a stream of packets read from an in-memory capture: the reader and
// the decoder together, per packet.
void BM_ReadAndDecodeInMemory(benchmark::State& state) {
  // The whole file is read into memory before timing starts, so file I/O is not part of the
  // measured loop.
  std::string file;
  {
    std::FILE* f = std::fopen(kCapture.c_str(), "rb");
    if (f == nullptr) {
      state.SkipWithError("capture not readable");
      return;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) file.append(buf, n);
    std::fclose(f);
  }
  Bytes bytes(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  size_t packets = 0;
  DecodedPacket d;
  for (auto _ : state) {
    // A new reader is built from the same bytes on each iteration, so each pass starts at the
    // first packet.
    auto r = PcapReader::FromMemory(bytes, "capture");
    PcapPacket p;
    while (true) {
      auto more = r->Next(&p);
      if (!more || !*more) break;
      benchmark::DoNotOptimize(Decode(p.data, r->link_type(), std::nullopt, &d));
      ++packets;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
}
BENCHMARK(BM_ReadAndDecodeInMemory);

// One datagram of state.range(0) bytes in 1480-byte fragments, delivered in
// order or last fragment first; items are datagrams.
void BM_FragmentReassembly(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool reversed = state.range(1) != 0;
  std::vector<uint8_t> datagram(size);
  for (size_t i = 0; i < size; ++i) datagram[i] = static_cast<uint8_t>(i * 7);
  struct Part {
    int64_t offset;
    bool more;
    Bytes data;
  };
  std::vector<Part> parts;
  // This splits the datagram into 1480-byte pieces. For example, 8192 bytes gives six parts at
  // offsets 0 to 7400; only the last, 792 bytes long, has `more` false.
  for (size_t off = 0; off < size; off += 1480) {
    size_t n = std::min<size_t>(1480, size - off);
    parts.push_back({static_cast<int64_t>(off), off + n < size, Bytes(datagram.data() + off, n)});
  }
  if (reversed) std::reverse(parts.begin(), parts.end());
  Fragments frags;
  uint32_t id = 0;
  for (auto _ : state) {
    // A new key on each iteration keeps one datagram's fragments apart from the next one's. The id
    // is masked to 16 bits, so keys repeat after 65536 iterations.
    std::string key = "4//10.0.0.1/10.0.0.2/" + std::to_string(id++ & 0xFFFF) + "/17";
    for (const auto& p : parts) {
      auto r = frags.Add(key, p.offset, p.more, p.data, 1);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FragmentReassembly)
    ->Args({2960, 0})
    ->Args({8192, 0})
    ->Args({8192, 1})
    ->Args({65000, 0});

}  // namespace

BENCHMARK_MAIN();
