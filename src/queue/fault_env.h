// A LogEnv for tests that remembers, per file, how much of it has been
// flushed to disk, so a test can build the file a crash would leave behind;
// and that can make chosen calls fail.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "queue/log_env.h"

namespace vtl::queue::testing {

class FaultEnv : public LogEnv {
 public:
  // Named moments a test can act on: "written" (a frame is in the file but
  // not flushed), "synced" (flushed), "renamed" (a compacted log was moved
  // over the log).
  std::function<void(const std::string& point, const std::string& path)> on_point;

  // Failures to inject; each counts down and fires once when it reaches zero
  // (-1: never). A failing write first writes partial_bytes of its data.
  int fail_write_in = -1;
  size_t partial_bytes = 0;
  int fail_sync_in = -1;
  int fail_truncate_in = -1;
  int fail_rename_in = -1;
  int fail_dir_sync_in = -1;

  Result<int> Open(const std::string& path, int flags, mode_t mode) override;
  Status Close(int fd, const std::string& path) override;
  Status WriteAt(int fd, const std::string& path, std::string_view data, uint64_t offset) override;
  Status Sync(int fd, const std::string& path) override;
  Status Truncate(int fd, const std::string& path, uint64_t size) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status SyncDirOf(const std::string& path) override;

  // The bytes of path that have reached the disk.
  std::string Durable(const std::string& path);
  // The whole current content of path, flushed or not.
  static std::string Current(const std::string& path);
  uint64_t SyncedSize(const std::string& path);
  // What the last rename replaced, as far as it had reached the disk: until
  // the directory is flushed a crash may bring it back.
  const std::string& replaced() const { return replaced_; }

 private:
  static bool Fire(int& counter);
  std::mutex mu_;  // guards synced_
  std::map<std::string, uint64_t> synced_;
  std::string replaced_;
};

}  // namespace vtl::queue::testing
