// Test helper for crash_test: commits transactions to a queue log in a loop
// until it is killed. Each transaction stores two events "t<N>a" and "t<N>b"
// with the checkpoint "<N>"; then every older event is acknowledged. After a
// commit returns it prints "C <N>", after the acknowledgement "A <N-1>", so
// the parent knows what was promised durable before the kill.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "queue/queue.h"

namespace {

void Say(const std::string& line) {
  std::string l = line + "\n";
  if (::write(1, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::_Exit(3);
}

int Fail(const vtl::Error& e) {
  std::fprintf(stderr, "crash child: %s\n", e.message().c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: queue_crash_child WAL\n");
    return 2;
  }
  using vtl::queue::Queue;
  auto q = Queue::Open(argv[1], 256 << 20, {"file"}, 1 << 20);
  if (!q) return Fail(q.error());
  vtl::Context ctx;
  auto state = (*q)->LoadState(ctx);
  if (!state) return Fail(state.error());
  long tx = state->empty() ? 0 : std::atol(state->c_str()) + 1;
  const std::string pad(64 * 1024, 'p');
  for (;; ++tx) {
    const std::string n = std::to_string(tx);
    std::vector<vtl::model::Event> evs(2);
    for (int i = 0; i < 2; ++i) {
      evs[i].id = "t" + n + (i == 0 ? "a" : "b");
      evs[i].timestamp_ns = tx + 1;
      evs[i].message = pad;
    }
    auto r = (*q)->CommitState(ctx, evs, n, true);
    if (!r) return Fail(r.error());
    Say("C " + n);
    auto pending = (*q)->Pending(ctx, "file", -1);
    if (!pending) return Fail(pending.error());
    std::vector<std::string> ids;
    for (const auto& item : *pending) {
      if (item.event.timestamp_ns != tx + 1) ids.push_back(item.id);
    }
    if (auto s = (*q)->Ack(ctx, "file", ids); !s) return Fail(s.error());
    Say("A " + std::to_string(tx - 1));
  }
}
