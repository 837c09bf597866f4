#include "presentation/editor_settings.h"
