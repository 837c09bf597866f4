#pragma once
// Engine-internal helpers of the operations.

#include <string>

namespace montaro_ffi {

// Bytes as text, each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(std::string bytes);

}  // namespace montaro_ffi
