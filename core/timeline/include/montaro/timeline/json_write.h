#pragma once
// Compact JSON writing: no white space, keys in the order they are written, strings escaped only
// where JSON requires it (the quote, the backslash and control characters below 0x20).
//
//     std::string text;
//     json::JsonWriter w(text);
//     w.begin_object();
//     w.key("version");
//     w.integer(1);
//     w.end_object();

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "montaro/base/number_text.h"
#include "montaro/timeline/project.h"

namespace montaro_timeline::json {

// Appends to a caller's string; commas and colons are placed by the writer.
class JsonWriter {
  public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void begin_object() {
        separate();
        out_.push_back('{');
        first_ = true;
    }
    void end_object() {
        out_.push_back('}');
        first_ = false;
    }
    void begin_array() {
        separate();
        out_.push_back('[');
        first_ = true;
    }
    void end_array() {
        out_.push_back(']');
        first_ = false;
    }
    // The key of the next member; the value follows with one of the calls below.
    void key(std::string_view k) {
        separate();
        append_string(k);
        out_.push_back(':');
        first_ = true;
    }
    void string(std::string_view s) {
        separate();
        append_string(s);
    }
    template <std::integral T>
    requires(!std::same_as<T, bool>) void integer(T v) {
        separate();
        out_.append(montaro::decimal(v));
    }
    void boolean(bool b) {
        separate();
        out_.append(b ? std::string_view("true") : std::string_view("false"));
    }
    void null() {
        separate();
        out_.append("null");
    }

  private:
    void separate() {
        if (!first_) out_.push_back(',');
        first_ = false;
    }
    void append_string(std::string_view s);

    std::string& out_;
    bool first_ = true;
};

void write(JsonWriter& w, Transition v);
void write(JsonWriter& w, ExportAspect v);
void write(JsonWriter& w, OverlayKind v);

void write(JsonWriter& w, const Source& v);
void write(JsonWriter& w, const Audio& v);
void write(JsonWriter& w, const Clip& v);
void write(JsonWriter& w, const AudioRange& v);
void write(JsonWriter& w, const AudioEffects& v);
void write(JsonWriter& w, const AudioTrack& v);
void write(JsonWriter& w, const Overlay& v);
void write(JsonWriter& w, const Marker& v);
void write(JsonWriter& w, const Project& v);

// The compact text of one record.
template <typename T>
std::string to_json(const T& v) {
    std::string text;
    JsonWriter w(text);
    write(w, v);
    return text;
}

}  // namespace montaro_timeline::json
