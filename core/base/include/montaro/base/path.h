#pragma once
// Path texts as the engine builds them for its own files.

#include <filesystem>
#include <string>
#include <string_view>

namespace montaro {

// `name` inside `folder`; `name` is one of the engine's own relative names.
inline std::string join_path(std::string_view folder, std::string_view name) {
    return (std::filesystem::path(folder) / std::filesystem::path(name)).native();
}

// A text the system calls would cut short: they read a path up to its first NUL byte.
inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace montaro
