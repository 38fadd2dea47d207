/*
 * Native builds of the benchmark programs: each runs n passes and returns its checksum.
 */
#pragma once

namespace wasm_native {
unsigned Sha256(unsigned n);
unsigned Json(unsigned n);
unsigned Http(unsigned n);
unsigned Sort(unsigned n);
unsigned Calls(unsigned n);
}  // namespace wasm_native
