#pragma once

#include <atomic>
#include <vector>

#include "host/source_file.h"
#include "host/timeline_mix.h"

namespace montaro::host {

// What the first sound stream of each source holds, read in this process through the source's
// descriptor (a helper start per source costs a large part of a second, far too much for a long
// timeline). Answers are remembered for as long as a file stays the same, so a play after the
// first, or one that was prepared, reads no source again. False when `stop` came first; what
// was found before it is in `sounds`.
bool probeSounds(const std::vector<SourceFile>& sources, SourceSounds& sounds,
                 const std::atomic<bool>& stop);

}  // namespace montaro::host
