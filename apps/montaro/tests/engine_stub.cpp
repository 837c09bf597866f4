// A library that looks like the engine but carries another interface value: what the App
// finds when the engine and the App come from different builds. Its argument buffers never
// grow, and it counts the buffers it gave out that nobody has freed yet, so a test can bind
// the client to it directly and see that a failed call leaves no buffer behind.

#include <atomic>
#include <cstdlib>

#include "montaro/engine_abi.h"

namespace {

std::atomic<int32_t> g_buffersOut{0};

void freeBuffer(uint8_t* buf) {
    if (buf == nullptr) return;
    std::free(buf);
    --g_buffersOut;
}

}  // namespace

extern "C" {

MONTARO_ENGINE_EXPORT int32_t engine_interface_hash(void) noexcept {
    return MONTARO_ENGINE_INTERFACE_HASH ^ 0x5a5a5a5a;
}

MONTARO_ENGINE_EXPORT void engine_dispatch(int32_t, int64_t, uint8_t* buf, int32_t,
                                           int32_t) noexcept {
    freeBuffer(buf);
}

MONTARO_ENGINE_EXPORT EngineReply engine_dispatch_sync(int32_t, uint8_t* buf, int32_t,
                                                       int32_t) noexcept {
    freeBuffer(buf);
    return EngineReply{nullptr, 0};
}

MONTARO_ENGINE_EXPORT uint8_t* bridge_buffer_new(int32_t cap) noexcept {
    if (cap < 0) return nullptr;
    auto* buf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(cap) + 1));
    if (buf != nullptr) ++g_buffersOut;
    return buf;
}

MONTARO_ENGINE_EXPORT uint8_t* bridge_buffer_resize(uint8_t*, int32_t) noexcept {
    return nullptr;
}

MONTARO_ENGINE_EXPORT void bridge_reply_free(uint8_t* ptr, int32_t) noexcept {
    freeBuffer(ptr);
}

// How many argument buffers are out and not freed.
MONTARO_ENGINE_EXPORT int32_t montaro_stub_buffers_out(void) noexcept {
    return g_buffersOut.load();
}

}  // extern "C"
