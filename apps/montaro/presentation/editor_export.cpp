#include "presentation/timeline_editor.h"

namespace montaro {}  // namespace montaro
