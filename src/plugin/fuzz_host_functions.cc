// Fuzz target for the decoding host functions, whose input comes straight
// from a plugin: the first byte selects decompress with a codec, qpack_hpack
// or websocket_accept, the next two give the output capacity, the rest is
// the input. Any result must fit the capacity; nothing may be written past it.
//   cmake -B build-fuzz -DVTL_FUZZ=ON -DVTL_SANITIZE=ON && build-fuzz/src/plugin/plugin_fuzz CORPUS
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plugin/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint8_t which = data[0] % 9;
  size_t capacity = data[1] | (size_t{data[2]} << 8);
  std::span<const uint8_t> in(data + 3, size - 3);
  std::vector<uint8_t> out(capacity + 64, 0xA5);
  std::span<uint8_t> window(out.data(), capacity);
  size_t produced = 0;
  if (which < 7) {
    auto n = vtl::plugin::Decompress(which, in, window);
    if (n) produced = *n;
  } else if (which == 7) {
    auto n = vtl::plugin::QpackToHpack(in, window);
    if (n) produced = *n;
  } else {
    std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
    (void)vtl::plugin::WebSocketAcceptValid(text.substr(0, 24),
                                            text.size() > 24 ? text.substr(24) : "");
  }
  if (produced > capacity) std::abort();
  for (size_t i = capacity; i < out.size(); ++i) {
    if (out[i] != 0xA5) std::abort();
  }
  return 0;
}
