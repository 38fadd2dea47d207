// A command-line flag parser in the manner of Go's flag package: "-flag",
// "--flag", "-flag=value", "--flag value", boolean flags without a value,
// parsing stops at the first non-flag argument or after "--". A parse error or
// a help request writes the error and a usage listing to the output stream
// (standard error by default) and is returned.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vtl {

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  // Each registration returns a pointer owned by the set that holds the
  // default until parsing changes it.
  std::string* String(const std::string& name, std::string def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);
  int64_t* Int(const std::string& name, int64_t def, std::string usage);
  uint64_t* Uint(const std::string& name, uint64_t def, std::string usage);
  // A repeatable string flag collecting every value given.
  std::vector<std::string>* StringList(const std::string& name, std::string usage);

  Status Parse(const std::vector<std::string>& args);

  const std::vector<std::string>& Args() const { return rest_; }
  bool Changed(const std::string& name) const;  // set on the command line
  std::string Usage() const;
  const std::string& name() const { return name_; }

  // Where errors and usage go; defaults to standard error.
  void SetOutput(std::function<void(const std::string&)> out) { output_ = std::move(out); }

 private:
  enum class Kind { kString, kBool, kInt, kUint, kList };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;
    void* value;
    bool changed = false;
  };
  Flag* Add(const std::string& name, Kind kind, std::string usage, std::string def_text,
            void* value);
  Status Fail(std::string message);
  Status Set(const std::string& name, Flag& f, const std::string& value);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::shared_ptr<void>> storage_;
  std::vector<std::string> rest_;
  std::function<void(const std::string&)> output_;
};

}  // namespace vtl
