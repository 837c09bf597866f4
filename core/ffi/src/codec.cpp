#include "codec.h"

#include <simdjson.h>

#include <charconv>
#include <limits>

namespace montaro_ffi {

namespace {

template <typename T>
std::string count_text(T n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    (void)ec;
    return std::string(buf, end);
}

}  // namespace

const uint8_t* Reader::take(size_t n, const char* what) {
    if (n > size_ - pos_) {
        throw MalformedCall(std::string("Malformed call: ") + what + " needs " + count_text(n) +
                            " bytes at offset " + count_text(pos_) + ", " +
                            count_text(size_ - pos_) + " left.");
    }
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
}

int32_t Reader::length() {
    auto v = static_cast<int32_t>(load<uint32_t>("length"));
    if (v < 0) throw MalformedCall("Malformed call: negative length " + count_text(v) + ".");
    return v;
}

std::string Reader::text() {
    auto n = static_cast<size_t>(length());
    const char* p = reinterpret_cast<const char*>(take(n, "text"));
    if (!simdjson::validate_utf8(p, n)) throw MalformedCall("Malformed call: text is not UTF-8.");
    return std::string(p, n);
}

std::optional<std::string> Reader::optional_text() {
    if (byte() == 0) return std::nullopt;
    return text();
}

void Reader::finish() const {
    if (pos_ != size_) {
        throw MalformedCall("Malformed call: " + count_text(size_ - pos_) +
                            " bytes left after the last argument.");
    }
}

void Writer::text(std::string_view s) {
    bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void Writer::bytes(const uint8_t* p, size_t n) {
    if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::length_error("A reply value does not fit a 32-bit length.");
    }
    i32(static_cast<int32_t>(n));
    out_.append(reinterpret_cast<const char*>(p), n);
}

}  // namespace montaro_ffi
