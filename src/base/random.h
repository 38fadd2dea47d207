// Random bytes from the kernel's secure source.
#pragma once

#include <cstddef>
#include <string>

namespace vtl {

// Fills buf with n secure random bytes. The kernel's source does not fail on
// Linux 3.17 and later except by interruption, which is retried; any other
// failure ends the process with a message, because identifiers and private
// file names built from a weaker source could collide or be guessed.
void RandomBytes(void* buf, size_t n);

// n random bytes as 2n lowercase hexadecimal digits.
std::string RandomHex(size_t n);

}  // namespace vtl
