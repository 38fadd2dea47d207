// The benchmark programs compiled natively, each in its own namespace, as the
// baseline for the WebAssembly engine benchmarks.
#include "wasm_native.h"

namespace wasm_native {
namespace sha256 {
#include "wasm_programs/sha256.c"
}
namespace json {
#include "wasm_programs/json.c"
}
namespace http {
#include "wasm_programs/http.c"
}
namespace sort {
#include "wasm_programs/sort.c"
}
namespace calls {
#include "wasm_programs/calls.c"
}

unsigned Sha256(unsigned n) { return sha256::run(n); }
unsigned Json(unsigned n) { return json::run(n); }
unsigned Http(unsigned n) { return http::run(n); }
unsigned Sort(unsigned n) { return sort::run(n); }
unsigned Calls(unsigned n) { return calls::run(n); }

}  // namespace wasm_native
