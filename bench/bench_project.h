/*
 * Builds one deterministic project in memory, encodes it to text once, and lets benchmarks parse
 * and edit that text repeatedly. The byte helpers stack up: checksummed chunks form an image,
 * base64 turns the image into an overlay's text, and the overlays supply most of the project's
 * size. The encoded text is a function-local static, so the first caller pays for building it and
 * later callers share the same string. The edit helpers parse a fresh project from it on each
 * call, so no edit carries over into the next measurement.
 */
#pragma once
// The near-2 MiB benchmark project (128 clips, 24 audio tracks, 16 overlays carrying large
// valid PNGs, 100 markers), shared by the benchmarks that measure whole-project calls.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "montaro/timeline/edit.h"
#include "montaro/timeline/project.h"

namespace montaro_bench {

using namespace montaro_timeline;

inline uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc = 0) {
    // Built on the first call and then reused; entry n is the remainder after shifting byte n
    // through eight steps, lowest bit first.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    // Inverting on entry and again on return lets a finished result be passed back as crc to
    // continue over more bytes.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

inline void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline void put_chunk(std::vector<uint8_t>& out, const char* type,
                      const std::vector<uint8_t>& data) {
    put_be32(out, static_cast<uint32_t>(data.size()));
    // Taken after the length is written, so the checksum covers the type and data but not the
    // length field. The type must have at least four characters.
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, crc32(out.data() + start, out.size() - start));
}

// A complete RGBA PNG whose image data is stored (uncompressed) deflate, so every byte of the
// file is meaningful and the text does not shrink to nothing.
inline std::vector<uint8_t> make_png(uint32_t side, uint32_t seed) {
    std::vector<uint8_t> raw;
    uint32_t state = seed;
    for (uint32_t y = 0; y < side; ++y) {
        raw.push_back(0);  // filter: none
        for (uint32_t x = 0; x < side * 4; ++x) {
            // Unsigned wrap-around is intended. The top byte is used because the low bits of such
            // a generator repeat after short periods. The same seed gives the same image.
            state = state * 1664525u + 1013904223u;
            raw.push_back(static_cast<uint8_t>(state >> 24));
        }
    }
    std::vector<uint8_t> z = {0x78, 0x01};
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        // Reducing at each step keeps both sums below 65521, so they fit 16 bits each when packed
        // into the big-endian trailer below.
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    // A stored block's length field has 16 bits, hence the 65535 limit. For side 150, raw holds
    // 150 * (1 + 600) = 90150 bytes and is split into blocks of 65535 and 24615.
    for (size_t pos = 0; pos < raw.size();) {
        const size_t n = std::min<size_t>(65535, raw.size() - pos);
        // The final-block flag is the lowest bit; the zero bits above it select a stored block and
        // pad to the byte boundary.
        z.push_back(pos + n == raw.size() ? 1 : 0);
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        // The length is repeated as its complement, low byte first: 24615 is written as 27 60 and
        // then D8 9F in hex.
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + pos, raw.begin() + pos + n);
        pos += n;
    }
    put_be32(z, (b << 16) | a);

    std::vector<uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, side);
    put_be32(ihdr, side);
    // Eight bits per channel, colour type 6 (RGBA), then the standard compression and filter
    // methods and no interlacing.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    put_chunk(png, "IHDR", ihdr);
    put_chunk(png, "IDAT", z);
    put_chunk(png, "IEND", {});
    return png;
}

inline std::string base64(const std::vector<uint8_t>& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Adding to i rather than subtracting from size() avoids unsigned underflow for inputs shorter
    // than three bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v =
            (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two leftover bytes are padded with zero bits to a full group. A single FF byte
        // gives indexes 63 and 48, so the output is "/w==".
        uint32_t v = uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

inline Project make_project() {
    Project p;
    p.export_name = "Benchmark project";
    p.export_video_bitrate = 12'000'000;
    p.export_aspect = ExportAspect::landscape;
    p.first_import_aspect = ExportAspect::landscape;
    for (int i = 0; i < 128; ++i) {
        Clip c;
        c.source = Source{"/Users/someone/Movies/Holiday/clip_" + std::to_string(i) + ".mov",
                          "clip_" + std::to_string(i) + ".mov",
                          std::string("bookmark-") + std::to_string(i * 7919)};
        c.length_ms = 60'000;
        c.in_ms = 1'000;
        c.out_ms = 11'000;
        c.proxy_required = i % 3 == 0;
        c.transition_out = static_cast<Transition>(i % kTransitionCount);
        if (i % 4 == 0) {
            c.audio = Audio{Source{"/Users/someone/Music/a" + std::to_string(i) + ".m4a",
                                   "a" + std::to_string(i) + ".m4a", std::nullopt},
                            80, false, 500};
        }
        p.clips.push_back(std::move(c));
    }
    for (int i = 0; i < 24; ++i) {
        AudioTrack t;
        t.source = Source{"/Users/someone/Music/track_" + std::to_string(i) + ".m4a",
                          "track_" + std::to_string(i) + ".m4a", std::nullopt};
        t.volume = 90;
        t.start_ms = static_cast<uint64_t>(i) * 10'000;
        // The first eight tracks leave the range unset, so both forms of the optional field occur.
        if (i >= 8) t.source_range = AudioRange{1'000, 10'000};
        if (i % 5 == 0) t.effects = AudioEffects{-3, 2, 1, 10, 6, true};
        p.audio_tracks.push_back(std::move(t));
    }
    for (int i = 0; i < 16; ++i) {
        Overlay o;
        o.kind = static_cast<OverlayKind>(i % 3);
        // The multi-byte UTF-8 character and the line break make the text more than plain ASCII.
        o.label = "Title \xE2\x80\x94 number " + std::to_string(i) + "\nsecond line";
        // Each image is 90223 bytes, or 120300 base64 characters, so the sixteen overlays
        // contribute about 1.92 million characters. Changing the side length shifts the
        // benchmark's size roughly with its square. The differing seeds keep the images distinct.
        o.png = base64(make_png(150, static_cast<uint32_t>(i + 1)));
        o.start_ms = static_cast<uint64_t>(i) * 60'000;
        // Starts are 60 s apart and each overlay lasts 30 s, so no two overlap.
        o.end_ms = o.start_ms + 30'000;
        o.x = 10;
        o.y = 80;
        o.width = 40;
        if (i % 2 == 0) o.height = 20;
        o.rotation = -15;
        p.overlays.push_back(std::move(o));
    }
    for (int i = 0; i < 100; ++i) {
        p.markers.push_back(
            Marker{"Marker " + std::to_string(i), static_cast<uint64_t>(i) * 12'000});
    }
    p.cursor_ms = 500'000;
    return p;
}

inline const std::string& project_text() {
    static const std::string text = [] {
        auto encoded = make_project().encode();
        // The text must survive its own parser before anything is timed; otherwise the process
        // aborts, since figures from a rejected project would mean nothing.
        if (!encoded.ok() || !Project::parse(*encoded).ok()) {
            std::fprintf(
                stderr, "benchmark project is invalid: %s\n",
                encoded.ok() ? Project::parse(*encoded).error().c_str() : encoded.error().c_str());
            std::abort();
        }
        return *encoded;
    }();
    return text;
}

// The edit every whole-call benchmark sends.
inline constexpr std::string_view kTrimEdit = R"({"op":"trim","index":3,"in_ms":100,"out_ms":900})";

inline void set_project_bytes(benchmark::State& state) {
    // Counts the input text once per iteration, so the rate reflects project size rather than the
    // total bytes read and written.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(project_text().size()));
    state.counters["project_bytes"] = static_cast<double>(project_text().size());
}

// One whole edit call made in process, as the engine makes it: project in, edit read and
// applied, project text and duration out. Answers why it failed, or nothing.
inline std::optional<std::string> edit_once() {
    // Parsing is part of the measured work, and it gives each call its own project to modify while
    // the shared text stays unchanged.
    auto p = Project::parse(project_text());
    auto edit = Edit::parse(kTrimEdit);
    if (!p.ok() || !edit.ok()) return std::string("parse failed");
    auto applied = p->apply(std::move(*edit));
    if (!applied.ok()) return applied.error();
    auto out = p->encode();
    uint64_t duration = p->duration();
    // Keeps the compiler from discarding the encoding and duration work, whose results are
    // otherwise unused.
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(duration);
    return std::nullopt;
}

inline void edit_round_trips(benchmark::State& state) {
    for (auto _ : state) {
        if (auto failed = edit_once()) {
            state.SkipWithError(failed->c_str());
            // Marking the run as skipped does not leave a range-based loop, so the break is
            // needed.
            break;
        }
    }
    // Runs after the loop, when the iteration count it multiplies by is final.
    set_project_bytes(state);
}

}  // namespace montaro_bench
