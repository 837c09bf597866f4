// The library's exported entry points; everything else stays hidden.

#include "dispatch.h"
#include "job_handles.h"
#include "montaro/engine_abi.h"
#include "runtime.h"

namespace {

// Closing replies takes the post lock exclusively, so a post already under way finishes before
// this returns. Workers are neither stopped nor joined: each drops the calls it takes from then
// on.
void shutdown_callback() noexcept {
    montaro_ffi::Runtime::get().close_replies();
}

}  // namespace

extern "C" {

int32_t engine_interface_hash(void) noexcept {
    return MONTARO_ENGINE_INTERFACE_HASH;
}

void engine_dispatch(int32_t op, int64_t port, uint8_t* buf, int32_t cap, int32_t len) noexcept {
    montaro_ffi::dispatch_async(op, port, buf, cap, len);
}

EngineReply engine_dispatch_sync(int32_t op, uint8_t* buf, int32_t cap, int32_t len) noexcept {
    return montaro_ffi::dispatch_sync(op, buf, cap, len);
}

void job_handle_retain(uintptr_t id) noexcept {
    // Locking the table can throw std::system_error. Leaving a noexcept function that way would
    // end the process, so the exception stops here and the count remains as it was.
    try {
        montaro_ffi::jobs::retain(id);
    } catch (...) {
    }
}

void job_handle_release(uintptr_t id) noexcept {
    try {
        montaro_ffi::jobs::release(id);
    } catch (...) {
    }
}

void bridge_store_post_fn(EnginePostFn fn) noexcept {
    montaro_ffi::Runtime::get().store_post_fn(fn);
}

int32_t bridge_init_runtime(int32_t abi_version) noexcept {
    // A mismatch returns before this call touches the runtime. On a match get() makes it if
    // needed, but worker threads start only with the first queued call.
    if (abi_version != MONTARO_ENGINE_ABI_VERSION) return -1;
    montaro_ffi::Runtime::get();
    return 0;
}

void (*bridge_shutdown_callback(void) noexcept)(void) {
    return &shutdown_callback;
}

uint8_t* bridge_buffer_new(int32_t cap) noexcept {
    return montaro_ffi::buffer_new(cap);
}

uint8_t* bridge_buffer_resize(uint8_t* buf, int32_t new_cap) noexcept {
    return montaro_ffi::buffer_resize(buf, new_cap);
}

void bridge_reply_free(uint8_t* ptr, int32_t len) noexcept {
    montaro_ffi::reply_free(ptr, len);
}

}  // extern "C"
