// The built-in manifests compiled into the program (generated table).
#pragma once

#include <cstddef>

#include "plugin/manifest.h"

namespace vtl::plugin::internal {

extern const BuiltinFile kBuiltinFiles[];
extern const size_t kBuiltinFileCount;

}  // namespace vtl::plugin::internal
