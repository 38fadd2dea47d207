// The functions a plugin imports from "vtl".
#include <cstring>
#include <vector>

#include "base/hash.h"
#include "plugin/compression.h"
#include "plugin/host.h"
#include "plugin/host_state.h"

namespace vtl::plugin {

namespace {

using wasm::CallContext;
using wasm::ValType;
using wasm::Value;
constexpr ValType I32 = ValType::kI32;
constexpr ValType I64 = ValType::kI64;

// The HostState that New stored as user_data in the instance options.
HostState& State(CallContext& cx) { return *static_cast<HostState*>(cx.user_data()); }

// Rejects one emission and fails the call with the first such error.
Status Reject(HostState& s, std::span<Value> results, const char* message) {
  // Only the first error is kept; the guest gets kRejected and runs on, and Deliver fails the call
  // after vtl_process returns.
  if (!s.emit_err) s.emit_err = Error(message);
  results[0] = Value::I32(vtl_abi::kRejected);
  return Ok();
}

Status Emit(CallContext& cx, std::span<const Value> args, std::span<Value> results) {
  HostState& s = State(cx);
  // Before New finishes, or when no call is collecting records, the emission is refused and
  // flagged; New fails on that flag.
  if (s.initializing || !s.output) {
    s.emitted_during_init = true;
    results[0] = Value::I32(vtl_abi::kRejected);
    return Ok();
  }
  uint64_t handle = args[0].bits;
  uint32_t ptr = args[1].u32(), size = args[2].u32();
  // Once one emission has failed, every later one in the same call is refused too.
  if (s.emit_err) return Reject(s, results, "plugin emission limit or invalid connection handle");
  // Order of limits: matching handle, at most 1 MiB per record, fewer than 512 records so far, at
  // most 4 MiB in all. Example: five records of 1 MiB reach 4 MiB after four, and the fifth gives
  // 4 MiB + 1 MiB > 4 MiB.
  if (handle != s.current || size > kMaxRecordBytes || s.output->size() >= kMaxCallRecords ||
      s.bytes + size > kMaxCallRecordBytes) {
    return Reject(s, results, "plugin emission limit or invalid connection handle");
  }
  // An empty result means the range lies outside the guest's linear memory.
  auto bytes = cx.Memory(ptr, size);
  if (!bytes) return Reject(s, results, "plugin emission outside linear memory");
  s.output->emplace_back(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  s.bytes += size;
  results[0] = Value::I32(vtl_abi::kOk);
  return Ok();
}

// Input and output of one decoding host function, checked against the
// call's deadline, the size bounds, the decode work and the memory before
// anything is written. Returns false when the call must answer -1.
bool Admit(CallContext& cx, HostState& s, uint32_t ptr, uint32_t size, uint32_t out,
           uint32_t capacity, size_t max_bytes, std::span<uint8_t>* in_span,
           std::span<uint8_t>* out_span) {
  // Charged before any check, so refused calls also use up the budget. Example: seven calls of 3
  // bytes plus 1 MiB stay under 8 MiB; the eighth passes it.
  s.decode_work += uint64_t{size} + capacity;
  if (wasm::Clock::now() >= s.deadline) return false;
  // max_bytes is the per-function bound: kMaxDecompressBytes or kMaxHeaderBlock.
  if (size > max_bytes || capacity > max_bytes) return false;
  if (s.decode_work > kMaxDecodeWork) return false;
  auto i = cx.Memory(ptr, size);
  auto o = cx.Memory(out, capacity);
  if (!i || !o) return false;
  *in_span = *i;
  *out_span = *o;
  return true;
}

// Half-open ranges intersect; an empty span never overlaps anything.
bool Overlap(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return !a.empty() && !b.empty() && a.data() < b.data() + b.size() &&
         b.data() < a.data() + a.size();
}

// Runs a decoder whose input may overlap its output in guest memory.
template <typename F>
Result<size_t> Decode(std::span<uint8_t> in, std::span<uint8_t> out, F&& f) {
  // The overlapping input is copied first, so the decoder never reads bytes it has already
  // overwritten in the output.
  if (Overlap(in, out)) {
    std::vector<uint8_t> copy(in.begin(), in.end());
    return f(std::span<const uint8_t>(copy), out);
  }
  return f(std::span<const uint8_t>(in), out);
}

Status DecompressFn(CallContext& cx, std::span<const Value> args, std::span<Value> results) {
  HostState& s = State(cx);
  // -1 stands until a decoder succeeds, covering both admission failure and decoding errors.
  results[0] = Value::I32(-1);
  std::span<uint8_t> in, out;
  if (!Admit(cx, s, args[1].u32(), args[2].u32(), args[3].u32(), args[4].u32(), kMaxDecompressBytes,
             &in, &out)) {
    return Ok();
  }
  uint32_t codec = args[0].u32();
  auto n = Decode(in, out, [codec](std::span<const uint8_t> i, std::span<uint8_t> o) {
    return Decompress(codec, i, o);
  });
  if (n) results[0] = Value::I32(static_cast<int32_t>(*n));
  return Ok();
}

Status QpackHpackFn(CallContext& cx, std::span<const Value> args, std::span<Value> results) {
  HostState& s = State(cx);
  results[0] = Value::I32(-1);
  std::span<uint8_t> in, out;
  if (!Admit(cx, s, args[0].u32(), args[1].u32(), args[2].u32(), args[3].u32(), kMaxHeaderBlock,
             &in, &out)) {
    return Ok();
  }
  auto n = Decode(
      in, out, [](std::span<const uint8_t> i, std::span<uint8_t> o) { return QpackToHpack(i, o); });
  if (n) results[0] = Value::I32(static_cast<int32_t>(*n));
  return Ok();
}

Status WebSocketAcceptFn(CallContext& cx, std::span<const Value> args, std::span<Value> results) {
  // Both lengths must be exactly 24 and 28; anything else, or a range outside memory, answers 0.
  results[0] = Value::I32(0);
  if (args[1].u32() != 24 || args[3].u32() != 28) return Ok();
  auto key = cx.Memory(args[0].u32(), 24);
  auto accept = cx.Memory(args[2].u32(), 28);
  if (!key || !accept) return Ok();
  std::string_view k(reinterpret_cast<const char*>(key->data()), key->size());
  std::string_view a(reinterpret_cast<const char*>(accept->data()), accept->size());
  results[0] = Value::I32(WebSocketAcceptValid(k, a) ? 1 : 0);
  return Ok();
}

// Standard Base64 alphabet; '=' and every other character give -1.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool WebSocketAcceptValid(std::string_view key, std::string_view accept) {
  if (key.size() != 24 || accept.size() != 28) return false;
  // 16 bytes in strict standard Base64: 22 digits, "==", and the unused low
  // bits of the last digit zero.
  if (key[22] != '=' || key[23] != '=') return false;
  for (size_t i = 0; i < 22; ++i) {
    if (Base64Value(key[i]) < 0) return false;
  }
  // 16 bytes are 128 bits; 21 digits carry 126, so the 22nd digit (index 21) holds 2 data bits and
  // its low 4 bits must be zero.
  if (Base64Value(key[21]) & 0x0F) return false;
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // The key text with the fixed GUID appended is hashed with SHA-1, and its Base64 must equal
  // accept exactly.
  std::string text(key);
  text.append(kGUID);
  auto digest =
      Sha1(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return Base64Encode(digest) == accept;
}

// Registers the four functions in turn and stops at the first failure; a plugin importing one of
// them with another signature fails at instantiation.
Status DefineHostFunctions(wasm::Linker& linker) {
  if (auto st = linker.DefineFunction("vtl", "emit", {{I64, I32, I32}, {I32}}, Emit); !st)
    return st;
  if (auto st = linker.DefineFunction("vtl", "decompress", {{I32, I32, I32, I32, I32}, {I32}},
                                      DecompressFn);
      !st) {
    return st;
  }
  if (auto st =
          linker.DefineFunction("vtl", "qpack_hpack", {{I32, I32, I32, I32}, {I32}}, QpackHpackFn);
      !st) {
    return st;
  }
  return linker.DefineFunction("vtl", "websocket_accept", {{I32, I32, I32, I32}, {I32}},
                               WebSocketAcceptFn);
}

}  // namespace vtl::plugin
