#include "dispatch.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "codec.h"
#include "montaro/base/number_text.h"
#include "job_handles.h"
#include "montaro/ffi/api.h"
#include "runtime.h"

namespace montaro_ffi {

namespace {

constexpr const char* kFaultPlaceholder = "The engine stopped on an unexpected fault.";

// ---------------------------------------------------------------------------------------------
// Result encoders.

void encode(Writer&, const montaro::Unit&) {}
void encode(Writer& w, const std::string& s) {
    w.text(s);
}
void encode(Writer& w, const std::vector<uint8_t>& b) {
    w.bytes(b.data(), b.size());
}
void encode(Writer& w, const TimelineView& v) {
    w.reserve(1 + 4 + v.project_json.size() + 8);
    w.text(v.project_json);
    w.u64(v.duration_ms);
}
void encode(Writer& w, const TimelineHit& h) {
    w.u32(h.clip_index);
    w.u64(h.source_ms);
}
void encode(Writer& w, const api::VideoMetadata& m) {
    w.u32(m.width);
    w.u32(m.height);
    w.text(m.codec);
    w.u64(m.length_ms);
    w.boolean(m.proxy_required);
}
void encode(Writer& w, const api::ExportReceipt& r) {
    w.text(r.path);
    w.u64(r.size_bytes);
    w.text(r.codec);
    w.u64(r.elapsed_ms);
}
void encode(Writer& w, const api::WorkspaceRecord& r) {
    w.text(r.path);
    w.text(r.name);
    w.optional_text(r.bookmark);
    w.u64(r.timestamp_ms);
}
template <typename T>
void encode(Writer& w, const std::optional<T>& v) {
    w.byte(v ? 1 : 0);
    if (v) encode(w, *v);
}

template <typename T>
void reply(Writer& w, const Result<T>& result) {
    if (result.ok()) {
        w.byte(MONTARO_REPLY_SUCCESS);
        encode(w, result.value());
    } else {
        w.byte(MONTARO_REPLY_ERROR);
        w.text(result.error());
    }
}

// ---------------------------------------------------------------------------------------------
// Decoded calls.

template <typename F>
class Task final : public Work {
  public:
    explicit Task(F f) : f_(std::move(f)) {}
    void run(Writer& reply) override { f_(reply); }

  private:
    F f_;
};

template <typename F>
std::unique_ptr<Work> task(F f) {
    return std::make_unique<Task<F>>(std::move(f));
}

// Runs `op` with a shared hold on the job, then gives the call's reference back before the
// reply is encoded.
template <typename Op>
auto with_job(jobs::Adopted& job, Op op) {
    auto result = [&] {
        std::shared_lock hold(job.job().lock);
        return op(job.job());
    }();
    job.give_back();
    return result;
}

jobs::Adopted read_job(Reader& r) {
    return jobs::Adopted(static_cast<uintptr_t>(r.u64()));
}

using Decoder = std::unique_ptr<Work> (*)(Reader&);

struct AsyncEntry {
    int32_t id;
    const char* name;  // debug label
    Decoder decode;
};

const AsyncEntry kAsync[] = {
    {MONTARO_OP_DECODE_PREVIEW, "decode_preview",
     [](Reader& r) {
         auto path = r.text();
         auto position_ms = r.u64();
         r.finish();
         return task([path = std::move(path), position_ms](Writer& w) {
             reply(w, api::decode_preview(path, position_ms));
         });
     }},
    {MONTARO_OP_DELETE_PROXY, "delete_proxy",
     [](Reader& r) {
         auto folder = r.text();
         auto source = r.text();
         r.finish();
         return task([folder = std::move(folder), source = std::move(source)](Writer& w) {
             reply(w, api::delete_proxy(folder, source));
         });
     }},
    {MONTARO_OP_EDIT_TIMELINE, "edit_timeline",
     [](Reader& r) {
         auto project = r.optional_text();
         auto edit = r.text();
         r.finish();
         return task([project = std::move(project), edit = std::move(edit)](Writer& w) {
             reply(w, api::edit_timeline(project, edit));
         });
     }},
    {MONTARO_OP_EXISTING_PROXY, "existing_proxy",
     [](Reader& r) {
         auto folder = r.text();
         auto source = r.text();
         r.finish();
         return task([folder = std::move(folder), source = std::move(source)](Writer& w) {
             reply(w, api::existing_proxy(folder, source));
         });
     }},
    {MONTARO_OP_EXPORT_SAMPLE, "export_sample",
     [](Reader& r) {
         auto source = r.text();
         auto output = r.text();
         auto position_ms = r.u64();
         r.finish();
         return task([source = std::move(source), output = std::move(output), position_ms](
                         Writer& w) { reply(w, api::export_sample(source, output, position_ms)); });
     }},
    {MONTARO_OP_GENERATE_PROXY, "generate_proxy",
     [](Reader& r) {
         auto job = read_job(r);
         auto folder = r.text();
         auto source = r.text();
         r.finish();
         return task([job = std::move(job), folder = std::move(folder),
                      source = std::move(source)](Writer& w) mutable {
             reply(w, with_job(job, [&](ProxyJob& j) {
                       return api::generate_proxy(j, folder, source);
                   }));
         });
     }},
    {MONTARO_OP_INSPECT_VIDEO, "inspect_video",
     [](Reader& r) {
         auto path = r.text();
         r.finish();
         return task([path = std::move(path)](Writer& w) { reply(w, api::inspect_video(path)); });
     }},
    {MONTARO_OP_JOURNAL_TIMELINE, "journal_timeline",
     [](Reader& r) {
         auto project = r.text();
         auto folder = r.text();
         r.finish();
         return task([project = std::move(project), folder = std::move(folder)](Writer& w) {
             reply(w, api::journal_timeline(project, folder));
         });
     }},
    {MONTARO_OP_LOAD_WORKSPACE, "load_workspace",
     [](Reader& r) {
         auto folder = r.text();
         r.finish();
         return task(
             [folder = std::move(folder)](Writer& w) { reply(w, api::load_workspace(folder)); });
     }},
    {MONTARO_OP_OPEN_TIMELINE, "open_timeline",
     [](Reader& r) {
         auto path = r.text();
         r.finish();
         return task([path = std::move(path)](Writer& w) { reply(w, api::open_timeline(path)); });
     }},
    {MONTARO_OP_RECOVER_TIMELINE, "recover_timeline",
     [](Reader& r) {
         auto folder = r.text();
         r.finish();
         return task(
             [folder = std::move(folder)](Writer& w) { reply(w, api::recover_timeline(folder)); });
     }},
    {MONTARO_OP_RENDER_TIMELINE, "render_timeline",
     [](Reader& r) {
         auto job = read_job(r);
         auto project = r.text();
         auto render = r.text();
         auto output = r.text();
         r.finish();
         return task([job = std::move(job), project = std::move(project),
                      render = std::move(render), output = std::move(output)](Writer& w) mutable {
             reply(w, with_job(job, [&](ProxyJob& j) {
                       return api::render_timeline(j, project, render, output);
                   }));
         });
     }},
    {MONTARO_OP_SAVE_TIMELINE, "save_timeline",
     [](Reader& r) {
         auto project = r.text();
         auto folder = r.text();
         auto name = r.text();
         r.finish();
         return task([project = std::move(project), folder = std::move(folder),
                      name = std::move(name)](Writer& w) {
             reply(w, api::save_timeline(project, folder, name));
         });
     }},
    {MONTARO_OP_SAVE_WORKSPACE, "save_workspace",
     [](Reader& r) {
         auto folder = r.text();
         api::WorkspaceRecord record;
         record.path = r.text();
         record.name = r.text();
         record.bookmark = r.optional_text();
         record.timestamp_ms = r.u64();
         r.finish();
         return task([folder = std::move(folder), record = std::move(record)](Writer& w) {
             reply(w, api::save_workspace(folder, record));
         });
     }},
    {MONTARO_OP_TIMELINE_POSITION, "timeline_position",
     [](Reader& r) {
         auto project = r.text();
         auto position_ms = r.u64();
         r.finish();
         return task([project = std::move(project), position_ms](Writer& w) {
             reply(w, api::timeline_position(project, position_ms));
         });
     }},
};

using SyncRun = void (*)(Reader&, Writer&);

struct SyncEntry {
    int32_t id;
    const char* name;  // debug label
    SyncRun run;
};

const SyncEntry kSync[] = {
    {MONTARO_OP_CHANGE_PROXY_JOB, "change_proxy_job",
     [](Reader& r, Writer& w) {
         auto job = read_job(r);
         auto action = r.byte();
         r.finish();
         {
             std::shared_lock hold(job.job().lock);
             api::change_proxy_job(job.job(), action);
         }
         w.byte(MONTARO_REPLY_SUCCESS);
     }},
    {MONTARO_OP_MEDIA_JOB_PROGRESS, "media_job_progress",
     [](Reader& r, Writer& w) {
         auto job = read_job(r);
         r.finish();
         uint8_t progress;
         {
             std::shared_lock hold(job.job().lock);
             progress = api::media_job_progress(job.job());
         }
         w.byte(MONTARO_REPLY_SUCCESS);
         w.byte(progress);
     }},
    {MONTARO_OP_NEW_PROXY_JOB, "new_proxy_job",
     [](Reader& r, Writer& w) {
         r.finish();
         uintptr_t id = jobs::create();
         w.byte(MONTARO_REPLY_SUCCESS);
         w.u64(id);
         w.i32(64);  // size hint for App's holder of the handle
     }},
};

std::string id_text(int32_t op) {
    char buf[16];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, op);
    (void)ec;
    return std::string(buf, end);
}

// The argument buffer is the engine's from the hand-over on; freed on every path.
struct OwnedBuffer {
    uint8_t* p;
    ~OwnedBuffer() { std::free(p); }
};

// Bounds the reads of one call by its used length.
Reader checked_reader(const uint8_t* buf, int32_t cap, int32_t len) {
    if (len < 0 || cap < 0 || len > cap) {
        throw MalformedCall("Malformed call: used length " + id_text(len) + " with capacity " +
                            id_text(cap) + ".");
    }
    if (buf == nullptr && len > 0) throw MalformedCall("Malformed call: no argument buffer.");
    return Reader(buf, static_cast<size_t>(len));
}

std::string fault_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(std::move(e));
    } catch (const std::exception& ex) {
        const char* what = ex.what();
        return what != nullptr && *what != '\0' ? std::string(what) : kFaultPlaceholder;
    } catch (...) {
        return kFaultPlaceholder;
    }
}

// A whole fault reply that needs no allocation, for when building the real one fails.
constexpr size_t kPlaceholderLength = std::char_traits<char>::length(kFaultPlaceholder);
struct PlaceholderReply {
    uint8_t bytes[5 + kPlaceholderLength];
};
constexpr PlaceholderReply make_placeholder() {
    PlaceholderReply r{};
    r.bytes[0] = MONTARO_REPLY_FAULT;
    for (size_t i = 0; i < 4; ++i) r.bytes[1 + i] = (kPlaceholderLength >> (8 * i)) & 0xFF;
    for (size_t i = 0; i < kPlaceholderLength; ++i) {
        r.bytes[5 + i] = static_cast<uint8_t>(kFaultPlaceholder[i]);
    }
    return r;
}
constexpr PlaceholderReply kPlaceholderReply = make_placeholder();
const uint8_t* const kPlaceholderFault = kPlaceholderReply.bytes;

void fault_reply(Writer& w, std::exception_ptr e) noexcept {
    try {
        std::string text = fault_text(std::move(e));
        w.data().clear();
        w.byte(MONTARO_REPLY_FAULT);
        w.text(text);
    } catch (...) {
        w.data().clear();
    }
}

// ---------------------------------------------------------------------------------------------
// Reply ports and workers.

void post(int64_t port, const Writer& w) noexcept {
    const uint8_t* msg = reinterpret_cast<const uint8_t*>(w.data().data());
    auto len = static_cast<int32_t>(w.size());
    if (w.size() == 0) {  // the reply could not even be built
        msg = kPlaceholderFault;
        len = static_cast<int32_t>(sizeof kPlaceholderReply.bytes);
    }
    Runtime::get().post(port, msg, len);
}

}  // namespace

void run_queued(int64_t port, std::unique_ptr<Work> work) noexcept {
    Writer w;
    try {
        work->run(w);
    } catch (...) {
        fault_reply(w, std::current_exception());
    }
    // The arguments go, and with them any job reference still held, before App sees the reply.
    work.reset();
    post(port, w);
}

void dispatch_async(int32_t op, int64_t port, uint8_t* buf, int32_t cap, int32_t len) noexcept {
    try {
        Runtime& runtime = Runtime::get();
        std::unique_ptr<Work> work;
        {
            OwnedBuffer owned{buf};
            Reader r = checked_reader(buf, cap, len);
            const AsyncEntry* entry = nullptr;
            for (const auto& e : kAsync) {
                if (e.id == op) entry = &e;
            }
            if (entry == nullptr) {
                throw std::invalid_argument("Unknown asynchronous operation id " +
                                            montaro::decimal(op) + ".");
            }
            work = entry->decode(r);
        }
        if (runtime.replies_closed()) return;  // decoded only to give back adopted job references
        runtime.queue(port, std::move(work));
    } catch (...) {
        Writer w;
        fault_reply(w, std::current_exception());
        post(port, w);
    }
}

EngineReply dispatch_sync(int32_t op, uint8_t* buf, int32_t cap, int32_t len) noexcept {
    Writer w;
    try {
        OwnedBuffer owned{buf};
        Reader r = checked_reader(buf, cap, len);
        const SyncEntry* entry = nullptr;
        for (const auto& e : kSync) {
            if (e.id == op) entry = &e;
        }
        if (entry == nullptr) {
            throw std::invalid_argument("Unknown synchronous operation id " +
                                        montaro::decimal(op) + ".");
        }
        entry->run(r, w);
    } catch (...) {
        fault_reply(w, std::current_exception());
    }
    if (w.size() > 0) {
        if (auto* out = static_cast<uint8_t*>(std::malloc(w.size()))) {
            std::memcpy(out, w.data().data(), w.size());
            return EngineReply{out, static_cast<int32_t>(w.size())};
        }
    }
    // Out of memory: a constant reply that reply_free recognises and leaves alone.
    return EngineReply{const_cast<uint8_t*>(kPlaceholderFault),
                       static_cast<int32_t>(sizeof kPlaceholderReply.bytes)};
}

uint8_t* buffer_new(int32_t cap) noexcept {
    if (cap < 0) return nullptr;
    return static_cast<uint8_t*>(std::malloc(cap == 0 ? 1 : static_cast<size_t>(cap)));
}

uint8_t* buffer_resize(uint8_t* buf, int32_t new_cap) noexcept {
    if (new_cap < 0) return nullptr;
    return static_cast<uint8_t*>(
        std::realloc(buf, new_cap == 0 ? 1 : static_cast<size_t>(new_cap)));
}

void reply_free(uint8_t* ptr, int32_t) noexcept {
    if (ptr == kPlaceholderFault) return;
    std::free(ptr);
}

}  // namespace montaro_ffi
