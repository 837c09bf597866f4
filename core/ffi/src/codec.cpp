/*
 * Reads call arguments from a byte buffer and writes reply values behind 32-bit lengths. All reads
 * go through `take`, which checks the bounds and moves the position, and bad input throws
 * `MalformedCall`. Texts are views into the buffer, so the buffer must outlive them.
 */
#include "codec.h"

#include <simdjson.h>

#include <limits>

#include "montaro/base/number_text.h"

namespace montaro_ffi {

using montaro::decimal;

const uint8_t* Reader::take(size_t n, const char* what) {
    // Compared with what is left, because `pos_ + n` could overflow. With 10 bytes, position 8 and
    // `n` of 4, only 2 are left and the call is refused.
    if (n > size_ - pos_) {
        throw MalformedCall(std::string("Malformed call: ") + what + " needs " + decimal(n) +
                            " bytes at offset " + decimal(pos_) + ", " + decimal(size_ - pos_) +
                            " left.");
    }
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
}

int32_t Reader::length() {
    auto v = montaro::wire::load_le<int32_t>(take(montaro::wire::kLengthBytes, "length"));
    // Caught before the cast to `size_t` would turn it into a huge count.
    if (v < 0) throw MalformedCall("Malformed call: negative length " + decimal(v) + ".");
    return v;
}

void require_utf8(std::string_view text) {
    if (!simdjson::validate_utf8(text.data(), text.size())) {
        throw MalformedCall("Malformed call: text is not UTF-8.");
    }
}

std::string_view Reader::unchecked_text() {
    auto n = static_cast<size_t>(length());
    return std::string_view(reinterpret_cast<const char*>(take(n, "text")), n);
}

std::string_view Reader::text() {
    std::string_view t = unchecked_text();
    require_utf8(t);
    return t;
}

std::string_view Reader::text_checked_by_parse() {
    return unchecked_.emplace_back(unchecked_text());
}

void Reader::check_deferred() const {
    // Checks in reading order, so the earliest bad text throws.
    for (std::string_view t : unchecked_) require_utf8(t);
}

void Reader::finish() const {
    if (pos_ != size_) {
        throw MalformedCall("Malformed call: " + decimal(size_ - pos_) +
                            " bytes left after the last argument.");
    }
}

void Writer::text(std::string_view s) {
    bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void Writer::bytes(const uint8_t* p, size_t n) {
    // Tested before anything is written, so a refused value leaves the reply unchanged.
    if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::length_error("A reply value does not fit a 32-bit length.");
    }
    i32(static_cast<int32_t>(n));
    out_.append(reinterpret_cast<const char*>(p), n);
}

namespace {
constexpr bool is_field(const wire::FieldDecl& f, std::string_view name, wire::Form form) {
    return f.name == name && f.shape.form == form && !f.shape.optional;
}
}  // namespace

montaro::Status put(Writer& w, wire::Record<wire::record::TimelineView>,
                    const api::ProjectView& v) {
    constexpr auto& fields = wire::record::TimelineView::fields;
    static_assert(std::size(fields) == 2 && is_field(fields[0], "project_json", wire::Form::text) &&
                      is_field(fields[1], "duration_ms", wire::Form::u64),
                  "the fields of a TimelineView, in wire order");
    std::string& out = w.data();
    const size_t length_at = out.size();
    // Holds the place of the length, which is known only after encoding.
    w.i32(0);
    MONTARO_TRY(v.project.encode_into(out));
    // At most 2 MiB: the encoding refuses a longer text.
    const auto length = static_cast<uint32_t>(out.size() - length_at - wire::kLengthBytes);
    // The place is kept as an offset because encoding may move the string's memory.
    wire::store_le(reinterpret_cast<uint8_t*>(out.data() + length_at), length);
    w.u64(v.project.duration());
    return montaro::ok();
}

}  // namespace montaro_ffi
