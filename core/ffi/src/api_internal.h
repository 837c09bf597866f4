#pragma once
// Engine-internal helpers of the operations, shared with the test-only hooks.

#include <optional>
#include <string>

namespace montaro_ffi {

// Bytes as text, each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(std::string bytes);

// Replaces the computed helper folder (tests only; reached through the test library's hooks).
void set_helper_folder_for_tests(std::optional<std::string> folder);

}  // namespace montaro_ffi
