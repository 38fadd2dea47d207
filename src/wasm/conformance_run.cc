// Runs WebAssembly core test scripts converted by wast2json and counts the
// commands that pass. Usage: wasm-spec-run [-v] FILE.json...
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "wasm/engine.h"

namespace {

using vtl::wasm::Linker;
using vtl::wasm::ValType;
using vtl::wasm::Value;
using json = nlohmann::json;

// Tallies for one script run. A command is skipped, not failed, when it is a text-format module
// assertion or a command type the runner does not handle.
struct Counts {
  int passed = 0;
  int failed = 0;
  int skipped = 0;
};

// Reads the whole file as raw bytes into *out, replacing what it held. Returns false only when the
// file cannot be opened.
bool ReadFile(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Maps a script's type name to the engine's ValType. Any other name yields false and leaves *t
// unchanged, and callers report that as an unsupported type.
bool ParseType(const std::string& s, ValType* t) {
  static const std::map<std::string, ValType> kTypes = {
      {"i32", ValType::kI32}, {"i64", ValType::kI64},         {"f32", ValType::kF32},
      {"f64", ValType::kF64}, {"funcref", ValType::kFuncRef}, {"externref", ValType::kExternRef},
  };
  auto it = kTypes.find(s);
  if (it == kTypes.end()) return false;
  *t = it->second;
  return true;
}

// Host references are numbered from 0 in the scripts; 0 is our null.
bool ParseValue(const json& j, Value* v) {
  if (!ParseType(j.at("type").get<std::string>(), &v->type)) return false;
  std::string s = j.at("value").get<std::string>();
  if (vtl::wasm::IsRef(v->type)) {
    // References are shifted by one, so "null" alone maps to bits 0: a script reference "0" is
    // stored as bits 1 and "5" as 6.
    v->bits = s == "null" ? 0 : std::stoull(s) + 1;
  } else {
    // Numbers arrive as unsigned decimal bit patterns, so floats travel as their raw bits.
    // std::stoull throws on text that is not a number, and Run then counts a driver error.
    v->bits = std::stoull(s);
  }
  return true;
}

// Checks one expected result against a returned value and leaves a reason in *why for the failure
// message. The type must match exactly before any value is compared.
bool Matches(const json& want, const Value& got, std::string* why) {
  ValType t;
  if (!ParseType(want.at("type").get<std::string>(), &t)) {
    *why = "unsupported type";
    return false;
  }
  if (got.type != t) {
    *why = std::string("type ") + vtl::wasm::ValTypeName(got.type);
    return false;
  }
  *why = "got " + std::to_string(got.bits);
  if (!want.contains("value")) return !got.is_null();  // any non-null reference
  std::string s = want["value"].get<std::string>();
  // NaN expectations compare bit patterns with the sign bit masked off. Canonical needs exactly
  // the quiet NaN with an empty payload; arithmetic only needs those same bits set. For f32, got
  // 0xFFC00001 masks to 0x7FC00001, which passes as arithmetic but not as canonical.
  if (s == "nan:canonical" || s == "nan:arithmetic") {
    bool canonical = s == "nan:canonical";
    if (t == ValType::kF32) {
      uint32_t b = static_cast<uint32_t>(got.bits) & 0x7FFFFFFFu;
      return canonical ? b == 0x7FC00000u : (b & 0x7FC00000u) == 0x7FC00000u;
    }
    // Every type other than f32 reaching this point is treated as f64.
    uint64_t b = got.bits & 0x7FFFFFFFFFFFFFFFull;
    return canonical ? b == 0x7FF8000000000000ull
                     : (b & 0x7FF8000000000000ull) == 0x7FF8000000000000ull;
  }
  if (vtl::wasm::IsRef(t)) {
    if (s == "null") return got.is_null();
    // Same one-off shift as ParseValue, so an expected reference "0" matches bits 1.
    return got.bits == std::stoull(s) + 1;
  }
  uint64_t bits = std::stoull(s);
  // For 32-bit types only the low half of got.bits is compared, whatever the upper half holds.
  if (t == ValType::kI32 || t == ValType::kF32) return static_cast<uint32_t>(got.bits) == bits;
  return got.bits == bits;
}

// Executes the commands of one script against one Linker. Module commands set current_, which
// later actions use when they name no module. Register commands make an instance's exports
// importable by the modules loaded after them.
class ScriptRunner {
 public:
  ScriptRunner(std::string dir, bool verbose, vtl::wasm::ModuleLimits limits)
      : dir_(std::move(dir)), verbose_(verbose), limits_(limits) {
    DefineSpectest();
  }

  // Each command runs in its own try block, so a missing JSON field or an unparsable number counts
  // as one failure and the script goes on. Returns the counts accumulated so far.
  Counts Run(const json& script, const std::string& name) {
    name_ = name;
    for (const auto& cmd : script.at("commands")) {
      try {
        Command(cmd);
      } catch (const std::exception& e) {
        Fail(cmd, std::string("driver error: ") + e.what());
      }
    }
    return counts_;
  }

 private:
  void Pass() { counts_.passed++; }
  // Details go to stderr only in verbose mode, tagged with the script name and the command's line,
  // or 0 when the command has none.
  void Fail(const json& cmd, const std::string& why) {
    counts_.failed++;
    if (verbose_) {
      std::fprintf(stderr, "%s:%d: %s: %s\n", name_.c_str(), cmd.value("line", 0),
                   cmd.value("type", "?").c_str(), why.c_str());
    }
  }

  // Defines the "spectest" host module that scripts import. The print functions accept their
  // arguments and do nothing, and the Status of each definition is discarded.
  void DefineSpectest() {
    auto nop = [](vtl::wasm::CallContext&, std::span<const Value>, std::span<Value>) {
      return vtl::Ok();
    };
    using vtl::wasm::FuncType;
    const ValType i32 = ValType::kI32, i64 = ValType::kI64, f32 = ValType::kF32,
                  f64 = ValType::kF64;
    (void)linker_.DefineFunction("spectest", "print", FuncType{}, nop);
    (void)linker_.DefineFunction("spectest", "print_i32", FuncType{{i32}, {}}, nop);
    (void)linker_.DefineFunction("spectest", "print_i64", FuncType{{i64}, {}}, nop);
    (void)linker_.DefineFunction("spectest", "print_f32", FuncType{{f32}, {}}, nop);
    (void)linker_.DefineFunction("spectest", "print_f64", FuncType{{f64}, {}}, nop);
    (void)linker_.DefineFunction("spectest", "print_i32_f32", FuncType{{i32, f32}, {}}, nop);
    (void)linker_.DefineFunction("spectest", "print_f64_f64", FuncType{{f64, f64}, {}}, nop);
    (void)linker_.DefineGlobal("spectest", "global_i32", {i32, false}, Value::I32(666));
    (void)linker_.DefineGlobal("spectest", "global_i64", {i64, false}, Value::I64(666));
    (void)linker_.DefineGlobal("spectest", "global_f32", {f32, false}, Value::F32(666.6f));
    (void)linker_.DefineGlobal("spectest", "global_f64", {f64, false}, Value::F64(666.6));
    (void)linker_.DefineTable("spectest", "table", {ValType::kFuncRef, {10, true, 20}});
    (void)linker_.DefineMemory("spectest", "memory", {1, true, 2});
  }

  // Reads the command's file relative to the script's directory, compiles it under the runner's
  // module limits, and instantiates it through the shared linker. A failure at any of the three
  // steps comes back as the error.
  vtl::Result<vtl::wasm::Instance> Load(const json& cmd) {
    std::vector<uint8_t> bytes;
    std::string path = dir_ + "/" + cmd.at("filename").get<std::string>();
    if (!ReadFile(path, &bytes)) return vtl::Err("cannot read " + path);
    auto module = vtl::wasm::Module::Compile(bytes, limits_);
    if (!module) return vtl::Err(module.error().Wrap("compile: "));
    vtl::wasm::InstanceOptions opts;
    // 65536 pages of 64 KiB each is 4 GiB, the whole range a 32-bit memory can address.
    opts.limits.max_memory_pages = 65536;
    opts.limits.max_table_elements = 10000000;
    return linker_.Instantiate(*module, opts);
  }

  // A named module is looked up in named_, and an unknown name gives null. Without a name the
  // latest module is used, which is null after a module command that failed.
  vtl::wasm::Instance* Find(const json& action) {
    if (action.contains("module")) {
      auto it = named_.find(action["module"].get<std::string>());
      return it == named_.end() ? nullptr : &it->second;
    }
    return current_;
  }

  // A "get" action reads an exported global and returns it as the single result. Any other action
  // type is treated as an invocation: its arguments are parsed from the script and it must finish
  // within 20 seconds.
  vtl::Result<std::vector<Value>> Act(const json& action) {
    vtl::wasm::Instance* inst = Find(action);
    if (!inst) return vtl::Err("no module");
    std::string field = action.at("field").get<std::string>();
    if (action.at("type") == "get") {
      auto v = inst->GetGlobal(field);
      if (!v) return vtl::Err(v.error());
      return std::vector<Value>{*v};
    }
    std::vector<Value> args;
    for (const auto& a : action.at("args")) {
      Value v;
      if (!ParseValue(a, &v)) return vtl::Err("unsupported argument type");
      args.push_back(v);
    }
    return inst->Call(field, args, std::chrono::seconds(20));
  }

  void Command(const json& cmd) {
    const std::string type = cmd.at("type").get<std::string>();
    if (type == "module") {
      auto inst = Load(cmd);
      if (!inst) {
        // Clearing current_ keeps later unnamed actions from running against the module loaded
        // before the failed one.
        current_ = nullptr;
        Fail(cmd, inst.error().message());
        return;
      }
      // Instances live behind unique_ptr so current_ stays valid when the vector grows.
      instances_.push_back(std::make_unique<vtl::wasm::Instance>(std::move(*inst)));
      current_ = instances_.back().get();
      if (cmd.contains("name")) {
        // emplace does not replace an existing key, so a reused name is erased first. The instance
        // is then moved into the map, whose nodes keep their addresses, and current_ is repointed
        // at the map entry.
        named_.erase(cmd["name"].get<std::string>());
        named_.emplace(cmd["name"].get<std::string>(), std::move(*instances_.back()));
        instances_.pop_back();
        current_ = &named_.at(cmd["name"].get<std::string>());
      }
      Pass();
    } else if (type == "register") {
      vtl::wasm::Instance* inst = current_;
      if (cmd.contains("name")) {
        auto it = named_.find(cmd["name"].get<std::string>());
        inst = it == named_.end() ? nullptr : &it->second;
      }
      if (!inst) return Fail(cmd, "no module to register");
      auto st = linker_.DefineInstance(cmd.at("as").get<std::string>(), *inst);
      if (!st) return Fail(cmd, st.error().message());
      Pass();
    } else if (type == "action") {
      auto r = Act(cmd.at("action"));
      if (!r) return Fail(cmd, r.error().message());
      Pass();
    } else if (type == "assert_return") {
      auto r = Act(cmd.at("action"));
      if (!r) return Fail(cmd, r.error().message());
      const auto& expected = cmd.at("expected");
      // The result counts must agree before values are compared. The first mismatching result ends
      // the command, reported with its index counted from 0.
      if (expected.size() != r->size()) return Fail(cmd, "wrong number of results");
      for (size_t i = 0; i < r->size(); ++i) {
        std::string why;
        if (!Matches(expected[i], (*r)[i], &why)) {
          return Fail(cmd, "result " + std::to_string(i) + " mismatch: " + why);
        }
      }
      Pass();
    } else if (type == "assert_trap" || type == "assert_exhaustion") {
      auto r = Act(cmd.at("action"));
      // Any error from the action counts as the expected trap. Its message is not compared with
      // the script's text.
      if (r) return Fail(cmd, "expected a trap (" + cmd.value("text", "") + ")");
      Pass();
    } else if (type == "assert_invalid" || type == "assert_malformed") {
      // Only binary modules are compiled here; text-format ones count as skipped. A command
      // without module_type is taken as binary.
      if (cmd.value("module_type", "binary") != "binary") {
        counts_.skipped++;
        return;
      }
      std::vector<uint8_t> bytes;
      std::string path = dir_ + "/" + cmd.at("filename").get<std::string>();
      if (!ReadFile(path, &bytes)) return Fail(cmd, "cannot read " + path);
      auto module = vtl::wasm::Module::Compile(bytes, limits_);
      if (module) return Fail(cmd, "module accepted; expected: " + cmd.value("text", ""));
      Pass();
    } else if (type == "assert_unlinkable" || type == "assert_uninstantiable") {
      auto inst = Load(cmd);
      // Passes when Load fails at any of its steps, reading and compiling included.
      if (inst) return Fail(cmd, "instantiated; expected: " + cmd.value("text", ""));
      Pass();
    } else {
      counts_.skipped++;
    }
  }

  std::string dir_;
  bool verbose_;
  vtl::wasm::ModuleLimits limits_;
  std::string name_;
  Linker linker_;
  std::vector<std::unique_ptr<vtl::wasm::Instance>> instances_;
  std::map<std::string, vtl::wasm::Instance> named_;
  // Points into instances_ or named_. It is null before the first module and after a module
  // command that failed.
  vtl::wasm::Instance* current_ = nullptr;
  Counts counts_;
};

}  // namespace

// Options are read in order along with the files, so -v and --interpreter apply only to files
// listed after them. Each file gets a fresh runner, so modules and registrations never carry over
// from one script to the next.
int main(int argc, char** argv) {
  bool verbose = false;
  vtl::wasm::ModuleLimits limits;
  Counts total;
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    std::string path = argv[i];
    if (path == "-v") {
      verbose = true;
      continue;
    }
    if (path == "--interpreter") {
      limits.execution = vtl::wasm::ExecutionMode::kInterpreter;
      continue;
    }
    ++files;
    std::string dir = ".";
    std::string base = path;
    // Scripts name module files relative to their own directory. A path without a slash uses the
    // current directory.
    if (auto slash = path.rfind('/'); slash != std::string::npos) {
      dir = path.substr(0, slash);
      base = path.substr(slash + 1);
    }
    // ".json" is stripped only when something precedes it: "i32.json" becomes "i32", while a file
    // named just ".json" keeps its name.
    std::string name =
        base.size() > 5 && base.ends_with(".json") ? base.substr(0, base.size() - 5) : base;
    std::ifstream in(path);
    json script;
    try {
      script = json::parse(in);
    } catch (const std::exception& e) {
      std::printf("%s: cannot parse: %s\n", name.c_str(), e.what());
      // A script that does not parse counts as a single failure, and none of its commands run.
      total.failed++;
      continue;
    }
    ScriptRunner runner(dir, verbose, limits);
    Counts c = runner.Run(script, name);
    std::printf("%s: %d passed, %d failed\n", name.c_str(), c.passed, c.failed);
    if (verbose && c.skipped)
      std::printf("%s: %d skipped (text format)\n", name.c_str(), c.skipped);
    std::fflush(stdout);
    total.passed += c.passed;
    total.failed += c.failed;
    total.skipped += c.skipped;
  }
  // The exit code is 2 when no file was given, 1 when any command or script failed, and 0
  // otherwise.
  if (files == 0) {
    std::fprintf(stderr, "usage: wasm-spec-run [-v] [--interpreter] FILE.json...\n");
    return 2;
  }
  std::printf("%d passed, %d failed\n", total.passed, total.failed);
  return total.failed == 0 ? 0 : 1;
}
