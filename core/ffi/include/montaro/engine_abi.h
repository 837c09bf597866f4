/* The boundary between App and the engine library libmontaro_ffi.
 *
 * App loads the library at run time, binds these entry points by name and compares
 * engine_interface_hash() with MONTARO_ENGINE_INTERFACE_HASH compiled into App; both sides
 * include this one header, so both carry the same value. Every entry point is extern "C" and
 * never lets an exception out. */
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

/* Reply actions: the first byte of every reply. */
#define MONTARO_REPLY_SUCCESS 0
#define MONTARO_REPLY_ERROR 1
#define MONTARO_REPLY_CLOSED 2
#define MONTARO_REPLY_FAULT 3

/* Operation ids: the alphabetical order of the operation names. */
#define MONTARO_OP_CHANGE_PROXY_JOB 1
#define MONTARO_OP_DECODE_PREVIEW 2
#define MONTARO_OP_DELETE_PROXY 3
#define MONTARO_OP_EDIT_TIMELINE 4
#define MONTARO_OP_EXISTING_PROXY 5
#define MONTARO_OP_EXPORT_SAMPLE 6
#define MONTARO_OP_GENERATE_PROXY 7
#define MONTARO_OP_INSPECT_VIDEO 8
#define MONTARO_OP_JOURNAL_TIMELINE 9
#define MONTARO_OP_LOAD_WORKSPACE 10
#define MONTARO_OP_MEDIA_JOB_PROGRESS 11
#define MONTARO_OP_NEW_PROXY_JOB 12
#define MONTARO_OP_OPEN_TIMELINE 13
#define MONTARO_OP_RECOVER_TIMELINE 14
#define MONTARO_OP_RENDER_TIMELINE 15
#define MONTARO_OP_SAVE_TIMELINE 16
#define MONTARO_OP_SAVE_WORKSPACE 17
#define MONTARO_OP_TIMELINE_POSITION 18

/* The interface as one canonical text: operations with ids, kinds, arguments and results in wire
 * order, the records' fields in wire order, and the byte forms. Any change to the interface
 * changes this text and with it the interface value. */
#define MONTARO_ENGINE_INTERFACE_DESCRIPTION                                                \
    "forms:byte=u8;bool=u8;u32=le4;u64=le8;length=i32le;text=length+utf8;bytes=length+u8*;" \
    "optional=u8+X;job_arg=u64;job_result=u64+i32(64);none=;"                               \
    "reply=u8(0 ok|1 error text|2 closed|3 fault text)+payload;"                            \
    "records:TimelineView{project_json:text,duration_ms:u64};"                              \
    "TimelineHit{clip_index:u32,source_ms:u64};"                                            \
    "VideoMetadata{width:u32,height:u32,codec:text,length_ms:u64,proxy_required:bool};"     \
    "ExportReceipt{path:text,size_bytes:u64,codec:text,elapsed_ms:u64};"                    \
    "WorkspaceRecord{path:text,name:text,bookmark:optional text,timestamp_ms:u64};"         \
    "ops:"                                                                                  \
    "1 change_proxy_job sync(job:job,action:byte)->none;"                                   \
    "2 decode_preview async(path:text,position_ms:u64)->bytes;"                             \
    "3 delete_proxy async(proxy_folder:text,source_path:text)->none;"                       \
    "4 edit_timeline async(project_json:optional text,edit_json:text)->TimelineView;"       \
    "5 existing_proxy async(proxy_folder:text,source_path:text)->optional text;"            \
    "6 export_sample async(source_path:text,output_folder:text,position_ms:u64)"            \
    "->ExportReceipt;"                                                                      \
    "7 generate_proxy async(job:job,proxy_folder:text,source_path:text)->optional text;"    \
    "8 inspect_video async(path:text)->VideoMetadata;"                                      \
    "9 journal_timeline async(project_json:text,journal_folder:text)->none;"                \
    "10 load_workspace async(journal_folder:text)->optional WorkspaceRecord;"               \
    "11 media_job_progress sync(job:job)->byte;"                                            \
    "12 new_proxy_job sync()->job;"                                                         \
    "13 open_timeline async(path:text)->TimelineView;"                                      \
    "14 recover_timeline async(journal_folder:text)->optional TimelineView;"                \
    "15 render_timeline async(job:job,project_json:text,render_folder:text,"                \
    "output_folder:text)->optional ExportReceipt;"                                          \
    "16 save_timeline async(project_json:text,folder:text,name:text)->text;"                \
    "17 save_workspace async(journal_folder:text,record:WorkspaceRecord)->none;"            \
    "18 timeline_position async(project_json:text,position_ms:u64)->optional TimelineHit;"

#ifdef __cplusplus
/* FNV-1a over the description, computed by the compiler. */
constexpr int32_t montaro_engine_interface_value(const char* text) {
    uint32_t hash = 2166136261u;
    for (; *text != '\0'; ++text) {
        hash ^= static_cast<uint8_t>(*text);
        hash *= 16777619u;
    }
    return static_cast<int32_t>(hash);
}
#define MONTARO_ENGINE_INTERFACE_HASH \
    (montaro_engine_interface_value(MONTARO_ENGINE_INTERFACE_DESCRIPTION))
static_assert(MONTARO_ENGINE_INTERFACE_HASH != 0, "interface value must be computable");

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

/* Frees a reply of engine_dispatch_sync. */
MONTARO_ENGINE_EXPORT void bridge_reply_free(uint8_t* ptr, int32_t len) MONTARO_ENGINE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* MONTARO_ENGINE_ABI_H */
