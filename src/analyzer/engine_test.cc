/*
 * Exercises the analyzer Engine end to end against plugin packages built from two test wasm
 * modules, engine_echo.wasm and engine_probe.wasm, which the tests write into a temporary
 * directory. The EngineTest fixture writes packages and starts an engine. The engine's emit
 * function collects records under a mutex, and its clock reads a fixture field, so tests can step
 * time without sleeping. Frames built by small helpers go in through Handle. Results come back as
 * the collected records, the shared quality counters, the Drops counter and the status document.
 * FakeRecorder stands in for the recorder and logs each call as one text line.
 */
#include "analyzer/engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "base/hash.h"

namespace vtl::analyzer {
namespace {

namespace fs = std::filesystem;

// Reads a test module whole, in binary mode, from the directory named by ENGINE_TESTDATA_DIR. A
// missing file gives an empty string, not an error.
std::string ReadModule(const std::string& name) {
  std::ifstream in(std::string(ENGINE_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The default schema plus the probe's own type.
model::Schema TestSchema() {
  // Starts from the default schema and adds the test.call type, holding five numeric fields and
  // one string field. The probe's records use these fields. The engine validates plugin records
  // against this schema, and an unknown type or field is refused (see
  // InvalidRecordsResetTheInstance).
  model::Schema s = model::DefaultSchema();
  auto& call = s["test.call"];
  for (const char* f : {"test.kind", "test.handle", "test.originator", "test.ts", "test.size"}) {
    call[f] = model::Field{"number", false};
  }
  call["test.hex"] = model::Field{"string", false};
  return s;
}

// The probe package's own schema.json. It repeats two test.call fields with the same types as
// TestSchema, which a reload accepts. A changed type or sensitivity, or a new field, makes the
// reload fail (see RejectedReloadsKeepThePreviousSet).
constexpr const char* kProbeSchema =
    R"({"test.call":{"test.kind":{"type":"number"},"test.hex":{"type":"string"}}})";

// One plugin package for WritePackage. The defaults give an echo package at version 1.0.0 with 4
// MiB of memory and a 1000 ms call timeout.
struct PackageSpec {
  std::string name;
  std::string module = "engine_echo.wasm";
  std::vector<std::string> protocols;
  std::string version = "1.0.0";
  int memory_mib = 4;
  int timeout_ms = 1000;
  std::string extra = "";   // more manifest members, each followed by a comma
  std::string schema = "";  // schema.json contents; none when empty
};

// A connection id that lands in the given shard.
std::string IdIn(int shard, const std::string& prefix) {
  // Tries prefix-0, prefix-1 and so on until ShardOf picks the wanted shard. The loop has no other
  // exit, so the shard must be 0 or 1.
  for (int i = 0;; ++i) {
    std::string id = prefix + "-" + std::to_string(i);
    if (Engine::ShardOf(id) == shard) return id;
  }
}

wire::Frame Open(const std::string& id, const std::string& protocol, int64_t ts = 1000) {
  wire::Frame f;
  f.set_version(1);
  f.set_kind(wire::Frame::OPEN);
  f.set_connection_id(id);
  f.set_protocol(protocol);
  f.set_timestamp_ns(ts);
  f.set_source_ip("10.0.0.1");
  f.set_source_port(40000);
  f.set_destination_ip("2001:db8::2");
  f.set_destination_port(8080);
  return f;
}

// Base builder for every frame but OPEN. The default timestamp 2000 falls after the OPEN default
// of 1000 and before the CLOSE default of 3000, which is the order PluginSeesEveryInputKind
// traces.
wire::Frame Frame(wire::Frame::Kind kind, const std::string& id, bool originator = true,
                  uint64_t offset = 0, const std::string& payload = "", int64_t ts = 2000) {
  wire::Frame f;
  f.set_version(1);
  f.set_kind(kind);
  f.set_connection_id(id);
  f.set_timestamp_ns(ts);
  f.set_originator(originator);
  f.set_offset(offset);
  f.set_payload(payload);
  return f;
}

// A DATA offset counts bytes per direction. A frame that continues a stream must pass the total
// already sent in its direction, or the engine treats it as a gap and ends the flow.
wire::Frame Data(const std::string& id, const std::string& payload, uint64_t offset = 0,
                 bool originator = true, int64_t ts = 2000) {
  return Frame(wire::Frame::DATA, id, originator, offset, payload, ts);
}

// Built with originator false, so the probe's close calls read 4/0/0 throughout these tests.
wire::Frame Close(const std::string& id, bool incomplete = false, int64_t ts = 3000) {
  wire::Frame f = Frame(wire::Frame::CLOSE, id, false, 0, "", ts);
  f.set_incomplete(incomplete);
  return f;
}

// One valid plugin line. The echo plugin makes one record per newline-separated JSON line of a
// DATA payload, so each kHTTP sent yields one http.transaction.
constexpr const char* kHTTP = R"({"type":"http.transaction","fields":{"http.method":"GET"}})";

// Records what the engine hands the recorder.
class FakeRecorder : public Recorder {
 public:
  // An OPEN that still holds a payload or unknown fields gets the suffix " with payload".
  // RecorderSeesOpensEndpointFramesAndEnds uses this to check that the engine strips both before
  // recording.
  void Open(const std::string& id, const wire::Frame& open, std::string_view source) override {
    Log("open " + id + " " + open.sensor_id() + "/" + open.service() + " " + std::string(source) +
        (open.payload().empty() && open.GetReflection()->GetUnknownFields(open).empty()
             ? ""
             : " with payload"));
  }
  void Packet(const std::string& id, std::span<const uint8_t>, const PacketInfo&) override {
    Log("packet " + id);
  }
  void Frame(const wire::Frame& frame) override {
    Log("frame " + frame.connection_id() + " " + frame.payload());
  }
  void Close(const std::string& id, bool incomplete, int64_t ts) override {
    Log("close " + id + " " + (incomplete ? "incomplete" : "complete") + " " + std::to_string(ts));
  }
  void MarkIncomplete(const std::string& id, std::string_view issue) override {
    Log("issue " + id + " " + std::string(issue));
  }
  void Loss() override {}
  void FragmentBufferDrop() override {}
  // Accepts every source, so endpoint and network connections both reach the log.
  bool WantsSource(std::string_view) const override { return true; }
  // Stats reports this value as collector.recording_queue_drops, and the recorder test checks for
  // the 3.
  std::map<std::string, uint64_t> Counters() const override { return {{"queue_drops", 3}}; }
  // Becomes the status document's recording member verbatim.
  nlohmann::json Snapshot() const override { return {{"enabled", true}, {"mode", "event"}}; }

  // Returns the lines logged so far and empties the log, so each check sees only what happened
  // since the last Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(log_, {});
  }

 private:
  // Recorder calls can come from the threads of either shard, so appends are taken under mu_.
  void Log(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> log_;
};

// Gives each test a fresh temporary plugin directory. Records reach records_ under mu_, because
// emit runs on whichever thread handles the frame, with that shard's lock held.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp creates the directory and overwrites the trailing XXXXXX in place, so tmpl holds the
    // real path afterwards.
    char tmpl[] = "/tmp/vtl-engine-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // now_ starts at the real time and then moves only when a test adds to it, because Start
    // installs a clock that returns now_.
    now_ = Clock::now();
  }
  void TearDown() override {
    // The engine is destroyed first, so it closes while its package directory still exists.
    engine_.reset();
    // Uses the error_code overload, so a failed cleanup cannot throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void WritePackage(const PackageSpec& p) {
    // Writes manifest.json, the module as parser.wasm and, if schema is set, schema.json into
    // dir_/name. The manifest id is "test." plus the name. extra is pasted right after the opening
    // brace, so it must end with a comma to keep the JSON valid.
    fs::path pkg = fs::path(dir_) / p.name;
    fs::create_directories(pkg);
    std::string protocols;
    for (const auto& proto : p.protocols) {
      // Joins the protocols into a JSON string array. The names are not escaped.
      protocols += (protocols.empty() ? "\"" : ",\"") + proto + "\"";
    }
    std::ofstream(pkg / "manifest.json")
        << "{" << p.extra << R"("id":"test.)" << p.name << R"(","version":")" << p.version
        << R"(","abi_version":1,"module":"parser.wasm","protocols":[)" << protocols
        << R"(],"memory_mib":)" << p.memory_mib << R"(,"call_timeout_ms":)" << p.timeout_ms
        << (p.schema.empty() ? "" : R"(,"schema":"schema.json")") << "}";
    // Rewriting an existing package with another version or schema is how the reload tests change
    // a plugin in place.
    std::ofstream(pkg / "parser.wasm", std::ios::binary) << ReadModule(p.module);
    if (!p.schema.empty()) std::ofstream(pkg / "schema.json") << p.schema;
  }

  // Starts an engine over the packages written so far.
  void Start() {
    // emit only appends under a short lock, which keeps the engine's rule that emit must not
    // block.
    auto e =
        Engine::New(Context(), {dir_}, TestSchema(), "sensor-a", "shop", [this](model::Record r) {
          std::lock_guard lock(mu_);
          records_.push_back(std::move(r));
        });
    // A failed New fails the test. As ASSERT inside a helper only returns from the helper, engine_
    // then stays null.
    ASSERT_TRUE(e) << e.error().message();
    engine_ = std::move(*e);
    // From here on the engine's time is now_. Tests advance it past the idle and block limits
    // without sleeping.
    engine_->set_clock([this] { return now_; });
  }

  // The usual set: the echo plugin for "echo" and "http3", the probe for "probe".
  void StartDefault() {
    // One echo package serves three protocols, so flows of any of them share its instances.
    WritePackage({.name = "echo", .protocols = {"echo", "http3", "dns_tcp"}});
    // The probe package adds a TCP port route for 7070, one originator detection signature and a
    // capabilities member. PortRoutesAndDetection and StatusDocument read these back.
    WritePackage({.name = "probe",
                  .module = "engine_probe.wasm",
                  .protocols = {"probe"},
                  .extra = R"("tcp_ports":{"probe":[7070]},"detection":[{"protocol":"probe",)"
                           R"("originator":true,"hex":"50524f4245"}],)"
                           R"("capabilities":{"probe":{"level":"messages","features":["calls"]}},)",
                  .schema = kProbeSchema});
    Start();
  }

  // Defaults to owner 1 on the non-network path, as a first stream-socket client.
  void Handle(const wire::Frame& f, uint64_t owner = 1, bool network = false) {
    engine_->Handle(Context(), owner, f, network);
  }

  std::vector<model::Record> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(records_, {});
  }
  // The records of one type, taken.
  std::vector<model::Record> TakeType(const std::string& type) {
    // Takes the whole buffer, so records of other types are discarded and cannot be checked
    // afterwards.
    std::vector<model::Record> out;
    for (auto& r : Take()) {
      if (r.type == type) out.push_back(std::move(r));
    }
    return out;
  }
  // Reasons of the anomalies taken, in order, as "id:reason".
  std::vector<std::string> Anomalies() {
    std::vector<std::string> out;
    for (const auto& r : TakeType("analysis.anomaly")) {
      // Anomalies are built by HostRecord, and every anomaly checked here carries analysis.reason.
      out.push_back(r.connection_id + ":" + r.fields.at("analysis.reason").as_string());
    }
    return out;
  }
  // The probe's calls taken, as "kind/originator/size".
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& r : TakeType("test.call")) {
      // Encodes each probe call as kind/originator/size, for example 2/1/5 for five originator
      // data bytes.
      out.push_back(std::to_string(static_cast<int>(r.fields.at("test.kind").as_number())) + "/" +
                    std::to_string(static_cast<int>(r.fields.at("test.originator").as_number())) +
                    "/" + std::to_string(static_cast<int>(r.fields.at("test.size").as_number())));
    }
    return out;
  }

  // A counter that was never incremented is absent from the snapshot and reads as 0.
  uint64_t Counter(const std::string& name) {
    auto snap = engine_->quality()->Snapshot();
    auto it = snap.find(name);
    return it == snap.end() ? 0 : it->second;
  }

  // Lists one entry per instance. Each shard has its own, and draining generations appear too, so
  // a plugin in one generation shows twice.
  nlohmann::json PluginsOf(const std::string& id) {
    nlohmann::json out = nlohmann::json::array();
    nlohmann::json status = engine_->StatusDocument();
    for (const auto& p : status["plugins"]) {
      if (p["id"] == id) out.push_back(p);
    }
    return out;
  }

  std::string dir_;
  Clock::time_point now_;
  std::unique_ptr<Engine> engine_;
  std::mutex mu_;
  std::vector<model::Record> records_;
};

// Recomputes the 32-bit FNV-1a hash with its standard offset basis and prime and keeps bit 0.
// ShardOf must agree for empty, 512-byte and non-ASCII ids, because IdIn and several tests rely on
// placing ids in a chosen shard.
TEST_F(EngineTest, ShardIsTheLowBitOfFNV1a) {
  auto fnv = [](std::string_view s) {
    uint32_t h = 2166136261u;
    // The cast to uint8_t keeps bytes above 0x7f, as in "\xff\x01z", from being sign-extended
    // before the XOR.
    for (char c : s) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    return static_cast<int>(h & 1);
  };
  for (const std::string& id : std::vector<std::string>{"", "a", "b", "conn-1", "conn-2",
                                                        std::string(512, 'x'), "\xff\x01z"}) {
    EXPECT_EQ(Engine::ShardOf(id), fnv(id)) << id;
  }
}

// The OPEN carries service and process details, and one DATA carries two plugin lines. The first
// record takes sensor_id from the engine, because the OPEN has none. It takes service from the
// OPEN, the timestamp 5000 from the DATA rather than the OPEN's 1000, and the addresses as fields.
// Its protocol is dns for a dns_tcp flow. The plugin's incomplete and truncated flags stay with
// the record that set them.
TEST_F(EngineTest, CompletesPluginRecordsWithTheConnection) {
  StartDefault();
  wire::Frame open = Open("c1", "dns_tcp", 1000);
  open.set_service("payments");
  open.set_process_id(4242);
  open.set_process_start(777);
  open.set_network_namespace(4026531840);
  open.set_process_executable("/usr/bin/app");
  open.set_container_id("abc");
  open.set_kubernetes_namespace("prod");
  open.set_kubernetes_pod("app-1");
  Handle(open);
  Handle(Data("c1",
              std::string(kHTTP) + "\n" +
                  R"({"type":"dns.transaction","fields":{"dns.query":"example.org"},)"
                  R"("incomplete":true,"truncated":true})",
              0, true, 5000));
  auto records = Take();
  ASSERT_EQ(records.size(), 2u);
  const model::Record& r = records[0];
  EXPECT_EQ(r.type, "http.transaction");
  EXPECT_EQ(r.timestamp_ns, 5000);
  EXPECT_EQ(r.sensor_id, "sensor-a");
  EXPECT_EQ(r.service, "payments");
  EXPECT_EQ(r.connection_id, "c1");
  EXPECT_EQ(r.protocol, "dns");
  EXPECT_FALSE(r.incomplete);
  EXPECT_FALSE(r.truncated);
  model::Fields want = {{"http.method", "GET"},
                        {"source.ip", "10.0.0.1"},
                        {"source.port", 40000},
                        {"destination.ip", "2001:db8::2"},
                        {"destination.port", 8080}};
  EXPECT_EQ(r.fields, want);
  ASSERT_TRUE(r.process);
  EXPECT_EQ(r.process->pid, 4242u);
  // The frame's process_start is a number, but the record holds start_ns as a string: 777 becomes
  // "777".
  EXPECT_EQ(r.process->start_ns, "777");
  EXPECT_EQ(r.process->netns, 4026531840u);
  EXPECT_EQ(r.process->executable, "/usr/bin/app");
  EXPECT_EQ(r.process->container_id, "abc");
  EXPECT_EQ(r.process->namespace_, "prod");
  EXPECT_EQ(r.process->pod, "app-1");
  EXPECT_EQ(records[1].type, "dns.transaction");
  EXPECT_TRUE(records[1].incomplete);
  EXPECT_TRUE(records[1].truncated);
}

// The probe turns each call into a test.call record. Kind 1 is open, 2 data, 6 datagram and 4
// close. size and hex show the bytes handed over, and ts shows the timestamp the plugin sees.
TEST_F(EngineTest, PluginSeesEveryInputKind) {
  StartDefault();
  std::string id = "p1";
  Handle(Open(id, "probe", 1000));
  Handle(Data(id, "hello", 0, true, 2000));
  Handle(Data(id, "hi", 0, false, 1500));  // an older timestamp does not lower the flow's
  // A DATAGRAM's offset of 99 causes no gap; it becomes its own kind 6 call.
  Handle(Frame(wire::Frame::DATAGRAM, id, false, 99, "dgram", 2500));
  Handle(Close(id));
  auto calls = TakeType("test.call");
  ASSERT_EQ(calls.size(), 5u);
  struct Want {
    int kind, originator, size;
    int64_t ts;
    std::string hex;
  } want[] = {
      {1, 1, 5, 1000, HexEncode(std::string_view("probe"))},
      {2, 1, 5, 2000, HexEncode(std::string_view("hello"))},
      {2, 0, 2, 2000, HexEncode(std::string_view("hi"))},
      {6, 0, 5, 2500, HexEncode(std::string_view("dgram"))},
      {4, 0, 0, 3000, ""},
  };
  // The open call is handed five bytes, whose hex equals that of the flow's protocol name, probe.
  // All five calls carry handle 1.
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& f = calls[i].fields;
    EXPECT_EQ(f.at("test.kind").as_number(), want[i].kind);
    EXPECT_EQ(f.at("test.originator").as_number(), want[i].originator);
    EXPECT_EQ(f.at("test.size").as_number(), want[i].size);
    EXPECT_EQ(f.at("test.ts").as_number(), static_cast<double>(want[i].ts));
    EXPECT_EQ(f.at("test.hex").as_string(), want[i].hex);
    EXPECT_EQ(f.at("test.handle").as_number(), 1);
  }
  // The CLOSE frame removed the only flow.
  EXPECT_EQ(engine_->active(), 0);
}

// Each case is one frame that the engine must refuse outright. Drops and analysis_input_rejections
// each rise by exactly one, nothing is emitted, and the flow "live" survives.
TEST_F(EngineTest, RejectsFramesOutsideTheLimits) {
  StartDefault();
  Handle(Open("live", "echo"));
  Take();
  struct Case {
    std::string name;
    std::function<wire::Frame()> frame;
    uint64_t owner = 1;
  };
  // Edits a fresh valid OPEN, so each case breaks exactly one rule.
  auto open = [](auto edit) {
    return [edit] {
      wire::Frame f = Open("fresh", "echo");
      edit(f);
      return f;
    };
  };
  // Taken with AcceptsValuesAtTheLimits, these cases bound the input. Ids run to 512 bytes and the
  // timestamp must be non-zero. A pid may be up to 2^32, and only with both start and netns.
  // Sensor is limited to 128 bytes, service 256, executable and cgroup 4096, container 128,
  // Kubernetes namespace 63, pod and node 253, and workload 256. Also refused are DATA from an
  // owner other than the flow's and QUIC_STREAM on a non-http3 flow.
  std::vector<Case> cases = {
      {"version 2", open([](wire::Frame& f) { f.set_version(2); })},
      {"empty id", open([](wire::Frame& f) { f.set_connection_id(""); })},
      {"513-byte id", open([](wire::Frame& f) { f.set_connection_id(std::string(513, 'i')); })},
      {"zero timestamp", open([](wire::Frame& f) { f.set_timestamp_ns(0); })},
      {"unspecified kind", open([](wire::Frame& f) { f.set_kind(wire::Frame::UNSPECIFIED); })},
      {"observation kind", open([](wire::Frame& f) { f.set_kind(wire::Frame::OBSERVATION); })},
      {"second open", [] { return Open("live", "echo"); }},
      {"pid above 2^32", open([](wire::Frame& f) {
         // 2^32 + 1 is one above the largest pid accepted. Start and netns are set, so the pid is
         // the only rule broken.
         f.set_process_id((uint64_t{1} << 32) + 1);
         f.set_process_start(1);
         f.set_network_namespace(1);
       })},
      {"pid without start", open([](wire::Frame& f) {
         f.set_process_id(10);
         f.set_network_namespace(1);
       })},
      {"pid without netns", open([](wire::Frame& f) {
         f.set_process_id(10);
         f.set_process_start(1);
       })},
      {"bad source ip", open([](wire::Frame& f) { f.set_source_ip("10.0.0"); })},
      {"empty destination ip", open([](wire::Frame& f) { f.set_destination_ip(""); })},
      {"port 65536", open([](wire::Frame& f) { f.set_destination_port(65536); })},
      {"sensor 129", open([](wire::Frame& f) { f.set_sensor_id(std::string(129, 's')); })},
      {"service 257", open([](wire::Frame& f) { f.set_service(std::string(257, 's')); })},
      {"executable 4097",
       open([](wire::Frame& f) { f.set_process_executable(std::string(4097, 'e')); })},
      {"cgroup 4097", open([](wire::Frame& f) { f.set_process_cgroup(std::string(4097, 'c')); })},
      {"container 129", open([](wire::Frame& f) { f.set_container_id(std::string(129, 'c')); })},
      {"namespace 64",
       open([](wire::Frame& f) { f.set_kubernetes_namespace(std::string(64, 'n')); })},
      {"pod 254", open([](wire::Frame& f) { f.set_kubernetes_pod(std::string(254, 'p')); })},
      {"workload 257",
       open([](wire::Frame& f) { f.set_kubernetes_workload(std::string(257, 'w')); })},
      {"node 254", open([](wire::Frame& f) { f.set_kubernetes_node(std::string(254, 'n')); })},
      {"another owner's data", [] { return Data("live", kHTTP); }, 2},
      {"quic on a non-http3 flow", [] { return Frame(wire::Frame::QUIC_STREAM, "live"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Baselines are read per case, so each case is checked on its own increment.
    uint64_t drops = engine_->Drops.load();
    uint64_t rejections = Counter("analysis_input_rejections");
    Handle(c.frame(), c.owner);
    EXPECT_EQ(engine_->Drops.load(), drops + 1);
    EXPECT_EQ(Counter("analysis_input_rejections"), rejections + 1);
    EXPECT_TRUE(Take().empty());
    // The refused frames never touched "live", so exactly one flow remains.
    EXPECT_EQ(engine_->active(), 1);
  }
  // The first flow is unaffected.
  Handle(Data("live", kHTTP));
  EXPECT_EQ(TakeType("http.transaction").size(), 1u);
}

// The inclusive maxima of the limits above must all pass together, with no drop.
TEST_F(EngineTest, AcceptsValuesAtTheLimits) {
  StartDefault();
  wire::Frame f = Open(std::string(512, 'i'), "echo");
  f.set_process_id(uint64_t{1} << 32);
  f.set_process_start(1);
  f.set_network_namespace(1);
  f.set_kubernetes_namespace(std::string(63, 'n'));
  f.set_kubernetes_pod(std::string(253, 'p'));
  f.set_sensor_id(std::string(128, 's'));
  f.set_destination_port(65535);
  f.set_source_ip("::1");
  Handle(f);
  EXPECT_EQ(engine_->active(), 1);
  EXPECT_EQ(engine_->Drops.load(), 0u);
  // The 512-byte id still addresses the flow, so the longest id is kept in full.
  Handle(Data(std::string(512, 'i'), kHTTP));
  auto r = TakeType("http.transaction");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].process->namespace_, std::string(63, 'n'));
}

// An OPEN for a protocol no plugin serves creates no flow, but emits an anomaly under the frame's
// id. The anomaly is marked incomplete and filled with the engine's sensor and service. It counts
// as unsupported_protocol, as an input rejection and as a drop, and must itself pass schema
// validation.
TEST_F(EngineTest, UnsupportedProtocolIsAProblem) {
  StartDefault();
  Handle(Open("u1", "smtp"));
  auto anomalies = TakeType("analysis.anomaly");
  ASSERT_EQ(anomalies.size(), 1u);
  EXPECT_EQ(anomalies[0].connection_id, "u1");
  EXPECT_EQ(anomalies[0].fields.at("analysis.reason").as_string(), "unsupported_protocol");
  EXPECT_TRUE(anomalies[0].incomplete);
  EXPECT_EQ(anomalies[0].sensor_id, "sensor-a");
  EXPECT_EQ(anomalies[0].service, "shop");
  EXPECT_GT(anomalies[0].timestamp_ns, 0);
  EXPECT_EQ(Counter("unsupported_protocol"), 1u);
  EXPECT_EQ(Counter("analysis_input_rejections"), 1u);
  EXPECT_EQ(engine_->Drops.load(), 1u);
  EXPECT_TRUE(model::ValidateRecord(anomalies[0], TestSchema()));
}

// Fills the engine to kMaxFlows, 4096 flows over both shards. The 4097th OPEN gets a
// connection_limit anomaly rather than a silent drop. Once a CLOSE frees a slot, the same id opens
// with no record. Only the refused OPEN counts as an input rejection.
TEST_F(EngineTest, ConnectionLimit) {
  StartDefault();
  for (int i = 0; i < kMaxFlows; ++i) Handle(Open("c" + std::to_string(i), "echo"));
  EXPECT_EQ(engine_->active(), kMaxFlows);
  EXPECT_TRUE(Take().empty());
  Handle(Open("one-more", "echo"));
  EXPECT_EQ(Anomalies(), std::vector<std::string>{"one-more:connection_limit"});
  EXPECT_EQ(engine_->active(), kMaxFlows);
  Handle(Close("c7"));
  Handle(Open("one-more", "echo"));
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(engine_->active(), kMaxFlows);
  EXPECT_EQ(Counter("analysis_input_rejections"), 1u);
}

// Each case opens a probe flow and sends five originator bytes at offset 0. The next originator
// byte is then expected at 5, and the first responder byte at 0. The breaking frame yields, in
// order, a gap call (kind 3, the frame's originator, size 0), a close call and a stream_gap
// anomaly, and the calls are marked incomplete.
TEST_F(EngineTest, GapsEndTheFlowAndBlockTheID) {
  StartDefault();
  struct Case {
    std::string name;
    wire::Frame frame;
    std::string gap_call;  // kind/originator/size of the Gap call
  };
  // Offset 5 is exactly where the stream stands, so the incomplete flag alone makes this a gap.
  auto incomplete_data = Data("g", "x", 5);
  incomplete_data.set_incomplete(true);
  // Worked offsets: 10 lies ahead of 5, and 4 overlaps bytes already seen. Responder data at 5 is
  // wrong because the responder has sent nothing yet. A payload of 1 MiB + 1 exceeds
  // kMaxPayloadBytes even at the correct offset.
  std::vector<Case> cases = {
      {"offset ahead", Data("g", "abc", 10), "3/1/0"},
      {"offset behind", Data("g", "abc", 4, true), "3/1/0"},
      {"first responder data not at 0", Data("g", "abc", 5, false), "3/0/0"},
      {"gap frame", Frame(wire::Frame::GAP, "g", false), "3/0/0"},
      {"incomplete data", incomplete_data, "3/1/0"},
      {"payload over 1 MiB", Data("g", std::string((1 << 20) + 1, 'x'), 5), "3/1/0"},
  };
  int n = 0;
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends with its id blocked, so every case needs a fresh id.
    std::string id = "g" + std::to_string(n++);
    c.frame.set_connection_id(id);
    Handle(Open(id, "probe"));
    Handle(Data(id, "12345", 0));
    // Calls() throws away the open and data calls, leaving only what the breaking frame causes.
    Calls();
    Handle(c.frame);
    auto records = Take();
    std::vector<std::string> kinds;
    for (const auto& r : records) {
      if (r.type == "test.call") {
        kinds.push_back(
            std::to_string(static_cast<int>(r.fields.at("test.kind").as_number())) + "/" +
            std::to_string(static_cast<int>(r.fields.at("test.originator").as_number())) + "/" +
            std::to_string(static_cast<int>(r.fields.at("test.size").as_number())));
        EXPECT_TRUE(r.incomplete);
      } else {
        kinds.push_back(r.type + ":" + r.fields.at("analysis.reason").as_string());
        EXPECT_EQ(r.connection_id, id);
        EXPECT_EQ(r.protocol, "probe");
      }
    }
    EXPECT_EQ(kinds,
              (std::vector<std::string>{c.gap_call, "4/0/0", "analysis.anomaly:stream_gap"}));
    EXPECT_EQ(engine_->active(), 0);

    // Blocked for 120 s: refused silently, then accepted after expiry.
    uint64_t drops = engine_->Drops.load();
    Handle(Open(id, "probe"));
    // While blocked, an OPEN counts as a drop but emits nothing.
    EXPECT_EQ(engine_->Drops.load(), drops + 1);
    EXPECT_TRUE(Take().empty());
    // The block lasts kBlockTime, 120 s. At 119 s Expire keeps it and the OPEN is dropped again.
    // At 121 s it is gone, and the OPEN creates a flow, seen as the open call 1/1/5.
    now_ += std::chrono::seconds(119);
    engine_->Expire(Context());
    Handle(Open(id, "probe"));
    EXPECT_EQ(engine_->Drops.load(), drops + 2);
    now_ += std::chrono::seconds(2);
    engine_->Expire(Context());
    Handle(Open(id, "probe"));
    EXPECT_EQ(engine_->Drops.load(), drops + 2);
    EXPECT_EQ(Calls(), std::vector<std::string>{"1/1/5"});
    // Closes and clears the new flow, so the next case starts empty.
    Handle(Close(id));
    Take();
  }
}

// Frames for ids with no flow. DATA, CLOSE and DATAGRAM vanish without a record, a drop or a
// rejection. A GAP whose protocol field is endpoint_ followed by 1 to 55 more bytes is reported as
// an anomaly with that reason. endpoint_ alone, a longer reason, or another prefix gives nothing.
TEST_F(EngineTest, FramesOfUnknownConnections) {
  StartDefault();
  struct Case {
    wire::Frame frame;
    std::string anomaly;  // empty: silently dropped
  };
  auto gap = [](const std::string& reason) {
    wire::Frame f = Frame(wire::Frame::GAP, "collector_17");
    // For these GAP frames the protocol field carries the reason text. Worked lengths: endpoint_
    // is 9 bytes, so 9 + 55 = 64 is the longest reason reported, and 65 is ignored.
    f.set_protocol(reason);
    return f;
  };
  std::vector<Case> cases = {
      {Data("nobody", "x"), ""},
      {Close("nobody"), ""},
      {Frame(wire::Frame::DATAGRAM, "nobody"), ""},
      {gap("endpoint_perf_loss"), "collector_17:endpoint_perf_loss"},
      {gap("endpoint_x"), "collector_17:endpoint_x"},
      {gap("endpoint_"), ""},
      {gap("endpoint_" + std::string(55, 'y')), "collector_17:endpoint_" + std::string(55, 'y')},
      {gap("endpoint_" + std::string(56, 'y')), ""},
      {gap("collector_perf_loss"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.protocol());
    Handle(c.frame);
    auto anomalies = Anomalies();
    if (c.anomaly.empty()) {
      EXPECT_TRUE(anomalies.empty());
    } else {
      EXPECT_EQ(anomalies, std::vector<std::string>{c.anomaly});
    }
  }
  EXPECT_EQ(engine_->Drops.load(), 0u);
  EXPECT_EQ(Counter("analysis_input_rejections"), 0u);
}

// Sends trap, then loop, to flow a on shard 0, under a 50 ms call timeout. The failing call resets
// shard 0's instance. Every flow on it, a and b, ends with plugin_execution_failed and becomes
// blocked, and a new instance is built. Flow c, on shard 1's instance, is untouched.
TEST_F(EngineTest, FailingPluginResetsItsInstanceInOneShardOnly) {
  WritePackage({.name = "echo", .protocols = {"echo"}, .timeout_ms = 50});
  Start();
  for (std::string command : {"trap", "loop"}) {
    SCOPED_TRACE(command);
    // IdIn puts a and b on shard 0 and c on shard 1, so one failure hits two flows and spares the
    // third.
    std::string a = IdIn(0, command + "a"), b = IdIn(0, command + "b"), c = IdIn(1, command + "c");
    Handle(Open(a, "echo"));
    Handle(Open(b, "echo"));
    Handle(Open(c, "echo"));
    uint64_t failures = Counter("plugin_failures"), rebuilds = Counter("plugin_rebuilds");
    Handle(Data(a, std::string(kHTTP) + "\n" + command));
    EXPECT_EQ(Anomalies(), (std::vector<std::string>{a + ":plugin_execution_failed",
                                                     b + ":plugin_execution_failed"}));
    EXPECT_EQ(Counter("plugin_failures"), failures + 1);
    EXPECT_EQ(Counter("plugin_rebuilds"), rebuilds + 1);
    EXPECT_EQ(engine_->active(), 1);

    // The other shard's instance goes on; the rebuilt one takes new flows.
    Handle(Data(c, kHTTP));
    EXPECT_EQ(TakeType("http.transaction").size(), 1u);
    // A new flow on shard 0 is served by the rebuilt instance.
    std::string d = IdIn(0, command + "d");
    Handle(Open(d, "echo"));
    Handle(Data(d, kHTTP));
    EXPECT_EQ(TakeType("http.transaction").size(), 1u);
    // The reset flows are blocked.
    uint64_t drops = engine_->Drops.load();
    Handle(Open(b, "echo"));
    EXPECT_EQ(engine_->Drops.load(), drops + 1);
    Handle(Close(c));
    Handle(Close(d));
    Take();
  }
  // Over both rounds, shard 0's instance has failed twice and shard 1's never.
  auto status = PluginsOf("test.echo");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0]["shard"], 0);
  EXPECT_EQ(status[0]["failures"], 2);
  EXPECT_EQ(status[1]["failures"], 0);
  // Counters carry over into the rebuilt instance: 2 x (3 opens, 1 data... ).
  EXPECT_EQ(status[0]["calls"], 2 * (3 + 1 + 2));
  // ready stays true, because each shard has a current instance again.
  EXPECT_TRUE(engine_->StatusDocument()["ready"].get<bool>());
}

// Each bad line follows a valid kHTTP line in one DATA. The cases cover fields the host fills
// itself, reserved types, a top-level connection_id, trailing data, an unknown type, another
// type's field, wrong value types and truncated JSON. Every case resets shard 0's instance, so
// both of its flows get plugin_invalid_record. Each counts as a rebuild, never as a plugin
// failure.
TEST_F(EngineTest, InvalidRecordsResetTheInstance) {
  StartDefault();
  const std::string cases[] = {
      R"({"type":"http.transaction","fields":{"source.ip":"1.2.3.4"}})",
      R"({"type":"http.transaction","fields":{"destination.port":1}})",
      R"({"type":"http.transaction","fields":{"process.pid":1}})",
      R"({"type":"http.transaction","fields":{"kubernetes.pod":"x"}})",
      R"({"type":"http.transaction","fields":{"sensor_id":"x"}})",
      R"({"type":"http.transaction","fields":{"connection_id":"x"}})",
      R"({"type":"http.transaction","fields":{"service":"x"}})",
      R"({"type":"http.transaction","fields":{"protocol":"x"}})",
      R"({"type":"connection","fields":{}})",
      R"({"type":"collector.stats","fields":{}})",
      R"({"type":"http.transaction","fields":{},"connection_id":"x"})",
      R"({"type":"http.transaction","fields":{}}{})",
      R"({"type":"no.such.type","fields":{}})",
      R"({"type":"http.transaction","fields":{"dns.query":"x"}})",
      R"({"type":"http.transaction","fields":{"http.method":1}})",
      R"({"type":"http.transaction","fields":{"http.method":["GET"]}})",
      R"({"type":"http.transaction","fields":{"http.method":"GET")",
  };
  int n = 0;
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad);
    // Both ids are placed on shard 0, so they share the instance that the reset replaces.
    std::string id = IdIn(0, "bad" + std::to_string(n++));
    std::string other = IdIn(0, "other" + std::to_string(n));
    Handle(Open(other, "echo"));
    Handle(Open(id, "echo"));
    // The valid record before the bad one is not used either.
    Handle(Data(id, std::string(kHTTP) + "\n" + bad));
    std::vector<std::string> seen;
    for (const auto& r : Take()) {
      seen.push_back(r.connection_id + ":" + r.type + ":" +
                     r.fields.at("analysis.reason").as_string());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{other + ":analysis.anomaly:plugin_invalid_record",
                                              id + ":analysis.anomaly:plugin_invalid_record"}));
    // Both flows of the reset instance are gone.
    EXPECT_EQ(engine_->active(), 0);
  }
  EXPECT_EQ(Counter("plugin_failures"), 0u);
  EXPECT_EQ(Counter("plugin_rebuilds"), std::size(cases));
}

// The probe's retire command ends the flow after the call that made the records. The open and data
// calls, the two http records and a close call marked incomplete come out in that order, and no
// flow remains.
TEST_F(EngineTest, RetiringPluginsKeepTheirRecords) {
  StartDefault();
  Handle(Open("r1", "probe"));
  Handle(Data("r1", std::string(kHTTP) + "\n" + kHTTP + "\nretire"));
  auto records = Take();
  std::vector<std::string> seen;
  for (const auto& r : records) seen.push_back(r.type + (r.incomplete ? "!" : ""));
  // Open and Data reports, two records, then Close (the flow is now incomplete).
  EXPECT_EQ(seen, (std::vector<std::string>{"test.call", "test.call", "http.transaction",
                                            "http.transaction", "test.call!"}));
  EXPECT_EQ(engine_->active(), 0);
  // Not blocked: retirement is the plugin's choice, not a fault.
  Handle(Open("r1", "probe"));
  EXPECT_EQ(engine_->active(), 1);
  // retire-close is 12 bytes, hence the call 2/1/12. The CLOSE frame afterwards still yields
  // exactly one close call.
  Handle(Data("r1", "retire-close"));
  Handle(Close("r1"));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"1/1/5", "2/1/12", "4/0/0"}));
  EXPECT_EQ(engine_->active(), 0);
  EXPECT_EQ(Counter("plugin_failures"), 0u);
  EXPECT_EQ(engine_->Drops.load(), 0u);
}

// Five plugin records go through per case, and only the expected types reach emit. With source
// endpoint, stream input passes everything and network input only the dns, tls and anomaly types;
// with source network it is the other way round. A stream client under source network gets
// everything only when verification is on, the service is vantorel-verification and the id starts
// with verify_. Missing any one of these leaves only the always set.
TEST_F(EngineTest, SourceFilter) {
  StartDefault();
  const std::string records = std::string(kHTTP) + "\n" +
                              R"({"type":"dns.transaction","fields":{}})" + "\n" +
                              R"({"type":"tls.handshake","fields":{}})" + "\n" +
                              R"({"type":"analysis.anomaly","fields":{"analysis.reason":"odd"}})" +
                              "\n" + R"({"type":"db.transaction","fields":{}})";
  struct Case {
    std::string source;
    bool verification;
    bool network;
    std::string service, id;
    std::vector<std::string> want;
  };
  const std::vector<std::string> all = {"http.transaction", "dns.transaction", "tls.handshake",
                                        "analysis.anomaly", "db.transaction"};
  const std::vector<std::string> always = {"dns.transaction", "tls.handshake", "analysis.anomaly"};
  std::vector<Case> cases = {
      {"endpoint", false, false, "", "s1", all},
      {"endpoint", false, true, "", "s2", always},
      {"network", false, true, "", "s3", all},
      {"network", false, false, "", "s4", always},
      {"network", false, false, "vantorel-verification", "verify_1", always},
      {"network", true, false, "vantorel-verification", "verify_2", all},
      {"network", true, false, "vantorel-verification", "check_3", always},
      {"network", true, false, "shop", "verify_4", always},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Changed between cases, and each case then opens a new flow with its own id.
    engine_->set_source(c.source);
    engine_->set_verification(c.verification);
    wire::Frame open = Open(c.id, "echo");
    open.set_service(c.service);
    // Network cases use kNetworkOwner, as the analyzer's own capture does.
    uint64_t owner = c.network ? kNetworkOwner : 1;
    Handle(open, owner, c.network);
    Handle(Data(c.id, records), owner, c.network);
    std::vector<std::string> got;
    for (const auto& r : Take()) got.push_back(r.type);
    EXPECT_EQ(got, c.want);
    Handle(Close(c.id), owner, c.network);
    Take();
  }
}

// http.request records are dropped until request_events is turned on.
TEST_F(EngineTest, RequestEventsAreOptional) {
  StartDefault();
  const std::string request = R"({"type":"http.request","fields":{"http.method":"GET"}})";
  Handle(Open("q1", "echo"));
  Handle(Data("q1", request));
  EXPECT_TRUE(Take().empty());
  engine_->http().request_events = true;
  // Offset request.size() continues the originator stream. Offset 0 again would be a gap and end
  // the flow.
  Handle(Data("q1", request, request.size()));
  EXPECT_EQ(TakeType("http.request").size(), 1u);
}

// Plugin records are enriched with the engine's HTTP settings before they
// are validated: what the enrichment adds passes the schema.
TEST_F(EngineTest, RecordsAreEnrichedBeforeValidation) {
  StartDefault();
  // Only listed header names and query keys survive the enrichment.
  engine_->http().headers = {"x-trace"};
  engine_->http().query_keys = {"page"};
  Handle(Open("e1", "echo"));
  const std::string http =
      R"({"type":"http.transaction","fields":{"http.method":"GET","http.query":"page=2&token=x",)"
      R"("http.request_headers":"{\"x-trace\":\"t1\",\"cookie\":\"c\"}",)"
      R"("http.response":"6869","http.response_encoding":"br"}})";
  Handle(Data("e1", http));
  auto t = TakeType("http.transaction");
  ASSERT_EQ(t.size(), 1u);
  // "page=2&token=x" keeps only page, with its values as an array.
  EXPECT_EQ(t[0].fields.at("http.query").as_string(), R"({"page":["2"]})");
  // cookie is not listed, so it is removed.
  EXPECT_EQ(t[0].fields.at("http.request_headers").as_string(), R"({"x-trace":"t1"})");
  // A br-encoded body is not decoded: the response is emptied and the status says
  // unsupported_compression.
  EXPECT_EQ(t[0].fields.at("http.response").as_string(), "");
  EXPECT_EQ(t[0].fields.at("http.response_decode_status").as_string(), "unsupported_compression");

  const std::string close =
      R"({"type":"websocket.message","fields":{"websocket.opcode":8,"websocket.payload":"03ed"}})";
  // Offset http.size() continues the stream, as do the later summed offsets.
  Handle(Data("e1", close, http.size()));
  auto w = TakeType("websocket.message");
  ASSERT_EQ(w.size(), 1u);
  // A close payload with a rejected code marks the message incomplete and sets error, besides the
  // decode status.
  EXPECT_EQ(w[0].fields.at("websocket.decode_status").as_string(), "invalid_close_code");
  EXPECT_TRUE(w[0].incomplete);
  EXPECT_TRUE(w[0].fields.at("error").as_bool());

  const std::string tls = R"({"type":"tls.handshake","fields":{"tls.certificate_der":"3000"}})";
  Handle(Data("e1", tls, http.size() + close.size()));
  auto h = TakeType("tls.handshake");
  ASSERT_EQ(h.size(), 1u);
  // The DER bytes are removed whatever happens, and a certificate that fails to parse is reported
  // as invalid_certificate.
  EXPECT_FALSE(h[0].fields.contains("tls.certificate_der"));
  EXPECT_EQ(h[0].fields.at("tls.certificate_status").as_string(), "invalid_certificate");
}

// Worked: the originator sent 3 bytes (abc) and the responder 5 (defgh). The duration runs from
// the OPEN at 1.0 s to the CLOSE at 3.5 s, so 2500 ms. The incomplete CLOSE sets both incomplete
// and error, and the observation's timestamp is the CLOSE's.
TEST_F(EngineTest, NetworkConnectionsEndWithAConnectionObservation) {
  StartDefault();
  Handle(Open("n1", "echo", 1'000'000'000), kNetworkOwner, true);
  Handle(Data("n1", "abc", 0, true, 1'100'000'000), kNetworkOwner, true);
  Handle(Data("n1", "defgh", 0, false, 1'200'000'000), kNetworkOwner, true);
  Handle(Close("n1", true, 3'500'000'000), kNetworkOwner, true);
  auto conns = TakeType("connection");
  ASSERT_EQ(conns.size(), 1u);
  const auto& c = conns[0];
  EXPECT_EQ(c.connection_id, "n1");
  EXPECT_EQ(c.protocol, "echo");
  EXPECT_EQ(c.timestamp_ns, 3'500'000'000);
  EXPECT_TRUE(c.incomplete);
  EXPECT_EQ(c.fields.at("bytes_sent"), model::Value(3));
  EXPECT_EQ(c.fields.at("bytes_received"), model::Value(5));
  EXPECT_EQ(c.fields.at("duration_ms"), model::Value(2500.0));
  EXPECT_EQ(c.fields.at("error"), model::Value(true));
  EXPECT_EQ(c.fields.at("source.port"), model::Value(40000));
  EXPECT_TRUE(model::ValidateRecord(c, TestSchema()));

  // Stream connections have none.
  Handle(Open("s1", "echo"));
  Handle(Close("s1"));
  EXPECT_TRUE(Take().empty());
}

// Worked: idle was last active at t0, and busy at t0 + 100. At t0 + 121, idle has waited 121 s,
// over kStreamIdle's 120 s, so it ends with stream_timeout and then a close call; busy has waited
// 21 s and stays. At t0 + 221 busy ends too. The network flow is never timed out by Expire.
TEST_F(EngineTest, ExpiryTimesOutIdleStreamFlowsOnly) {
  StartDefault();
  Handle(Open("idle", "probe"));
  Handle(Open("busy", "probe"));
  Handle(Open("net", "probe"), kNetworkOwner, true);
  // Discards the open calls.
  Take();
  now_ += std::chrono::seconds(100);
  Handle(Data("busy", "x"));
  now_ += std::chrono::seconds(21);
  // Discards busy's data call, so only what Expire emits remains.
  Take();
  engine_->Expire(Context());
  auto records = Take();
  std::vector<std::string> seen;
  for (const auto& r : records) {
    seen.push_back(r.connection_id + ":" + r.type +
                   (r.type == "test.call"
                        ? std::to_string(static_cast<int>(r.fields.at("test.kind").as_number()))
                        : ":" + r.fields.at("analysis.reason").as_string()));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"idle:analysis.anomaly:stream_timeout", "idle:test.call4"}));
  EXPECT_EQ(engine_->active(), 2);
  now_ += std::chrono::seconds(100);
  engine_->Expire(Context());
  EXPECT_EQ(Anomalies(), std::vector<std::string>{"busy:stream_timeout"});
  EXPECT_EQ(engine_->active(), 1);  // the network flow is the network input's to time out
}

// EndOwner ends both of owner 1's flows with incomplete close calls. Each gets an issue line and a
// recorder close at its OPEN's timestamp (10, 20). Owner 2's b1 stays until EndAll closes it as
// complete.
TEST_F(EngineTest, OwnersEndTheirOwnFlows) {
  StartDefault();
  FakeRecorder recorder;
  engine_->set_recorder(&recorder);
  Handle(Open("a1", "probe", 10), 1);
  Handle(Open("a2", "probe", 20), 1);
  Handle(Open("b1", "probe", 30), 2);
  Take();
  recorder.Take();
  engine_->EndOwner(Context(), 1, true);
  auto calls = TakeType("test.call");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.fields.at("test.kind").as_number(), 4);
    EXPECT_TRUE(c.incomplete);
  }
  auto log = recorder.Take();
  // The two flows may sit in different shards, so their lines are sorted before comparing.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"close a1 incomplete 10", "close a2 incomplete 20",
                                           "issue a1 input_closed_without_connection_end",
                                           "issue a2 input_closed_without_connection_end"}));
  EXPECT_EQ(engine_->active(), 1);
  engine_->EndAll(Context());
  calls = TakeType("test.call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].incomplete);
  EXPECT_EQ(recorder.Take(), std::vector<std::string>{"close b1 complete 30"});
  EXPECT_EQ(engine_->active(), 0);
}

// For endpoint flow e1 the recorder gets the open, each DATA frame and the close. For network flow
// n1 the log shows only open and close. The DATA at offset 7, after 3 bytes, is a gap, so n1
// closes incomplete at that frame's timestamp, 2000.
TEST_F(EngineTest, RecorderSeesOpensEndpointFramesAndEnds) {
  StartDefault();
  FakeRecorder recorder;
  engine_->set_recorder(&recorder);
  wire::Frame open = Open("e1", "echo");
  open.set_service("billing");
  // An OPEN's payload and fields this version does not know are not kept.
  open.set_payload(std::string(4096, 'p'));
  // Appends three bytes that the parse keeps as an unknown field, as the next line asserts.
  std::string bytes = open.SerializeAsString() + std::string("\x98\x06\x01", 3);
  ASSERT_TRUE(open.ParseFromString(bytes));
  ASSERT_FALSE(open.GetReflection()->GetUnknownFields(open).empty());
  Handle(open);
  Handle(Data("e1", "abc"));
  Handle(Close("e1", false, 5000));
  Handle(Open("n1", "echo"), kNetworkOwner, true);
  Handle(Data("n1", "abc"), kNetworkOwner, true);
  Handle(Data("n1", "abc", 7), kNetworkOwner, true);  // a gap
  EXPECT_EQ(recorder.Take(),
            (std::vector<std::string>{"open e1 sensor-a/billing endpoint", "frame e1 abc",
                                      "close e1 complete 5000", "open n1 sensor-a/shop network",
                                      "close n1 incomplete 2000"}));
  // Stats takes recording counters from the recorder's Counters, prefixed with
  // collector.recording_.
  model::Record stats = engine_->Stats(0);
  EXPECT_EQ(stats.fields.at("collector.recording_queue_drops"), model::Value(3));
  EXPECT_EQ(engine_->StatusDocument()["recording"],
            (nlohmann::json{{"enabled", true}, {"mode", "event"}}));
}

// With the probe on http3, each QUIC_STREAM frame becomes a kind 7 call. Its input is the stream
// id and the offset as 8-byte big-endian numbers, then one flag byte (01 for fin, 03 for fin with
// reset), then the payload.
TEST_F(EngineTest, QUICStreams) {
  WritePackage({.name = "probe", .module = "engine_probe.wasm", .protocols = {"http3"}});
  Start();
  Handle(Open("q", "http3"));
  Calls();
  auto quic = [](uint64_t stream, uint64_t offset, std::string payload, bool fin, bool reset) {
    wire::Frame f = Frame(wire::Frame::QUIC_STREAM, "q", false, offset, payload);
    f.set_stream_id(stream);
    f.set_stream_fin(fin);
    f.set_stream_reset(reset);
    return f;
  };
  // Offset 9 with no earlier bytes on stream 4 still yields a call.
  Handle(quic(4, 9, "ab", true, false));
  Handle(quic(8, 0, "", true, true));
  auto calls = TakeType("test.call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].fields.at("test.kind").as_number(), 7);
  EXPECT_EQ(calls[0].fields.at("test.hex").as_string(),
            "0000000000000004"
            "0000000000000009"
            "01"
            "6162");
  EXPECT_EQ(calls[1].fields.at("test.hex").as_string(),
            "0000000000000008"
            "0000000000000000"
            "03");

  // Worked limits: the stream id and offset must be below 2^62, and offset plus length at most
  // 2^62. So limit - 1 + 2 = 2^62 + 1 is refused, and limit - 2 + 2 = 2^62 passes. The payload may
  // be at most kMaxQUICPayloadBytes = 2^20 - 17 = 1048559 bytes, which with the 17-byte header
  // fills exactly 1 MiB.
  const uint64_t limit = uint64_t{1} << 62;
  struct Case {
    std::string name;
    wire::Frame frame;
  } rejected[] = {
      {"stream id 2^62", quic(limit, 0, "", false, false)},
      {"offset 2^62", quic(0, limit, "", false, false)},
      {"offset plus length past 2^62", quic(0, limit - 1, "ab", false, false)},
      {"payload 1048560", quic(0, 0, std::string(1048560, 'x'), false, false)},
  };
  for (const auto& c : rejected) {
    SCOPED_TRACE(c.name);
    uint64_t drops = engine_->Drops.load();
    Handle(c.frame);
    EXPECT_EQ(engine_->Drops.load(), drops + 1);
    EXPECT_TRUE(Take().empty());
  }
  // The accepted counterparts at exactly the limits.
  Handle(quic(0, limit - 2, "ab", false, false));
  Handle(quic(0, 0, std::string(1048559, 'x'), false, false));
  EXPECT_EQ(TakeType("test.call").size(), 2u);
}

TEST_F(EngineTest, ReloadKeepsUnchangedPluginsAndDrainsChangedOnes) {
  StartDefault();
  Handle(Open("old", "probe"));
  Handle(Data("old", kHTTP));
  auto before = PluginsOf("test.probe");
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(engine_->PluginCount(), 2u);  // echo and probe

  // Same set: same instances, same counters.
  ASSERT_TRUE(engine_->Reload(Context()));
  // Equal JSON means the same instances, with counters unchanged by the reload.
  EXPECT_EQ(PluginsOf("test.probe"), before);

  // A new version of the probe: the open flow stays on the old instance.
  WritePackage({.name = "probe",
                .module = "engine_probe.wasm",
                .protocols = {"probe"},
                .version = "2.0.0",
                .schema = kProbeSchema});
  ASSERT_TRUE(engine_->Reload(Context()));
  int shard = Engine::ShardOf("old");
  // fresh goes to the same shard as old, so that shard holds both generations at once.
  std::string fresh = IdIn(shard, "new");
  Handle(Open(fresh, "probe"));
  auto status = PluginsOf("test.probe");
  // Three entries: both shards' 2.0.0 instances, plus the 1.0.0 instance that old still holds. The
  // other shard's 1.0.0 instance had no flows and is gone.
  ASSERT_EQ(status.size(), 3u);
  std::map<std::string, int64_t> connections;
  for (const auto& p : status) {
    if (p["shard"] == shard) {
      connections[p["version"].get<std::string>() + (p["current"].get<bool>() ? "+" : "-")] =
          p["connections"];
    }
  }
  EXPECT_EQ(connections, (std::map<std::string, int64_t>{{"1.0.0-", 1}, {"2.0.0+", 1}}));
  EXPECT_EQ(engine_->PluginCount(), 2u);  // the draining generation is not counted
  Take();
  // Both flows still work; the old generation goes when its last flow ends.
  Handle(Data("old", kHTTP, std::string(kHTTP).size()));
  Handle(Data(fresh, kHTTP));
  EXPECT_EQ(TakeType("http.transaction").size(), 2u);
  Handle(Close("old"));
  status = PluginsOf("test.probe");
  // Once old closes, its 1.0.0 instance is released and only version 2.0.0 remains.
  ASSERT_EQ(status.size(), 2u);
  for (const auto& p : status) EXPECT_EQ(p["version"], "2.0.0");
  EXPECT_TRUE(engine_->StatusDocument()["ready"].get<bool>());
}

// Each case changes the package directory, and Reload must fail with the exact message or the
// given prefix. The four existing instances keep serving traffic.
TEST_F(EngineTest, RejectedReloadsKeepThePreviousSet) {
  StartDefault();
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string error;  // exact, or a prefix ending in "..."
  };
  std::vector<Case> cases = {
      {"common fields",
       [&] {
         WritePackage({.name = "x",
                       .protocols = {"x"},
                       .schema = R"({"*":{"source.ip":{"type":"string"}}})"});
       },
       "plugin cannot change common fields"},
      {"new type",
       [&] {
         WritePackage({.name = "x",
                       .protocols = {"x"},
                       .schema = R"({"x.message":{"x.value":{"type":"string"}}})"});
       },
       "schema change requires coordinated restart: x.message"},
      {"new field",
       [&] {
         WritePackage({.name = "x",
                       .protocols = {"x"},
                       .schema = R"({"http.transaction":{"http.color":{"type":"string"}}})"});
       },
       "schema change requires coordinated restart: http.color"},
      {"changed sensitivity",
       [&] {
         WritePackage(
             {.name = "x",
              .protocols = {"x"},
              .schema = R"({"test.call":{"test.hex":{"type":"string","sensitive":true}}})"});
       },
       "schema change requires coordinated restart: test.hex"},
      {"changed field type",
       [&] {
         WritePackage({.name = "x",
                       .protocols = {"x"},
                       .schema = R"({"test.call":{"test.kind":{"type":"string"}}})"});
       },
       "schema change requires coordinated restart: test.kind"},
      {"memory over 640 MiB",
       [&] {
         for (int i = 0; i < 4; ++i) {
           WritePackage({.name = "big" + std::to_string(i),
                         .protocols = {"big" + std::to_string(i)},
                         .memory_mib = 64});
         }
         // 2 x (4 + 4 + 5 x 64) = 656.
         WritePackage({.name = "big4", .protocols = {"big4"}, .memory_mib = 64});
       },
       "current plugins exceed 640 MiB linear memory budget"},
      {"module that does not load",
       [&] {
         WritePackage({.name = "x", .protocols = {"x"}});
         std::ofstream(fs::path(dir_) / "x" / "parser.wasm") << "not wasm";
       },
       "compile test.x: ..."},
      {"broken manifest", [&] { std::ofstream(fs::path(dir_) / "echo" / "manifest.json") << "{"; },
       dir_ + "/echo/manifest.json: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto st = engine_->Reload(Context());
    ASSERT_FALSE(st);
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(st.error().message().starts_with(c.error.substr(0, c.error.size() - 3)))
          << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.error);
    }
    // Nothing changed: every protocol still has its instance.
    auto status = engine_->StatusDocument();
    EXPECT_TRUE(status["ready"].get<bool>());
    EXPECT_EQ(status["plugins"].size(), 4u);
    Handle(Open("after", "echo"));
    Handle(Data("after", kHTTP));
    EXPECT_EQ(TakeType("http.transaction").size(), 1u);
    Handle(Close("after"));
    // Undo the change.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    WritePackage({.name = "echo", .protocols = {"echo", "http3", "dns_tcp"}});
    WritePackage({.name = "probe",
                  .module = "engine_probe.wasm",
                  .protocols = {"probe"},
                  .extra = R"("tcp_ports":{"probe":[7070]},"detection":[{"protocol":"probe",)"
                           R"("originator":true,"hex":"50524f4245"}],)"
                           R"("capabilities":{"probe":{"level":"messages","features":["calls"]}},)",
                  .schema = kProbeSchema});
  }
}

// Worked: each generation takes 5 x 64 MiB x 2 shards = 640 MiB. Generation 1, pinned by flows,
// plus generation 2 is 1280, exactly the total budget. Adding generation 3 while both hold flows
// would need 1920 and is refused. Once generation 1 drains, 2 plus 3 is 1280 again, with 5 plugins
// x 2 shards x 2 generations = 20 instances and g2's 10 flows still active.
TEST_F(EngineTest, DrainingGenerationsCountAgainstTheTotalBudget) {
  // Five plugins of 64 MiB: 640 MiB for the current set.
  auto write = [&](const std::string& version) {
    for (int i = 0; i < 5; ++i) {
      WritePackage({.name = "big" + std::to_string(i),
                    .protocols = {"big" + std::to_string(i)},
                    .version = version,
                    .memory_mib = 64});
    }
  };
  // One flow per plugin per shard pins every instance of the current generation, so none of them
  // drain.
  auto occupy = [&](const std::string& tag) {
    for (int i = 0; i < 5; ++i) {
      for (int shard = 0; shard < 2; ++shard) {
        Handle(Open(IdIn(shard, tag + std::to_string(i)), "big" + std::to_string(i)));
      }
    }
  };
  write("1");
  Start();
  occupy("g1-");
  write("2");
  ASSERT_TRUE(engine_->Reload(Context()));  // 640 draining + 640 new
  occupy("g2-");
  write("3");
  auto st = engine_->Reload(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "active plugin generations exceed 1280 MiB budget; drain old connections before "
            "reloading");
  // Once the first generation has drained, the reload fits.
  for (int i = 0; i < 5; ++i) {
    for (int shard = 0; shard < 2; ++shard) Handle(Close(IdIn(shard, "g1-" + std::to_string(i))));
  }
  ASSERT_TRUE(engine_->Reload(Context()));
  EXPECT_EQ(engine_->StatusDocument()["plugins"].size(), 20u);  // generations 2 and 3
  EXPECT_EQ(engine_->active(), 10);
}

// s2 is refused as smtp, so bridge_drops, rejections and unsupported_protocol are each 1.
// connections counts only s1. Packets and PacketDrops are set directly, and the buffered bytes are
// the argument passed to Stats.
TEST_F(EngineTest, StatsObservation) {
  StartDefault();
  Handle(Open("s1", "echo"));
  Handle(Open("s2", "smtp"));
  engine_->Packets = 12;
  engine_->PacketDrops = 2;
  model::Record stats = engine_->Stats(4096);
  EXPECT_EQ(stats.type, "collector.stats");
  EXPECT_EQ(stats.connection_id, "collector");
  EXPECT_EQ(stats.sensor_id, "sensor-a");
  EXPECT_EQ(stats.service, "shop");
  model::Fields want = {
      {"collector.packets", 12},
      {"collector.drops", 2},
      {"collector.bridge_drops", 1},
      {"collector.bridge_buffered_bytes", 4096},
      {"collector.connections", 1},
      {"collector.analysis_input_rejections", 1},
      {"collector.unsupported_protocol", 1},
  };
  EXPECT_EQ(stats.fields, want);
  // The event service accepts it as it is.
  EXPECT_TRUE(model::ValidateRecord(stats, model::DefaultSchema()));
}

TEST_F(EngineTest, StatusDocument) {
  StartDefault();
  Handle(Open("s1", "probe"));
  auto status = engine_->StatusDocument();
  EXPECT_EQ(status["recording"], (nlohmann::json{{"enabled", false}}));
  EXPECT_EQ(status["pid"], getpid());
  EXPECT_TRUE(status["process"].contains("rss_bytes"));
  // 64 hex characters, the length of a SHA-256 digest.
  EXPECT_EQ(status["binary_sha256"].get<std::string>().size(), 64u);
  EXPECT_TRUE(status["ready"].get<bool>());
  EXPECT_EQ(status["connections"], 1);
  EXPECT_GT(status["updated_at"].get<int64_t>(), 1'700'000'000);
  ASSERT_EQ(status["plugins"].size(), 4u);
  auto probe = PluginsOf("test.probe");
  int shard = Engine::ShardOf("s1");
  // Indexing by shard relies on each plugin's entries being listed in shard order. calls and
  // records are 1 each: the open call and its test.call record.
  const auto& p = probe[shard];
  EXPECT_EQ(p["shard"], shard);
  EXPECT_EQ(p["version"], "1.0.0");
  EXPECT_EQ(p["sha256"], Sha256Hex(ReadModule("engine_probe.wasm")));
  EXPECT_EQ(p["current"], true);
  EXPECT_EQ(p["connections"], 1);
  EXPECT_EQ(p["memory_mib"], 4);
  EXPECT_EQ(p["calls"], 1);
  EXPECT_EQ(p["records"], 1);
  EXPECT_EQ(p["failures"], 0);
  EXPECT_GT(p["call_ns"].get<uint64_t>(), 0u);
  EXPECT_EQ(p["capabilities"],
            (nlohmann::json{{"probe", {{"level", "messages"}, {"features", {"calls"}}}}}));
  EXPECT_FALSE(PluginsOf("test.echo")[0].contains("capabilities"));
}

// PortProtocol reads the manifest's tcp_ports. Destination port 7070 sets destination, source port
// 7070 clears it, and UDP has no route. A Detect with no match still succeeds, with an empty
// protocol.
TEST_F(EngineTest, PortRoutesAndDetection) {
  StartDefault();
  auto m = engine_->PortProtocol(false, 50000, 7070);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->protocol, "probe");
  EXPECT_TRUE(m->destination);
  m = engine_->PortProtocol(false, 7070, 50000);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->destination);
  EXPECT_FALSE(engine_->PortProtocol(true, 50000, 7070));
  auto d = engine_->Detect("PROBE please");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->protocol, "probe");
  EXPECT_TRUE(d->originator);
  d = engine_->Detect("GET / HTTP/1.1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->protocol, "");
}

// Worked: 4 threads x 25 flows x 8 DATA frames = 800 records. Even flows end by CLOSE and odd ones
// by EndOwner. The real clock replaces now_, and the spread of ids must reach both shards'
// instances.
TEST_F(EngineTest, ConcurrentClientsOnBothShards) {
  StartDefault();
  engine_->set_clock([] { return Clock::now(); });
  constexpr int kClients = 4, kFlows = 25, kFrames = 8;
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      uint64_t owner = static_cast<uint64_t>(c + 1);
      for (int i = 0; i < kFlows; ++i) {
        std::string id = "t" + std::to_string(c) + "-" + std::to_string(i);
        engine_->Handle(Context(), owner, Open(id, "echo"), false);
        uint64_t offset = 0;
        for (int k = 0; k < kFrames; ++k) {
          engine_->Handle(Context(), owner, Data(id, kHTTP, offset), false);
          // The offset grows by one kHTTP per frame, keeping each stream contiguous.
          offset += std::string_view(kHTTP).size();
        }
        if (i % 2 == 0) engine_->Handle(Context(), owner, Close(id), false);
      }
      engine_->EndOwner(Context(), owner, false);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(TakeType("http.transaction").size(), size_t{kClients * kFlows * kFrames});
  EXPECT_EQ(engine_->active(), 0);
  EXPECT_EQ(engine_->Drops.load(), 0u);
  auto status = PluginsOf("test.echo");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_GT(status[0]["calls"].get<int>(), 0);
  EXPECT_GT(status[1]["calls"].get<int>(), 0);
}

TEST_F(EngineTest, ProblemsAreLogged) {
  StartDefault();
  std::string id = IdIn(0, "log");
  Handle(Open(id, "echo"));
  testing::internal::CaptureStderr();
  Handle(Data(id, R"({"type":"analysis.anomaly","fields":{"analysis.reason":"odd frame"}})"));
  Handle(Open("u1", "smtp"));
  // Offset 68 is the byte length of the previous payload, so this DATA is contiguous and reaches
  // the plugin, which traps.
  Handle(Data(id, "trap", 68));
  std::string log = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Date and time first, then the level and the message.
    ASSERT_GT(line.size(), 20u) << line;
    // Drops the 20-character date and time prefix, leaving the level and the message.
    lines.push_back(line.substr(20));
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "WARN protocol analysis anomaly plugin=test.echo connection_id=" + id +
                    " reason=\"odd frame\"",
                "WARN analysis anomaly connection_id=u1 reason=unsupported_protocol",
                "WARN plugin execution failed plugin=test.echo version=1.0.0 "
                "error=\"plugin test.echo trapped or timed out: unreachable\"",
                "WARN analysis anomaly connection_id=" + id + " reason=plugin_execution_failed",
            }));
}

// Random frames over a few ids, owners and commands: whatever arrives, the
// flow count and the instances' user counts agree, and everything ends.
TEST_F(EngineTest, RandomFramesKeepTheBooksStraight) {
  // The 50 ms timeout keeps failing calls short across thousands of steps.
  WritePackage({.name = "echo", .protocols = {"echo", "http3"}, .timeout_ms = 50});
  WritePackage({.name = "probe",
                .module = "engine_probe.wasm",
                .protocols = {"probe"},
                .schema = kProbeSchema});
  Start();
  // A fixed seed makes the frame sequence the same on every run.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string payloads[] = {"",
                                  "x",
                                  kHTTP,
                                  "retire",
                                  "retire-close",
                                  "trap",
                                  R"({"type":"http.transaction","fields":{"source.ip":"x"}})"};
  const std::string protocols[] = {"echo", "http3", "probe", "smtp"};
  // 3000 steps over 12 ids and two owners, where owner 2 takes the network path. DATA is chosen
  // for three of the eight draws. Time, Expire and EndOwner are mixed in at random.
  for (int i = 0; i < 3000; ++i) {
    std::string id = "r" + std::to_string(pick(12));
    wire::Frame f;
    switch (pick(8)) {
      case 0:
        f = Open(id, protocols[pick(4)]);
        break;
      case 1:
        f = Close(id, pick(2) == 1);
        break;
      case 2:
        f = Frame(wire::Frame::GAP, id, pick(2) == 1);
        break;
      case 3:
        f = Frame(wire::Frame::DATAGRAM, id, pick(2) == 1, 0, payloads[pick(7)]);
        break;
      case 4:
        f = Frame(wire::Frame::QUIC_STREAM, id, pick(2) == 1, static_cast<uint64_t>(pick(3)),
                  payloads[pick(3)]);
        break;
      default:
        // Offsets 0 or 4 often disagree with the stream, which exercises the gap path.
        f = Data(id, payloads[pick(7)], static_cast<uint64_t>(pick(2) * 4), pick(2) == 1);
        break;
    }
    f.set_timestamp_ns(1 + pick(1000));
    uint64_t owner = static_cast<uint64_t>(1 + pick(2));
    Handle(f, owner, owner == 2);
    if (pick(200) == 0) now_ += std::chrono::seconds(pick(200));
    if (pick(100) == 0) engine_->Expire(Context());
    if (pick(300) == 0) engine_->EndOwner(Context(), owner, pick(2) == 1);
    // Every 500 steps, the connections of all instances must add up to the engine's flow count,
    // and so must the status document's.
    if (i % 500 == 0) {
      int64_t users = 0;
      nlohmann::json status = engine_->StatusDocument();
      for (const auto& p : status["plugins"]) users += p["connections"].get<int64_t>();
      ASSERT_EQ(users, engine_->active());
      ASSERT_EQ(status["connections"], engine_->active());
    }
    Take();
  }
  // After EndAll no instance may hold a flow. With no reload, every listed instance is current.
  engine_->EndAll(Context());
  EXPECT_EQ(engine_->active(), 0);
  nlohmann::json status = engine_->StatusDocument();
  for (const auto& p : status["plugins"]) {
    EXPECT_EQ(p["connections"], 0);
    EXPECT_TRUE(p["current"].get<bool>());
  }
  EXPECT_TRUE(engine_->StatusDocument()["ready"].get<bool>());
}

// An empty plugin directory makes New fail with this exact message.
TEST_F(EngineTest, NewFailsWithoutPlugins) {
  auto e = Engine::New(Context(), {dir_}, TestSchema(), "s", "svc", [](model::Record) {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "plugin directories require 1..32 plugins");
}

}  // namespace
}  // namespace vtl::analyzer
