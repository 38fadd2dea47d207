// The operator's plugin commands, through the operator dispatcher.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ops/dispatch.h"
#include "plugin/package.h"

namespace vtl::plugin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

Status PluginCommand(const Context& ctx, const std::vector<std::string>& args, std::ostream& out) {
  return ops::Run(ctx, "plugin", args, out);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class PluginCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vtl-plugin-cmd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    module_ = Slurp(std::string(PLUGIN_PACKAGES_DIR) + "/demo_udp/parser.wasm");
    ASSERT_FALSE(module_.empty());
    // The installed set: both demonstration packages.
    fs::create_directories(root_ + "/plugins");
    for (const char* name : {"demo_tcp", "demo_udp"}) {
      fs::copy(std::string(PLUGIN_PACKAGES_DIR) + "/" + name, root_ + "/plugins/" + name,
               fs::copy_options::recursive);
    }
    Write(root_ + "/vantorel.json",
          json({{"rules", {"main.vtl"}}, {"plugins", {root_ + "/plugins"}}}).dump());
  }
  void TearDown() override { fs::remove_all(root_); }

  // A package with its own id and protocol.
  std::string Package(const std::string& dir, const std::string& id, const std::string& version,
                      const std::string& schema = "", const std::string& module = "") {
    json m = {{"id", id},
              {"version", version},
              {"abi_version", 1},
              {"module", "parser.wasm"},
              {"protocols", {"P_" + id.substr(id.find('.') + 1)}},
              {"memory_mib", 2},
              {"call_timeout_ms", 100}};
    if (!schema.empty()) {
      m["schema"] = "schema.json";
      Write(dir + "/schema.json", schema);
    }
    Write(dir + "/manifest.json", m.dump());
    Write(dir + "/parser.wasm", module.empty() ? module_ : module);
    return dir;
  }

  Result<json> Run(std::vector<std::string> args) {
    args.push_back("--config");
    args.push_back(root_ + "/vantorel.json");
    std::ostringstream out;
    Status st = PluginCommand(Context(), args, out);
    if (!st) return Err(st.error());
    std::string text = out.str();
    EXPECT_EQ(text.back(), '\n');
    return json::parse(text);
  }

  std::string InstalledVersion(const std::string& dir) {
    return json::parse(Slurp(dir + "/manifest.json"))["version"];
  }

  std::string root_;
  std::string module_;
};

TEST_F(PluginCommands, Usage) {
  std::ostringstream out;
  EXPECT_EQ(PluginCommand(Context(), {}, out).error().message(),
            "usage: plugin init|list|info|verify|test|install|rollback [options]");
  EXPECT_EQ(PluginCommand(Context(), {"remove"}, out).error().message(), "unknown plugin command");
  EXPECT_EQ(Run({"list", "extra"}).error().message(), "unexpected argument \"extra\"");
}

TEST_F(PluginCommands, ListAndInfo) {
  for (const char* sub : {"list", "info"}) {
    auto doc = Run({sub});
    ASSERT_TRUE(doc) << doc.error().message();
    ASSERT_EQ((*doc)["plugins"].size(), 2u);
    const json& tcp = (*doc)["plugins"][0];
    EXPECT_EQ(tcp["id"], "vantorel.demo_tcp");
    EXPECT_EQ(tcp["version"], "0.1.0");
    EXPECT_EQ(tcp["abi_version"], 1);
    EXPECT_EQ(tcp["host_schema_version"], 0);
    EXPECT_EQ(tcp["protocols"], json({"VTL_DEMO_TCP"}));
    EXPECT_EQ(tcp["module"], root_ + "/plugins/demo_tcp/parser.wasm");
    EXPECT_EQ(tcp["memory_mib"], 8);
    EXPECT_EQ(tcp["call_timeout_ms"], 100);
    EXPECT_EQ(tcp["tcp_ports"], json({{"VTL_DEMO_TCP", {19090}}}));
    EXPECT_EQ(tcp["udp_ports"], json::object());
    EXPECT_EQ(tcp["detection"], json::array());
    EXPECT_EQ(tcp["capabilities"]["VTL_DEMO_TCP"]["level"], "messages");
    EXPECT_EQ(tcp["sha256"].get<std::string>().size(), 64u);
  }
  // --directory selects one package whatever the configuration names.
  auto one = Run({"info", "--directory", root_ + "/plugins/demo_udp"});
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ((*one)["plugins"].size(), 1u);
  EXPECT_EQ((*one)["plugins"][0]["id"], "vantorel.demo_udp");
  // The configuration's error is the command's.
  EXPECT_FALSE(PluginCommand(Context(), {"list", "--config", root_ + "/missing.json"}, std::cout));
}

TEST_F(PluginCommands, ListPrintsRecordsInTheirMemberOrder) {
  std::string dir = Package(root_ + "/other/sig", "test.sig", "1.0.0");
  json m = json::parse(Slurp(dir + "/manifest.json"));
  m["detection"] = {{{"protocol", "P_sig"},
                     {"originator", true},
                     {"offset", 2},
                     {"hex", "4142"},
                     {"mask", "ffdf"},
                     {"line_suffixes", {"x"}},
                     {"exclude_line_suffixes", {"y"}}}};
  m["capabilities"] = {
      {"P_sig", {{"level", "messages"}, {"features", {"b", "a"}}, {"unsupported", {"z"}}}}};
  Write(dir + "/manifest.json", m.dump());
  std::ostringstream out;
  ASSERT_TRUE(PluginCommand(Context(), {"list", "--config", root_ + "/vantorel.json", "--directory", dir}, out));
  const std::string want_detection = R"("detection": [
        {
          "protocol": "P_sig",
          "originator": true,
          "offset": 2,
          "hex": "4142",
          "mask": "ffdf",
          "line_suffixes": [
            "x"
          ],
          "exclude_line_suffixes": [
            "y"
          ]
        }
      ],
      "capabilities": {
        "P_sig": {
          "level": "messages",
          "features": [
            "b",
            "a"
          ],
          "unsupported": [
            "z"
          ]
        }
      }
)";
  const std::string text = out.str();
  EXPECT_NE(text.find(want_detection), std::string::npos) << text;
  // The package record itself is in its declared order too.
  std::vector<size_t> at;
  for (const char* key : {"id", "version", "sha256", "abi_version", "host_schema_version",
                          "protocols", "module", "memory_mib", "call_timeout_ms", "tcp_ports",
                          "udp_ports", "detection", "capabilities"}) {
    at.push_back(text.find("\"" + std::string(key) + "\": "));
    EXPECT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
}

TEST_F(PluginCommands, Verify) {
  auto ok = Run({"verify"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["plugins"].size(), 2u);

  std::string dup = Package(root_ + "/other/dup", "test.dup", "1.0.0",
                            R"({"dup.message":{"source.ip":{"type":"string"}}})");
  EXPECT_EQ(Run({"verify", "--directory", dup}).error().message(),
            "plugin schema duplicates host field source.ip");

  std::string v2 = Package(root_ + "/other/v2", "test.v2", "1.0.0", "",
                           Slurp(std::string(PLUGIN_TESTDATA_DIR) + "/abi_v2.wasm"));
  EXPECT_EQ(Run({"verify", "--directory", v2}).error().message(), "unsupported plugin ABI: [2]");
}

TEST_F(PluginCommands, SchemaChecks) {
  struct Case {
    const char* name;
    std::string schema;
    const char* error;  // prefix; empty: accepted
  };
  const Case cases[] = {
      {"fine",
       R"({"x.message":{"x.value":{"type":"string","sensitive":true},"x.n":{"type":"number"}}})",
       ""},
      {"common fields", R"({"*":{"x.value":{"type":"string"}}})",
       "plugin cannot replace common fields"},
      {"field type", R"({"x.message":{"x.value":{"type":"int"}}})",
       "invalid plugin schema field type"},
      {"host field of the type", R"({"http.transaction":{"http.method":{"type":"string"}}})",
       "plugin schema duplicates host field http.method"},
      {"common host field", R"({"x.message":{"service":{"type":"string"}}})",
       "plugin schema duplicates host field service"},
      {"second value", R"({"x.message":{}} {})", "plugin schema requires one bounded object"},
      {"empty object", "{}", "plugin schema requires one bounded object"},
      {"unknown member", R"({"x.message":{"x.value":{"type":"string","pii":true}}})",
       "plugin schema: "},
      {"not JSON", "{", "plugin schema: "},
      {"over 1 MiB", std::string((1 << 20) + 1, ' '),
       "plugin schema exceeds regular 1 MiB file limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    m.schema_path = root_ + "/schema-" + std::to_string(&c - cases) + ".json";
    Write(m.schema_path, c.schema);
    Status st = CheckPackageSchema(m, model::DefaultSchema());
    if (*c.error == 0) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
    }
  }
  Manifest dir;
  dir.schema_path = root_;
  EXPECT_EQ(CheckPackageSchema(dir, model::DefaultSchema()).error().message(),
            "plugin schema exceeds regular 1 MiB file limit");
}

TEST_F(PluginCommands, InstallAndRollback) {
  std::string target = root_ + "/new/parent/pkg";
  std::string v1 = Package(root_ + "/src/v1", "test.pkg", "1.0.0",
                           R"({"pkg.message":{"pkg.v":{"type":"string"}}})");
  std::string v2 = Package(root_ + "/src/v2", "test.pkg", "2.0.0");
  std::string previous = BackupPath(target);
  EXPECT_EQ(previous.rfind(root_ + "/new/parent/.vantorel-backups/", 0), 0u);

  auto first = Run({"install", "--directory", target, "--source", v1});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)["installed"], target);
  EXPECT_EQ((*first)["previous"], previous);
  EXPECT_EQ((*first)["id"], "test.pkg");
  EXPECT_EQ((*first)["version"], "1.0.0");
  EXPECT_EQ((*first)["activation"],
            "reload analyzer for compatible schema; schema changes require coordinated restart");
  EXPECT_EQ(InstalledVersion(target), "1.0.0");
  EXPECT_FALSE(fs::exists(previous));
  struct stat st;
  ASSERT_EQ(stat((target + "/parser.wasm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat((root_ + "/new/parent/.vantorel-backups").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Nothing to roll back to yet: the copy of the missing backup fails.
  auto early = Run({"rollback", "--directory", target});
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().message().find(previous), std::string::npos) << early.error().message();
  EXPECT_EQ(InstalledVersion(target), "1.0.0");

  ASSERT_TRUE(Run({"install", "--directory", target, "--source", v2}));
  EXPECT_EQ(InstalledVersion(target), "2.0.0");
  EXPECT_EQ(InstalledVersion(previous), "1.0.0");

  ASSERT_TRUE(Run({"rollback", "--directory", target}));
  EXPECT_EQ(InstalledVersion(target), "1.0.0");
  EXPECT_EQ(InstalledVersion(previous), "2.0.0");
  ASSERT_TRUE(Run({"rollback", "--directory", target}));
  EXPECT_EQ(InstalledVersion(target), "2.0.0");
  EXPECT_EQ(InstalledVersion(previous), "1.0.0");

  // No staging or intermediate directories are left behind.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(root_ + "/new/parent/.vantorel-backups")) {
    EXPECT_EQ(e.path().filename().string().size(), 16u) << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(PluginCommands, InstallRefusals) {
  std::string target = root_ + "/installed/pkg";
  ASSERT_TRUE(Run({"install", "--directory", target, "--source",
                   Package(root_ + "/src/good", "test.pkg", "1.0.0")}));

  std::string two = root_ + "/src/two";
  Package(two + "/a", "test.a", "1.0.0");
  Package(two + "/b", "test.b", "1.0.0");

  std::string link = Package(root_ + "/src/link", "test.pkg", "9.0.0");
  ASSERT_EQ(symlink("/etc/passwd", (link + "/extra").c_str()), 0);
  std::string linked_dir = Package(root_ + "/src/linkdir", "test.pkg", "9.0.0");
  ASSERT_EQ(symlink(root_.c_str(), (linked_dir + "/sub").c_str()), 0);
  std::string fifo = Package(root_ + "/src/fifo", "test.pkg", "9.0.0");
  ASSERT_EQ(mkfifo((fifo + "/pipe").c_str(), 0600), 0);
  std::string broken = Package(root_ + "/src/broken", "test.pkg", "9.0.0", "", "not wasm");
  std::string bad_schema =
      Package(root_ + "/src/schema", "test.pkg", "9.0.0", R"({"*":{"x":{"type":"string"}}})");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // prefix
  };
  const Case cases[] = {
      {"no directory",
       {"install", "--source", two},
       "--directory must select one installed plugin directory"},
      {"no source", {"install", "--directory", target}, "--source is required"},
      {"two packages",
       {"install", "--directory", target, "--source", two},
       "select a package containing exactly one plugin"},
      {"symbolic link to a file",
       {"install", "--directory", target, "--source", link},
       link + "/extra: plugin packages hold only directories and regular files"},
      {"symbolic link to a directory",
       {"install", "--directory", target, "--source", linked_dir},
       linked_dir + "/sub: plugin packages hold only directories and regular files"},
      {"fifo",
       {"install", "--directory", target, "--source", fifo},
       fifo + "/pipe: plugin packages hold only directories and regular files"},
      {"module that does not compile",
       {"install", "--directory", target, "--source", broken},
       "compile test.pkg: invalid module"},
      {"schema",
       {"install", "--directory", target, "--source", bad_schema},
       "plugin cannot replace common fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    EXPECT_EQ(InstalledVersion(target), "1.0.0");
  }
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(root_ + "/installed/.vantorel-backups")) {
    ADD_FAILURE() << "left behind: " << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, 0u);
}

}  // namespace
}  // namespace vtl::plugin
