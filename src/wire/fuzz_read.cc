// libFuzzer target: any byte string fed to the frame reader must end in a
// frame, the clean end or an error, never a crash; every frame read must
// encode again within the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtl::wire::StringReader r(std::string_view(reinterpret_cast<const char*>(data), size));
  while (true) {
    auto frame = vtl::wire::Read(r);
    if (!frame) break;
    if (!vtl::wire::Encode(*frame)) std::abort();
  }
  return 0;
}
