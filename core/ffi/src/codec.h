#pragma once
// The byte forms of call arguments and replies: little-endian integers, texts and byte lists
// behind a signed 32-bit length, optional values behind a presence byte.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace montaro_ffi {

// A malformed call: the reader stopped before any operation ran.
class MalformedCall : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads one call's arguments; never looks past the used length.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return *take(1, "byte"); }
    bool boolean() { return byte() != 0; }
    uint32_t u32() { return load<uint32_t>("u32"); }
    uint64_t u64() { return load<uint64_t>("u64"); }

    // A text: length, then that many bytes of valid UTF-8.
    std::string text();
    // A presence byte, then the text when present.
    std::optional<std::string> optional_text();

    // Every byte of the call must have been read.
    void finish() const;

    size_t position() const { return pos_; }

  private:
    const uint8_t* take(size_t n, const char* what);
    int32_t length();

    template <typename T>
    T load(const char* what) {
        const uint8_t* p = take(sizeof(T), what);
        T v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
        return v;
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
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
    void optional_text(const std::optional<std::string>& s) {
        byte(s ? 1 : 0);
        if (s) text(*s);
    }

    std::string& data() { return out_; }
    const std::string& data() const { return out_; }
    size_t size() const { return out_.size(); }

  private:
    template <typename T>
    void store(T v) {
        char b[sizeof(T)];
        for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        out_.append(b, sizeof(T));
    }

    std::string out_;
};

}  // namespace montaro_ffi
