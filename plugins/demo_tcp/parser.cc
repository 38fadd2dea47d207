// Demonstration parser: newline-framed text over TCP. Each complete line of
// either direction becomes one demo_tcp.message; a line longer than 1,024
// bytes is cut, marked, and ends the connection; half lines left at a gap or
// at the close are emitted as incomplete.
#include <string>
#include <unordered_map>

#include "vtl_plugin.h"

namespace {

constexpr size_t kMaxLine = 1024;
constexpr size_t kMaxConnections = 1024;

struct Connection {
  std::string line[2];  // [1]: client (originator), [0]: server
};

std::unordered_map<uint64_t, Connection>& Connections() {
  static auto* connections = new std::unordered_map<uint64_t, Connection>();
  return *connections;
}

bool EmitLine(uint64_t handle, const char* data, size_t size, bool request, bool incomplete,
              bool truncated) {
  vtl_sdk::Record r("demo_tcp.message");
  r.String("demo_tcp.value", data, size).Bool("demo_tcp.request", request);
  r.Incomplete(incomplete).Truncated(truncated);
  return r.Emit(handle) == vtl_sdk::kOk;
}

Connection* Find(uint64_t handle) {
  auto& all = Connections();
  auto it = all.find(handle);
  if (it != all.end()) return &it->second;
  if (all.size() >= kMaxConnections) return nullptr;
  return &all[handle];
}

int OnData(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle);
  if (!c) return 1;
  std::string& line = c->line[in.originator ? 1 : 0];
  const char* p = reinterpret_cast<const char*>(in.data);
  const char* end = p + in.size;
  while (p < end) {
    const char* lf = reinterpret_cast<const char*>(
        vtl_sdk::FindByte(reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(end - p), '\n'));
    const char* stop = lf ? lf : end;
    size_t room = kMaxLine - line.size();
    size_t take = static_cast<size_t>(stop - p);
    if (take > room) {
      // The line would pass the limit: its first 1,024 bytes, then give up.
      line.append(p, room);
      EmitLine(in.handle, line.data(), line.size(), in.originator, true, true);
      Connections().erase(in.handle);
      return 1;
    }
    if (!lf) {
      line.append(p, take);
      break;
    }
    // A whole line: straight from the input unless it began in an earlier one.
    bool ok;
    if (line.empty()) {
      ok = EmitLine(in.handle, p, take, in.originator, false, false);
    } else {
      line.append(p, take);
      ok = EmitLine(in.handle, line.data(), line.size(), in.originator, false, false);
      line.clear();
    }
    if (!ok) return 1;
    p = lf + 1;
  }
  return 0;
}

// Gap, Close, Timeout: what is left of either direction, then forget it.
int OnEnd(const vtl_sdk::Input& in) {
  auto& all = Connections();
  auto it = all.find(in.handle);
  if (it == all.end()) return 0;
  int result = 0;
  for (int side : {1, 0}) {
    const std::string& line = it->second.line[side];
    if (!line.empty() && !EmitLine(in.handle, line.data(), line.size(), side == 1, true, false))
      result = 1;
  }
  all.erase(it);
  return result;
}

int Handle(const vtl_sdk::Input& in) {
  switch (in.kind) {
    case vtl_sdk::kOpen:
      return Find(in.handle) ? 0 : 1;
    case vtl_sdk::kData:
      return OnData(in);
    case vtl_sdk::kGap:
    case vtl_sdk::kClose:
    case vtl_sdk::kTimeout:
      return OnEnd(in);
    default:
      return 1;
  }
}

}  // namespace

VTL_PLUGIN(Handle)
