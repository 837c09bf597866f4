#pragma once
// The engine's operations and the records they carry, declared once for both sides of the
// boundary. The engine generates its argument decoders and reply encoders from this
// declaration, App its argument encoders and reply decoders, and the interface value that the
// two compare at load is computed from it: an App and an engine built from different
// declarations refuse each other.
//
// The lists are X-macros: a list takes the macros to expand for each entry.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>

// Every record in wire order of its fields: RECORD(Name, FIELDS) where FIELDS is one
// FIELD(engine_name, app_name, Form) per field, in wire order. The engine's name is the wire
// name; App spells the same field in its own style.
#define MONTARO_WIRE_RECORDS(RECORD, FIELD)                     \
    RECORD(TimelineView,                                        \
           FIELD(project_json, projectJson, Text)               \
           FIELD(duration_ms, durationMs, U64))                 \
    RECORD(TimelineHit,                                         \
           FIELD(clip_index, clipIndex, U32)                    \
           FIELD(source_ms, sourceMs, U64))                     \
    RECORD(VideoMetadata,                                       \
           FIELD(width, width, U32)                             \
           FIELD(height, height, U32)                           \
           FIELD(codec, codec, Text)                            \
           FIELD(length_ms, lengthMs, U64)                      \
           FIELD(proxy_required, proxyRequired, Bool))          \
    RECORD(ExportReceipt,                                       \
           FIELD(path, path, Text)                              \
           FIELD(size_bytes, sizeBytes, U64)                    \
           FIELD(codec, codec, Text)                            \
           FIELD(elapsed_ms, elapsedMs, U64))                   \
    RECORD(WorkspaceRecord,                                     \
           FIELD(path, path, Text)                              \
           FIELD(name, name, Text)                              \
           FIELD(bookmark, bookmark, Optional<Text>)            \
           FIELD(timestamp_ms, timestampMs, U64))

// Every operation: OP(id, name, kind, Result, ARGUMENTS) where ARGUMENTS is one ARG(name, Form)
// per argument, in wire order. The ids follow the alphabetical order of the names; sync
// operations run on the calling thread and never answer an error.
#define MONTARO_WIRE_OPERATIONS(OP, ARG)                                                      \
    OP(1, change_proxy_job, sync, None, ARG(job, Job) ARG(action, Byte))                       \
    OP(2, decode_preview, async, Bytes, ARG(path, Text) ARG(position_ms, U64))                 \
    OP(3, delete_proxy, async, None, ARG(proxy_folder, Text) ARG(source_path, Text))           \
    OP(4, edit_timeline, async, Record<record::TimelineView>,                                  \
       ARG(project_json, Optional<Text>) ARG(edit_json, Text))                                 \
    OP(5, existing_proxy, async, Optional<Text>, ARG(proxy_folder, Text) ARG(source_path, Text)) \
    OP(6, export_sample, async, Record<record::ExportReceipt>,                                 \
       ARG(source_path, Text) ARG(output_folder, Text) ARG(position_ms, U64))                  \
    OP(7, generate_proxy, async, Optional<Text>,                                               \
       ARG(job, Job) ARG(proxy_folder, Text) ARG(source_path, Text))                           \
    OP(8, inspect_video, async, Record<record::VideoMetadata>, ARG(path, Text))                \
    OP(9, journal_timeline, async, None, ARG(project_json, Text) ARG(journal_folder, Text))    \
    OP(10, load_workspace, async, Optional<Record<record::WorkspaceRecord>>,                   \
       ARG(journal_folder, Text))                                                              \
    OP(11, media_job_progress, sync, Byte, ARG(job, Job))                                      \
    OP(12, new_proxy_job, sync, Job, )                                                         \
    OP(13, open_timeline, async, Record<record::TimelineView>, ARG(path, Text))                \
    OP(14, recover_timeline, async, Optional<Record<record::TimelineView>>,                    \
       ARG(journal_folder, Text))                                                              \
    OP(15, render_timeline, async, Optional<Record<record::ExportReceipt>>,                    \
       ARG(job, Job) ARG(project_json, Text) ARG(render_folder, Text) ARG(output_folder, Text)) \
    OP(16, save_timeline, async, Text,                                                         \
       ARG(project_json, Text) ARG(folder, Text) ARG(name, Text))                              \
    OP(17, save_workspace, async, None,                                                        \
       ARG(journal_folder, Text) ARG(record, Record<record::WorkspaceRecord>))                 \
    OP(18, timeline_position, async, Optional<Record<record::TimelineHit>>,                    \
       ARG(project_json, Text) ARG(position_ms, U64))

namespace montaro::wire {

// ---------------------------------------------------------------------------------------------
// The protocol's numbers.

// The first byte of every reply.
namespace reply {
enum Action : uint8_t { success = 0, error = 1, closed = 2, fault = 3 };
}

// The action byte of change_proxy_job; any value above cancel cancels as well.
namespace job_action {
enum Action : uint8_t { pause = 0, resume = 1, cancel = 2 };
}

// The state byte of a job.
namespace job_state {
enum State : uint8_t { running = 0, paused = 1, cancelled = 2 };
}

// The presence byte of an optional value as written; any non-zero byte reads as present.
inline constexpr uint8_t kAbsent = 0;
inline constexpr uint8_t kPresent = 1;
// Texts and byte lists go behind a signed little-endian length of this many bytes.
inline constexpr size_t kLengthBytes = 4;
// The size hint after a returned job id: what App reports for the holder of the handle.
inline constexpr int32_t kJobSizeHint = 64;

// ---------------------------------------------------------------------------------------------
// Forms: the byte shapes a field, an argument or a result can take.

enum class Form : uint8_t { none, byte, boolean, u32, u64, text, bytes, job, record };

// A form as data: optional wraps it in a presence byte, record names the record.
struct Shape {
    Form form = Form::none;
    bool optional = false;
    std::string_view record{};
};

struct None {
    static constexpr Shape shape{Form::none};
};
struct Byte {
    static constexpr Shape shape{Form::byte};
};
struct Bool {
    static constexpr Shape shape{Form::boolean};
};
struct U32 {
    static constexpr Shape shape{Form::u32};
};
struct U64 {
    static constexpr Shape shape{Form::u64};
};
struct Text {
    static constexpr Shape shape{Form::text};
};
struct Bytes {
    static constexpr Shape shape{Form::bytes};
};
// A job handle id; as a result it is followed by the size hint.
struct Job {
    static constexpr Shape shape{Form::job};
};
template <typename T>
struct Optional {
    static_assert(!T::shape.optional, "an optional value is never optional twice");
    using value = T;
    static constexpr Shape shape{T::shape.form, true, T::shape.record};
};
template <typename R>
struct Record {
    using record = R;
    static constexpr Shape shape{Form::record, false, R::name};
};

// ---------------------------------------------------------------------------------------------
// The declaration as data.

struct FieldDecl {
    std::string_view name;
    Shape shape;
};

struct RecordDecl {
    std::string_view name;
    std::span<const FieldDecl> fields;
};

enum class Kind : uint8_t { sync, async };

struct OperationDecl {
    int32_t id = 0;
    std::string_view name;
    Kind kind = Kind::async;
    Shape result;
    std::span<const FieldDecl> arguments;
};

// A name as a template argument.
template <size_t N>
struct FixedName {
    char text[N]{};
    constexpr FixedName(const char (&s)[N]) {
        for (size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

template <FixedName N, typename F>
struct Arg {
    using form = F;
    static constexpr std::string_view name = N.view();
};

template <int32_t Id, FixedName N, Kind K, typename R, typename... A>
struct Operation {
    static constexpr int32_t id = Id;
    static constexpr std::string_view name = N.view();
    static constexpr Kind kind = K;
    using result = R;
    // The Arg types, in wire order.
    using arguments = std::tuple<A...>;
    static constexpr std::array<FieldDecl, sizeof...(A)> argument_decls{
        FieldDecl{A::name, A::form::shape}...};
    static constexpr OperationDecl decl() { return {Id, name, K, R::shape, argument_decls}; }
};

// The records, one tag type each: record::TimelineView and so on.
namespace record {
#define MONTARO_WIRE_FIELD_DECL(engine_name, app_name, F) FieldDecl{#engine_name, F::shape},
#define MONTARO_WIRE_RECORD_DECL(Name, FIELDS)                     \
    struct Name {                                                  \
        static constexpr std::string_view name = #Name;            \
        static constexpr FieldDecl fields[] = {FIELDS};            \
    };
MONTARO_WIRE_RECORDS(MONTARO_WIRE_RECORD_DECL, MONTARO_WIRE_FIELD_DECL)
#undef MONTARO_WIRE_RECORD_DECL
#undef MONTARO_WIRE_FIELD_DECL
}  // namespace record

// The operations, one type each: operation::edit_timeline and so on.
namespace operation {
#define MONTARO_WIRE_ARG_TYPE(arg_name, F) , Arg<#arg_name, F>
#define MONTARO_WIRE_OPERATION_TYPE(op_id, op_name, op_kind, R, ARGS) \
    using op_name = Operation<op_id, #op_name, Kind::op_kind, R ARGS>;
MONTARO_WIRE_OPERATIONS(MONTARO_WIRE_OPERATION_TYPE, MONTARO_WIRE_ARG_TYPE)
#undef MONTARO_WIRE_OPERATION_TYPE
#undef MONTARO_WIRE_ARG_TYPE
}  // namespace operation

// The operation ids by name: op::edit_timeline and so on.
namespace op {
#define MONTARO_WIRE_OPERATION_ID(op_id, op_name, op_kind, R, ARGS) op_name = op_id,
#define MONTARO_WIRE_NO_ARG(arg_name, F)
enum Id : int32_t { MONTARO_WIRE_OPERATIONS(MONTARO_WIRE_OPERATION_ID, MONTARO_WIRE_NO_ARG) };
#undef MONTARO_WIRE_OPERATION_ID
#undef MONTARO_WIRE_NO_ARG
}  // namespace op

#define MONTARO_WIRE_RECORD_ENTRY(Name, FIELDS) \
    RecordDecl{record::Name::name, record::Name::fields},
#define MONTARO_WIRE_NO_FIELD(engine_name, app_name, F)
inline constexpr RecordDecl kRecords[] = {
    MONTARO_WIRE_RECORDS(MONTARO_WIRE_RECORD_ENTRY, MONTARO_WIRE_NO_FIELD)};
#undef MONTARO_WIRE_RECORD_ENTRY
#undef MONTARO_WIRE_NO_FIELD

#define MONTARO_WIRE_OPERATION_ENTRY(op_id, op_name, op_kind, R, ARGS) operation::op_name::decl(),
#define MONTARO_WIRE_NO_ARG(arg_name, F)
inline constexpr OperationDecl kOperations[] = {
    MONTARO_WIRE_OPERATIONS(MONTARO_WIRE_OPERATION_ENTRY, MONTARO_WIRE_NO_ARG)};
#undef MONTARO_WIRE_OPERATION_ENTRY
#undef MONTARO_WIRE_NO_ARG

// ---------------------------------------------------------------------------------------------
// The interface value: FNV-1a over every part of the declaration and the protocol's numbers.

class InterfaceHasher {
  public:
    constexpr void byte(uint8_t b) {
        hash_ ^= b;
        hash_ *= 16777619u;
    }
    constexpr void number(int64_t v) {
        for (int i = 0; i < 8; ++i) byte(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    }
    // Its length first, so that no two lists of names run into the same bytes.
    constexpr void name(std::string_view s) {
        number(static_cast<int64_t>(s.size()));
        for (char c : s) byte(static_cast<uint8_t>(c));
    }
    constexpr void shape(const Shape& s) {
        byte(static_cast<uint8_t>(s.form));
        byte(s.optional ? 1 : 0);
        name(s.record);
    }
    constexpr void fields(std::span<const FieldDecl> list) {
        number(static_cast<int64_t>(list.size()));
        for (const FieldDecl& f : list) {
            name(f.name);
            shape(f.shape);
        }
    }
    constexpr int32_t value() const { return static_cast<int32_t>(hash_); }

  private:
    uint32_t hash_ = 2166136261u;
};

constexpr int32_t interface_value(std::span<const RecordDecl> records,
                                  std::span<const OperationDecl> operations) {
    InterfaceHasher h;
    for (int64_t n : {int64_t{reply::success}, int64_t{reply::error}, int64_t{reply::closed},
                      int64_t{reply::fault}, int64_t{job_action::pause},
                      int64_t{job_action::resume}, int64_t{job_action::cancel},
                      int64_t{job_state::running}, int64_t{job_state::paused},
                      int64_t{job_state::cancelled}, int64_t{kAbsent}, int64_t{kPresent},
                      int64_t{kLengthBytes}, int64_t{kJobSizeHint}}) {
        h.number(n);
    }
    h.number(static_cast<int64_t>(records.size()));
    for (const RecordDecl& r : records) {
        h.name(r.name);
        h.fields(r.fields);
    }
    h.number(static_cast<int64_t>(operations.size()));
    for (const OperationDecl& o : operations) {
        h.number(o.id);
        h.name(o.name);
        h.byte(static_cast<uint8_t>(o.kind));
        h.shape(o.result);
        h.fields(o.arguments);
    }
    return h.value();
}

inline constexpr int32_t kInterfaceValue = interface_value(kRecords, kOperations);

// ---------------------------------------------------------------------------------------------
// Checks of the declaration itself.

constexpr bool ids_follow_names() {
    for (size_t i = 0; i < std::size(kOperations); ++i) {
        if (kOperations[i].id != static_cast<int32_t>(i + 1)) return false;
        if (i > 0 && !(kOperations[i - 1].name < kOperations[i].name)) return false;
    }
    return true;
}
static_assert(ids_follow_names(), "operation ids run from 1 in the alphabetical order of names");

constexpr bool records_declared() {
    for (const OperationDecl& o : kOperations) {
        auto known = [](const Shape& s) {
            if (s.form != Form::record) return s.record.empty();
            for (const RecordDecl& r : kRecords) {
                if (r.name == s.record) return true;
            }
            return false;
        };
        if (!known(o.result)) return false;
        for (const FieldDecl& a : o.arguments) {
            if (!known(a.shape) || a.shape.form == Form::none) return false;
        }
    }
    return true;
}
static_assert(records_declared(), "every record an operation names is declared");

// ---------------------------------------------------------------------------------------------
// Little-endian integers, shared by both sides' codecs.

template <typename T>
constexpr void store_le(uint8_t* out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) {
        out[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    }
}

template <typename T>
constexpr T load_le(const uint8_t* in) {
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t{in[i]} << (8 * i);
    return static_cast<T>(v);
}

}  // namespace montaro::wire
