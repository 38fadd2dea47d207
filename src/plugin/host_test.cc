/*
 * Tests New's refusals and the full Call cycle against prebuilt test modules, mostly probe.wasm.
 * Each input begins with a command letter, and the probe's emitted records serve as its replies:
 * echoed arguments, allocation counts, memory limits, host function results. PluginCall rebuilds a
 * fresh instance per test, or per case through Build, so a broken instance never carries into the
 * next case. The checks cover which errors leave the instance broken, when records survive, the
 * reuse of the guest input buffer, and the per-call bounds on emission and decode work.
 */
#include "plugin/host.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace vtl::plugin {
namespace {

std::string ReadTestModule(const std::string& name) {
  // Reads the test module from PLUGIN_TESTDATA_DIR; a file that cannot be opened fails the
  // expectation.
  std::ifstream in(std::string(PLUGIN_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_TRUE(in.good() || in.eof()) << name;
  return ss.str();
}

// Defaults of 4 MiB memory and a 1000 ms call timeout, the same values as Build's.
Manifest TestManifest(const std::string& module, uint32_t memory_mib = 4,
                      int64_t timeout_ms = 1000) {
  Manifest m;
  m.id = "test.plugin";
  m.version = "1.0.0";
  m.abi = 1;
  m.module = module;
  m.protocols = {"probe"};
  m.memory_mib = memory_mib;
  m.timeout_ms = timeout_ms;
  m.bytes = ReadTestModule(module);
  return m;
}

// Four bytes in host byte order, used to encode numeric arguments for the probe's commands.
std::string U32(uint32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}

// With prefix set, the message must start with error and also contain contains; otherwise it must
// equal error.
struct NewCase {
  const char* module;
  const char* error;  // exact, or a prefix when prefix is set
  bool prefix = false;
  const char* contains = "";
};

TEST(PluginNew, RefusesMalformedModules) {
  const NewCase cases[] = {
      {"bad_signature.wasm", "invalid plugin ABI signature"},
      {"no_memory.wasm", "plugin ABI exports missing"},
      {"missing_export.wasm", "plugin ABI exports missing"},
      {"forbidden_import.wasm", "plugin import wasi_snapshot_preview1.path_open is forbidden"},
      {"forbidden_host_import.wasm", "plugin import vtl.exec is forbidden"},
      {"imported_memory.wasm", "plugin imported memory is forbidden"},
      {"abi_v2.wasm", "unsupported plugin ABI: [2]"},
      {"init_emit.wasm", "plugin emitted during initialization"},
      {"abi_trap.wasm", "initialize test.plugin ABI query: ", true, "unreachable"},
      {"init_trap.wasm", "initialize test.plugin: ", true, "unreachable"},
      {"init_loop.wasm", "initialize test.plugin: ", true, "deadline"},
      {"bad_emit_type.wasm", "initialize test.plugin: ", true, "incompatible import type"},
  };
  wasm::Engine cache;
  // All cases share one cache, so each module's refusal also shows that a bad module does not
  // spoil the next compile.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    auto inst = New(Context(), cache, TestManifest(c.module));
    ASSERT_FALSE(inst);
    if (c.prefix) {
      // rfind with start 0 returns 0 only when the message starts with the expected text.
      EXPECT_EQ(inst.error().message().rfind(c.error, 0), 0u) << inst.error().message();
      EXPECT_NE(inst.error().message().find(c.contains), std::string::npos)
          << inst.error().message();
    } else {
      EXPECT_EQ(inst.error().message(), c.error);
    }
  }
}

TEST(PluginNew, RefusesBytesThatAreNoModule) {
  wasm::Engine cache;
  Manifest m = TestManifest("probe.wasm");
  m.bytes = "not a module";
  auto inst = New(Context(), cache, m);
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().message().rfind("compile test.plugin: invalid module", 0), 0u)
      << inst.error().message();
}

TEST(PluginNew, SharesTheCompiledModule) {
  wasm::Engine cache;
  Manifest m = TestManifest("probe.wasm");
  auto a = New(Context(), cache, m);
  auto b = New(Context(), cache, m);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  // The second New compiled nothing: one cached module and one hit.
  EXPECT_EQ(cache.cached_modules(), 1u);
  EXPECT_EQ(cache.cache_hits(), 1u);
}

TEST(PluginNew, AcceptsAMemoryThatIsNotExported) {
  wasm::Engine cache;
  auto inst = New(Context(), cache, TestManifest("unexported_memory.wasm"));
  ASSERT_TRUE(inst) << inst.error().message();
  std::vector<std::string> records;
  // Succeeds because New accepts a module's own memory that is not exported.
  Status st = (*inst)->Call(Context(), kData, 1, true, 0, std::string_view("x"), records);
  EXPECT_TRUE(st) << st.error().message();
}

// A module of n empty functions: slow enough to translate for a short deadline.
std::string ManyFunctions(uint32_t n) {
  // Unsigned LEB128: 7 bits per byte, high bit set while more follow; 300 becomes 0xAC 0x02.
  auto leb = [](std::string& v, uint64_t x) {
    do {
      uint8_t b = x & 0x7F;
      x >>= 7;
      v.push_back(static_cast<char>(x ? (b | 0x80) : b));
    } while (x);
  };
  std::string out("\0asm\x01\0\0\0\x01\x04\x01\x60\0\0", 14);
  // A section is its id byte, the body size in LEB128, then the body.
  auto section = [&](char id, const std::string& body) {
    out.push_back(id);
    leb(out, body.size());
    out += body;
  };
  // Each of the n functions gets one entry in the first section and a three-byte body in the
  // second, both led by the count n.
  std::string funcs, code;
  leb(funcs, n);
  funcs.append(n, '\0');
  leb(code, n);
  for (uint32_t i = 0; i < n; ++i) code.append("\x02\0\x0B", 3);
  section('\x03', funcs);
  section('\x0A', code);
  return out;
}

TEST(PluginNew, CompileGivesUpAtTheContextsDeadline) {
  wasm::Engine cache;
  Manifest m = TestManifest("probe.wasm");
  m.bytes = ManyFunctions(50000);
  // A 1 µs timeout expires during compilation of the 50000 functions.
  auto inst = New(Context().WithTimeout(std::chrono::microseconds(1)), cache, m);
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().message(), "compile test.plugin: context deadline exceeded");
  // The abandoned compile left nothing in the cache.
  EXPECT_EQ(cache.cached_modules(), 0u);
  // Nothing half-built stays behind: the next compile of the same bytes runs.
  auto again = New(Context(), cache, m);
  // The second compile runs to completion and fails only later, at the missing ABI exports.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "plugin ABI exports missing");
}

class PluginCall : public ::testing::Test {
 protected:
  // Replaces inst_ with a fresh instance; a failing ASSERT only returns from Build, which is why
  // callers keep going.
  void Build(uint32_t memory_mib = 4, int64_t timeout_ms = 1000) {
    auto inst = New(Context(), cache_, TestManifest("probe.wasm", memory_mib, timeout_ms));
    ASSERT_TRUE(inst) << inst.error().message();
    inst_ = std::move(*inst);
  }
  void SetUp() override { Build(); }

  // Handle 7 and a fixed timestamp; the tests check only what the probe reports back.
  Status Data(const std::string& input, uint64_t handle = 7) {
    return inst_->Call(Context(), kData, handle, true, 1700000000000000000, input, records_);
  }
  // Runs a command that must succeed with exactly one record; returns it.
  std::string One(const std::string& input) {
    Status st = Data(input);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(records_.size(), 1u);
    return records_.empty() ? "" : records_[0];
  }

  wasm::Engine cache_;
  std::unique_ptr<Instance> inst_;
  std::vector<std::string> records_;
};

TEST_F(PluginCall, PassesTheArguments) {
  // The probe echoes its arguments, so the record shows kind, handle, originator and the negative
  // timestamp as passed.
  ASSERT_TRUE(inst_->Call(Context(), kOpen, 42, true, -5, std::string_view("probe"), records_));
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].find("kind=1 handle=42 originator=1 ts=-5 ptr="), 0u) << records_[0];
  EXPECT_NE(records_[0].find(" size=5"), std::string::npos);
  ASSERT_TRUE(inst_->Call(Context(), kDatagram, 9, false, 123, std::string_view("\x01"), records_));
  EXPECT_EQ(records_[0].find("kind=6 handle=9 originator=0 ts=123 ptr="), 0u) << records_[0];
}

TEST_F(PluginCall, EmptyInputPassesNullAndKeepsTheBuffer) {
  // "s" allocates a one-byte input buffer.
  ASSERT_TRUE(Data("s"));
  uint32_t ptr = inst_->input_ptr();
  ASSERT_NE(ptr, 0u);
  for (int32_t kind : {kGap, kClose}) {
    // Empty input with kGap and kClose arrives as pointer 0 and size 0, and the one-byte buffer
    // stays.
    ASSERT_TRUE(inst_->Call(Context(), kind, 7, false, 1, std::string_view(), records_));
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0],
              "kind=" + std::to_string(kind) + " handle=7 originator=0 ts=1 ptr=0 size=0");
    EXPECT_EQ(inst_->input_ptr(), ptr);
    EXPECT_EQ(inst_->input_size(), 1u);
  }
  // Still a single allocation and no free after the empty calls.
  EXPECT_EQ(One("s"), "allocs=1 frees=0 last_free=0/0 last_alloc=1");
}

TEST_F(PluginCall, ReusesTheInputBufferWhileTheSizeRepeats) {
  std::string hundred = "s" + std::string(99, '.');
  ASSERT_EQ(One(hundred), "allocs=1 frees=0 last_free=0/0 last_alloc=100");
  uint32_t first = inst_->input_ptr();
  // Same size again: no new allocation, same pointer.
  ASSERT_EQ(One(hundred), "allocs=1 frees=0 last_free=0/0 last_alloc=100");
  EXPECT_EQ(inst_->input_ptr(), first);
  // A new size frees the old 100-byte buffer at its pointer, then allocates 200.
  EXPECT_EQ(One("s" + std::string(199, '.')),
            "allocs=2 frees=1 last_free=" + std::to_string(first) + "/100 last_alloc=200");
  EXPECT_EQ(inst_->input_size(), 200u);
}

TEST_F(PluginCall, RetireKeepsTheRecords) {
  Status st = Data("r");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsRetire(st.error()));
  EXPECT_EQ(st.error().message(), "plugin retired stream");
  // A retire keeps the records emitted before it, and the instance still takes the next call.
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[0], R"({"type":"probe.message","fields":{"probe.n":1}})");
  EXPECT_FALSE(inst_->broken());
  EXPECT_TRUE(Data("s"));
}

struct EmitCase {
  const char* name;
  std::string input;
  const char* error;  // empty: success
  size_t records;
  size_t record_size;
};

TEST_F(PluginCall, EmissionLimits) {
  const EmitCase cases[] = {
      {"512 records of 8 KiB", "e" + U32(512) + U32(8192), "", 512, 8192},
      {"513 records", "e" + U32(513) + U32(1), "plugin emission limit or invalid connection handle",
       0, 0},
      {"one record of 1 MiB", "e" + U32(1) + U32(1 << 20), "", 1, 1 << 20},
      {"a record over 1 MiB", "e" + U32(1) + U32((1 << 20) + 1),
       "plugin emission limit or invalid connection handle", 0, 0},
      {"over 4 MiB in one call", "e" + U32(5) + U32(1 << 20),
       "plugin emission limit or invalid connection handle", 0, 0},
      {"another handle", "h", "plugin emission limit or invalid connection handle", 0, 0},
      {"rejection ignored by the module", "i", "plugin emission limit or invalid connection handle",
       0, 0},
      {"outside the memory", "o", "plugin emission outside linear memory", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh 64 MiB instance per case, so large records fit and no break carries over.
    Build(64);
    Status st = Data(c.input);
    // An empty error string means the case must succeed. 512 records of 8 KiB total exactly 4 MiB,
    // which the limit still allows.
    if (*c.error == 0) {
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_EQ(records_.size(), c.records);
      for (const auto& r : records_) EXPECT_EQ(r.size(), c.record_size);
      EXPECT_FALSE(inst_->broken());
    } else {
      // Every emission failure empties the records and breaks the instance.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_TRUE(records_.empty());
      EXPECT_TRUE(inst_->broken());
    }
  }
}

struct FailureCase {
  const char* name;
  std::vector<std::string> setup;  // commands that succeed first
  std::string input;
  const char* error;  // prefix
  bool broken;
};

TEST_F(PluginCall, FailuresAndTheStateTheyLeave) {
  const FailureCase cases[] = {
      {"input over 1 MiB",
       {},
       std::string((1 << 20) + 1, 's'),
       "plugin input exceeds 1 MiB",
       false},
      {"vtl_free traps", {"F"}, "ss", "plugin input release failed: ", true},
      {"vtl_alloc returns 0", {"Z"}, "ss", "plugin allocation failed: vtl_alloc returned 0", true},
      {"input copied outside the memory",
       {"B"},
       std::string(100, 's'),
       "plugin input outside linear memory",
       true},
      {"trap", {}, "t", "plugin test.plugin trapped or timed out: ", true},
      {"memory limit", {}, "M", "plugin test.plugin trapped or timed out: ", true},
      {"proc_exit",
       {},
       "x",
       "plugin test.plugin trapped or timed out: guest exited with code 3",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    // Each setup command must itself succeed before the failing input is sent.
    for (const auto& s : c.setup) ASSERT_TRUE(Data(s));
    Status st = Data(c.input);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
    EXPECT_FALSE(IsRetire(st.error()));
    EXPECT_TRUE(records_.empty());
    EXPECT_EQ(inst_->broken(), c.broken);
    Status next = Data("s");
    // The next call succeeds exactly when the failure did not break the instance.
    EXPECT_EQ(static_cast<bool>(next), !c.broken);
  }
}

TEST_F(PluginCall, EndlessLoopEndsAtTheCallDeadline) {
  // A 50 ms call timeout against an input that keeps the guest running.
  Build(4, 50);
  auto start = std::chrono::steady_clock::now();
  Status st = Data("l");
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("plugin test.plugin trapped or timed out: ", 0), 0u)
      << st.error().message();
  EXPECT_TRUE(inst_->broken());
  // A generous bound: what matters is that the loop was interrupted at all.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  // Once broken, calls are refused before reaching the guest.
  Status again = Data("s");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "plugin test.plugin instance is closed or broken");
}

TEST_F(PluginCall, CancelledContext) {
  std::stop_source stop;
  stop.request_stop();
  Context cancelled(stop.get_token());
  // Already cancelled: Deliver refuses before invoking vtl_process, with the context's message.
  Status st = inst_->Call(cancelled, kData, 7, true, 0, std::string_view("s"), records_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "plugin test.plugin trapped or timed out: context canceled");
  EXPECT_TRUE(inst_->broken());
  // New with the same context fails at its first check, before compiling.
  auto built = New(cancelled, cache_, TestManifest("probe.wasm"));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "compile test.plugin: context canceled");
}

TEST_F(PluginCall, CancellingTheContextStopsARunningCall) {
  // A 30 s call timeout, so only the cancellation can end the loop early.
  Build(4, 30000);
  std::stop_source stop;
  // Cancels from another thread 20 ms into the running call.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  Status st = inst_->Call(Context(stop.get_token()), kData, 7, true, 0, std::string_view("l"), records_);
  auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "plugin test.plugin trapped or timed out: context canceled");
  // The engine's cancellation keeps the kCancelled kind after Deliver rewraps it.
  EXPECT_TRUE(st.error().Is(ErrorKind::kCancelled));
  EXPECT_TRUE(inst_->broken());
  // Far below the 30 s call deadline: the loop noticed the cancellation.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST_F(PluginCall, MemoryLimitFollowsTheManifest) {
  for (uint32_t mib : {1u, 2u}) {
    Build(mib);
    // The reply is the page limit: 16 pages per MiB.
    EXPECT_EQ(One("G"), std::to_string(mib * 16));
  }
}

// "w" writes 19 bytes through fd_write; the probe reports result 0 and 19 bytes written.
TEST_F(PluginCall, StandardOutputIsDiscarded) { EXPECT_EQ(One("w"), "fd_write=0 written=19"); }

TEST_F(PluginCall, CloseIsIdempotent) {
  inst_->Close();
  // Calling Close a second time must not fail.
  inst_->Close();
  Status st = Data("s");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "plugin test.plugin instance is closed or broken");
}

// The host functions seen from a module.

std::string RawDeflate(const std::string& text) {
  z_stream zs{};
  // Negative window bits give raw deflate with no zlib header or trailer.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(text.size() + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // A sync flush ends the output with an empty stored block, which the return drops.
  deflate(&zs, Z_SYNC_FLUSH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out.substr(0, out.size() - 4);  // without 00 00 FF FF
}

TEST_F(PluginCall, HostFunctions) {
  std::string message = "hello hello hello websocket";
  EXPECT_EQ(One("d" + U32(6) + U32(1024) + std::string("\0\0", 2) + RawDeflate(message)),
            "=" + message);
  EXPECT_EQ(One("d" + U32(6) + U32(1024) + std::string("\x01\x80", 2) + std::string(32769, 'a')),
            "-1");
  // Codec 0 returns "abcde" when the capacity is 5, and -1 when the capacity is one byte short.
  EXPECT_EQ(One("d" + U32(0) + U32(5) + "abcde"), "=abcde");
  EXPECT_EQ(One("d" + U32(0) + U32(4) + "abcde"), "-1");
  // An unknown codec answers -1.
  EXPECT_EQ(One("d" + U32(9) + U32(16) + "abc"), "-1");
  // Static-only QPACK: a Required Insert Count of 1 is refused.
  EXPECT_EQ(One("q" + U32(64) + std::string("\x00\x00\xd1", 3)),
            std::string("=\x20\x12\x03GET", 7));
  EXPECT_EQ(One("q" + U32(64) + std::string("\x01\x00\xd1", 3)), "-1");
  // A matching key and accept give 1; a 23-character key, or a changed last character of accept,
  // give 0.
  EXPECT_EQ(One("k" + U32(24) + "dGhlIHNhbXBsZSBub25jZQ==" + "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), "1");
  EXPECT_EQ(One("k" + U32(23) + "dGhlIHNhbXBsZSBub25jZQ=" + "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), "0");
  EXPECT_EQ(One("k" + U32(24) + "dGhlIHNhbXBsZSBub25jZQ==" + "s3pPLMBiTxaQ9kYGzzhZRbK+xOp="), "0");
}

TEST_F(PluginCall, HostFunctionBounds) {
  // An address near the top of the 32-bit space, so any range starting there lies outside the
  // guest memory.
  uint32_t far = 0xFFFFFF00u;
  // decompress: ranges outside the memory, sizes over 1 MiB.
  EXPECT_EQ(One("Pd" + U32(far) + U32(16) + U32(1024) + U32(16)), "-1");
  EXPECT_EQ(One("Pd" + U32(1024) + U32(16) + U32(far) + U32(16)), "-1");
  // A capacity of 1 MiB + 1 fails before memory is checked.
  EXPECT_EQ(One("Pd" + U32(1024) + U32(16) + U32(4096) + U32((1 << 20) + 1)), "-1");
  EXPECT_EQ(One("Pd" + U32(1024) + U32(16) + U32(4096) + U32(16)), "16");
  // qpack_hpack: 64 KiB bounds.
  EXPECT_EQ(One("Pq" + U32(1024) + U32(65537) + U32(4096) + U32(16)), "-1");
  // websocket_accept: outside the memory.
  EXPECT_EQ(One("Pk" + U32(far) + U32(24) + U32(1024) + U32(28)), "0");
}

TEST_F(PluginCall, DecodeWorkIsBoundedPerCall) {
  // Each call of decompress costs size + capacity: 3 + 1 MiB. The eighth
  // passes 8 MiB and fails; the next Call starts afresh.
  std::string nine = "D" + U32(9) + U32(0) + U32(1 << 20) + "abc";
  // Seven of the nine calls fit the 8 MiB budget.
  EXPECT_EQ(One(nine), "ok=7");
  // A new Call resets decode_work, so the first decompress succeeds again.
  EXPECT_EQ(One("D" + U32(1) + U32(0) + U32(1 << 20) + "abc"), "ok=1");
}

}  // namespace
}  // namespace vtl::plugin
