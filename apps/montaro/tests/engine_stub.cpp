// A library that looks like the engine but carries another interface value: what the App
// finds when the engine and the App come from different builds.

#include "montaro/engine_abi.h"

extern "C" int32_t engine_interface_hash(void) noexcept {
    return MONTARO_ENGINE_INTERFACE_HASH ^ 0x5a5a5a5a;
}
