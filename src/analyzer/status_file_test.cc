/*
 * Tests StatusFile in a temporary directory. The file sits at the socket path plus ".status.json",
 * holds the latest compact JSON with mode 0600 and leaves no ".tmp" behind. It disappears with the
 * object, and a write into a missing directory fails naming the path, then succeeds once the
 * directory exists.
 */
#include "analyzer/status_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"

namespace vtl::analyzer {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StatusFile, RewritesBesideTheStreamSocketAndIsRemovedAtExit) {
  testutil::TempDir dir;
  const std::string socket = dir.File("streams.sock");
  const std::string path = socket + ".status.json";
  {
    StatusFile status(socket);
    EXPECT_EQ(status.path(), path);
    ASSERT_TRUE(status.Write({{"flows", 1}}));
    status.Update({{"flows", 2}, {"state", "running"}});
    EXPECT_EQ(Slurp(path), R"({"flows":2,"state":"running"})");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(StatusFile, UnwritableLocationFailsAndIsRetried) {
  testutil::TempDir dir;
  // The "missing" directory does not exist yet, so the first write cannot create its file.
  const std::string socket = dir.File("missing/streams.sock");
  StatusFile status(socket);
  auto st = status.Write({{"flows", 1}});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(status.path()), std::string::npos) << st.error().message();
  status.Update({{"flows", 1}});  // logged, not fatal
  ASSERT_EQ(::mkdir(dir.File("missing").c_str(), 0700), 0);
  ASSERT_TRUE(status.Write({{"flows", 1}}));
  EXPECT_EQ(Slurp(status.path()), R"({"flows":1})");
}

}  // namespace
}  // namespace vtl::analyzer
