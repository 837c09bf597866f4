#include "dispatch.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "codec.h"
#include "job_handles.h"
#include "montaro/base/number_text.h"
#include "montaro/engine_operations.h"
#include "montaro/ffi/api.h"
#include "runtime.h"

namespace montaro_ffi {

namespace {

constexpr const char* kFaultPlaceholder = "The engine stopped on an unexpected fault.";

// A worker's reply buffer keeps its memory from call to call up to this capacity, which holds
// the reply of a whole project.
constexpr size_t kKeptReplyCapacity = 4u << 20;

// ---------------------------------------------------------------------------------------------
// Decoded calls.

// The argument buffer is the engine's from the hand-over on; freed on every path.
struct FreeBuffer {
    void operator()(uint8_t* p) const { std::free(p); }
};
using OwnedBuffer = std::unique_ptr<uint8_t, FreeBuffer>;

// Bounds the reads of one call by its used length.
Reader checked_reader(const uint8_t* buf, int32_t cap, int32_t len) {
    if (len < 0 || cap < 0 || len > cap) {
        throw MalformedCall("Malformed call: used length " + montaro::decimal(len) +
                            " with capacity " + montaro::decimal(cap) + ".");
    }
    if (buf == nullptr && len > 0) throw MalformedCall("Malformed call: no argument buffer.");
    return Reader(buf, static_cast<size_t>(len));
}

// A job argument adopts the reference App took for the call.
jobs::Adopted read(Reader& r, wire::Job) {
    return jobs::Adopted(static_cast<uintptr_t>(r.u64()));
}

// What an operation receives for a decoded argument: the job itself for an adopted reference,
// a text view that also converts to an owned string for operations that need one, and an
// optional text as it lies in the argument buffer.
struct TextArgument {
    std::string_view text;
    operator std::string_view() const { return text; }
    operator std::string() const { return std::string(text); }
    operator api::ArgumentText() const { return api::ArgumentText{text}; }
};
inline ProxyJob& pass(jobs::Adopted& job) {
    return job.job();
}
inline TextArgument pass(std::string_view text) {
    return TextArgument{text};
}
inline std::optional<api::ArgumentText> pass(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return api::ArgumentText{*text};
}
template <typename T>
T& pass(T& value) {
    return value;
}

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};

// The parameter types of an engine function, without references and const.
template <auto Fn>
struct Parameters;
template <typename R, typename... P, R (*F)(P...)>
struct Parameters<F> {
    using type = std::tuple<std::remove_cvref_t<P>...>;
};

// Reads one argument of the form `Form` for the parameter `Param`. A project text that the
// operation parses where it lies is not scanned for UTF-8 here: the parse validates every byte
// as it goes, and `api::project` answers the malformed call for a text it finds not to be UTF-8.
template <typename Form, typename Param>
auto read_argument(Reader& r) {
    if constexpr (std::is_same_v<Param, std::optional<api::ArgumentText>>) {
        static_assert(std::is_same_v<Form, wire::Optional<wire::Text>>);
        if (r.byte() == wire::kAbsent) return std::optional<std::string_view>();
        return std::optional<std::string_view>(r.text_checked_by_parse());
    } else {
        return read(r, Form{});
    }
}

// The call of one operation, generated from its declaration: `Op` is the declared operation,
// `Fn` the engine's function with the same name.
template <typename Op, auto Fn, typename Args = typename Op::arguments,
          typename Params = typename Parameters<Fn>::type>
struct Call;

template <typename Op, auto Fn, typename... A, typename... P>
struct Call<Op, Fn, std::tuple<A...>, std::tuple<P...>> {
    static_assert(sizeof...(A) == sizeof...(P), "the engine function takes every argument");
    using Form = typename Op::result;
    using Arguments =
        std::tuple<decltype(read_argument<typename A::form, P>(std::declval<Reader&>()))...>;
    static constexpr bool kTakesJob = [] {
        bool is_job[] = {false, std::is_same_v<typename A::form, wire::Job>...};
        for (size_t i = 2; i < std::size(is_job); ++i) {
            if (is_job[i]) throw "a job is the first argument of the operation that takes one";
        }
        return std::size(is_job) > 1 && is_job[1];
    }();

    static Arguments decode(Reader& r) {
        try {
            // Braced, so the arguments are read in wire order.
            Arguments args{read_argument<typename A::form, P>(r)...};
            r.finish();
            return args;
        } catch (...) {
            // A text taken unchecked lies before whatever failed, and would have failed first.
            r.check_deferred();
            throw;
        }
    }

    // Runs the operation; a void answer becomes the empty success.
    static auto invoke(Arguments& args) {
        return std::apply(
            [](auto&... a) {
                if constexpr (std::is_void_v<decltype(Fn(pass(a)...))>) {
                    Fn(pass(a)...);
                    return montaro::Unit{};
                } else {
                    return Fn(pass(a)...);
                }
            },
            args);
    }

    // Runs the operation with a shared hold on its job, if it takes one.
    static auto run(Arguments& args) {
        if constexpr (kTakesJob) {
            std::shared_lock hold(std::get<0>(args).job().lock);
            return invoke(args);
        } else {
            return invoke(args);
        }
    }

    // An asynchronous call: the arguments stay views into the buffer, which the work keeps.
    static std::unique_ptr<Work> decode_async(OwnedBuffer buffer, Reader& r) {
        class Task final : public Work {
          public:
            Task(OwnedBuffer buffer, Arguments args)
                : buffer_(std::move(buffer)), args_(std::move(args)) {}
            void run(Writer& w) override {
                auto result = Call::run(args_);
                // The call's job reference goes back before the reply is encoded.
                if constexpr (kTakesJob) std::get<0>(args_).give_back();
                if constexpr (std::is_same_v<decltype(result), Result<api::ProjectView>>) {
                    static_assert(std::is_same_v<Form, wire::Record<wire::record::TimelineView>>,
                                  "a project view answers a TimelineView");
                    if (result.ok()) {
                        w.byte(wire::reply::success);
                        auto put_view = put(w, Form{}, result.value());
                        if (put_view.ok()) return;
                        // The text could not be encoded: the reply is that message.
                        result = std::move(put_view).take_error();
                        w.data().clear();
                    }
                } else {
                    static_assert(std::is_same_v<decltype(result), Result<Owned<Form>>>,
                                  "an asynchronous operation answers its declared result or an "
                                  "error");
                    if (result.ok()) {
                        w.reserve(1 + encoded_size(Form{}, result.value()));
                        w.byte(wire::reply::success);
                        put(w, Form{}, result.value());
                        return;
                    }
                }
                w.byte(wire::reply::error);
                w.text(result.error());
            }

          private:
            OwnedBuffer buffer_;
            Arguments args_;
        };
        auto args = decode(r);
        return std::make_unique<Task>(std::move(buffer), std::move(args));
    }

    // A synchronous call, to its end; the job reference goes back after the reply is built.
    static void run_sync(Reader& r, Writer& w) {
        Arguments args = decode(r);
        auto value = run(args);
        static_assert(std::is_same_v<decltype(value), Owned<Form>>,
                      "a synchronous operation answers its declared result and never an error");
        w.reserve(1 + encoded_size(Form{}, value));
        w.byte(wire::reply::success);
        put(w, Form{}, value);
    }
};

struct Entry {
    int32_t id;
    const char* name;  // debug label
    wire::Kind kind;
    std::unique_ptr<Work> (*decode_async)(OwnedBuffer, Reader&);
    void (*run_sync)(Reader&, Writer&);
};

template <typename Op, auto Fn>
constexpr Entry entry() {
    using C = Call<Op, Fn>;
    if constexpr (Op::kind == wire::Kind::async) {
        return Entry{Op::id, Op::name.data(), Op::kind, &C::decode_async, nullptr};
    } else {
        return Entry{Op::id, Op::name.data(), Op::kind, nullptr, &C::run_sync};
    }
}

#define MONTARO_FFI_ENTRY(op_id, op_name, op_kind, R, ARGS) \
    entry<wire::operation::op_name, &api::op_name>(),
#define MONTARO_FFI_NO_ARG(arg_name, F)
constexpr Entry kEntries[] = {MONTARO_WIRE_OPERATIONS(MONTARO_FFI_ENTRY, MONTARO_FFI_NO_ARG)};
#undef MONTARO_FFI_ENTRY
#undef MONTARO_FFI_NO_ARG

const Entry* find_entry(int32_t op, wire::Kind kind) {
    for (const Entry& e : kEntries) {
        if (e.id == op && e.kind == kind) return &e;
    }
    return nullptr;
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
    r.bytes[0] = wire::reply::fault;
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
        w.byte(wire::reply::fault);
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

void run_queued(int64_t port, std::unique_ptr<Work> work, Writer& w) noexcept {
    w.data().clear();
    try {
        work->run(w);
    } catch (...) {
        fault_reply(w, std::current_exception());
    }
    // The arguments go, and with them any job reference still held, before App sees the reply.
    work.reset();
    post(port, w);
    // A rare reply far larger than a project's does not keep its memory.
    if (w.data().capacity() > kKeptReplyCapacity) w.data() = std::string();
}

void dispatch_async(int32_t op, int64_t port, uint8_t* buf, int32_t cap, int32_t len) noexcept {
    try {
        Runtime& runtime = Runtime::get();
        std::unique_ptr<Work> work;
        {
            OwnedBuffer owned(buf);
            Reader r = checked_reader(buf, cap, len);
            const Entry* entry = find_entry(op, wire::Kind::async);
            if (entry == nullptr) {
                throw std::invalid_argument("Unknown asynchronous operation id " +
                                            montaro::decimal(op) + ".");
            }
            work = entry->decode_async(std::move(owned), r);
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
        OwnedBuffer owned(buf);
        Reader r = checked_reader(buf, cap, len);
        const Entry* entry = find_entry(op, wire::Kind::sync);
        if (entry == nullptr) {
            throw std::invalid_argument("Unknown synchronous operation id " +
                                        montaro::decimal(op) + ".");
        }
        entry->run_sync(r, w);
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

namespace {

// Every argument buffer carries kArgumentPadding bytes past its capacity, so that any text in
// it can be parsed where it lies; they are zeroed so that nothing reads undefined bytes.
uint8_t* padded(uint8_t* buf, int32_t cap) noexcept {
    if (buf != nullptr) std::memset(buf + cap, 0, api::kArgumentPadding);
    return buf;
}

}  // namespace

uint8_t* buffer_new(int32_t cap) noexcept {
    if (cap < 0) return nullptr;
    return padded(
        static_cast<uint8_t*>(std::malloc(static_cast<size_t>(cap) + api::kArgumentPadding)), cap);
}

uint8_t* buffer_resize(uint8_t* buf, int32_t new_cap) noexcept {
    if (new_cap < 0) return nullptr;
    return padded(static_cast<uint8_t*>(
                      std::realloc(buf, static_cast<size_t>(new_cap) + api::kArgumentPadding)),
                  new_cap);
}

void reply_free(uint8_t* ptr, int32_t) noexcept {
    if (ptr == kPlaceholderFault) return;
    std::free(ptr);
}

}  // namespace montaro_ffi
