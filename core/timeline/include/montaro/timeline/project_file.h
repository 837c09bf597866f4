#pragma once
// Project files: "<name>.montaro.json" holding exactly the encoded project. Saving never
// replaces an existing file; opening reads at most one byte more than a project may hold.

#include <cstddef>
#include <string>
#include <string_view>

#include "montaro/timeline/project.h"
#include "montaro/base/result.h"

namespace montaro_timeline {

inline constexpr std::string_view kProjectFileSuffix = ".montaro.json";
inline constexpr size_t kMaxProjectNameBytes = 150;
// One byte past the project limit, so an oversized file fails with the parser's size message.
inline constexpr size_t kProjectFileReadLimit = kMaxProjectBytes + 1;

// Writes the project as a new file in `folder` and answers its path.
montaro::Result<std::string> save(const std::string& folder, std::string_view name,
                                  const Project& project);

// Reads and parses a project file (symbolic links are followed).
montaro::Result<Project> open(const std::string& path);

}  // namespace montaro_timeline
