// The analyzer's stream socket server: producers (endpoint bridges, the QUIC
// probe, the verification canary, stream-replay) connect to a Unix stream
// socket and send framed streams. At most 16 clients are served at once; each
// gets an owner number and a reader thread that hands its frames to the
// engine, and when it goes away the engine ends the connections it opened.
//
//   auto server = StreamServer::Listen(stream_socket, {
//       .frame = [&](uint64_t owner, const wire::Frame& f) {
//         engine->Handle(serving, owner, f, /*network=*/false); },
//       .end = [&](uint64_t owner, bool complete) {
//         engine->EndOwner(Context(), owner, /*incomplete=*/!complete); },
//       .rejected = [&] { engine->Drops.fetch_add(1); },
//   }, run_counters);
//   (*server)->Start();  ...  (*server)->Stop();
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/run_counters.h"
#include "base/error.h"
#include "base/fd.h"
#include "wire/frame.h"

namespace vtl::analyzer {

inline constexpr size_t kMaxStreamClients = 16;

// What the server asks of the engine.
struct StreamHandlers {
  // One frame read from the client with this owner number.
  std::function<void(uint64_t owner, const wire::Frame& frame)> frame;
  // The client is gone. complete is true when it closed the socket between
  // frames, or when the server was shutting down; false when the connection
  // broke (mid-frame, a bad frame, a reset) while serving.
  std::function<void(uint64_t owner, bool complete)> end;
  // A connection was turned away because all slots were taken (the engine
  // counts it in its Drops). Optional.
  std::function<void()> rejected;
};

class StreamServer {
 public:
  // Listens on path: creates its directory (0700), refuses a path that holds
  // something other than a socket ("stream path is not a socket") or a
  // socket another server answers on ("stream socket already in use"),
  // replaces a stale socket file, and sets the socket's mode to 0600.
  // counters must outlive the server.
  static Result<std::unique_ptr<StreamServer>> Listen(const std::string& path,
                                                      StreamHandlers handlers,
                                                      RunCounters& counters);
  // Stops serving and removes the socket file.
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Starts the acceptor thread.
  void Start();
  // Shutdown: from now on a client that goes away ends complete; closes the
  // listener and every client connection and waits for all threads; then
  // removes the socket file if it is still the one this server created.
  // Idempotent.
  void Stop();

  const std::string& path() const { return path_; }
  // Clients being served now.
  size_t client_count() const;

 private:
  StreamServer(std::string path, UniqueFd listener, StreamHandlers handlers, RunCounters& counters);
  void AcceptLoop();
  void ServeClient(uint64_t owner, int fd);
  // Joins reader threads that have finished.
  void ReapFinished();

  const std::string path_;
  UniqueFd listener_;
  UniqueFd wake_;  // eventfd that ends the acceptor's poll
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  StreamHandlers handlers_;
  RunCounters& counters_;
  std::atomic<bool> shutting_down_{false};
  uint64_t next_owner_ = 1;  // used by the acceptor thread only
  std::thread acceptor_;
  bool stopped_ = false;  // used by the owner's thread only

  struct Client {
    int fd;  // owned: closed by the reader thread once it has been forgotten
    std::thread reader;
  };
  mutable std::mutex mu_;  // guards clients_ and finished_
  std::condition_variable all_gone_;
  std::map<uint64_t, Client> clients_;  // by owner number: the slots in use
  std::vector<std::thread> finished_;   // readers that ended, to be joined
};

}  // namespace vtl::analyzer
