#pragma once
// One edit command: a JSON object tagged by "op". Filled in with the 31 operations.

#include <string_view>

#include "montaro/timeline/project.h"

namespace montaro_timeline {

struct Edit {
    // Reads one edit text; a failure is "Invalid timeline edit.".
    static Result<Edit> parse(std::string_view text);
};

}  // namespace montaro_timeline
