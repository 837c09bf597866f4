#pragma once
// Reading JSON texts into records.
//
// simdjson checks the text itself (one value, JSON white space around it, string escapes and
// surrogate pairs, raw control characters, UTF-8); these helpers add the rules that simdjson
// leaves to its callers: nesting of at most 127 levels, each declared key at most once per
// object, `null` only for optional keys, integers without fraction or exponent and within the
// width of their field, enumerations by their exact names.
//
// Every reader answers false on failure and carries no message: the caller substitutes its
// own fixed sentence. After a failure the output record holds no meaningful value.
//
// Reading an object of some record:
//
//     static constexpr std::array<std::string_view, 2> kKeys = {"label", "position_ms"};
//     json::Fields<2> f;
//     return f.collect(value, kKeys) && f.required(0, out.label) && f.required(1, out.position_ms);

#include <simdjson.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "montaro/timeline/project.h"

namespace montaro_timeline::json {

using Element = simdjson::dom::element;
using Object = simdjson::dom::object;
using Array = simdjson::dom::array;

// Bytes past a text's end that `Document::parse_padded` may read (never interprets).
inline constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;

// Arrays and objects nested this deep are read; one level more fails (the outermost counts).
inline constexpr size_t kMaxDepth = 127;

// One parsed text. It borrows one of this thread's reused parsers (and its padded input buffer)
// for as long as it lives, so a second document may be parsed while the first is still in use,
// as when a journal record holds a project text. Strings and elements read from the document
// are views into the parser and stay valid only while the document lives.
class Document {
  public:
    Document();
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Parses the whole text as exactly one JSON value with only JSON white space around it.
    bool parse(std::string_view text);
    // The same, reading the text where it lies: at least kPadding bytes of the caller's buffer
    // must follow it. Saves copying a large text into the parser.
    bool parse_padded(std::string_view text);
    // The value of the last successful parse.
    Element root() const { return root_; }

  private:
    simdjson::dom::parser* parser_;
    Element root_;
};

// ---- Values -------------------------------------------------------------------------------

bool is_null(Element v);

// An integer field: a JSON number written without fraction or exponent, inside T's range.
template <std::integral T>
requires(!std::same_as<T, bool>) bool read(Element v, T& out) {
    int64_t i;
    uint64_t u;
    switch (v.type()) {
        case simdjson::dom::element_type::INT64:
            if (v.get_int64().get(i) != simdjson::SUCCESS) return false;
            if constexpr (std::is_signed_v<T>) {
                if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
                    return false;
                }
            } else {
                if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) {
                    return false;
                }
            }
            out = static_cast<T>(i);
            return true;
        case simdjson::dom::element_type::UINT64:
            // simdjson uses this type only above the signed 64-bit range.
            if constexpr (std::is_signed_v<T>) {
                return false;
            } else {
                if (v.get_uint64().get(u) != simdjson::SUCCESS) return false;
                if (u > std::numeric_limits<T>::max()) return false;
                out = static_cast<T>(u);
                return true;
            }
        default:
            return false;  // doubles (fraction or exponent) and every other JSON type
    }
}

bool read(Element v, bool& out);
bool read(Element v, std::string& out);
// A view into the document; valid while the document lives.
bool read(Element v, std::string_view& out);

bool read(Element v, Transition& out);
bool read(Element v, ExportAspect& out);
bool read(Element v, OverlayKind& out);

bool read(Element v, Source& out);
bool read(Element v, Audio& out);
bool read(Element v, Clip& out);
bool read(Element v, AudioRange& out);
bool read(Element v, AudioEffects& out);
bool read(Element v, AudioTrack& out);
bool read(Element v, Overlay& out);
bool read(Element v, Marker& out);
bool read(Element v, Project& out);

// A JSON array whose every element reads as T.
template <typename T>
bool read(Element v, std::vector<T>& out) {
    Array arr;
    if (v.get_array().get(arr) != simdjson::SUCCESS) return false;
    out.clear();
    out.reserve(arr.size());
    for (Element e : arr) {
        out.emplace_back();
        if (!read(e, out.back())) return false;
    }
    return true;
}

// ---- Objects ------------------------------------------------------------------------------

// The values of an object's declared keys, gathered in one walk over its pairs. N <= 64.
template <size_t N>
class Fields {
    static_assert(N >= 1 && N <= 64);

  public:
    // Walks the object once. A declared key that occurs twice fails; any other key is skipped
    // with its whole value. A value that is not an object fails.
    bool collect(Element v, const std::array<std::string_view, N>& keys) {
        Object obj;
        if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
        return collect(obj, keys);
    }
    bool collect(Object obj, const std::array<std::string_view, N>& keys) {
        present_ = 0;
        for (auto field : obj) {
            for (size_t i = 0; i < N; ++i) {
                if (field.key == keys[i]) {
                    const uint64_t bit = uint64_t{1} << i;
                    if (present_ & bit) return false;
                    present_ |= bit;
                    values_[i] = field.value;
                    break;
                }
            }
        }
        return true;
    }

    bool has(size_t i) const { return (present_ >> i) & 1; }
    // The value of declared key i; only meaningful when has(i).
    Element operator[](size_t i) const { return values_[i]; }

    // Present and not null, and readable as T.
    template <typename T>
    bool required(size_t i, T& out) const {
        return has(i) && !is_null(values_[i]) && read(values_[i], out);
    }
    // Missing or null is none; anything else must read as T.
    template <typename T>
    bool optional(size_t i, std::optional<T>& out) const {
        if (!has(i) || is_null(values_[i])) {
            out.reset();
            return true;
        }
        return read(values_[i], out.emplace());
    }
    // Missing gives the default; null fails; anything else must read as T.
    template <typename T, typename D>
    bool defaulted(size_t i, T& out, D&& fallback) const {
        if (!has(i)) {
            out = std::forward<D>(fallback);
            return true;
        }
        return !is_null(values_[i]) && read(values_[i], out);
    }

  private:
    std::array<Element, N> values_{};
    uint64_t present_ = 0;
};

// ---- Whole texts --------------------------------------------------------------------------

// Parses a whole text and reads its one value as T.
template <typename T>
bool read_text(std::string_view text, T& out) {
    Document doc;
    return doc.parse(text) && read(doc.root(), out);
}

// The same, parsing the text where it lies: kPadding readable bytes must follow it.
template <typename T>
bool read_padded_text(std::string_view text, T& out) {
    Document doc;
    return doc.parse_padded(text) && read(doc.root(), out);
}

}  // namespace montaro_timeline::json
