/*
 * Implements a small set of WASI host functions for a guest whose only open descriptors are stdin,
 * stdout and stderr, with no arguments, environment or preopened directories. Each handler reads
 * its arguments as Values and reaches guest memory through Mem, whose range checks turn bad
 * pointers into EFAULT. Most handlers report a WASI errno as their single i32 result; proc_exit
 * and a poll that would outlast the deadline return an error Status instead. Entries() pairs each
 * import name with its type and handler, and both Define and FunctionNames walk that one table in
 * order.
 */
#include "wasm/wasi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/random.h"

namespace vtl::wasm {
namespace {

// WASI errno values.
constexpr int32_t kSuccess = 0;
constexpr int32_t kBadf = 8;
constexpr int32_t kFault = 21;
constexpr int32_t kInval = 28;
constexpr int32_t kNotsup = 58;
constexpr int32_t kSpipe = 70;

constexpr ValType I32 = ValType::kI32;
constexpr ValType I64 = ValType::kI64;

// Bounds on the vectors a guest passes, so a call's work stays small.
constexpr uint32_t kMaxIovecs = 1024;
constexpr uint32_t kMaxSubscriptions = 1024;

// Descriptors 0 to 2 are the only ones treated as open; anything else gets EBADF.
bool IsStdio(int32_t fd) { return fd >= 0 && fd <= 2; }

// Guest memory access for the WASI calls: a fault becomes EFAULT.
class Mem {
 public:
  explicit Mem(CallContext& cx) : m_(cx.memory()) {}
  // Checks off first and then len against the space left, so off + len is never formed and cannot
  // wrap.
  bool ok(uint64_t off, uint64_t len) const { return off <= m_.size() && len <= m_.size() - off; }
  template <typename T>
  bool Get(uint64_t off, T* out) const {
    if (!ok(off, sizeof(T))) return false;
    std::memcpy(out, m_.data() + off, sizeof(T));
    return true;
  }
  template <typename T>
  bool Put(uint64_t off, T v) {
    if (!ok(off, sizeof(T))) return false;
    std::memcpy(m_.data() + off, &v, sizeof(T));
    return true;
  }
  // No range check here; callers must call ok() for the whole span first.
  uint8_t* at(uint64_t off) { return m_.data() + off; }

 private:
  std::span<uint8_t> m_;
};

// Writes into results[0], so it serves only entries declared with one i32 result.
Status Ret(std::span<Value> results, int32_t err) {
  results[0] = Value::I32(err);
  return Ok();
}

// Only fds 1 and 2 accept writes. Each 8-byte iovec holds a pointer and a length, and every buffer
// must lie inside memory. nwritten reports the sum of the lengths, so iovecs of 5 and 7 bytes give
// 12.
Status FdWrite(CallContext& cx, std::span<const Value> a, std::span<Value> r) {
  int32_t fd = a[0].i32();
  uint32_t iovs = a[1].u32(), n = a[2].u32(), nwritten = a[3].u32();
  if (!IsStdio(fd) || fd == 0) return Ret(r, kBadf);
  if (n > kMaxIovecs) return Ret(r, kInval);
  Mem m(cx);
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t ptr = {}, len = {};
    if (!m.Get(uint64_t{iovs} + 8ull * i, &ptr) || !m.Get(uint64_t{iovs} + 8ull * i + 4, &len)) {
      return Ret(r, kFault);
    }
    if (!m.ok(ptr, len)) return Ret(r, kFault);
    total += len;  // discarded: a plugin never writes into our streams
  }
  if (!m.Put<uint32_t>(nwritten, static_cast<uint32_t>(total))) return Ret(r, kFault);
  return Ret(r, kSuccess);
}

Status FdClose(CallContext&, std::span<const Value> a, std::span<Value> r) {
  return Ret(r, IsStdio(a[0].i32()) ? kSuccess : kBadf);
}

Status FdSeek(CallContext&, std::span<const Value> a, std::span<Value> r) {
  // stdio descriptors cannot seek, so they get ESPIPE.
  return Ret(r, IsStdio(a[0].i32()) ? kSpipe : kBadf);
}

// Fills a 24-byte fdstat: it is zeroed, byte 0 holds the file type, and the rights at offset 8
// mark stdin as readable and the other two as writable.
Status FdFdstatGet(CallContext& cx, std::span<const Value> a, std::span<Value> r) {
  int32_t fd = a[0].i32();
  if (!IsStdio(fd)) return Ret(r, kBadf);
  Mem m(cx);
  uint32_t buf = a[1].u32();
  if (!m.ok(buf, 24)) return Ret(r, kFault);
  std::memset(m.at(buf), 0, 24);
  m.Put<uint8_t>(buf, 2);                             // character device
  uint64_t rights = fd == 0 ? (1u << 1) : (1u << 6);  // fd_read / fd_write
  m.Put<uint64_t>(buf + 8, rights);
  return Ret(r, kSuccess);
}

Status FdFdstatSetFlags(CallContext&, std::span<const Value> a, std::span<Value> r) {
  return Ret(r, IsStdio(a[0].i32()) ? kNotsup : kBadf);
}

// EBADF on the first prestat query tells the guest no directory is preopened.
Status NoPreopens(CallContext&, std::span<const Value>, std::span<Value> r) {
  return Ret(r, kBadf);
}

// Reports zero entries and zero buffer bytes, so the matching args_get and environ_get have
// nothing to write.
Status ZeroSizes(CallContext& cx, std::span<const Value> a, std::span<Value> r) {
  Mem m(cx);
  if (!m.Put<uint32_t>(a[0].u32(), 0) || !m.Put<uint32_t>(a[1].u32(), 0)) return Ret(r, kFault);
  return Ret(r, kSuccess);
}

Status NothingToGet(CallContext&, std::span<const Value>, std::span<Value> r) {
  return Ret(r, kSuccess);
}

// Clock id 0 reads the system clock; ids 1 to 3 all read the engine's Clock.
uint64_t NowNanos(uint32_t clock_id) {
  auto since = [](auto tp) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
  };
  return clock_id == 0 ? since(std::chrono::system_clock::now()) : since(Clock::now());
}

// The precision argument a[1] is ignored; ids above 3 get EINVAL.
Status ClockTimeGet(CallContext& cx, std::span<const Value> a, std::span<Value> r) {
  uint32_t id = a[0].u32();
  if (id > 3) return Ret(r, kInval);
  Mem m(cx);
  if (!m.Put<uint64_t>(a[2].u32(), NowNanos(id))) return Ret(r, kFault);
  return Ret(r, kSuccess);
}

Status RandomGet(CallContext& cx, std::span<const Value> a, std::span<Value> r) {
  Mem m(cx);
  uint32_t buf = a[0].u32(), len = a[1].u32();
  if (!m.ok(buf, len)) return Ret(r, kFault);
  // An empty request skips the generator.
  if (len > 0) RandomBytes(m.at(buf), len);
  return Ret(r, kSuccess);
}

Status SchedYield(CallContext&, std::span<const Value>, std::span<Value> r) {
  std::this_thread::yield();
  return Ret(r, kSuccess);
}

Status ProcExit(CallContext& cx, std::span<const Value> a, std::span<Value>) {
  // Returns the error made by CallContext::Exit, which ends the guest call instead of producing a
  // result.
  return std::unexpected(cx.Exit(a[0].i32()));
}

// Subscriptions are 48 bytes, events 32. Clock subscriptions sleep until the
// earliest timeout, but never past the call's deadline; fd subscriptions are
// answered at once with EBADF (nothing can be read or waited on).
Status PollOneoff(CallContext& cx, std::span<const Value> a, std::span<Value> r) {
  // Subscription fields: userdata at 0, tag at 8, and for a clock its id at 16, timeout at 24 and
  // flags at 40. Events hold userdata at 0, the errno at 8 and the tag at 10.
  Mem m(cx);
  uint32_t in = a[0].u32(), out = a[1].u32(), n = a[2].u32(), nevents_ptr = a[3].u32();
  if (n == 0 || n > kMaxSubscriptions) return Ret(r, kInval);
  // The whole input and output arrays are checked here, so the per-field Gets and Puts below
  // cannot fail and their results are not tested.
  if (!m.ok(in, 48ull * n) || !m.ok(out, 32ull * n) || !m.ok(nevents_ptr, 4)) return Ret(r, kFault);
  uint32_t nevents = 0;
  bool have_clock = false;
  Deadline wake = Deadline::max();
  uint64_t clock_userdata = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t sub = in + 48ull * i;
    uint64_t userdata = {};
    uint8_t tag = {};
    m.Get(sub, &userdata);
    m.Get(sub + 8, &tag);
    if (tag == 0) {
      uint32_t id = {};
      uint64_t timeout = {};
      uint16_t flags = {};
      m.Get(sub + 16, &id);
      m.Get(sub + 24, &timeout);
      m.Get(sub + 40, &flags);
      if (id > 3) return Ret(r, kInval);
      uint64_t rel = timeout;
      if (flags & 1) {  // absolute time
        uint64_t now = NowNanos(id);
        rel = timeout > now ? timeout - now : 0;
      }
      // Capping the wait at 2^62 ns keeps the addition to Clock::now() from overflowing.
      rel = std::min<uint64_t>(rel, uint64_t{1} << 62);
      Deadline t = Clock::now() + std::chrono::nanoseconds(rel);
      // The earliest clock wins and a tie keeps the first. For example, a 5 ms timeout against an
      // absolute time already past (rel 0) reports the second one's userdata.
      if (!have_clock || t < wake) {
        wake = t;
        clock_userdata = userdata;
      }
      have_clock = true;
    } else {
      uint64_t ev = out + 32ull * nevents++;
      std::memset(m.at(ev), 0, 32);
      m.Put<uint64_t>(ev, userdata);
      m.Put<uint16_t>(ev + 8, static_cast<uint16_t>(kBadf));
      m.Put<uint8_t>(ev + 10, tag);
    }
  }
  // A clock is waited on only when no fd event was produced; otherwise the poll returns at once
  // without a clock event.
  if (nevents == 0 && have_clock) {
    if (wake > cx.deadline()) {
      std::this_thread::sleep_until(cx.deadline());
      return Err("deadline exceeded", ErrorKind::kDeadline);
    }
    std::this_thread::sleep_until(wake);
    uint64_t ev = out;
    // Zeroing leaves the errno and the event type at 0, the clock type.
    std::memset(m.at(ev), 0, 32);
    m.Put<uint64_t>(ev, clock_userdata);
    nevents = 1;
  }
  m.Put<uint32_t>(nevents_ptr, nevents);
  return Ret(r, kSuccess);
}

struct Entry {
  const char* name;
  FuncType type;
  HostFunction fn;
};

const std::vector<Entry>& Entries() {
  // Each type must match how its handler reads arguments; for example, fd_seek's I64 sits at a[1],
  // which FdSeek never reads.
  static const std::vector<Entry>* entries = new std::vector<Entry>{
      {"fd_write", {{I32, I32, I32, I32}, {I32}}, FdWrite},
      {"fd_close", {{I32}, {I32}}, FdClose},
      {"fd_seek", {{I32, I64, I32, I32}, {I32}}, FdSeek},
      {"fd_fdstat_get", {{I32, I32}, {I32}}, FdFdstatGet},
      {"fd_fdstat_set_flags", {{I32, I32}, {I32}}, FdFdstatSetFlags},
      {"fd_prestat_get", {{I32, I32}, {I32}}, NoPreopens},
      {"fd_prestat_dir_name", {{I32, I32, I32}, {I32}}, NoPreopens},
      {"poll_oneoff", {{I32, I32, I32, I32}, {I32}}, PollOneoff},
      {"proc_exit", {{I32}, {}}, ProcExit},
      {"args_sizes_get", {{I32, I32}, {I32}}, ZeroSizes},
      {"args_get", {{I32, I32}, {I32}}, NothingToGet},
      {"environ_sizes_get", {{I32, I32}, {I32}}, ZeroSizes},
      {"environ_get", {{I32, I32}, {I32}}, NothingToGet},
      {"clock_time_get", {{I32, I64, I32}, {I32}}, ClockTimeGet},
      {"random_get", {{I32, I32}, {I32}}, RandomGet},
      {"sched_yield", {{}, {I32}}, SchedYield},
  };
  return *entries;
}

}  // namespace

// Names come out in the same order as the entries that Define registers.
const std::vector<std::string>& Wasi::FunctionNames() {
  static const std::vector<std::string>* names = [] {
    auto* v = new std::vector<std::string>;
    for (const auto& e : Entries()) v->push_back(e.name);
    return v;
  }();
  return *names;
}

Status Wasi::Define(Linker& linker) {
  for (const auto& e : Entries()) {
    // Stops at the first failing definition and returns its status; entries before it have already
    // been passed to the linker.
    if (auto st = linker.DefineFunction(kModule, e.name, e.type, e.fn); !st) return st;
  }
  return Ok();
}

}  // namespace vtl::wasm
