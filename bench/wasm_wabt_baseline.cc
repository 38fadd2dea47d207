/*
 * Runs a module under wabt's interpreter. Load creates an Impl, and Init reads the binary with
 * bulk memory enabled, instantiates it with no imports in the Impl's own Store, and keeps the
 * function of the named export. Call then invokes that function with one i32 argument. Store,
 * instance and function are all members of Impl, so one object holds everything a call needs.
 */
#include "wasm_wabt_baseline.h"

#include <wabt/binary-reader.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>

namespace {

using namespace wabt::interp;

class Impl : public WabtBaseline {
 public:
  // The store is built with the same features the reader uses.
  Impl() : store_(Features()) {}
  static wabt::Features Features() {
    wabt::Features f;
    f.enable_bulk_memory();
    return f;
  }
  bool Init(const std::vector<uint8_t>& bytes, const std::string& export_name) {
    wabt::Errors errors;
    ModuleDesc desc;
    wabt::ReadBinaryOptions options(Features(), nullptr, false, true, true);
    if (wabt::Failed(ReadBinaryInterp("bench", bytes.data(), bytes.size(), options, &errors, &desc))) {
      return false;
    }
    Module::Ptr module = Module::New(store_, desc);
    RefVec imports;
    Trap::Ptr trap;
    Instance::Ptr instance = Instance::Instantiate(store_, module.ref(), imports, &trap);
    if (!instance) return false;
    // Export i of the module description corresponds to instance->exports()[i], so a name match
    // picks the function at that index.
    for (size_t i = 0; i < module->desc().exports.size(); ++i) {
      if (module->desc().exports[i].type.name == export_name) {
        fn_ = store_.UnsafeGet<Func>(instance->exports()[i]);
      }
    }
    // The instance is kept alive for the object's lifetime.
    instance_ = std::move(instance);
    // False when no export has the requested name.
    return bool(fn_);
  }
  bool Call(uint32_t arg, uint32_t* result) override {
    Values params = {Value::Make(arg)};
    Values results;
    Trap::Ptr trap;
    if (wabt::Failed(fn_->Call(store_, params, results, &trap))) return false;
    *result = results.empty() ? 0 : results[0].Get<uint32_t>();
    return true;
  }

 private:
  Store store_;
  Instance::Ptr instance_;
  Func::Ptr fn_;
};

}  // namespace

std::unique_ptr<WabtBaseline> WabtBaseline::Load(const std::vector<uint8_t>& bytes, const std::string& export_name) {
  auto impl = std::make_unique<Impl>();
  // Returns null whenever reading, instantiation or the export lookup fails.
  if (!impl->Init(bytes, export_name)) return nullptr;
  return impl;
}
