#pragma once
// The engine's side of every call: decoding on the caller's thread, running a decoded call on
// a worker, and the synchronous path. The exported entry points forward here.

#include <cstdint>
#include <memory>

#include "montaro/engine_abi.h"
#include "runtime.h"

namespace montaro_ffi {

void dispatch_async(int32_t op, int64_t port, uint8_t* buf, int32_t cap, int32_t len) noexcept;
EngineReply dispatch_sync(int32_t op, uint8_t* buf, int32_t cap, int32_t len) noexcept;

// Runs one queued call on a worker and posts its one reply, a fault included. The reply is
// built in `reply`, the worker's own buffer, whose memory serves the worker's next call.
void run_queued(int64_t port, std::unique_ptr<Work> work, Writer& reply) noexcept;

uint8_t* buffer_new(int32_t cap) noexcept;
uint8_t* buffer_resize(uint8_t* buf, int32_t new_cap) noexcept;
void reply_free(uint8_t* ptr, int32_t len) noexcept;

}  // namespace montaro_ffi
