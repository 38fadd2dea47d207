/*
 * Implements FlagSet. Each registration allocates the flag's value in storage_, records an untyped
 * pointer to it in a name-ordered map and returns the same pointer, so Parse writes results
 * straight into caller-visible variables. Parse walks the arguments left to right, and Set
 * converts each value according to the flag's Kind. Every parse failure goes through Fail, which
 * prints the message and the Usage listing to output_ before returning the error, so flags must be
 * registered before Parse.
 */
#include "base/flags.h"

#include <unistd.h>

#include <charconv>

#include "base/strings.h"

namespace vtl {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {
  // The default output writes straight to standard error and stops on an error or a zero-length
  // write instead of retrying.
  output_ = [](const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t w = ::write(STDERR_FILENO, s.data() + off, s.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  };
}

FlagSet::Flag* FlagSet::Add(const std::string& name, Kind kind, std::string usage,
                            std::string def_text, void* value) {
  // Registering a name twice replaces the earlier entry, so Parse writes only to the newest
  // pointer; the older one stays valid in storage_ but no longer changes.
  auto [it, _] = flags_.insert_or_assign(name, Flag{kind, std::move(usage), std::move(def_text), value});
  return &it->second;
}

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  // A shared_ptr<void> in storage_ keeps each value alive for the set's lifetime and still deletes
  // it as its real type; the map holds only the untyped pointer.
  auto p = std::make_shared<std::string>(def);
  storage_.push_back(p);
  Add(name, Kind::kString, std::move(usage), def, p.get());
  return p.get();
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  auto p = std::make_shared<bool>(def);
  storage_.push_back(p);
  Add(name, Kind::kBool, std::move(usage), def ? "true" : "false", p.get());
  return p.get();
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  auto p = std::make_shared<int64_t>(def);
  storage_.push_back(p);
  Add(name, Kind::kInt, std::move(usage), std::to_string(def), p.get());
  return p.get();
}

uint64_t* FlagSet::Uint(const std::string& name, uint64_t def, std::string usage) {
  auto p = std::make_shared<uint64_t>(def);
  storage_.push_back(p);
  Add(name, Kind::kUint, std::move(usage), std::to_string(def), p.get());
  return p.get();
}

std::vector<std::string>* FlagSet::StringList(const std::string& name, std::string usage) {
  auto p = std::make_shared<std::vector<std::string>>();
  storage_.push_back(p);
  Add(name, Kind::kList, std::move(usage), "", p.get());
  return p.get();
}

bool FlagSet::Changed(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.changed;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    switch (f.kind) {
      case Kind::kString:
      case Kind::kList: out += " string"; break;
      case Kind::kInt: out += " int"; break;
      case Kind::kUint: out += " uint"; break;
      case Kind::kBool: break;
    }
    // A one-letter boolean flag gets its usage on the same line after a tab; every other flag gets
    // it on an indented next line.
    out += name.size() == 1 && f.kind == Kind::kBool ? "\t" : "\n    \t";
    out += f.usage;
    // Defaults of "", "false" or "0" are left out of the listing; string defaults are shown
    // quoted.
    bool zero = f.def_text.empty() || f.def_text == "false" || f.def_text == "0";
    if (!zero) {
      if (f.kind == Kind::kString) {
        out += " (default " + Quote(f.def_text) + ")";
      } else {
        out += " (default " + f.def_text + ")";
      }
    }
    out += "\n";
  }
  return out;
}

Status FlagSet::Fail(std::string message) {
  output_(message + "\n" + Usage());
  return Err(std::move(message));
}

Status FlagSet::Set(const std::string& name, Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.value) = value;
      break;
    case Kind::kList:
      static_cast<std::vector<std::string>*>(f.value)->push_back(value);
      break;
    case Kind::kBool: {
      static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      bool ok = false;
      // Values are compared as exact text, so "T" sets true while "yes" or "TRUE " fails.
      for (auto* t : kTrue)
        if (value == t) *static_cast<bool*>(f.value) = true, ok = true;
      for (auto* t : kFalse)
        if (value == t) *static_cast<bool*>(f.value) = false, ok = true;
      if (!ok) return Fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      break;
    }
    case Kind::kInt: {
      int64_t v;
      auto r = std::from_chars(value.data(), value.data() + value.size(), v);
      // from_chars must consume the whole text, so "12x", "+5" and out-of-range numbers fail; for
      // Uint a leading "-" is also a parse error.
      if (r.ec != std::errc() || r.ptr != value.data() + value.size())
        return Fail("invalid value " + Quote(value) + " for flag -" + name + ": parse error");
      *static_cast<int64_t*>(f.value) = v;
      break;
    }
    case Kind::kUint: {
      uint64_t v;
      auto r = std::from_chars(value.data(), value.data() + value.size(), v);
      if (r.ec != std::errc() || r.ptr != value.data() + value.size())
        return Fail("invalid value " + Quote(value) + " for flag -" + name + ": parse error");
      *static_cast<uint64_t*>(f.value) = v;
      break;
    }
  }
  // changed is set only after a successful conversion, so Changed reports a flag given on the
  // command line even when its value equals the default.
  f.changed = true;
  return Ok();
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or any argument not starting with '-' ends flag parsing; it and everything after
    // it become Args().
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string body = a.substr(dashes);
    // Rejects forms such as "---x", "-=v" and "--=v".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail("bad flag syntax: " + a);
    }
    std::string name = body;
    std::string value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h are answered only when no such flag is registered; this error prints Usage
      // through output_ but not the message line.
      if (name == "help" || name == "h") {
        output_(Usage());
        return Err("flag: help requested");
      }
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.kind == Kind::kBool) {
      // A boolean takes a value only after "=", so "-v false" sets -v true and leaves "false" as
      // the first remaining argument.
      if (!has_value) value = "true";
    } else if (!has_value) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
      // Other kinds consume the next argument even if it starts with '-', so "-name -x" sets name
      // to "-x".
      value = args[++i];
    }
    if (auto st = Set(name, f, value); !st) return st;
  }
  // i points past the last consumed argument, and past "--" when one ended the flags.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

}  // namespace vtl
