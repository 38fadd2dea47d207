/*
 * Exposes the generated table of built-in manifest files as a vector built once on first use, and
 * gathers the detection signatures of every file whose manifest decodes, skipping any that does
 * not.
 */
#include "plugin/builtin_files.h"
#include "plugin/manifest.h"

namespace vtl::plugin {

const std::vector<BuiltinFile>& BuiltinManifestFiles() {
  static const std::vector<BuiltinFile> files(
      internal::kBuiltinFiles, internal::kBuiltinFiles + internal::kBuiltinFileCount);
  return files;
}

const std::vector<Signature>& BuiltinSignatures() {
  static const std::vector<Signature> signatures = [] {
    std::vector<Signature> out;
    for (const auto& f : BuiltinManifestFiles()) {
      auto m = DecodeManifest(f.content);
      if (!m) continue;
      out.insert(out.end(), m->detection.begin(), m->detection.end());
    }
    return out;
  }();
  return signatures;
}

}  // namespace vtl::plugin
