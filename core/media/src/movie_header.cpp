// Walking the boxes of a QuickTime/MP4 file to its first video track, and the length that
// ffprobe reports for that track, computed the way ffmpeg's mov demuxer and ffprobe compute it.

#include "montaro/media/movie_header.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <span>
#include <string_view>
#include <vector>

#include "montaro/media/probe.h"

namespace montaro_media {
namespace {

using Bytes = std::span<const uint8_t>;

constexpr uint64_t kMovieBoxCap = 64ull << 20;  // a header this large is no file of ours
constexpr int kTopLevelCap = 1024;              // boxes beside the movie box
constexpr uint64_t kValueCap = 1ull << 62;      // durations, sums and counts stay below
constexpr uint32_t kEditRateOne = 0x00010000;   // 1.0 in 16.16 fixed point
constexpr uint32_t kSideCap = 8192;             // the probe's limit for width and height

constexpr uint32_t box_type(std::string_view name) {
    return static_cast<uint32_t>(static_cast<uint8_t>(name[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(name[3]));
}

uint32_t be32(Bytes b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | static_cast<uint32_t>(b[at + 3]);
}

uint64_t be64(Bytes b, size_t at) {
    return static_cast<uint64_t>(be32(b, at)) << 32 | be32(b, at + 4);
}

uint16_t be16(Bytes b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

struct Header {
    uint32_t type = 0;
    uint64_t header = 0;  // 8, or 16 with a 64-bit size
    uint64_t size = 0;    // header included
};

// The box header at the start of `head` (its first up to 16 bytes), `room` bytes before the end
// of its parent. A size of 1 means a 64-bit size follows the type; 0 means "to the end of the
// parent". Nullopt for a size shorter than its own header or reaching past the parent.
std::optional<Header> read_header(Bytes head, uint64_t room) {
    if (room < 8 || head.size() < 8) return std::nullopt;
    Header h{be32(head, 4), 8, be32(head, 0)};
    if (h.size == 1) {
        if (room < 16 || head.size() < 16) return std::nullopt;
        h.header = 16;
        h.size = be64(head, 8);
    } else if (h.size == 0) {
        h.size = room;
    }
    if (h.size < h.header || h.size > room) return std::nullopt;
    return h;
}

struct Box {
    uint32_t type = 0;
    Bytes body;
};

// The boxes directly inside `parent`, which they must fill exactly.
std::optional<std::vector<Box>> children(Bytes parent) {
    std::vector<Box> boxes;
    size_t at = 0;
    while (at < parent.size()) {
        const Bytes rest = parent.subspan(at);
        const auto h = read_header(rest.first(std::min<size_t>(16, rest.size())), rest.size());
        if (!h) return std::nullopt;
        boxes.push_back(Box{h->type, rest.subspan(h->header, h->size - h->header)});
        at += h->size;
    }
    return boxes;
}

size_t count(const std::vector<Box>& boxes, uint32_t type) {
    return static_cast<size_t>(
        std::count_if(boxes.begin(), boxes.end(), [type](const Box& b) { return b.type == type; }));
}

// The one box of `type` among `boxes`; nullopt when there is none or more than one.
std::optional<Bytes> only(const std::vector<Box>& boxes, uint32_t type) {
    if (count(boxes, type) != 1) return std::nullopt;
    return std::find_if(boxes.begin(), boxes.end(), [type](const Box& b) { return b.type == type; })
        ->body;
}

// The children of the one box of `type` among `boxes`.
std::optional<std::vector<Box>> open_only(const std::vector<Box>& boxes, uint32_t type) {
    const auto body = only(boxes, type);
    if (!body) return std::nullopt;
    return children(*body);
}

bool before(const std::vector<Box>& boxes, uint32_t first, uint32_t second) {
    for (const Box& b : boxes) {
        if (b.type == first) return true;
        if (b.type == second) return false;
    }
    return false;
}

// The body of the file's movie box, wherever it lies among the top-level boxes. Nullopt for a
// file that does not start with its type box, has fragments or a second movie box, or any size
// this reader refuses.
std::optional<std::vector<uint8_t>> read_movie_box(int fd, uint64_t file_size) {
    std::optional<std::vector<uint8_t>> movie;
    uint64_t at = 0;
    for (int boxes = 0; at < file_size; ++boxes) {
        if (boxes == kTopLevelCap) return std::nullopt;
        const uint64_t room = file_size - at;
        std::array<uint8_t, 16> head{};
        const size_t want = static_cast<size_t>(std::min<uint64_t>(head.size(), room));
        if (!montaro::read_exact_at(fd, at, std::span(head.data(), want))) return std::nullopt;
        const auto h = read_header(Bytes(head.data(), want), room);
        if (!h) return std::nullopt;
        if (boxes == 0 && h->type != box_type("ftyp")) return std::nullopt;
        if (h->type == box_type("moof")) return std::nullopt;
        if (h->type == box_type("moov")) {
            const uint64_t body = h->size - h->header;
            if (movie || body > kMovieBoxCap) return std::nullopt;
            movie.emplace(static_cast<size_t>(body));
            if (!montaro::read_exact_at(fd, at + h->header, *movie)) return std::nullopt;
        }
        at += h->size;
    }
    return movie;
}

// The time scale of a movie or media header (version 0 or 1), and the media duration after it.
struct TimeHeader {
    uint32_t timescale = 0;
    uint64_t duration = 0;
};

std::optional<TimeHeader> read_time_header(Bytes body) {
    if (body.empty()) return std::nullopt;
    TimeHeader t;
    if (body[0] == 0 && body.size() >= 20) {
        t = TimeHeader{be32(body, 12), be32(body, 16)};
    } else if (body[0] == 1 && body.size() >= 32) {
        t = TimeHeader{be32(body, 20), be64(body, 24)};
    } else {
        return std::nullopt;
    }
    if (t.timescale == 0 || t.timescale > INT32_MAX || t.duration >= kValueCap) {
        return std::nullopt;
    }
    return t;
}

// The handler type of a track's media ('vide', 'soun' and so on).
std::optional<uint32_t> handler_of(const std::vector<Box>& media) {
    const auto hdlr = only(media, box_type("hdlr"));
    if (!hdlr || hdlr->size() < 12) return std::nullopt;
    return be32(*hdlr, 8);
}

struct Edit {
    uint64_t duration = 0;   // in the movie's time scale
    int64_t media_time = 0;  // -1 for an empty edit
};

struct VideoTrack {
    TimeHeader media;               // the media header's scale and duration
    uint64_t samples_duration = 0;  // the sum of the time-to-sample table
    uint32_t format = 0;            // the sample entry's fourcc
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<Edit> edits;  // empty without an edit list
};

// The sum of the time-to-sample table's durations.
std::optional<uint64_t> read_samples_duration(Bytes stts) {
    if (stts.size() < 8) return std::nullopt;
    const uint64_t entries = be32(stts, 4);
    if (stts.size() != 8 + entries * 8) return std::nullopt;
    uint64_t sum = 0;
    for (uint64_t i = 0; i < entries; ++i) {
        const uint64_t samples = be32(stts, 8 + i * 8);
        const uint64_t delta = be32(stts, 12 + i * 8);
        if (delta > INT32_MAX) return std::nullopt;  // ffmpeg treats these as corrections
        sum += samples * delta;
        if (sum >= kValueCap) return std::nullopt;
    }
    return sum;
}

// The number of samples the chunk table describes: every chunk offset table entry with the
// samples per chunk of its sample-to-chunk run.
std::optional<uint64_t> chunked_samples(Bytes stsc, Bytes chunk_offsets, uint64_t offset_size) {
    if (stsc.size() < 8 || chunk_offsets.size() < 8) return std::nullopt;
    const uint64_t chunks = be32(chunk_offsets, 4);
    const uint64_t runs = be32(stsc, 4);
    if (chunk_offsets.size() < 8 + chunks * offset_size) return std::nullopt;
    if (runs == 0 || stsc.size() < 8 + runs * 12) return std::nullopt;
    uint64_t total = 0;
    for (uint64_t i = 0; i < runs; ++i) {
        const uint64_t first = be32(stsc, 8 + i * 12);
        const uint64_t per_chunk = be32(stsc, 12 + i * 12);
        const uint64_t next = i + 1 < runs ? be32(stsc, 8 + (i + 1) * 12) : chunks + 1;
        if ((i == 0 && first != 1) || next <= first || next > chunks + 1 || per_chunk == 0) {
            return std::nullopt;
        }
        total += per_chunk * (next - first);
        if (total >= kValueCap) return std::nullopt;
    }
    return total;
}

// The sample table: the first sample entry's fourcc and size, the time-to-sample sum, and a
// check that the sample sizes and chunks describe the same number of samples (ffmpeg leaves a
// track's edits unapplied otherwise).
bool read_sample_table(const std::vector<Box>& table, VideoTrack& track) {
    const auto stsd = only(table, box_type("stsd"));
    if (!stsd || stsd->size() < 8 || be32(*stsd, 4) != 1) return false;
    const auto entries = children(stsd->subspan(8));
    if (!entries || entries->size() != 1 || (*entries)[0].body.size() < 78) return false;
    const Bytes entry = (*entries)[0].body;
    track.format = (*entries)[0].type;
    track.width = be16(entry, 24);
    track.height = be16(entry, 26);

    const auto stts = only(table, box_type("stts"));
    const auto samples_duration = stts ? read_samples_duration(*stts) : std::nullopt;
    if (!samples_duration) return false;
    track.samples_duration = *samples_duration;

    const auto stsz = only(table, box_type("stsz"));
    if (!stsz || stsz->size() < 12 || count(table, box_type("stz2")) != 0) return false;
    const uint64_t samples = be32(*stsz, 8);
    if (samples == 0 || (be32(*stsz, 4) == 0 && stsz->size() < 12 + samples * 4)) return false;

    const size_t stco = count(table, box_type("stco"));
    const size_t co64 = count(table, box_type("co64"));
    if (stco + co64 != 1) return false;
    const auto offsets = only(table, box_type(stco == 1 ? "stco" : "co64"));
    const auto stsc = only(table, box_type("stsc"));
    if (!offsets || !stsc) return false;
    return chunked_samples(*stsc, *offsets, stco == 1 ? 4 : 8) == samples;
}

// The edit list, if the track has one with entries.
bool read_edits(const std::vector<Box>& trak, VideoTrack& track) {
    const size_t lists = count(trak, box_type("edts"));
    if (lists == 0) return true;
    const auto edts = open_only(trak, box_type("edts"));
    if (!edts || count(*edts, box_type("elst")) > 1) return false;
    const auto elst = only(*edts, box_type("elst"));
    if (!elst) return true;
    if (elst->size() < 8 || (*elst)[0] > 1) return false;
    const bool wide = (*elst)[0] == 1;
    const uint64_t entry_size = wide ? 20 : 12;
    const uint64_t entries = be32(*elst, 4);
    if (elst->size() != 8 + entries * entry_size) return false;
    for (uint64_t i = 0; i < entries; ++i) {
        const size_t at = static_cast<size_t>(8 + i * entry_size);
        Edit e;
        e.duration = wide ? be64(*elst, at) : be32(*elst, at);
        e.media_time = wide ? static_cast<int64_t>(be64(*elst, at + 8))
                            : static_cast<int32_t>(be32(*elst, at + 4));
        if (e.duration >= kValueCap || be32(*elst, at + (wide ? 16 : 8)) != kEditRateOne) {
            return false;
        }
        track.edits.push_back(e);
    }
    return true;
}

std::optional<VideoTrack> read_video_track(const std::vector<Box>& trak,
                                           const std::vector<Box>& media) {
    VideoTrack track;
    // A media header after the sample table would replace the length that table shortened.
    if (!before(media, box_type("mdhd"), box_type("minf"))) return std::nullopt;
    const auto mdhd = only(media, box_type("mdhd"));
    const auto header = mdhd ? read_time_header(*mdhd) : std::nullopt;
    if (!header) return std::nullopt;
    track.media = *header;

    const auto minf = open_only(media, box_type("minf"));
    const auto stbl = minf ? open_only(*minf, box_type("stbl")) : std::nullopt;
    if (!stbl || !read_sample_table(*stbl, track)) return std::nullopt;
    if (!read_edits(trak, track)) return std::nullopt;
    return track;
}

// ffmpeg's av_rescale for non-negative values: a * b / c rounded to nearest, halves up.
uint64_t rescale(uint64_t a, uint64_t b, uint64_t c) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b + c / 2;
    return static_cast<uint64_t>(product / c);
}

// The stream duration in media time scale units as ffmpeg's mov demuxer leaves it: the media
// header's, shortened to the sample table's sum and, with an edit list, to the edits' total.
// Nullopt for an edit list beyond leading empty edits and one span.
std::optional<uint64_t> stream_duration(const VideoTrack& track, uint32_t movie_scale) {
    uint64_t duration = track.media.duration;
    if (track.samples_duration > 0) duration = std::min(duration, track.samples_duration);
    if (track.edits.empty()) return duration;
    size_t spans = 0;
    uint64_t edited = 0;
    for (const Edit& e : track.edits) {
        if (e.media_time < -1 || (e.media_time == -1 && spans > 0)) return std::nullopt;
        if (e.media_time >= 0) ++spans;
        edited += rescale(e.duration, track.media.timescale, movie_scale);
        if (edited >= kValueCap) return std::nullopt;
    }
    if (spans != 1) return std::nullopt;
    return std::min(duration, edited);
}

// ffprobe prints duration × (1 / time scale) with "%f"; `probe` reads that text.
std::optional<uint64_t> probe_milliseconds(uint64_t duration, uint32_t timescale) {
    const double seconds = static_cast<double>(static_cast<int64_t>(duration)) *
                           (1.0 / static_cast<double>(timescale));
    std::array<char, 48> text{};
    const auto [end, ec] =
        std::to_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed, 6);
    if (ec != std::errc()) return std::nullopt;
    return parse_duration(std::string_view(text.data(), static_cast<size_t>(end - text.data())));
}

std::optional<std::string> codec_name(uint32_t format) {
    if (format == box_type("avc1") || format == box_type("avc3")) return "h264";
    if (format == box_type("hvc1") || format == box_type("hev1")) return "hevc";
    return std::nullopt;
}

std::optional<MovieVideo> answer(const VideoTrack& track, uint32_t movie_scale) {
    auto codec = codec_name(track.format);
    if (!codec) return std::nullopt;
    if (track.width < 1 || track.width > kSideCap || track.height < 1 || track.height > kSideCap) {
        return std::nullopt;
    }
    const auto duration = stream_duration(track, movie_scale);
    if (!duration || *duration == 0) return std::nullopt;
    const auto ms = probe_milliseconds(*duration, track.media.timescale);
    if (!ms) return std::nullopt;
    return MovieVideo{*ms, std::move(*codec)};
}

// The first video track of the movie box. Sound tracks before it are passed over; any other
// kind of track first leaves the answer to ffprobe, whose stream types also follow the codec.
std::optional<MovieVideo> first_video(Bytes movie) {
    const auto boxes = children(movie);
    if (!boxes || count(*boxes, box_type("mvex")) != 0) return std::nullopt;
    // The edits are read in the movie's time scale, which must be known by the first track.
    if (!before(*boxes, box_type("mvhd"), box_type("trak"))) return std::nullopt;
    const auto mvhd = only(*boxes, box_type("mvhd"));
    const auto movie_header = mvhd ? read_time_header(*mvhd) : std::nullopt;
    if (!movie_header) return std::nullopt;
    for (const Box& box : *boxes) {
        if (box.type != box_type("trak")) continue;
        const auto trak = children(box.body);
        const auto media = trak ? open_only(*trak, box_type("mdia")) : std::nullopt;
        const auto handler = media ? handler_of(*media) : std::nullopt;
        if (!handler) return std::nullopt;
        if (*handler == box_type("soun")) continue;
        if (*handler != box_type("vide")) return std::nullopt;
        const auto track = read_video_track(*trak, *media);
        if (!track) return std::nullopt;
        return answer(*track, movie_header->timescale);
    }
    return std::nullopt;
}

}  // namespace

std::optional<MovieVideo> read_movie_video(const montaro::Fd& file) {
    struct stat st;
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        return std::nullopt;
    }
    const auto movie = read_movie_box(file.get(), static_cast<uint64_t>(st.st_size));
    if (!movie) return std::nullopt;
    return first_video(Bytes(movie->data(), movie->size()));
}

}  // namespace montaro_media
