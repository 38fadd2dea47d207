// wabt's interpreter as the baseline of the WebAssembly engine benchmarks.
// Its headers need C++17, so it sits behind this small interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class WabtBaseline {
 public:
  virtual ~WabtBaseline() = default;
  // Loads and instantiates a module without imports; null on failure.
  static std::unique_ptr<WabtBaseline> Load(const std::vector<uint8_t>& bytes, const std::string& export_name);
  // Calls the export with one i32 argument and returns its i32 result.
  virtual bool Call(uint32_t arg, uint32_t* result) = 0;
};
