// The operator's plugin commands, through the operator dispatcher.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "ops/dispatch.h"
#include "plugin/package.h"
#include "wire/frame.h"
#include "wire/io.h"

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
    // No metrics listener: a service that happens to run on this host must
    // not add its analyzer to the listings.
    Write(
        root_ + "/vantorel.json",
        json({{"rules", {"main.vtl"}}, {"plugins", {root_ + "/plugins"}}, {"metrics", ""}}).dump());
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
  ASSERT_TRUE(PluginCommand(
      Context(), {"list", "--config", root_ + "/vantorel.json", "--directory", dir}, out));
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
  for (const char* key :
       {"id", "version", "sha256", "abi_version", "host_schema_version", "protocols", "module",
        "memory_mib", "call_timeout_ms", "tcp_ports", "udp_ports", "detection", "capabilities"}) {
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

namespace vtl::plugin {
namespace {

// One HTTP exchange as a framed stream.
std::string HttpStream(const std::string& request, const std::string& response) {
  std::string stream;
  int64_t ts = 1700000000000000000;
  auto add = [&](wire::Frame f) {
    f.set_version(wire::kStreamVersion);
    f.set_connection_id("c1");
    f.set_timestamp_ns(ts++);
    auto encoded = wire::Encode(f);
    EXPECT_TRUE(encoded);
    if (encoded) stream += *encoded;
  };
  wire::Frame open;
  open.set_kind(wire::Frame::OPEN);
  open.set_protocol("http");
  open.set_service("shop");
  open.set_source_ip("10.0.0.1");
  open.set_source_port(40000);
  open.set_destination_ip("10.0.0.2");
  open.set_destination_port(80);
  add(open);
  for (auto [originator, payload] : {std::pair{true, request}, std::pair{false, response}}) {
    wire::Frame data;
    data.set_kind(wire::Frame::DATA);
    data.set_originator(originator);
    data.set_payload(payload);
    add(data);
  }
  wire::Frame close;
  close.set_kind(wire::Frame::CLOSE);
  add(close);
  return stream;
}

class PluginTest : public PluginCommands {
 protected:
  void SetUp() override {
    PluginCommands::SetUp();
    fs::copy(std::string(PLUGIN_PACKAGES_DIR) + "/protocols", root_ + "/protocols",
             fs::copy_options::recursive);
    input_ = root_ + "/input.stream";
    Write(input_, HttpStream("GET /cart?id=7 HTTP/1.1\r\nHost: shop\r\n"
                             "Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789\r\n\r\n",
                             "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"));
  }
  Result<json> Test(std::vector<std::string> extra) {
    std::vector<std::string> args = {"test", "--directory", root_ + "/protocols", "--input",
                                     input_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
  std::string input_;
};

TEST_F(PluginTest, ReplaysCountsAndRedacts) {
  auto doc = Test({});
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ((*doc)["passed"], true);
  EXPECT_EQ((*doc)["types"], (json{{"http.transaction", 1}}));
  ASSERT_EQ((*doc)["redacted_preview"].size(), 1u);
  const json& preview = (*doc)["redacted_preview"][0];
  EXPECT_EQ(preview["type"], "http.transaction");
  EXPECT_EQ(preview["service"], "shop");
  EXPECT_EQ(preview["fields"]["http.method"], "GET");
  // Nothing of the credential or the sensitive path reaches the preview.
  EXPECT_EQ(preview.dump().find("abcdefghijklmnop"), std::string::npos) << preview.dump();
  EXPECT_EQ(preview.dump().find("/cart"), std::string::npos) << preview.dump();
}

TEST_F(PluginTest, ComparesWithGoldenRecords) {
  // The golden record as an operator may write it: members in any order,
  // numbers in any JSON form. The engine has kept none of the headers nor
  // the query key (none is on its default allow-lists).
  const std::string golden =
      R"({"fields":{"bytes_received":55.0,"bytes_sent":99,"destination.ip":"10.0.0.2",)"
      R"("destination.port":8e1,"duration_ms":1e-6,"error":true,"http.host":"shop",)"
      R"("http.method":"GET","http.path":"/cart","http.query":"{}",)"
      R"("http.request_headers":"{}","http.response_headers":"{}","http.status":"STATUS",)"
      R"("http.version":"1.1","source.ip":"10.0.0.1","source.port":40000},)"
      R"("type":"http.transaction","incomplete":false,"truncated":false})";
  std::string expect = root_ + "/expect.ndjson";
  auto run_with = [&](const std::string& status, const std::string& tail) {
    std::string line = golden;
    line.replace(line.find("STATUS"), 6, status);
    Write(expect, line + "\n" + tail);
    return Test({"--expect", expect});
  };
  auto same = run_with("503", "");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ((*same)["types"], (json{{"http.transaction", 1}}));
  const std::string differs =
      "plugin output differs from golden records; payloads omitted from diagnostics";
  for (auto [status, tail] : {std::pair{"500", ""}, std::pair{"503", "{}\n"}}) {
    auto diff = run_with(status, tail);
    ASSERT_FALSE(diff);
    EXPECT_EQ(diff.error().message(), differs);
  }
}

TEST_F(PluginTest, Refusals) {
  EXPECT_EQ(Run({"test", "--directory", root_ + "/protocols"}).error().message(),
            "plugin test requires --input");
  std::string expect = root_ + "/many.ndjson";
  std::string lines;
  for (int i = 0; i < 10001; ++i) lines += "{}\n";
  Write(expect, lines);
  EXPECT_EQ(Test({"--expect", expect}).error().message(), "at most 10000 golden records");
  EXPECT_EQ(Test({"--format", "pcapng"}).error().message(),
            "parser replay format must be pcap or stream");
  std::string common = Package(root_ + "/other/common", "test.common", "1.0.0",
                               R"({"*":{"x.value":{"type":"string"}}})");
  EXPECT_EQ(Run({"test", "--directory", common, "--input", input_}).error().message(),
            "plugin cannot replace common fields");
}

// The listing adds what the running analyzer reports through the service.
TEST_F(PluginCommands, ListShowsTheRuntimeOfTheAnalyzer) {
  httplib::Server server;
  server.Get("/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        json{{"live", true},
             {"analyzer", {{"plugins", {{{"id", "vantorel.demo_tcp"}, {"current", true}}}}}}}
            .dump(),
        "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Write(root_ + "/vantorel.json", json({{"rules", {"main.vtl"}},
                                        {"plugins", {root_ + "/plugins"}},
                                        {"metrics", "127.0.0.1:" + std::to_string(port)}})
                                      .dump());
  auto doc = Run({"info"});
  server.stop();
  serving.join();
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ((*doc)["runtime"]["plugins"][0]["id"], "vantorel.demo_tcp");
  EXPECT_EQ((*doc)["plugins"].size(), 2u);
  // Without an answer there is no runtime member.
  auto quiet = Run({"list"});
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->contains("runtime"));
}

}  // namespace
}  // namespace vtl::plugin
