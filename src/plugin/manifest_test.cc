/*
 * Tests for discovering plugin packages, decoding and encoding manifests, checking signatures and
 * capabilities, the manifest key, and the built-in manifest set. Each Discover test builds
 * packages under a fresh temporary directory, with manifest.json written as JSON plus a module
 * file, then runs Discover on one or more directories. It compares the error text exactly, or
 * checks the filled-in fields. Error messages mostly carry the offending manifest path as a
 * prefix. The module-name and module-file errors are compared without that prefix.
 */
#include "plugin/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/hash.h"

namespace vtl::plugin {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Owns a unique directory under /tmp for one test and removes it with all its contents on
// destruction, so cases that build packages never see each other's files.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array, not
    // a string literal.
    char tmpl[] = "/tmp/vtl-plugin-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Joins a relative name onto the directory with a single slash, so `t / "a/manifest.json"`
  // builds the exact path that Discover puts into its error messages.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Creates any missing parent directories first, so callers can write nested package files such as
// `pkg/lib/parser.wasm` directly. Truncating lets a test overwrite a manifest that WritePackage
// already wrote.
void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// A minimal valid manifest; tests change one member at a time.
json BaseManifest(const std::string& id, const std::string& protocol) {
  return json{{"id", id},
              {"version", "1.0.0"},
              {"abi_version", 1},
              {"module", "parser.wasm"},
              {"protocols", {protocol}},
              {"memory_mib", 16},
              {"call_timeout_ms", 500}};
}

// Writes dir/manifest.json and dir/parser.wasm.
void WritePackage(const std::string& dir, const json& manifest,
                  const std::string& module = "\0asm\1\0\0\0") {
  // Always writes a module next to the manifest, so a test that only breaks the manifest reaches
  // the check it targets rather than failing on a missing module.
  WriteFile(dir + "/manifest.json", manifest.dump());
  WriteFile(dir + "/parser.wasm", module);
}

// Builds a signature with only protocol, direction and pattern set; offset stays 0, and mask and
// both suffix lists stay empty.
Signature Sig(std::string protocol, bool originator, std::string hex) {
  Signature s;
  s.protocol = std::move(protocol);
  s.originator = originator;
  s.hex = std::move(hex);
  return s;
}

// Builds a capability with an empty unsupported list.
Capability Cap(std::string level, std::vector<std::string> features) {
  Capability c;
  c.level = std::move(level);
  c.features = std::move(features);
  return c;
}

// Turns a result into comparable text: "<ok>" on success, so an unexpected success shows up as a
// readable mismatch inside EXPECT_EQ instead of an error() call on a success value.
std::string ErrorOf(const Result<std::vector<Manifest>>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// The manifest has no sha256 member, yet Discover fills sha256 with the digest of the module
// bytes, and it joins module and schema onto the package directory. The schema file itself is
// never created, so discovery does not require it to exist.
TEST(Discover, FindsPackagesAndFillsResolvedFields) {
  TempDir t;
  json m = BaseManifest("acme.one", "one");
  m["schema"] = "schema/one.json";
  WritePackage(t / "one", m, "module-one");
  auto r = Discover({t.path()});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  const Manifest& got = (*r)[0];
  EXPECT_EQ(got.id, "acme.one");
  EXPECT_EQ(got.protocols, std::vector<std::string>{"one"});
  EXPECT_EQ(got.bytes, "module-one");
  EXPECT_EQ(got.path, t / "one/parser.wasm");
  EXPECT_EQ(got.schema_path, t / "one/schema/one.json");
  EXPECT_EQ(got.sha256, Sha256Hex(std::string_view("module-one")));
  EXPECT_EQ(got.memory_mib, 16u);
  EXPECT_EQ(got.timeout_ms, 500);
}

// The listed directory holds its own manifest.json and is also the parent of packages a and b.
// Directory c has no manifest.json and is skipped without an error.
TEST(Discover, DirectoryThatIsPackageAndParent) {
  TempDir t;
  WritePackage(t.path(), BaseManifest("acme.root", "root"));
  WritePackage(t / "b", BaseManifest("acme.b", "b"));
  WritePackage(t / "a", BaseManifest("acme.a", "a"));
  WriteFile(t / "c/readme.txt", "not a package");
  auto r = Discover({t.path()});
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> ids;
  for (const auto& m : *r) ids.push_back(m.id);
  // Byte order of the manifest paths: ".../a/", ".../b/", ".../manifest.json".
  EXPECT_EQ(ids, (std::vector<std::string>{"acme.a", "acme.b", "acme.root"}));
  // The root package resolves its module directly inside the listed directory.
  EXPECT_EQ((*r)[2].path, t / "parser.wasm");
}

// Listing t finds package a as a child, and listing t/a finds the same package again. The second
// sighting fails with the duplicate message and is reported at that manifest's path.
TEST(Discover, ParentAndChildListedTwiceIsDuplicate) {
  TempDir t;
  WritePackage(t / "a", BaseManifest("acme.a", "a"));
  auto r = Discover({t.path(), t / "a"});
  EXPECT_EQ(ErrorOf(r), t / "a/manifest.json: invalid or duplicate plugin manifest");
}

// An empty directory list, a missing directory and a directory without packages all yield zero
// plugins and the same count error. A set of 32 is accepted, and a 33rd package pushes it past
// kMaxPlugins.
TEST(Discover, PluginCountBounds) {
  TempDir t;
  EXPECT_EQ(ErrorOf(Discover({})), "plugin directories require 1..32 plugins");
  EXPECT_EQ(ErrorOf(Discover({t / "missing"})), "plugin directories require 1..32 plugins");
  EXPECT_EQ(ErrorOf(Discover({t.path()})), "plugin directories require 1..32 plugins");
  for (int i = 0; i < 32; ++i) {
    std::string n = "p" + std::to_string(i);
    WritePackage(t / n, BaseManifest("acme." + n, n));
  }
  EXPECT_TRUE(Discover({t.path()}));
  WritePackage(t / "p32", BaseManifest("acme.p32", "p32"));
  EXPECT_EQ(ErrorOf(Discover({t.path()})), "plugin directories require 1..32 plugins");
}

// The manifest entry is a dangling symbolic link. The open failure comes back in its own "open
// <path>: ..." form, not wrapped in the usual "<path>: " prefix.
TEST(Discover, UnreadableManifestIsReturnedAsIs) {
  TempDir t;
  ::symlink((t / "nowhere").c_str(), (t / "manifest.json").c_str());
  EXPECT_EQ(ErrorOf(Discover({t.path()})),
            "open " + (t / "manifest.json") + ": no such file or directory");
}

// A named pipe as manifest.json is rejected as not a regular file. Opening it for reading would
// otherwise wait for a writer that never comes.
TEST(Discover, FifoManifestDoesNotHang) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t / "manifest.json").c_str(), 0600), 0);
  auto r = Discover({t.path()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), t / "manifest.json: not a regular file");
}

// Unknown members are reported with their full path at each nesting level: top level, detection
// entries and capability objects. Number members are checked by kind: unsigned, integer, and ports
// that must fit in 16 bits.
TEST(Discover, StrictDecoding) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // substring of the message after the path prefix
  };
  std::string good = BaseManifest("acme.a", "a").dump();
  json unknown_top = BaseManifest("acme.a", "a");
  unknown_top["extra"] = true;
  json unknown_sig = BaseManifest("acme.a", "a");
  unknown_sig["detection"] = {{{"protocol", "a"}, {"hex", "41"}, {"weight", 1}}};
  json unknown_cap = BaseManifest("acme.a", "a");
  unknown_cap["capabilities"] = {{"a", {{"level", "metadata"}, {"features", {"x"}}, {"y", 1}}}};
  json string_abi = BaseManifest("acme.a", "a");
  string_abi["abi_version"] = "1";
  json negative_mem = BaseManifest("acme.a", "a");
  negative_mem["memory_mib"] = -1;
  json fraction = BaseManifest("acme.a", "a");
  fraction["call_timeout_ms"] = 1.5;
  json big_port = BaseManifest("acme.a", "a");
  big_port["tcp_ports"] = {{"a", {70000}}};
  std::vector<Case> cases = {
      {"unknown member", unknown_top.dump(), "unknown field \"extra\""},
      {"unknown signature member", unknown_sig.dump(), "unknown field \"detection[0].weight\""},
      {"unknown capability member", unknown_cap.dump(), "unknown field \"capabilities.a.y\""},
      {"two objects", good + "\n" + good, "one manifest object required"},
      {"trailing text", good + " x", "one manifest object required"},
      {"not an object", "[1]", "manifest must be a JSON object"},
      {"empty", "", "parse error"},
      {"string for number", string_abi.dump(), "\"abi_version\": expected an unsigned"},
      {"negative unsigned", negative_mem.dump(), "\"memory_mib\": expected an unsigned"},
      {"fraction", fraction.dump(), "\"call_timeout_ms\": expected an integer"},
      {"port beyond 16 bits", big_port.dump(), "\"tcp_ports.a\": expected a list of ports"},
  };
  for (const auto& c : cases) {
    TempDir t;
    // Writes a placeholder package first so parser.wasm exists, then overwrites the manifest with
    // the case text; only decoding can fail.
    WritePackage(t.path(), json::object());
    WriteFile(t / "manifest.json", c.text);
    auto r = Discover({t.path()});
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().message(), StartsWith(t / "manifest.json: ")) << c.name;
    EXPECT_THAT(r.error().message(), HasSubstr(c.want)) << c.name;
  }
}

// An explicit null for an optional member counts as absent: no schema path is resolved and the
// signature list stays empty. White space after the object is allowed.
TEST(Discover, TrailingWhiteSpaceAndNullsAreAccepted) {
  TempDir t;
  json m = BaseManifest("acme.a", "a");
  m["schema"] = nullptr;
  m["detection"] = nullptr;
  WritePackage(t.path(), m);
  WriteFile(t / "manifest.json", m.dump() + " \n\t\r\n");
  auto r = Discover({t.path()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)[0].schema_path, "");
}

TEST(Discover, ManifestIsCutAtReadLimit) {
  TempDir t;
  WritePackage(t.path(), json::object());
  std::string text = BaseManifest("acme.a", "a").dump();
  // Pad inside the object so the document only ends beyond the limit.
  std::string padded = text.substr(0, text.size() - 1) + std::string(kMaxManifestBytes, ' ') + "}";
  // The padded file is text.size() - 1 + 65536 + 1 = text.size() + 65536 bytes long, so the
  // closing brace lies past kMaxManifestBytes. Reading stops at the limit, and the decoder sees an
  // unterminated object.
  WriteFile(t / "manifest.json", padded);
  auto r = Discover({t.path()});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith(t / "manifest.json: "));
  EXPECT_THAT(r.error().message(), HasSubstr("parse error"));

  // The same padding kept under the limit is fine.
  WriteFile(t / "manifest.json", text.substr(0, text.size() - 1) +
                                     std::string(kMaxManifestBytes - text.size(), ' ') + "}");
  // Here the file is text.size() - 1 + (65536 - text.size()) + 1 = exactly 65536 bytes, so the
  // whole document fits within the read limit.
  EXPECT_TRUE(Discover({t.path()}));
}

// Each case sets one member of an otherwise valid manifest. Every failure gives the same generic
// "invalid or duplicate plugin manifest" message, so only the ok flag tells the limits apart.
TEST(Discover, ManifestLimits) {
  struct Case {
    std::string key;
    json value;
    bool ok;
  };
  std::vector<std::string> protocols16, protocols17;
  for (int i = 0; i < 17; ++i) {
    if (i < 16) protocols16.push_back("p" + std::to_string(i));
    protocols17.push_back("p" + std::to_string(i));
  }
  // Bounds shown by these pairs: call timeout 1..1000 ms, memory 1..64 MiB, 1..16 protocols, abi
  // exactly 1, host schema at most kMaxHostSchema, and ids of 1..64 characters without a slash.
  // Ids may mix letters, digits, '_', '.', '+' and '-'. Versions must be non-empty and free of
  // spaces.
  std::vector<Case> cases = {
      {"call_timeout_ms", 0, false},
      {"call_timeout_ms", 1001, false},
      {"call_timeout_ms", 1000, true},
      {"call_timeout_ms", 1, true},
      {"memory_mib", 0, false},
      {"memory_mib", 65, false},
      {"memory_mib", 64, true},
      {"memory_mib", 1, true},
      {"protocols", protocols17, false},
      {"protocols", protocols16, true},
      {"protocols", json::array(), false},
      {"abi_version", 2, false},
      {"abi_version", 0, false},
      {"abi_version", 1, true},
      {"host_schema_version", 7, false},
      {"host_schema_version", 6, true},
      {"id", "", false},
      {"id", std::string(65, 'a'), false},
      {"id", std::string(64, 'a'), true},
      {"id", "acme/one", false},
      {"id", "Acme_1.2+x-y", true},
      {"version", "1 0", false},
      {"version", "", false},
      {"version", "v1.0.0-rc.1+b2", true},
  };
  for (const auto& c : cases) {
    TempDir t;
    json m = BaseManifest("acme.a", "a");
    m[c.key] = c.value;
    WritePackage(t.path(), m);
    auto r = Discover({t.path()});
    std::string label = c.key + "=" + c.value.dump();
    if (c.ok) {
      EXPECT_TRUE(r) << label << ": " << r.error().message();
    } else {
      EXPECT_EQ(ErrorOf(r), t / "manifest.json: invalid or duplicate plugin manifest") << label;
    }
  }
}

// Ids must be unique across the whole set. Package b is read after a, so the error names b's
// manifest.
TEST(Discover, DuplicateIdAcrossPackages) {
  TempDir t;
  WritePackage(t / "a", BaseManifest("acme.same", "a"));
  WritePackage(t / "b", BaseManifest("acme.same", "b"));
  EXPECT_EQ(ErrorOf(Discover({t.path()})),
            t / "b/manifest.json: invalid or duplicate plugin manifest");
}

// Protocol names must be unique across packages and within one package. The cases also reject a
// name with a dash, an empty name and a 65-character name. Package a is read first, so each error
// names b.
TEST(Discover, Protocols) {
  struct Case {
    std::vector<std::string> first;
    std::vector<std::string> second;
    std::string want;  // empty: accepted
  };
  std::vector<Case> cases = {
      {{"a"}, {"b"}, ""},
      {{"a"}, {"a"}, "b/manifest.json: invalid or duplicate protocol \"a\""},
      {{"a"}, {"b", "b"}, "b/manifest.json: invalid or duplicate protocol \"b\""},
      {{"a"}, {"has-dash"}, "b/manifest.json: invalid or duplicate protocol \"has-dash\""},
      {{"a"}, {""}, "b/manifest.json: invalid or duplicate protocol \"\""},
      {{"a"},
       {std::string(65, 'x')},
       "b/manifest.json: invalid or duplicate protocol \"" + std::string(65, 'x') + "\""},
  };
  for (const auto& c : cases) {
    TempDir t;
    // Both manifests start from a placeholder protocol, which is then replaced by the case's
    // lists.
    json a = BaseManifest("acme.a", "x");
    a["protocols"] = c.first;
    json b = BaseManifest("acme.b", "x");
    b["protocols"] = c.second;
    WritePackage(t / "a", a);
    WritePackage(t / "b", b);
    auto r = Discover({t.path()});
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      EXPECT_EQ(ErrorOf(r), t / c.want);
    }
  }
}

// Port routes map a declared protocol to its ports. TCP and UDP are separate spaces, so the same
// port may appear once in each. Port 0, a repeat within one list, or a port claimed by two
// packages in the same space is rejected and reported at the later manifest.
TEST(Discover, PortRoutes) {
  struct Case {
    std::string name;
    json a_tcp, a_udp, b_tcp, b_udp;
    std::string want;  // empty: accepted
  };
  json none = json::object();
  std::vector<int> ports65(65);
  for (int i = 0; i < 65; ++i) ports65[i] = 1000 + i;
  std::vector<int> ports64(ports65.begin(), ports65.end() - 1);
  // The last case gives package a a UDP route keyed by "b". That protocol belongs to the other
  // package, so a's route names a protocol it does not declare.
  std::vector<Case> cases = {
      {"same port tcp twice",
       {{"a", {53}}},
       none,
       {{"b", {53}}},
       none,
       "b/manifest.json: duplicate or invalid port 53"},
      {"tcp and udp share a port", {{"a", {53}}}, none, none, {{"b", {53}}}, ""},
      {"port zero", {{"a", {0}}}, none, none, none, "a/manifest.json: duplicate or invalid port 0"},
      {"port twice in one list",
       {{"a", {80, 80}}},
       none,
       none,
       none,
       "a/manifest.json: duplicate or invalid port 80"},
      {"udp duplicate",
       none,
       {{"a", {5353}}},
       none,
       {{"b", {5353}}},
       "b/manifest.json: duplicate or invalid port 5353"},
      {"undeclared protocol",
       {{"zzz", {80}}},
       none,
       none,
       none,
       "a/manifest.json: invalid port route"},
      {"65 ports", {{"a", ports65}}, none, none, none, "a/manifest.json: invalid port route"},
      {"64 ports", {{"a", ports64}}, none, none, none, ""},
      {"undeclared udp key after tcp",
       {{"a", {1}}},
       {{"b", {2}}},
       none,
       none,
       "a/manifest.json: invalid port route"},
  };
  for (const auto& c : cases) {
    TempDir t;
    json a = BaseManifest("acme.a", "a");
    json b = BaseManifest("acme.b", "b");
    if (!c.a_tcp.empty()) a["tcp_ports"] = c.a_tcp;
    if (!c.a_udp.empty()) a["udp_ports"] = c.a_udp;
    if (!c.b_tcp.empty()) b["tcp_ports"] = c.b_tcp;
    if (!c.b_udp.empty()) b["udp_ports"] = c.b_udp;
    WritePackage(t / "a", a);
    WritePackage(t / "b", b);
    auto r = Discover({t.path()});
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      EXPECT_EQ(ErrorOf(r), t / c.want) << c.name;
    }
  }
}

// Module and schema names must be plain relative paths inside the package. The rejected forms are
// parent steps anywhere, a leading "./", an absolute path, an empty name, and a doubled slash. The
// name error carries no manifest path prefix.
TEST(Discover, ModuleAndSchemaNames) {
  struct Case {
    std::string key;
    std::string value;
    std::string want;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"module", "../parser.wasm", "plugin files require clean relative names"},
      {"module", "../../etc/passwd", "plugin files require clean relative names"},
      {"module", "./parser.wasm", "plugin files require clean relative names"},
      {"module", "/tmp/parser.wasm", "plugin files require clean relative names"},
      {"module", "", "plugin files require clean relative names"},
      {"module", "..", "plugin files require clean relative names"},
      {"module", "lib//parser.wasm", "plugin files require clean relative names"},
      {"module", "lib/../parser.wasm", "plugin files require clean relative names"},
      {"module", "lib/parser.wasm", ""},
      {"schema", "../schema.json", "plugin files require clean relative names"},
      {"schema", "/schema.json", "plugin files require clean relative names"},
      {"schema", "schemas/app.json", ""},
  };
  for (const auto& c : cases) {
    TempDir t;
    json m = BaseManifest("acme.a", "a");
    m[c.key] = c.value;
    WritePackage(t / "pkg", m);
    // Every case provides a nested module at lib/parser.wasm, so the accepted "lib/parser.wasm"
    // case can check that the nested file's bytes were read.
    WriteFile(t / "pkg/lib/parser.wasm", "nested");
    auto r = Discover({t / "pkg"});
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.key << "=" << c.value << ": " << r.error().message();
      if (c.key == "module") {
        EXPECT_EQ((*r)[0].path, t / "pkg/lib/parser.wasm");
        EXPECT_EQ((*r)[0].bytes, "nested");
      } else {
        EXPECT_EQ((*r)[0].schema_path, t / ("pkg/" + c.value));
      }
    } else {
      EXPECT_EQ(ErrorOf(r), c.want) << c.key << "=" << c.value;
    }
  }
}

// Joining skips a "." directory and never doubles an existing trailing slash: "/" plus "b.wasm"
// gives "/b.wasm", not "//b.wasm".
TEST(ResolvePackageFile, RelativeAndRootPackageDirectories) {
  EXPECT_EQ(ResolvePackageFile(".", "parser.wasm").value(), "parser.wasm");
  EXPECT_EQ(ResolvePackageFile("../pkg", "a/b.wasm").value(), "../pkg/a/b.wasm");
  EXPECT_EQ(ResolvePackageFile("/", "b.wasm").value(), "/b.wasm");
  EXPECT_EQ(ResolvePackageFile("/x/", "b.wasm").value(), "/x/b.wasm");
}

// Each package starts without its module file, so each block sets up exactly one module condition.
TEST(Discover, ModuleFileChecks) {
  TempDir t;
  auto prepare = [&](const std::string& name) {
    std::string dir = t / name;
    WritePackage(dir, BaseManifest("acme." + name, name));
    std::filesystem::remove(dir + "/parser.wasm");
    return dir;
  };

  // The test expects a directory in place of the module to produce the size message.
  std::string as_dir = prepare("dir");
  std::filesystem::create_directory(as_dir + "/parser.wasm");
  EXPECT_EQ(ErrorOf(Discover({as_dir})), "plugin module exceeds 8 MiB");

  // One byte over kMaxModuleBytes is rejected, while a file of exactly kMaxModuleBytes is read in
  // full.
  std::string too_big = prepare("big");
  WriteFile(too_big + "/parser.wasm", std::string(kMaxModuleBytes + 1, 'x'));
  EXPECT_EQ(ErrorOf(Discover({too_big})), "plugin module exceeds 8 MiB");

  std::string at_limit = prepare("limit");
  WriteFile(at_limit + "/parser.wasm", std::string(kMaxModuleBytes, 'x'));
  auto r = Discover({at_limit});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)[0].bytes.size(), kMaxModuleBytes);

  // A module that is a symbolic link to a file outside the package is followed, and its target's
  // bytes are read.
  std::string linked = prepare("linked");
  WriteFile(t / "elsewhere.wasm", "via link");
  ::symlink((t / "elsewhere.wasm").c_str(), (linked + "/parser.wasm").c_str());
  r = Discover({linked});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)[0].bytes, "via link");

  // A missing module gives a "stat <path>: ..." error with no manifest prefix.
  std::string missing = prepare("missing");
  EXPECT_EQ(ErrorOf(Discover({missing})),
            "stat " + missing + "/parser.wasm: no such file or directory");
}

// A declared sha256 must equal the lower-case hex digest of the module exactly. The upper-case
// spelling of the same digest and a wrong digest of the right length both give "module checksum
// mismatch".
TEST(Discover, Checksum) {
  const std::string module = "module bytes";
  const std::string digest = Sha256Hex(std::string_view(module));
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string sha;
    bool ok;
  };
  for (const auto& c :
       std::vector<Case>{{digest, true}, {upper, false}, {std::string(64, '0'), false}}) {
    TempDir t;
    json m = BaseManifest("acme.a", "a");
    m["sha256"] = c.sha;
    WritePackage(t.path(), m, module);
    auto r = Discover({t.path()});
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ((*r)[0].sha256, digest);
    } else {
      EXPECT_EQ(ErrorOf(r), t / "manifest.json: module checksum mismatch");
    }
  }
}

// Errors from validateCapabilities come back prefixed with the manifest path when raised during
// discovery. Called directly, they carry no path, as in ValidateCapabilities below.
TEST(Discover, CapabilityErrorsCarryThePath) {
  TempDir t;
  json m = BaseManifest("acme.a", "a");
  m["detection"] = {{{"protocol", "a"}, {"hex", "41"}, {"mask", "00"}}};
  WritePackage(t.path(), m);
  EXPECT_EQ(ErrorOf(Discover({t.path()})), t / "manifest.json: detection mask cannot be zero");
}

// validateCapabilities, one broken member per case.
TEST(ValidateCapabilities, Messages) {
  // The valid starting point declares protocols a and b, one client-side signature for a with a
  // one-byte pattern, and one capability for a. Each case breaks a single rule.
  auto base = [] {
    Manifest m;
    m.protocols = {"a", "b"};
    m.detection = {Sig("a", true, "41")};
    m.capabilities["a"] = Cap("transactions", {"f"});
    return m;
  };
  using Edit = std::function<void(Manifest&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string want;  // empty: accepted
  };
  // Worked bounds: the pattern "41" is one byte, so offset 4095 ends at 4096 and passes, while
  // offset 4096 ends at 4097 and fails. INT64_MAX covers an overflowing offset plus length. 256
  // pattern bytes are 512 hex digits; 514 digits make 257 bytes. Hex accepts either case. A mask
  // must match the pattern's length and must not be all zero.
  std::vector<Case> cases = {
      {"valid", [](Manifest&) {}, ""},
      {"129 signatures", [](Manifest& m) { m.detection.resize(129, m.detection[0]); },
       "too many detection signatures or capabilities"},
      {"128 signatures", [](Manifest& m) { m.detection.resize(128, m.detection[0]); }, ""},
      {"more capabilities than protocols",
       [](Manifest& m) {
         // With one protocol but two capabilities, the count check fires before the check that
         // capability "b" is declared.
         m.protocols = {"a"};
         m.capabilities["b"] = m.capabilities["a"];
       },
       "too many detection signatures or capabilities"},
      {"9 line suffixes", [](Manifest& m) { m.detection[0].line_suffixes.assign(9, "x"); },
       "too many line suffixes"},
      {"9 exclude suffixes",
       [](Manifest& m) { m.detection[0].exclude_line_suffixes.assign(9, "x"); },
       "too many line suffixes"},
      {"8 suffixes", [](Manifest& m) { m.detection[0].line_suffixes.assign(8, "x"); }, ""},
      {"empty suffix", [](Manifest& m) { m.detection[0].line_suffixes = {""}; },
       "invalid line suffix"},
      {"65-byte exclude suffix",
       [](Manifest& m) { m.detection[0].exclude_line_suffixes = {std::string(65, 'x')}; },
       "invalid line suffix"},
      {"64-byte suffix", [](Manifest& m) { m.detection[0].line_suffixes = {std::string(64, 'x')}; },
       ""},
      {"undeclared protocol", [](Manifest& m) { m.detection[0].protocol = "c"; },
       "invalid detection signature"},
      {"bad hex", [](Manifest& m) { m.detection[0].hex = "4g"; }, "invalid detection signature"},
      {"odd hex", [](Manifest& m) { m.detection[0].hex = "414"; }, "invalid detection signature"},
      {"upper-case hex", [](Manifest& m) { m.detection[0].hex = "4A"; }, ""},
      {"empty pattern", [](Manifest& m) { m.detection[0].hex = ""; },
       "invalid detection signature"},
      {"257-byte pattern", [](Manifest& m) { m.detection[0].hex = std::string(514, 'a'); },
       "invalid detection signature"},
      {"256-byte pattern", [](Manifest& m) { m.detection[0].hex = std::string(512, 'a'); }, ""},
      {"negative offset", [](Manifest& m) { m.detection[0].offset = -1; },
       "invalid detection signature"},
      {"offset+length 4097", [](Manifest& m) { m.detection[0].offset = 4096; },
       "invalid detection signature"},
      {"offset+length 4096", [](Manifest& m) { m.detection[0].offset = 4095; }, ""},
      {"huge offset", [](Manifest& m) { m.detection[0].offset = INT64_MAX; },
       "invalid detection signature"},
      {"bad mask hex", [](Manifest& m) { m.detection[0].mask = "zz"; },
       "invalid detection signature"},
      {"mask length differs", [](Manifest& m) { m.detection[0].mask = "ffff"; },
       "invalid detection signature"},
      {"zero mask", [](Manifest& m) { m.detection[0].mask = "00"; },
       "detection mask cannot be zero"},
      {"partial mask", [](Manifest& m) { m.detection[0].mask = "0F"; }, ""},
      {"capability for undeclared protocol",
       [](Manifest& m) {
         // Replaces the whole map, so the only capability names a protocol the manifest does not
         // declare.
         m.capabilities = {{"c", m.capabilities["a"]}};
       },
       "invalid protocol capability"},
      {"bad level", [](Manifest& m) { m.capabilities["a"].level = "everything"; },
       "invalid protocol capability"},
      {"empty level", [](Manifest& m) { m.capabilities["a"].level = ""; },
       "invalid protocol capability"},
      {"level messages", [](Manifest& m) { m.capabilities["a"].level = "messages"; }, ""},
      {"65 features", [](Manifest& m) { m.capabilities["a"].features.assign(65, "f"); },
       "invalid protocol capability"},
      {"65 unsupported", [](Manifest& m) { m.capabilities["a"].unsupported.assign(65, "f"); },
       "invalid protocol capability"},
      {"empty feature", [](Manifest& m) { m.capabilities["a"].features = {""}; },
       "invalid capability feature"},
      {"129-byte unsupported",
       [](Manifest& m) { m.capabilities["a"].unsupported = {std::string(129, 'u')}; },
       "invalid capability feature"},
      {"128-byte feature",
       [](Manifest& m) { m.capabilities["a"].features = {std::string(128, 'u')}; }, ""},
      {"signature errors come first",
       [](Manifest& m) {
         // Both the signature and the capability are broken here; the signature message comes back
         // because signatures are checked first.
         m.detection[0].hex = "";
         m.capabilities["a"].level = "";
       },
       "invalid detection signature"},
  };
  for (const auto& c : cases) {
    Manifest m = base();
    c.edit(m);
    auto st = m.validateCapabilities();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

// The key is "<id>/<version>/" followed by a 64-character hex digest of the serialised manifest.
// The test checks that the key is stable, and that every serialised member it edits changes it.
TEST(Key, StableAndSensitive) {
  TempDir t;
  json m = BaseManifest("acme.a", "a");
  m["detection"] = {{{"protocol", "a"}, {"originator", true}, {"hex", "41"}}};
  m["tcp_ports"] = {{"a", {8080}}};
  WritePackage(t / "a", m, "module v1");
  auto first = Discover({t.path()});
  ASSERT_TRUE(first) << first.error().message();
  std::string key = (*first)[0].Key();
  EXPECT_THAT(key, StartsWith("acme.a/1.0.0/"));
  // The 64 here is the length of a hex-encoded SHA-256 digest.
  EXPECT_EQ(key.size(), std::string("acme.a/1.0.0/").size() + 64);

  // Same package elsewhere, discovered again: same key.
  WritePackage(t / "moved/a", m, "module v1");
  // The same manifest and module under another directory give an equal key, because the resolved
  // paths are not serialised.
  auto again = Discover({t / "moved"});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].Key(), key);

  using Edit = std::function<void(Manifest&)>;
  // Each edit touches a single serialised member, and each one must move the key. A changed module
  // reaches the key only through the sha256 member.
  std::vector<std::pair<std::string, Edit>> edits = {
      {"module", [](Manifest& x) { x.sha256 = Sha256Hex(std::string_view("module v2")); }},
      {"limit", [](Manifest& x) { x.timeout_ms = 501; }},
      {"signature", [](Manifest& x) { x.detection[0].hex = "42"; }},
      {"signature direction", [](Manifest& x) { x.detection[0].originator = false; }},
      {"route", [](Manifest& x) { x.tcp_ports["a"] = {8081}; }},
      {"udp route", [](Manifest& x) { x.udp_ports["a"] = {8080}; }},
      {"capability",
       [](Manifest& x) {
         x.capabilities["a"] = {"metadata", {"f"}, {}};
       }},
      {"schema", [](Manifest& x) { x.schema = "s.json"; }},
  };
  for (const auto& [name, edit] : edits) {
    Manifest changed = (*first)[0];
    edit(changed);
    EXPECT_NE(changed.Key(), key) << name;
  }
  // bytes and path are not serialised, so changing them leaves the key unchanged.
  Manifest unserialised = (*first)[0];
  unserialised.bytes = "other";
  unserialised.path = "/elsewhere";
  EXPECT_EQ(unserialised.Key(), key);
}

// The expected text shows the omission rules. A false originator is still written. Offset 0, an
// empty mask, an empty unsupported list, host schema 0, empty port maps, and an empty schema or
// sha256 are all left out.
TEST(EncodeManifest, OrderAndOmission) {
  Manifest m;
  m.id = "acme.a";
  m.version = "1";
  m.abi = 1;
  m.module = "p.wasm";
  m.protocols = {"a"};
  m.memory_mib = 2;
  m.timeout_ms = 3;
  m.detection = {Sig("a", false, "3c")};
  m.capabilities["a"] = {"metadata", {"x"}, {}};
  // Members appear in Manifest's declaration order, so detection and capabilities come before id,
  // with no white space anywhere.
  EXPECT_EQ(EncodeManifest(m),
            R"({"detection":[{"protocol":"a","originator":false,"hex":"3c"}],)"
            R"("capabilities":{"a":{"level":"metadata","features":["x"]}},)"
            R"("id":"acme.a","version":"1","abi_version":1,"module":"p.wasm","protocols":["a"],)"
            R"("memory_mib":2,"call_timeout_ms":3})");
  // Round trip through the strict decoder.
  auto back = DecodeManifest(EncodeManifest(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(EncodeManifest(*back), EncodeManifest(m));
}

// The built-in set must hold 16 files sorted by name. Installed as packages with made-up module
// bytes, it must pass the same discovery checks as any plugin set.
TEST(Builtins, FilesDecodeAndPassDiscovery) {
  const auto& files = BuiltinManifestFiles();
  ASSERT_EQ(files.size(), 16u);
  std::vector<std::string> names;
  for (const auto& f : files) names.emplace_back(f.name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "amqp.json");
  EXPECT_EQ(names.back(), "tls.json");

  // Installed as packages, the built-in set is a valid plugin set.
  TempDir t;
  for (const auto& f : files) {
    // Strips the five characters of ".json" to name each package directory after its file.
    std::string dir = t / std::string(f.name.substr(0, f.name.size() - 5));
    WriteFile(dir + "/manifest.json", std::string(f.content));
    WriteFile(dir + "/parser.wasm", "module of " + std::string(f.name));
  }
  auto r = Discover({t.path()});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 16u);
  uint32_t memory = 0;
  size_t signatures = 0;
  for (const auto& m : *r) {
    EXPECT_THAT(m.id, StartsWith("vantorel."));
    EXPECT_EQ(m.abi, 1u);
    EXPECT_EQ(m.module, "parser.wasm");
    EXPECT_EQ(m.timeout_ms, 500);
    EXPECT_EQ(m.capabilities.size(), m.protocols.size()) << m.id;
    memory += m.memory_mib;
    signatures += m.detection.size();
  }
  // Doubling the summed memory gives 544, so the built-in packages declare 272 MiB in total. Their
  // 117 signatures equal BuiltinSignatures, which shows every built-in file decodes and
  // contributes its full list.
  EXPECT_EQ(memory * 2, 544u);
  EXPECT_EQ(signatures, BuiltinSignatures().size());
  EXPECT_EQ(signatures, 117u);
}

// Decodes the built-in files directly, without discovery, and pins selected members: versions,
// routes, capability lists, signature counts, and the patterns, masks and offsets of individual
// signatures.
TEST(Builtins, SelectedDeclarations) {
  std::map<std::string, Manifest> by_name;
  for (const auto& f : BuiltinManifestFiles()) {
    auto m = DecodeManifest(f.content);
    ASSERT_TRUE(m) << f.name << ": " << m.error().message();
    by_name[std::string(f.name)] = *m;
  }
  const Manifest& dns = by_name["dns.json"];
  EXPECT_EQ(dns.version, "3.0.1");
  EXPECT_EQ(dns.tcp_ports, (std::map<std::string, std::vector<uint16_t>>{{"dns_tcp", {53}}}));
  EXPECT_EQ(dns.udp_ports, (std::map<std::string, std::vector<uint16_t>>{{"dns", {53}}}));
  EXPECT_EQ(dns.host_schema, 3u);

  const Manifest& protocols = by_name["protocols.json"];
  EXPECT_EQ(protocols.id, "vantorel.protocols");
  EXPECT_EQ(protocols.version, "4.1.0");
  EXPECT_EQ(protocols.memory_mib, 32u);
  EXPECT_EQ(protocols.protocols, (std::vector<std::string>{"http", "http2", "grpc"}));
  EXPECT_EQ(protocols.tcp_ports.at("http"), (std::vector<uint16_t>{80, 8000, 8080}));
  EXPECT_EQ(protocols.capabilities.at("http").features.size(), 15u);
  EXPECT_EQ(protocols.capabilities.at("http").unsupported, std::vector<std::string>{"http3"});
  EXPECT_TRUE(protocols.capabilities.at("http2").unsupported.empty());
  EXPECT_EQ(protocols.detection.size(), 11u);

  EXPECT_EQ(by_name["tls.json"].capabilities.at("tls").level, "metadata");
  EXPECT_EQ(by_name["tls.json"].tcp_ports.at("tls"), (std::vector<uint16_t>{443, 8443}));
  EXPECT_EQ(by_name["amqp.json"].detection.at(0).hex, "414d515000000901");
  EXPECT_EQ(by_name["redis.json"].version, "3.0.2");
  EXPECT_EQ(by_name["redis.json"].detection.size(), 93u);
  for (const char* none :
       {"dns.json", "http3.json", "kafka.json", "ldap.json", "memcached.json", "mongodb.json"}) {
    // These built-in manifests declare no detection signatures.
    EXPECT_TRUE(by_name[none].detection.empty()) << none;
  }
  const Signature& dubbo = by_name["dubbo.json"].detection.at(0);
  EXPECT_EQ(dubbo.hex, "dabb80");
  EXPECT_EQ(dubbo.mask, "ffff80");
  // The four mqtt signatures sit at offsets 2, 3, 4 and 5, in that order.
  std::vector<int64_t> mqtt_offsets;
  for (const auto& s : by_name["mqtt.json"].detection) mqtt_offsets.push_back(s.offset);
  EXPECT_EQ(mqtt_offsets, (std::vector<int64_t>{2, 3, 4, 5}));
}

}  // namespace
}  // namespace vtl::plugin
