#pragma once
// The byte forms of call arguments and replies: little-endian integers, texts and byte lists
// behind a signed 32-bit length, optional values behind a presence byte. `read` and `put` follow
// the forms of the declaration in montaro/engine_operations.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "montaro/engine_operations.h"
#include "montaro/ffi/api.h"

namespace montaro_ffi {

// A malformed call: the reader stopped before any operation ran.
class MalformedCall : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The malformed call of a text argument that is not UTF-8.
void require_utf8(std::string_view text);

// Reads one call's arguments; never looks past the used length.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return *take(1, "byte"); }
    bool boolean() { return byte() != 0; }
    uint32_t u32() { return montaro::wire::load_le<uint32_t>(take(4, "u32")); }
    uint64_t u64() { return montaro::wire::load_le<uint64_t>(take(8, "u64")); }

    // A text: length, then that many bytes of valid UTF-8, seen where it lies in the buffer.
    std::string_view text();
    // The same, but not yet checked for UTF-8: its operation parses it where it lies, and the
    // parse checks every byte anyway. Should a later argument be malformed, the call's answer
    // is still the one that a check here would have given first (`check_deferred`).
    std::string_view text_checked_by_parse();
    // Throws for the first text taken unchecked that is not UTF-8.
    void check_deferred() const;

    // Every byte of the call must have been read.
    void finish() const;

    size_t position() const { return pos_; }

  private:
    const uint8_t* take(size_t n, const char* what);
    int32_t length();
    std::string_view unchecked_text();

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    std::vector<std::string_view> unchecked_;
};

// Builds one reply (or, in tests and the client side, one call) into a single byte string.
class Writer {
  public:
    void reserve(size_t n) { out_.reserve(n); }
    void byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void boolean(bool v) { byte(v ? 1 : 0); }
    void u32(uint32_t v) { store(v); }
    void u64(uint64_t v) { store(v); }
    void i32(int32_t v) { store(static_cast<uint32_t>(v)); }
    // Texts and byte lists longer than a signed 32-bit length cannot cross the boundary.
    void text(std::string_view s);
    void bytes(const uint8_t* p, size_t n);

    std::string& data() { return out_; }
    const std::string& data() const { return out_; }
    size_t size() const { return out_.size(); }

  private:
    template <typename T>
    void store(T v) {
        char b[sizeof(T)];
        montaro::wire::store_le(reinterpret_cast<uint8_t*>(b), v);
        out_.append(b, sizeof(T));
    }

    std::string out_;
};

// ---------------------------------------------------------------------------------------------
// Values by form. Read values are views into the argument buffer where the form is a text;
// records are read into the engine's own (owning) structs.

namespace wire = montaro::wire;

// What `read` gives for a form: the owned value, except a view for a text.
template <typename F>
struct ReadValue {
    using type = Owned<F>;
};
template <>
struct ReadValue<wire::Text> {
    using type = std::string_view;
};
template <typename T>
struct ReadValue<wire::Optional<T>> {
    using type = std::optional<typename ReadValue<T>::type>;
};

// The forms that nest other forms, declared first so that each finds the others.
template <typename T>
typename ReadValue<wire::Optional<T>>::type read(Reader& r, wire::Optional<T>);
template <typename R>
Owned<wire::Record<R>> read(Reader& r, wire::Record<R>);
template <typename T>
size_t encoded_size(wire::Optional<T>, const Owned<wire::Optional<T>>& v);
template <typename R>
size_t encoded_size(wire::Record<R>, const Owned<wire::Record<R>>& v);
template <typename T>
void put(Writer& w, wire::Optional<T>, const Owned<wire::Optional<T>>& v);
template <typename R>
void put(Writer& w, wire::Record<R>, const Owned<wire::Record<R>>& v);

inline uint8_t read(Reader& r, wire::Byte) {
    return r.byte();
}
inline bool read(Reader& r, wire::Bool) {
    return r.boolean();
}
inline uint32_t read(Reader& r, wire::U32) {
    return r.u32();
}
inline uint64_t read(Reader& r, wire::U64) {
    return r.u64();
}
inline std::string_view read(Reader& r, wire::Text) {
    return r.text();
}
template <typename T>
typename ReadValue<wire::Optional<T>>::type read(Reader& r, wire::Optional<T>) {
    if (r.byte() == wire::kAbsent) return std::nullopt;
    return read(r, T{});
}
template <typename R>
Owned<wire::Record<R>> read(Reader& r, wire::Record<R>) {
    Owned<wire::Record<R>> v;
    records::visit_fields(v, [&r](auto form, auto& field) {
        field = Owned<decltype(form)>(read(r, form));
    });
    return v;
}

inline size_t encoded_size(wire::None, const montaro::Unit&) {
    return 0;
}
inline size_t encoded_size(wire::Byte, uint8_t) {
    return 1;
}
inline size_t encoded_size(wire::Bool, bool) {
    return 1;
}
inline size_t encoded_size(wire::U32, uint32_t) {
    return 4;
}
inline size_t encoded_size(wire::U64, uint64_t) {
    return 8;
}
inline size_t encoded_size(wire::Text, std::string_view s) {
    return wire::kLengthBytes + s.size();
}
inline size_t encoded_size(wire::Bytes, const std::vector<uint8_t>& b) {
    return wire::kLengthBytes + b.size();
}
inline size_t encoded_size(wire::Job, uintptr_t) {
    return 8 + 4;
}
template <typename T>
size_t encoded_size(wire::Optional<T>, const Owned<wire::Optional<T>>& v) {
    return 1 + (v ? encoded_size(T{}, *v) : 0);
}
template <typename R>
size_t encoded_size(wire::Record<R>, const Owned<wire::Record<R>>& v) {
    size_t n = 0;
    records::visit_fields(v, [&n](auto form, const auto& field) {
        n += encoded_size(form, field);
    });
    return n;
}

inline void put(Writer&, wire::None, const montaro::Unit&) {}
inline void put(Writer& w, wire::Byte, uint8_t v) {
    w.byte(v);
}
inline void put(Writer& w, wire::Bool, bool v) {
    w.boolean(v);
}
inline void put(Writer& w, wire::U32, uint32_t v) {
    w.u32(v);
}
inline void put(Writer& w, wire::U64, uint64_t v) {
    w.u64(v);
}
inline void put(Writer& w, wire::Text, std::string_view s) {
    w.text(s);
}
inline void put(Writer& w, wire::Bytes, const std::vector<uint8_t>& b) {
    w.bytes(b.data(), b.size());
}
// A TimelineView made from a project, whose text is encoded where it lies in the reply. On an
// encoding message the writer holds a partial reply, which the caller replaces.
montaro::Status put(Writer& w, wire::Record<wire::record::TimelineView>, const api::ProjectView& v);

// A returned job: its handle id, then the size hint for App's holder of the handle.
inline void put(Writer& w, wire::Job, uintptr_t id) {
    w.u64(id);
    w.i32(wire::kJobSizeHint);
}
template <typename T>
void put(Writer& w, wire::Optional<T>, const Owned<wire::Optional<T>>& v) {
    w.byte(v ? wire::kPresent : wire::kAbsent);
    if (v) put(w, T{}, *v);
}
template <typename R>
void put(Writer& w, wire::Record<R>, const Owned<wire::Record<R>>& v) {
    records::visit_fields(v, [&w](auto form, const auto& field) { put(w, form, field); });
}

}  // namespace montaro_ffi
