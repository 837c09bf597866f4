#pragma once
// One still picture of a source as PNG bytes, fitted into 960 x 540.

#include <cstdint>
#include <string>
#include <vector>

#include "montaro/media/runner.h"

namespace montaro_media {

Result<std::vector<uint8_t>> preview(const std::string& helpers, const std::string& path,
                                     uint64_t position_ms);

}  // namespace montaro_media
