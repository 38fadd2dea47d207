// The diagnostic bundle as an operator gets it: a private gzip tar archive
// that tar lists and whose JSON reads back.
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"

namespace vtl::e2e {
namespace {

// Standard output of a shell command line and its exit status.
std::pair<int, std::string> Shell(const std::string& command) {
  // Only the command's standard output is collected. Its standard error passes through unless the
  // command line redirects it.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {-1, ""};
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = ::pclose(p);
  // A popen failure, or a child ended by a signal, both yield -1. Otherwise the child's exit
  // status is returned.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Creates an empty rule file and a configuration whose metrics address points at a port where
// nothing listens. Returns the temporary directory, which the caller must remove.
std::string Prepare() {
  std::string dir = MakeTempDir();
  WriteText(dir + "/main.vtl", "");
  // Port 1 on loopback: nothing listens, the service counts as down.
  WriteText(dir + "/vantorel.json",
            R"({"rules": ["main.vtl"], "plugins": [], "metrics": "127.0.0.1:1"})");
  return dir;
}

TEST(Diagnose, WritesAPrivateBundleThatTarReads) {
  std::string dir = Prepare();
  std::string bundle = dir + "/bundle.tar.gz";
  auto r = RunVantorel({"diagnose", "--config", dir + "/vantorel.json", "--out", bundle});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out),
            (nlohmann::json{{"bundle", bundle},
                            {"contains", "runtime counters and metadata; no environment values, "
                                         "payloads, rules or logs"}}));
  struct stat st;
  ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
  // The bundle must be readable and writable by its owner only, with no group or other bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The verbose listing shows the member's mode string first and its name last. Exactly one
  // newline means the archive holds exactly one member.
  auto [list_rc, listing] = Shell("tar -tzvf " + bundle);
  ASSERT_EQ(list_rc, 0);
  EXPECT_EQ(listing.substr(0, 10), "-rw-------") << listing;
  // 17 is the length of "diagnostics.json" plus its newline.
  EXPECT_EQ(listing.substr(listing.size() - 17), "diagnostics.json\n") << listing;
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1) << listing;

  // -O writes the extracted member to standard output, so its JSON can be parsed directly.
  auto [read_rc, text] = Shell("tar -xzOf " + bundle + " diagnostics.json");
  ASSERT_EQ(read_rc, 0);
  auto doc = nlohmann::json::parse(text);
  // The main service is unreachable, so the bundle records that its status is unavailable while
  // the local checks still run.
  EXPECT_EQ(doc["error"], "main service status unavailable");
  EXPECT_EQ(doc["platform"], "linux/amd64");
  ASSERT_TRUE(doc["checks"].is_array());
  EXPECT_EQ(doc["checks"][0]["name"], "platform");
  EXPECT_EQ(doc["checks"][2], (nlohmann::json{{"name", "rules"}, {"state", "ok"},
                                              {"detail", "rules compiled"}}));
  std::filesystem::remove_all(dir);
}

// If the --out path already exists, the command must fail with the system "File exists" text and
// leave the old content byte for byte unchanged.
TEST(Diagnose, NeverTouchesAnExistingFile) {
  std::string dir = Prepare();
  std::string bundle = dir + "/bundle.tar.gz";
  WriteText(bundle, "keep me");
  auto r = RunVantorel({"diagnose", "--config", dir + "/vantorel.json", "--out", bundle});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("error=\"" + bundle + ": File exists\""), std::string::npos) << r.err;
  EXPECT_EQ(ReadText(bundle), "keep me");
  std::filesystem::remove_all(dir);
}

// ulimit -f 0 makes every write fail after the file is created. trap '' XFSZ ignores the signal,
// so writes return EFBIG instead of killing the process. 2>&1 captures standard error so the path
// in the error can be found. The command must then remove the half-written bundle.
TEST(Diagnose, LeavesNoPartialBundleWhenWritingFails) {
  std::string dir = Prepare();
  std::string bundle = dir + "/bundle.tar.gz";
  // A file size limit of zero makes every write fail (EFBIG, the signal
  // ignored) after the file was created.
  auto [rc, out] = Shell("cd " + dir + " && sh -c \"trap '' XFSZ; ulimit -f 0; exec " +
                         VANTOREL_BIN + " diagnose --config vantorel.json --out " + bundle +
                         "\" 2>&1");
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find(bundle + ": "), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(bundle));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vtl::e2e
