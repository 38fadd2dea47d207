// `diagnose`: the preflight report packed into a private gzip-compressed tar
// bundle with one entry, "diagnostics.json".
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/json.h"
#include "ops/diagnostics.h"
#include "ops/words.h"

namespace vtl::ops {

namespace {

// Echoed in the success output, so the operator sees what the bundle holds before sending it on.
constexpr std::string_view kContains =
    "runtime counters and metadata; no environment values, payloads, rules or logs";

// Writes a gzip-compressed restricted pax tar with one entry onto fd and syncs it. The caller
// keeps ownership of fd and closes it. The archive and the entry are freed by their unique_ptrs on
// every return path.
Status WriteArchive(int fd, const std::string& path, const std::string& json) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  if (!a) return Err(path + ": cannot start archive");
  // Adds libarchive's own error text when it has one.
  auto fail = [&](const char* what) {
    const char* detail = archive_error_string(a.get());
    return Err(path + ": " + what + (detail ? std::string(": ") + detail : std::string()));
  };
  if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK) {
    return fail("cannot configure archive");
  }
  if (archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) return fail("cannot open archive");
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                      archive_entry_free);
  archive_entry_set_pathname(entry.get(), "diagnostics.json");
  // The size recorded in the header must equal the bytes written next. A short data write is
  // treated as a failure rather than retried.
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(json.size()));
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0600);
  archive_entry_set_mtime(entry.get(), std::time(nullptr), 0);
  if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) return fail("write header");
  if (archive_write_data(a.get(), json.data(), json.size()) !=
      static_cast<la_ssize_t>(json.size())) {
    return fail("write diagnostics");
  }
  // Closing the archive flushes the gzip stream and the tar trailer to fd. Only after that is the
  // fsync meaningful.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail("close archive");
  if (::fsync(fd) != 0) return Err(path + ": " + std::strerror(errno));
  return Ok();
}

}  // namespace

// The configuration is loaded and the preflight completed before any file is created, so a failing
// preflight leaves nothing on disk.
Status RunDiagnose(const OperatorCall& call) {
  auto flags = ParseDiagnosticsFlags("diagnose", call.args);
  if (!flags) return Err(flags.error());
  auto loaded = config::Load(flags->config);
  if (!loaded) return Err(loaded.error());
  auto report = RunPreflight(call.ctx, *loaded, *flags);
  if (!report) return Err(report.error());
  const std::string& path = flags->out;
  // O_EXCL with O_NOFOLLOW refuses an existing file or symbolic link at the output path. Mode 0600
  // keeps the bundle private.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(path + ": " + std::strerror(errno));
  Status written = WriteArchive(fd, path, PrintJSON(report->doc));
  // A close error is reported only when the archive write succeeded, so the first error is the one
  // returned.
  if (::close(fd) != 0 && written) written = Err(path + ": " + std::strerror(errno));
  if (!written) {
    // No partial bundle is left behind for someone to send on.
    ::unlink(path.c_str());
    return written;
  }
  call.out << PrintJSON({{"bundle", path}, {"contains", std::string(kContains)}});
  return Ok();
}

}  // namespace vtl::ops
