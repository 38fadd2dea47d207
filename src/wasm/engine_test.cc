/*
 * Exercises the engine through its public API: compiling and inspecting modules, calling exports,
 * traps, deadlines and stop tokens, memory limits and access, link errors, the Engine's module
 * cache, cancelled compiles, both execution modes and the WASI subset. Most tests instantiate
 * prebuilt modules read from WASM_TESTDATA_DIR, and BasicHost supplies the two env imports
 * basic.wasm needs. Other tests build small binary modules in place with Wasm and ManyFunctions.
 * Several table-driven tests run every case against one instance, so a trap in one case must leave
 * the instance callable for the next.
 */
#include "wasm/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "wasm/module_data.h"
#include "wasm/wasi.h"

namespace vtl::wasm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
constexpr ValType I32 = ValType::kI32, I64 = ValType::kI64, F64 = ValType::kF64;
constexpr auto kTimeout = std::chrono::seconds(10);

// Reads a test module by name. A missing file records a test failure and yields an empty vector.
std::vector<uint8_t> ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(WASM_TESTDATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Compiles with default limits. On failure it records the error and returns nullptr, so callers
// either ASSERT on the pointer or let instantiation report the problem.
std::shared_ptr<const Module> Load(const std::string& name) {
  auto m = Module::Compile(ReadTestdata(name));
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : nullptr;
}

// The host side of basic.wat: env.log records what the guest passed, env.stop
// stops the call when asked with a non-zero argument.
struct BasicHost {
  // Holds the bytes of the latest env.log call; each call overwrites it.
  std::string logged;
  Linker linker;

  // The log lambda captures this, so the host must outlive every call into its instances.
  // BasicHost cannot be copied or moved in any case, because Linker cannot.
  BasicHost() {
    (void)linker.DefineFunction("env", "log", {{I32, I32}, {}},
                                [this](CallContext& cx, std::span<const Value> args, std::span<Value>) -> Status {
                                  // Goes through the bounds-checked window, so a pointer and
                                  // length outside memory become the guest call's error, as
                                  // greet_bad checks below.
                                  auto bytes = cx.Memory(args[0].u32(), args[1].u32());
                                  if (!bytes) return std::unexpected(bytes.error());
                                  logged.assign(bytes->begin(), bytes->end());
                                  return Ok();
                                });
    (void)linker.DefineFunction("env", "stop", {{I32}, {I32}},
                                [](CallContext&, std::span<const Value> args, std::span<Value> results) -> Status {
                                  // Argument 2 throws, which the engine turns into "host function
                                  // failed: boom". Any other non-zero argument returns a kRetire
                                  // error that reaches the caller unchanged. Zero writes the
                                  // single declared result.
                                  if (args[0].i32() == 2) throw std::runtime_error("boom");
                                  if (args[0].i32() != 0) return Err("plugin asked to retire", ErrorKind::kRetire);
                                  results[0] = Value::I32(10);
                                  return Ok();
                                });
  }
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
  // void.
  Instance Make(InstanceOptions opts = {}) {
    auto inst = linker.Instantiate(Load("basic.wasm"), opts);
    EXPECT_TRUE(inst) << inst.error().message();
    return std::move(*inst);
  }
};

TEST(WasmModule, InspectsImportsAndExportsBeforeInstantiation) {
  auto m = Load("basic.wasm");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->imports().size(), 2u);
  EXPECT_EQ(m->imports()[0].module, "env");
  EXPECT_EQ(m->imports()[0].name, "log");
  EXPECT_EQ(m->imports()[0].kind, ExternKind::kFunc);
  EXPECT_EQ(FuncTypeString(m->imports()[1].func), "(i32) -> (i32)");
  const Module::Export* mem = m->FindExport("memory");
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->kind, ExternKind::kMemory);
  EXPECT_EQ(mem->memory.min, 1u);
  EXPECT_EQ(mem->memory.max, 4u);
  const Module::Export* swap = m->FindExport("swap");
  ASSERT_NE(swap, nullptr);
  EXPECT_EQ(FuncTypeString(swap->func), "(i32, f64) -> (f64, i32)");
  EXPECT_EQ(m->FindExport("counter")->kind, ExternKind::kGlobal);
  // The hash is given as hex, so its 32 bytes take 64 characters.
  EXPECT_EQ(m->sha256().size(), 64u);
}

TEST(WasmInstance, CallsExportsWithResults) {
  BasicHost host;
  Instance inst = host.Make();
  auto add = inst.Call("add", {Value::I32(40), Value::I32(2)}, kTimeout);
  ASSERT_TRUE(add) << add.error().message();
  EXPECT_EQ((*add)[0].i32(), 42);
  auto fac = inst.Call("fac", {Value::I64(20)}, kTimeout);
  ASSERT_TRUE(fac);
  // 2432902008176640000 is 20!, the largest factorial that fits in a signed 64-bit integer.
  EXPECT_EQ((*fac)[0].i64(), 2432902008176640000);
  auto swap = inst.Call("swap", {Value::I32(-3), Value::F64(2.5)}, kTimeout);
  ASSERT_TRUE(swap);
  EXPECT_EQ((*swap)[0].type, F64);
  EXPECT_EQ((*swap)[0].f64(), 2.5);
  EXPECT_EQ((*swap)[1].i32(), -3);
  auto bump = inst.Call("bump", {}, kTimeout);
  ASSERT_TRUE(bump);
  EXPECT_EQ((*bump)[0].i32(), 8);
  // GetGlobal sees the same value that bump returned.
  EXPECT_EQ(inst.GetGlobal("counter")->i32(), 8);
}

TEST(WasmInstance, RejectsBadCalls) {
  BasicHost host;
  Instance inst = host.Make();
  struct Case {
    const char* name;
    std::vector<Value> args;
    const char* error;
  } cases[] = {
      {"nope", {}, "unknown export \"nope\""},
      {"memory", {}, "export \"memory\" is not a function"},
      {"add", {Value::I32(1)}, "wrong number of arguments: expected 2, got 1"},
      {"add", {Value::I32(1), Value::I64(2)}, "argument 1 has type i64, expected i32"},
  };
  // Every case must fail with exactly the listed message. Argument positions in messages count
  // from 0, so "argument 1" is the second argument.
  for (const auto& c : cases) {
    auto r = inst.Call(c.name, c.args, kTimeout);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(WasmInstance, TrapsWithStandardMessagesAndStaysUsable) {
  BasicHost host;
  Instance inst = host.Make();
  struct Case {
    const char* name;
    std::vector<Value> args;
    const char* trap;
  } cases[] = {
      {"div", {Value::I32(1), Value::I32(0)}, "integer divide by zero"},
      {"div", {Value::I32(INT32_MIN), Value::I32(-1)}, "integer overflow"},
      {"crash", {}, "unreachable"},
      {"load", {Value::I32(65533)}, "out of bounds memory access"},
      {"load", {Value::I32(-1)}, "out of bounds memory access"},
      {"indirect", {Value::I32(5), Value::I32(1), Value::I32(2)}, "undefined element"},
      {"indirect", {Value::I32(1), Value::I32(1), Value::I32(2)}, "indirect call type mismatch"},
      {"recurse", {Value::I32(0)}, "call stack exhausted"},
  };
  // Each trapping case runs on the same instance in turn. A 4-byte load at 65533 runs one byte
  // past the first 64 KiB page, and -1 reaches the engine as address 4294967295.
  for (const auto& c : cases) {
    auto r = inst.Call(c.name, c.args, kTimeout);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.trap) << c.name;
  }
  auto ok = inst.Call("indirect", {Value::I32(0), Value::I32(1), Value::I32(2)}, kTimeout);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].i32(), 3);
  // 65532 + 4 = 65536, so this load ends exactly at the edge that 65533 crossed, and it must
  // succeed after all the traps.
  ASSERT_TRUE(inst.Call("load", {Value::I32(65532)}, kTimeout));
}

TEST(WasmInstance, DeadlineInterruptsAnEndlessLoop) {
  BasicHost host;
  Instance inst = host.Make();
  // spin is expected to run until something stops it, so only the 20 ms deadline can end it.
  auto r = inst.Call("spin", {}, std::chrono::milliseconds(20));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "deadline exceeded");
  EXPECT_TRUE(r.error().Is(ErrorKind::kDeadline));
  // A deadline already passed stops the call before it starts.
  auto late = inst.Call("add", {Value::I32(1), Value::I32(2)}, Clock::now() - std::chrono::seconds(1));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrorKind::kDeadline));
  // A call with a fresh deadline succeeds after both deadline errors.
  EXPECT_TRUE(inst.Call("add", {Value::I32(1), Value::I32(2)}, kTimeout));
}

TEST(WasmInstance, StopTokenCancelsARunningCall) {
  BasicHost host;
  Instance inst = host.Make();
  std::stop_source stop;
  std::atomic<int64_t> stopped_at{0};
  // Another thread stops the token after 20 ms and records when it did, as a tick count in an
  // atomic. The main thread can then measure how long the running call took to notice.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stopped_at = Clock::now().time_since_epoch().count();
    stop.request_stop();
  });
  // The 30-second deadline is far beyond the 5-second bound checked below, so a pass shows that
  // the token ended the call.
  auto r = inst.Call("spin", {}, Clock::now() + std::chrono::seconds(30), stop.get_token());
  auto returned = Clock::now();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "call cancelled");
  EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled));
  // Far below the deadline: the loop noticed the token, not the clock.
  EXPECT_LT(returned - Clock::time_point(Clock::duration(stopped_at.load())), std::chrono::seconds(5));
  // A token stopped before the call stops it at entry; the instance stays usable.
  std::vector<Value> args = {Value::I32(1), Value::I32(2)};
  // The same source is still stopped, so this call ends at entry.
  auto early = inst.Call("add", args, Clock::now() + kTimeout, stop.get_token());
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(ErrorKind::kCancelled));
  // A fresh stop_source's token is never stopped, so this call runs normally.
  auto ok = inst.Call("add", args, Clock::now() + kTimeout, std::stop_source().get_token());
  ASSERT_TRUE(ok) << ok.error().message();
}

TEST(WasmInstance, CallDepthLimitTraps) {
  BasicHost host;
  InstanceOptions opts;
  // A depth of 50 lies between what fac(40) and fac(60) need, so the first call fits and the
  // second traps.
  opts.limits.max_call_depth = 50;
  Instance inst = host.Make(opts);
  EXPECT_TRUE(inst.Call("fac", {Value::I64(40)}, kTimeout));
  auto r = inst.Call("fac", {Value::I64(60)}, kTimeout);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "call stack exhausted");
}

TEST(WasmInstance, MemoryLimitIsTheOwners) {
  BasicHost host;
  InstanceOptions opts;
  opts.limits.max_memory_pages = 2;  // below the module's own maximum of 4
  Instance inst = host.Make(opts);
  // memory.grow returns the old size in pages. Growing from 1 to 2 pages returns 1. A third page
  // would pass the owner's limit of 2, so it gives -1 even though the module allows 4.
  EXPECT_EQ((*inst.Call("grow", {Value::I32(1)}, kTimeout))[0].i32(), 1);
  EXPECT_EQ((*inst.Call("grow", {Value::I32(1)}, kTimeout))[0].i32(), -1);
  EXPECT_EQ((*inst.Call("size", {}, kTimeout))[0].i32(), 2);
  // 2 * 65536 - 4 = 131068 is the last 4-byte slot of two pages, so the grown page can be used.
  ASSERT_TRUE(inst.Call("store", {Value::I32(2 * 65536 - 4), Value::I32(99)}, kTimeout));
  EXPECT_EQ((*inst.Call("load", {Value::I32(2 * 65536 - 4)}, kTimeout))[0].i32(), 99);
  EXPECT_EQ(inst.memory().size(), 2u * 65536);

  Linker linker;
  InstanceOptions small;
  small.limits.max_memory_pages = 8;
  auto big = linker.Instantiate(Load("bigmem.wasm"), small);
  ASSERT_FALSE(big);
  // The limit is also checked at instantiation: a module needing 20 pages fails under a limit of
  // 8.
  EXPECT_EQ(big.error().message(), "memory of 20 pages exceeds the limit of 8 pages");
}

TEST(WasmInstance, HostFunctionsReadMemoryAndCanStopTheCall) {
  BasicHost host;
  Instance inst = host.Make();
  ASSERT_TRUE(inst.Call("greet", {}, kTimeout));
  EXPECT_EQ(host.logged, "hello");
  auto bad = inst.Call("greet_bad", {}, kTimeout);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "out of bounds memory access");
  auto ok = inst.Call("ask_stop", {Value::I32(0)}, kTimeout);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].i32(), 11);
  auto stopped = inst.Call("ask_stop", {Value::I32(1)}, kTimeout);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "plugin asked to retire");
  EXPECT_TRUE(stopped.error().Is(ErrorKind::kRetire));
  auto thrown = inst.Call("ask_stop", {Value::I32(2)}, kTimeout);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "host function failed: boom");
  EXPECT_TRUE(inst.Call("ask_stop", {Value::I32(0)}, kTimeout));
}

TEST(WasmInstance, ReadsAndWritesMemoryWithBoundsChecks) {
  BasicHost host;
  Instance inst = host.Make();
  std::vector<uint8_t> out(5);
  ASSERT_TRUE(inst.ReadMemory(16, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "hello");
  const uint8_t data[] = {1, 2, 3, 4};
  ASSERT_TRUE(inst.WriteMemory(100, data));
  // Bytes 1, 2, 3, 4 read back as the little-endian i32 0x04030201.
  EXPECT_EQ((*inst.Call("load", {Value::I32(100)}, kTimeout))[0].i32(), 0x04030201);
  // 65534 + 4 = 65538 runs past the memory, so the write fails as a whole.
  auto oob = inst.WriteMemory(65534, data);
  ASSERT_FALSE(oob);
  EXPECT_EQ(oob.error().message(), "out of bounds memory access");
  // An offset of UINT64_MAX cannot hold any read of non-zero length.
  EXPECT_FALSE(inst.ReadMemory(UINT64_MAX, out));
}

TEST(WasmLinker, ReportsUnknownAndIncompatibleImports) {
  Linker none;
  // A linker with nothing defined reports the import it cannot find, quoting its module and name.
  auto missing = none.Instantiate(Load("basic.wasm"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unknown import \"env\" \"log\"");

  Linker wrong;
  auto nop = [](CallContext&, std::span<const Value>, std::span<Value>) { return Ok(); };
  // Defining log with one parameter instead of two makes the link fail with both signatures in the
  // message.
  ASSERT_TRUE(wrong.DefineFunction("env", "log", {{I32}, {}}, nop));
  auto bad = wrong.Instantiate(Load("basic.wasm"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "incompatible import type for \"env\" \"log\": expected (i32, i32) -> (), found (i32) -> ()");
}

TEST(WasmLinker, RunsInitializeAndStart) {
  Linker linker;
  auto inst = linker.Instantiate(Load("initialize.wasm"));
  ASSERT_TRUE(inst) << inst.error().message();
  EXPECT_EQ((*inst->Call("ready", {}, kTimeout))[0].i32(), 42);

  auto trap = linker.Instantiate(Load("start_trap.wasm"));
  ASSERT_FALSE(trap);
  // A trap in the start function makes Instantiate fail, with "start function: " before the trap
  // message.
  EXPECT_EQ(trap.error().message(), "start function: unreachable");
}

// Four threads compile the same bytes at once. Each gets the same Module pointer, only one
// translation is cached, and the other three calls count as cache hits.
TEST(WasmEngine, CachesTranslatedModulesBySha256) {
  Engine engine;
  auto bytes = ReadTestdata("basic.wasm");
  std::vector<std::shared_ptr<const Module>> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto m = engine.Compile(bytes);
      if (m) got[i] = *m;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& m : got) {
    ASSERT_TRUE(m);
    EXPECT_EQ(m.get(), got[0].get());
  }
  EXPECT_EQ(engine.cached_modules(), 1u);
  EXPECT_EQ(engine.cache_hits(), 3u);
  // Different bytes hash differently, so this compile adds a second entry.
  auto other = engine.Compile(ReadTestdata("bigmem.wasm"));
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), got[0].get());
  EXPECT_EQ(engine.cached_modules(), 2u);
}

// Puts the preamble that every binary module starts with in front of raw section bytes. Wasm({})
// is an empty module.
std::vector<uint8_t> Wasm(std::initializer_list<uint8_t> sections) {
  std::vector<uint8_t> v = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  v.insert(v.end(), sections);
  return v;
}

// A module of n functions of type () -> () that each push and drop a constant.
std::vector<uint8_t> ManyFunctions(uint32_t n) {
  // Unsigned LEB128 uses 7 bits per byte, low bits first, with the high bit set on every byte but
  // the last. For example, 300 becomes 0xAC 0x02, and 0 becomes a single 0x00.
  auto leb = [](std::vector<uint8_t>& v, uint64_t x) {
    do {
      uint8_t b = x & 0x7F;
      x >>= 7;
      v.push_back(x ? (b | 0x80) : b);
    } while (x);
  };
  std::vector<uint8_t> out = Wasm({0x01, 0x04, 0x01, 0x60, 0x00, 0x00});
  // Appends one section: its id, the LEB128 size of its body, then the body.
  auto section = [&](uint8_t id, const std::vector<uint8_t>& body) {
    out.push_back(id);
    leb(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
  };
  std::vector<uint8_t> funcs, code;
  // The function and code sections each start with the count n, followed by one entry per
  // function.
  leb(funcs, n);
  funcs.insert(funcs.end(), n, 0x00);
  leb(code, n);
  for (uint32_t i = 0; i < n; ++i) code.insert(code.end(), {0x05, 0x00, 0x41, 0x01, 0x1A, 0x0B});
  section(0x03, funcs);
  section(0x0A, code);
  return out;
}

TEST(WasmEngine, CompileGivesUpAtTheContextsDeadlineAndCachesNothing) {
  Engine engine;
  // 50000 functions make a module large enough that hashing and translating it take measurable
  // time.
  const auto bytes = ManyFunctions(50000);
  // Hashing alone takes longer than the deadline: the translation stops early.
  auto late = engine.Compile(bytes, Context(std::stop_token(), Clock::now() + std::chrono::microseconds(1)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "context deadline exceeded");
  EXPECT_TRUE(late.error().Is(ErrorKind::kDeadline));
  EXPECT_EQ(engine.cached_modules(), 0u);

  // The translation itself checks the context, not only the cache in front of it.
  auto built = internal::BuildModule(bytes, {}, Context(std::stop_token(), Clock::now()));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "context deadline exceeded");

  std::stop_source stop;
  stop.request_stop();
  // A token stopped before the call gives "context canceled" with kind kCancelled, and it leaves
  // the cache empty as well.
  auto cancelled = engine.Compile(bytes, Context(stop.get_token()));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  EXPECT_TRUE(cancelled.error().Is(ErrorKind::kCancelled));
  EXPECT_EQ(engine.cached_modules(), 0u);

  // A caller without a deadline never gets another caller's deadline error,
  // whether it waited for that translation or made its own.
  for (int round = 0; round < 3; ++round) {
    engine.ClearCache();
    Result<std::shared_ptr<const Module>> hurried, patient;
    std::thread a([&] {
      hurried = engine.Compile(bytes, Context().WithTimeout(std::chrono::microseconds(200)));
    });
    std::thread b([&] { patient = engine.Compile(bytes, Context()); });
    a.join();
    b.join();
    ASSERT_TRUE(patient) << patient.error().message();
    if (!hurried) {
      EXPECT_TRUE(hurried.error().Is(ErrorKind::kDeadline));
    }
    EXPECT_EQ(engine.cached_modules(), 1u);
  }
  // A plain compile afterwards reuses the cached entry, so the count stays at 1.
  auto again = engine.Compile(bytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(engine.cached_modules(), 1u);
}

TEST(WasmModule, DefinesMemoryOnlyForItsOwn) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool defines;
  } cases[] = {
      {"defined, not exported", Wasm({0x05, 0x03, 0x01, 0x00, 0x01}), true},
      {"defined and exported",
       Wasm({0x05, 0x03, 0x01, 0x00, 0x01, 0x07, 0x05, 0x01, 0x01, 'm', 0x02, 0x00}), true},
      {"imported and exported",
       Wasm({0x02, 0x08, 0x01, 0x01, 'a', 0x01, 'm', 0x02, 0x00, 0x01, 0x07, 0x05, 0x01, 0x01, 'm',
             0x02, 0x00}),
       false},
      {"none", Wasm({}), false},
  };
  // An imported memory that the module re-exports does not count as its own.
  for (const auto& c : cases) {
    auto m = Module::Compile(c.bytes);
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    EXPECT_EQ((*m)->DefinesMemory(), c.defines) << c.name;
  }
}

TEST(WasmModule, RefusesUnsupportedFeaturesAndLimits) {
  struct Case {
    std::vector<uint8_t> bytes;
    ModuleLimits limits;
    const char* error;
  } cases[] = {
      {{0x00, 0x61, 0x73}, {}, "invalid module: magic header not detected"},
      {Wasm({0x01, 0x05, 0x01, 0x60, 0x01, 0x7B, 0x00}), {}, "invalid module: SIMD (v128) is not supported"},
      {Wasm({0x05, 0x04, 0x01, 0x03, 0x01, 0x01}), {}, "invalid module: shared memory (threads) is not supported"},
      {Wasm({0x05, 0x03, 0x01, 0x04, 0x01}), {}, "invalid module: memory64 is not supported"},
      {Wasm({0x0D, 0x00}), {}, "invalid module: exception handling (tags) is not supported"},
      {Wasm({0x05, 0x03, 0x01, 0x00, 0x01, 0x05, 0x03, 0x01, 0x00, 0x01}), {},
       "invalid module: unexpected content after last section (section out of order or duplicated)"},
      // Two functions of type () -> () with empty bodies.
      {Wasm({0x01, 0x04, 0x01, 0x60, 0x00, 0x00, 0x03, 0x03, 0x02, 0x00, 0x00,
             0x0A, 0x07, 0x02, 0x02, 0x00, 0x0B, 0x02, 0x00, 0x0B}),
       ModuleLimits{.max_functions = 1}, "invalid module: too many functions"},
      {Wasm({0x06, 0x06, 0x01, 0x7F, 0x00, 0x41, 0x00, 0x0B}), ModuleLimits{.max_globals = 0},
       "invalid module: too many globals"},
      {Wasm({0x04, 0x04, 0x01, 0x70, 0x00, 0x0B}), ModuleLimits{.max_table_size = 10},
       "invalid module: table size exceeds the limit"},
      // One function declaring 100 i32 locals.
      {Wasm({0x01, 0x04, 0x01, 0x60, 0x00, 0x00, 0x03, 0x02, 0x01, 0x00,
             0x0A, 0x06, 0x01, 0x04, 0x01, 0x64, 0x7F, 0x0B}),
       ModuleLimits{.max_locals = 50}, "invalid module: too many locals"},
      {Wasm({0x00, 0x02, 0x01, 0x61}), ModuleLimits{.max_module_bytes = 8}, "invalid module: module too large"},
      // i32.add on an empty stack.
      {Wasm({0x01, 0x04, 0x01, 0x60, 0x00, 0x00, 0x03, 0x02, 0x01, 0x00,
             0x0A, 0x05, 0x01, 0x03, 0x00, 0x6A, 0x0B}),
       {}, "invalid module: type mismatch: operand stack is empty"},
  };
  // Each case must be rejected with exactly its message under its own limits. A case giving {}
  // uses default limits.
  for (const auto& c : cases) {
    auto m = Module::Compile(c.bytes, c.limits);
    ASSERT_FALSE(m) << c.error;
    EXPECT_EQ(m.error().message(), c.error);
  }
}

TEST(WasmInstance, HostToGuestCallOfAResolvedFunction) {
  BasicHost host;
  Instance inst = host.Make();
  // GetFunction resolves the export once. Invoke then reuses it with caller-owned args and
  // results, and each of the 1000 calls overwrites results[0].
  auto fn = inst.GetFunction("add");
  ASSERT_TRUE(fn);
  Value args[] = {Value::I32(2), Value::I32(3)};
  Value results[1];
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(inst.Invoke(*fn, args, results, Clock::now() + kTimeout));
  }
  EXPECT_EQ(results[0].i32(), 5);
}

TEST(WasmInstance, FoldedSequencesKeepTheirMeaning) {
  Linker linker;
  auto inst = linker.Instantiate(Load("folding.wasm"));
  ASSERT_TRUE(inst) << inst.error().message();
  auto I = [](int32_t v) { return Value::I32(v); };
  struct Case {
    const char* name;
    std::vector<Value> args;
    int32_t want;  // the result, or INT32_MIN for "out of bounds memory access"
  } cases[] = {
      {"stale_local", {I(10), I(3)}, 7},
      {"tee_chain", {I(4)}, 25},
      {"copy_pair", {I(10), I(3)}, 7},
      {"load_sum", {I(-1), I(1)}, 2},
      {"load_sum", {I(65535), I(0)}, INT32_MIN},
      {"load_plus", {I(1)}, 3},
      {"load_plus", {I(0)}, INT32_MIN},
      {"store_plus", {I(0), I(77)}, 77},
      {"lt_branch", {I(1), I(2)}, 1},
      {"lt_branch", {I(-1), I(2)}, 0},
      {"if_eqz", {I(0)}, 10},
      {"if_eqz", {I(5)}, 20},
      {"select_locals", {I(1), I(2), I(0)}, 2},
      {"select_locals", {I(1), I(2), I(9)}, 1},
      {"br_with_value", {I(1)}, 7},
      {"br_with_value", {I(0)}, 99},
      {"rotl_const", {I(0x12345678)}, 0x34567812},
  };
  for (const auto& c : cases) {
    auto r = inst->Call(c.name, c.args, kTimeout);
    if (c.want == INT32_MIN) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), "out of bounds memory access") << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ((*r)[0].i32(), c.want) << c.name;
    }
  }
}

// Generated code hands host calls, memory growth, traps, the clock and
// calls it cannot make natively to the interpreter and takes over again
// after them; both execution modes give the same results and the same traps.
TEST(WasmInstance, EveryExecutionModeGivesTheSameResults) {
  auto I = [](int32_t v) { return Value::I32(v); };
  auto L = [](int64_t v) { return Value::I64(v); };
  struct Case {
    const char* name;
    std::vector<Value> args;
    int64_t want;       // the result as a signed integer, unless trap is set
    const char* trap;   // the expected trap message, or nullptr
  } cases[] = {
      {"sum_calls", {I(10000)}, 50005000 + 10000, nullptr},
      {"table", {I(0)}, 10, nullptr},
      {"table", {I(2)}, 12, nullptr},
      {"table", {I(3)}, 13, nullptr},
      {"table", {I(-1)}, 13, nullptr},
      {"div_s", {I(-7), I(2)}, -3, nullptr},
      {"div_s", {I(7), I(-1)}, -7, nullptr},
      {"div_s", {I(INT32_MIN), I(-1)}, 0, "integer overflow"},
      {"div_s", {I(7), I(0)}, 0, "integer divide by zero"},
      {"rem_s", {I(INT32_MIN), I(-1)}, 0, nullptr},
      {"rem_s", {I(-7), I(2)}, -1, nullptr},
      {"rem_s", {I(5), I(0)}, 0, "integer divide by zero"},
      {"div_u64", {L(-1), L(3)}, 0x5555555555555555, nullptr},
      {"div_u64", {L(1), L(0)}, 0, "integer divide by zero"},
      {"rem_s64", {L(INT64_MIN), L(-1)}, 0, nullptr},
      {"rem_s64", {L(-7), L(2)}, -1, nullptr},
      {"wide", {L(0)}, 0x23456789abcdef01, nullptr},
      {"wide", {L(-1)}, -2541551405711093507, nullptr},
      {"lt_wide", {L(0xFFFFFFFF)}, 1, nullptr},
      {"lt_wide", {L(0x100000000)}, 0, nullptr},
      {"lt_wide", {L(-1)}, 0, nullptr},
      {"far_load", {I(0)}, 0, "out of bounds memory access"},
      {"far_store", {I(0)}, 0, "out of bounds memory access"},
      {"sign", {I(-5)}, -21, nullptr},
      {"mirror", {I(5), I(5)}, 5, nullptr},
      {"mirror", {I(7), I(5)}, 8, nullptr},
      {"mirror", {I(-1), I(-3)}, -8, nullptr},
      {"grow_in_loop", {I(10000)}, 10000, nullptr},
      {"grow_in_loop", {I(3)}, 3, nullptr},
      {"call_pinned", {I(20)}, 46, nullptr},
      {"depth", {I(100)}, 100, nullptr},
      {"depth", {I(9999)}, 9999, nullptr},  // the outermost frame is the 10000th
      {"depth", {I(10000)}, 0, "call stack exhausted"},
      {"mixed_calls", {I(5000)}, 12497500, nullptr},
      {"nested_load", {I(0)}, 0xf1, nullptr},
      {"nested_load", {I(-1)}, 0, "out of bounds memory access"},
      {"fresh_locals", {}, 3012, nullptr},
      {"bulk_copy", {I(101), I(100), I(6)}, 0x0806050403020101, nullptr},
      {"bulk_copy", {I(100), I(101), I(6)}, 0x0807070605040302, nullptr},
      {"bulk_copy", {I(100), I(101), I(0)}, 0x0807060504030201, nullptr},
      {"bulk_copy", {I(100), I(-1), I(1)}, 0, "out of bounds memory access"},
      {"bulk_copy", {I(-1), I(100), I(1)}, 0, "out of bounds memory access"},
      {"bulk_fill", {I(102), I(0x1AB), I(3)}, 0x080706ABABAB0201, nullptr},
      {"bulk_fill", {I(100), I(0), I(-1)}, 0, "out of bounds memory access"},
      {"bulk_end", {I(0)}, 0, nullptr},
      {"bulk_end", {I(1)}, 0, "out of bounds memory access"},
      {"popcnt", {L(-1)}, 96, nullptr},
      {"popcnt", {L(0x00FF00000000000F)}, 16, nullptr},
      {"indirect", {I(0), I(20)}, 40, nullptr},
      {"indirect", {I(1), I(50)}, 50, nullptr},
      {"indirect", {I(2), I(7)}, 7, nullptr},
      {"indirect", {I(3), I(1)}, 0, "uninitialized element"},
      {"indirect", {I(4), I(1)}, 0, "indirect call type mismatch"},
      {"indirect", {I(6), I(1)}, 0, "undefined element"},
      {"indirect", {I(-1), I(1)}, 0, "undefined element"},
      {"depth_indirect", {I(9999)}, 9999, nullptr},
      {"depth_indirect", {I(10000)}, 0, "call stack exhausted"},
  };
  // The same cases run under the interpreter and under kAuto. Each mode gets a module compiled for
  // it and a fresh linker and instance, so any difference between modes shows up as a failing case
  // under its SCOPED_TRACE label.
  for (ExecutionMode mode : {ExecutionMode::kInterpreter, ExecutionMode::kAuto}) {
    SCOPED_TRACE(mode == ExecutionMode::kAuto ? "default" : "interpreter");
    ModuleLimits limits;
    limits.execution = mode;
    auto m = Module::Compile(ReadTestdata("modes.wasm"), limits);
    ASSERT_TRUE(m) << m.error().message();
    Linker linker;
    auto inst = linker.Instantiate(*m);
    ASSERT_TRUE(inst) << inst.error().message();
    for (const auto& c : cases) {
      auto r = inst->Call(c.name, c.args, kTimeout);
      if (c.trap) {
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.trap) << c.name;
        continue;
      }
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      ASSERT_EQ(r->size(), 1u) << c.name;
      // i32 results are widened with sign extension, so an i32 -3 equals want -3. i64 results are
      // compared as they are, for example UINT64_MAX / 3 = 0x5555555555555555 for div_u64.
      int64_t got = (*r)[0].type == I64 ? (*r)[0].i64() : (*r)[0].i32();
      EXPECT_EQ(got, c.want) << c.name;
    }
    // An endless loop in generated code still ends at the deadline.
    auto r = inst->Call("sum_calls", {I(-1)}, std::chrono::milliseconds(20));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::kDeadline));
  }
}

// Modules built the way plugins are built.

TEST(WasmPlugins, FreestandingModuleRuns) {
  Linker linker;
  auto inst = linker.Instantiate(Load("freestanding.wasm"));
  ASSERT_TRUE(inst) << inst.error().message();
  auto buf = inst->Call("buffer", {}, kTimeout);
  ASSERT_TRUE(buf);
  const std::string text = "the quick brown fox";
  // The text is written at the address that buffer returned, and fnv1a is then called with its
  // length.
  ASSERT_TRUE(inst->WriteMemory((*buf)[0].u32(),
                                std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  // 32-bit FNV-1a: start from the offset basis 2166136261, then for each byte xor it in and
  // multiply by the prime 16777619, wrapping mod 2^32. The guest's result over the same bytes must
  // match.
  uint32_t h = 2166136261u;
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  auto got = inst->Call("fnv1a", {Value::I32(static_cast<int32_t>(text.size()))}, kTimeout);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].u32(), h);
  EXPECT_EQ((*inst->Call("fib", {Value::I32(90)}, kTimeout))[0].i64(), 2880067194370816120);
}

// Holds the instance in a unique_ptr because Instance has no default constructor. A failed ASSERT
// in SetUp ends the test before its body runs.
class WasiReactor : public ::testing::Test {
 protected:
  void SetUp() override {
    // WASI is defined on the linker before instantiating, so reactor.wasm's imports resolve.
    ASSERT_TRUE(Wasi::Define(linker_));
    auto inst = linker_.Instantiate(Load("reactor.wasm"));
    ASSERT_TRUE(inst) << inst.error().message();
    inst_ = std::make_unique<Instance>(std::move(*inst));
  }
  Linker linker_;
  std::unique_ptr<Instance> inst_;
};

TEST_F(WasiReactor, RunsLibcxxCodeAndDiscardsOutput) {
  for (const auto& imp : inst_->module().imports()) {
    EXPECT_EQ(imp.module, Wasi::kModule);
  }
  const std::string text = "b a c a b";
  auto p = inst_->Call("alloc", {Value::I32(static_cast<int32_t>(text.size()))}, kTimeout);
  ASSERT_TRUE(p);
  ASSERT_TRUE(inst_->WriteMemory((*p)[0].u32(), std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  // Both streams are captured around the call to show that guest output written through the WASI
  // subset reaches neither of the host's streams.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto n = inst_->Call("count_words", {(*p)[0], Value::I32(static_cast<int32_t>(text.size()))}, kTimeout);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ((*n)[0].i32(), 3);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST_F(WasiReactor, ClockRandomAndSleep) {
  EXPECT_EQ((*inst_->Call("now_positive", {}, kTimeout))[0].i32(), 1);
  EXPECT_EQ((*inst_->Call("random_differs", {}, kTimeout))[0].i32(), 1);
  auto nap = inst_->Call("nap", {Value::I32(5)}, kTimeout);
  ASSERT_TRUE(nap) << nap.error().message();
  // A 5 ms nap fits well inside the 10-second timeout and returns errno 0.
  EXPECT_EQ((*nap)[0].i32(), 0);
  // A sleep beyond the deadline ends the call at the deadline.
  auto late = inst_->Call("nap", {Value::I32(60000)}, std::chrono::milliseconds(20));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrorKind::kDeadline));
}

TEST_F(WasiReactor, ProcExitEndsTheCallNotTheProcess) {
  // proc_exit ends only the call, as an error carrying the code, and exit_code records it. The
  // process and the instance go on.
  auto r = inst_->Call("quit", {Value::I32(3)}, kTimeout);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "guest exited with code 3");
  EXPECT_EQ(inst_->exit_code(), 3);
  EXPECT_EQ((*inst_->Call("now_positive", {}, kTimeout))[0].i32(), 1);
  // A later call that returns normally clears exit_code back to nullopt.
  EXPECT_EQ(inst_->exit_code(), std::nullopt);
}

TEST(WasiSubset, ReturnsErrnoForBadArguments) {
  Linker linker;
  ASSERT_TRUE(Wasi::Define(linker));
  auto inst = linker.Instantiate(Load("wasi_calls.wasm"));
  ASSERT_TRUE(inst) << inst.error().message();
  auto I = [](int32_t v) { return Value::I32(v); };
  struct Case {
    const char* name;
    std::vector<Value> args;
    int32_t want;
  } cases[] = {
      {"write", {I(1), I(0)}, 0},       // stdout: accepted and discarded
      {"written", {}, 5},
      {"write", {I(2), I(0)}, 0},       // stderr too
      {"write", {I(0), I(0)}, 8},       // EBADF: stdin is not writable
      {"write", {I(7), I(0)}, 8},       // EBADF: nothing else is open
      {"write", {I(1), I(32)}, 21},     // EFAULT: the buffer leaves memory
      {"write", {I(1), I(65532)}, 21},  // EFAULT: the iovec leaves memory
      {"write_many", {}, 28},           // EINVAL: too many iovecs
      {"seek_stdout", {}, 70},          // ESPIPE
      {"prestat", {}, 8},               // no preopened directories
      {"args_sizes", {}, 0},            // no arguments
      {"fdstat_type", {I(1)}, 2},       // character device
      {"fdstat_errno", {I(1)}, 21},
      {"fdstat_errno", {I(9)}, 8},
  };
  // WASI failures come back as errno values returned by the guest, not as failed calls, so every
  // call must succeed.
  for (const auto& c : cases) {
    auto r = inst->Call(c.name, c.args, kTimeout);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ((*r)[0].i32(), c.want) << c.name;
  }
}

TEST(WasiSubset, OtherWasiImportsDoNotLink) {
  // FunctionNames lists the subset: fd_write is in it and path_open is not.
  EXPECT_THAT(Wasi::FunctionNames(), ::testing::Contains("fd_write"));
  EXPECT_THAT(Wasi::FunctionNames(), ::testing::Not(::testing::Contains("path_open")));
  // (import "wasi_snapshot_preview1" "path_open" (func))
  auto m = Module::Compile(Wasm({0x01, 0x04, 0x01, 0x60, 0x00, 0x00, 0x02, 0x24, 0x01, 0x16, 'w', 'a', 's', 'i', '_',
                                 's', 'n', 'a', 'p', 's', 'h', 'o', 't', '_', 'p', 'r', 'e', 'v', 'i', 'e', 'w', '1',
                                 0x09, 'p', 'a', 't', 'h', '_', 'o', 'p', 'e', 'n', 0x00, 0x00}));
  ASSERT_TRUE(m) << m.error().message();
  Linker linker;
  ASSERT_TRUE(Wasi::Define(linker));
  // The module compiles, but linking fails because it imports a WASI function outside the subset.
  auto inst = linker.Instantiate(*m);
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().message(), "unknown import \"wasi_snapshot_preview1\" \"path_open\"");
}

}  // namespace
}  // namespace vtl::wasm
