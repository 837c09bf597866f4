#pragma once
// The engine's side of every call: decoding on the caller's thread, the worker pool, the reply
// port posting and the synchronous path. The exported entry points forward here.

#include <cstdint>

#include "montaro/engine_abi.h"

namespace montaro_ffi {

void dispatch_async(int32_t op, int64_t port, uint8_t* buf, int32_t cap, int32_t len) noexcept;
EngineReply dispatch_sync(int32_t op, uint8_t* buf, int32_t cap, int32_t len) noexcept;

void store_post_fn(EnginePostFn fn) noexcept;
// After this returns no reply is posted any more.
void shut_down_replies() noexcept;

uint8_t* buffer_new(int32_t cap) noexcept;
uint8_t* buffer_resize(uint8_t* buf, int32_t new_cap) noexcept;
void reply_free(uint8_t* ptr, int32_t len) noexcept;

}  // namespace montaro_ffi
