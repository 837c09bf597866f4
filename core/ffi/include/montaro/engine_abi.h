/* The boundary between App and the engine library libmontaro_ffi.
 *
 * App loads the library at run time, binds these entry points by name and compares
 * engine_interface_hash() with MONTARO_ENGINE_INTERFACE_HASH compiled into App; both sides
 * include this one header, so both carry the same value, computed from the declaration of the
 * operations. Every entry point is extern "C" and never lets an exception out. */
#ifndef MONTARO_ENGINE_ABI_H
#define MONTARO_ENGINE_ABI_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
#define MONTARO_ENGINE_NOEXCEPT noexcept
#else
#define MONTARO_ENGINE_NOEXCEPT
#endif

#define MONTARO_ENGINE_EXPORT __attribute__((visibility("default")))

/* The bridge protocol version that bridge_init_runtime accepts. */
#define MONTARO_ENGINE_ABI_VERSION 1

#ifdef __cplusplus
/* The operations, their records, the reply actions and the interface value: declared once in
 * montaro/engine_operations.h, which both sides include. */
#include "montaro/engine_operations.h"

#define MONTARO_ENGINE_INTERFACE_HASH (::montaro::wire::kInterfaceValue)

extern "C" {
#endif

typedef struct {
    uint8_t* ptr;
    int32_t len;
} EngineReply;

/* App's function that delivers one message to a reply port; it copies msg. */
typedef bool (*EnginePostFn)(int64_t port, const uint8_t* msg, int32_t len);

/* The interface value. */
MONTARO_ENGINE_EXPORT int32_t engine_interface_hash(void) MONTARO_ENGINE_NOEXCEPT;

/* One asynchronous call: decodes the arguments, takes over buf (allocated by
 * bridge_buffer_new), queues the work and returns; exactly one reply reaches `port`. */
MONTARO_ENGINE_EXPORT void engine_dispatch(int32_t op, int64_t port, uint8_t* buf, int32_t cap,
                                           int32_t len) MONTARO_ENGINE_NOEXCEPT;

/* One synchronous call, run on the calling thread; takes over buf. The reply is freed with
 * bridge_reply_free. */
MONTARO_ENGINE_EXPORT EngineReply engine_dispatch_sync(int32_t op, uint8_t* buf, int32_t cap,
                                                       int32_t len) MONTARO_ENGINE_NOEXCEPT;

/* Reference counts of job handle ids. */
MONTARO_ENGINE_EXPORT void job_handle_retain(uintptr_t id) MONTARO_ENGINE_NOEXCEPT;
MONTARO_ENGINE_EXPORT void job_handle_release(uintptr_t id) MONTARO_ENGINE_NOEXCEPT;

/* App's posting function for reply ports. */
MONTARO_ENGINE_EXPORT void bridge_store_post_fn(EnginePostFn fn) MONTARO_ENGINE_NOEXCEPT;

/* 0 when the library speaks this ABI version. */
MONTARO_ENGINE_EXPORT int32_t bridge_init_runtime(int32_t abi_version) MONTARO_ENGINE_NOEXCEPT;

/* App calls the returned function once at exit; no reply is posted after it. */
MONTARO_ENGINE_EXPORT void (*bridge_shutdown_callback(void) MONTARO_ENGINE_NOEXCEPT)(void);

/* An argument buffer of capacity cap; NULL when cap is negative or memory is short. */
MONTARO_ENGINE_EXPORT uint8_t* bridge_buffer_new(int32_t cap) MONTARO_ENGINE_NOEXCEPT;

/* Grows (or shrinks) an argument buffer, keeping the bytes already written; NULL on failure,
 * in which case the old buffer stays valid. */
MONTARO_ENGINE_EXPORT uint8_t* bridge_buffer_resize(uint8_t* buf,
                                                    int32_t new_cap) MONTARO_ENGINE_NOEXCEPT;

/* Frees a reply of engine_dispatch_sync, and an argument buffer that App keeps because it was
 * never handed over (its resize failed). */
MONTARO_ENGINE_EXPORT void bridge_reply_free(uint8_t* ptr, int32_t len) MONTARO_ENGINE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* MONTARO_ENGINE_ABI_H */
