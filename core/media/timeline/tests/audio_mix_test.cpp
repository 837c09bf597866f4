// Audio track renders and the final mux command: the exact argument lists and filter graphs,
// and the track stage run with the real helper.

#include "montaro/media/timeline/audio_mix.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "media_fixture.h"
#include "montaro/media/timeline/segment.h"

namespace montaro_media::timeline {
namespace {

using montaro_timeline::AudioRange;
using montaro_timeline::Clip;
using montaro_timeline::Project;
using montaro_timeline::Source;
using testing_media::fresh_folder;
using testing_media::media;
using testing_media::probe_flat;
using Args = std::vector<std::string>;

namespace fs = std::filesystem;

// Both forms of the mux command use this text: alone behind "-af" when the mix list is empty, and
// behind amix at the end of mix_graph otherwise. The expected lists below are built from it, so a
// changed limiter setting has to be changed here too.
constexpr std::string_view kLimiter =
    "alimiter=limit=0.89:attack=5:release=60:level=false:latency=true";

// Sets just the source and the start. The tests rely on the defaults of the other fields: not
// muted, not looped, no range and an audible volume, as the "whole timeline" row of TrackAmount
// shows.
AudioTrack track(const std::string& path, uint64_t start_ms) {
    AudioTrack t;
    t.source = Source{path, fs::path(path).filename(), std::nullopt};
    t.start_ms = start_ms;
    return t;
}

// A project whose clips only give the timeline its length.
Project timeline_of(uint64_t total_ms) {
    // The length may exceed what av.mov holds, as the expected results follow from the timeline's
    // length and not from the clip's picture.
    Project p;
    Clip c;
    c.source = Source{media().av, "av.mov", std::nullopt};
    c.out_ms = total_ms;
    c.length_ms = total_ms;
    p.clips.push_back(c);
    return p;
}

// The two calls take opposite values of the loop and mono flags, so each optional part is seen
// once present and once absent. The whole list is compared, because ffmpeg applies an option to
// the input or output that follows it and a moved option changes its meaning.
TEST(AudioSegmentArguments, ExactListWithLoopMonoAndMargin) {
    const Args common = {"-nostdin",
                         "-v",
                         "error",
                         "-xerror",
                         "-protocol_whitelist",
                         "file",
                         "-format_whitelist",
                         "wav,mp3,aac,mov,matroska,webm,ogg",
                         "-max_alloc",
                         "134217728"};
    Args plain = common;
    // "-ss" stands before "-i" and seeks in the source, while "-t" stands after it and limits what
    // is written. For a mono source, pan copies its one channel c0 to both sides before the
    // resampler and the volume. "-rf64 auto" lets the WAVE file grow past the 32-bit sizes of a
    // plain header.
    plain.insert(plain.end(),
                 {"-ss",
                  "1.500",
                  "-i",
                  "file:/dev/stdin",
                  "-map",
                  "0:a:0",
                  "-t",
                  "2.500",
                  "-af",
                  "pan=stereo|c0=c0|c1=c0,aresample=48000:async=1:first_pts=0:out_chlayout=stereo,"
                  "volume=80/100",
                  "-ar",
                  "48000",
                  "-ac",
                  "2",
                  "-c:a",
                  "pcm_f32le",
                  "-rf64",
                  "auto",
                  "-fs",
                  "9961472",
                  "-f",
                  "wav",
                  "/w/audio-0.wav"});
    // Start 1500 ms and amount 2500 ms become "1.500" and "2.500", and volume 80 becomes the
    // factor 80/100. Of the 10,485,760 bytes allowed, 524,288 are held back as a margin, which
    // leaves 9,961,472 for "-fs".
    EXPECT_EQ(audio_segment_arguments(1500, 2500, false, true, 80, 10'485'760, "/w/audio-0.wav"),
              plain);

    Args looped = common;
    // "-stream_loop -1" repeats the input without end, so "-t" is what ends this run. It has to
    // stand before the "-i" it belongs to. The source is not mono here, so the filter chain starts
    // with aresample.
    looped.insert(looped.end(),
                  {"-stream_loop",
                   "-1",
                   "-ss",
                   "0.000",
                   "-i",
                   "file:/dev/stdin",
                   "-map",
                   "0:a:0",
                   "-t",
                   "9.000",
                   "-af",
                   "aresample=48000:async=1:first_pts=0:out_chlayout=stereo,volume=250/100",
                   "-ar",
                   "48000",
                   "-ac",
                   "2",
                   "-c:a",
                   "pcm_f32le",
                   "-rf64",
                   "auto",
                   "-fs",
                   "0",
                   "-f",
                   "wav",
                   "/w/audio-3.wav"});
    // A limit below the 512 KiB margin leaves nothing, not a wrapped-around huge number.
    EXPECT_EQ(audio_segment_arguments(0, 9000, true, false, 250, 524'287, "/w/audio-3.wav"),
              looped);
}

// With a timeline of 10,000 ms, the rest is 10,000 minus the track's start. A track takes the
// rest, or its range if that is shorter. A looped range takes its slice plus the rest, and a track
// that cannot be heard takes 0.
TEST(TrackAmount, FollowsRangeLoopAndTimelineEnd) {
    struct Case {
        const char* name;
        AudioTrack track;
        uint64_t amount;
    };
    // AudioRange holds a start and a length: {4000, 3000} is the three seconds from 4 s on. With
    // 9000 ms left after the start at 1000, the amount is 3000 for cutting the slice and 9000 for
    // repeating it, 12,000 in all.
    AudioTrack looped_range = track("a.wav", 1000);
    looped_range.looped = true;
    looped_range.source_range = AudioRange{4000, 3000};
    // Copied from the looped track, so the start of 1000 and the 3000 ms range stay. Without the
    // loop the amount is the smaller of 3000 and 9000.
    AudioTrack range = looped_range;
    range.looped = false;
    AudioTrack long_range = range;
    // 20,000 ms are asked for, but 9000 are left after the start, so the timeline's end decides.
    long_range.source_range = AudioRange{0, 20'000};
    // No range means no slice to cut first, so the loop costs just the rest: 10,000 - 2500 = 7500.
    AudioTrack looped = track("a.wav", 2500);
    looped.looped = true;
    AudioTrack muted = track("a.wav", 0);
    muted.muted = true;
    // Volume 0 has the same effect as muted: no work is planned for the track.
    AudioTrack silent = track("a.wav", 0);
    silent.volume = 0;
    // The start at 12,000 guards the unsigned subtraction: 10,000 - 12,000 would wrap to a huge
    // amount, where 0 is expected.
    const Case cases[] = {
        {"whole timeline", track("a.wav", 0), 10'000},
        {"looped 3 s range from 1 s: slice plus loop", looped_range, 12'000},
        {"range shorter than the rest", range, 3000},
        {"range cut at the timeline end", long_range, 9000},
        {"looped without range", looped, 7500},
        {"starts at the end", track("a.wav", 10'000), 0},
        {"starts after the end", track("a.wav", 12'000), 0},
        {"muted", muted, 0},
        {"volume 0", silent, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(track_amount(c.track, 10'000), c.amount) << c.name;
        // Audible means exactly that the amount is above 0, so the two functions must not drift
        // apart.
        EXPECT_EQ(track_audible(c.track, 10'000), c.amount > 0) << c.name;
    }
}

// An empty mix list needs no filter graph: the joined segments' sound is mapped directly and
// passes through "-af". The picture is copied and just the sound is encoded. With "-safe 1" the
// concat list may hold plain relative names only, which is the form segment_list_entry writes. The
// mp4 muxer seeks back in its output, so stdout has to be a file and not a pipe.
TEST(MuxArguments, WithoutTracksTheLimiterAloneShapesTheSound) {
    const Args expected = {"-nostdin",
                           "-v",
                           "error",
                           "-xerror",
                           "-protocol_whitelist",
                           "file",
                           "-f",
                           "concat",
                           "-safe",
                           "1",
                           "-i",
                           "/w/segments.txt",
                           "-map",
                           "0:V:0",
                           "-map",
                           "0:a:0",
                           "-af",
                           std::string(kLimiter),
                           "-c:v",
                           "copy",
                           "-c:a",
                           "aac",
                           "-b:a",
                           "192k",
                           "-movflags",
                           "+write_colr",
                           "-y",
                           "-f",
                           "mp4",
                           "file:/dev/stdout"};
    EXPECT_EQ(mux_arguments("/w/segments.txt", {}), expected);
}

// Input 0 is the concat list, so entry i of the mix list is input i + 1, whatever number its file
// name carries. An entry with start 0 goes into amix as it is; a later one first gets silence of
// its start time joined in front.
TEST(MuxArguments, TracksAreNumberedByMixListAndDelayedBySilence) {
    // Tracks 0 and 2 rendered (track 1 muted): track 2 is input 2 and starts at 2.5 s.
    const std::vector<MixEntry> mix = {{"/w/audio-0.wav", 0}, {"/w/audio-2.wav", 2500}};
    // amix counts three inputs, the timeline's own sound and two tracks. "duration=first" ends the
    // mix with the timeline's sound, so a longer track cannot stretch the video. "normalize=0"
    // keeps the level of each input, which leaves it to the limiter to hold the sum down.
    const std::string graph =
        "anullsrc=r=48000:cl=stereo:d=2.500[silence2];[silence2][2:a:0]concat=n=2:v=0:a=1"
        "[placed2];[0:a:0][1:a:0][placed2]amix=inputs=3:duration=first:normalize=0," +
        std::string(kLimiter) + "[audio]";
    EXPECT_EQ(mix_graph(mix), graph);
    // "-protocol_whitelist file" is repeated before each "-i", because ffmpeg applies an input
    // option to the next input only. The sound is mapped by the graph's label [audio] instead of a
    // stream number.
    const Args expected = {"-nostdin",
                           "-v",
                           "error",
                           "-xerror",
                           "-protocol_whitelist",
                           "file",
                           "-f",
                           "concat",
                           "-safe",
                           "1",
                           "-i",
                           "/w/segments.txt",
                           "-protocol_whitelist",
                           "file",
                           "-i",
                           "/w/audio-0.wav",
                           "-protocol_whitelist",
                           "file",
                           "-i",
                           "/w/audio-2.wav",
                           "-map",
                           "0:V:0",
                           "-filter_complex",
                           graph,
                           "-map",
                           "[audio]",
                           "-c:v",
                           "copy",
                           "-c:a",
                           "aac",
                           "-b:a",
                           "192k",
                           "-movflags",
                           "+write_colr",
                           "-y",
                           "-f",
                           "mp4",
                           "file:/dev/stdout"};
    EXPECT_EQ(mux_arguments("/w/segments.txt", mix), expected);

    // Two delayed tracks: both chains come first, in mix-list order.
    EXPECT_EQ(mix_graph({{"/w/a.wav", 1}, {"/w/b.wav", 61'005}}),
              "anullsrc=r=48000:cl=stereo:d=0.001[silence1];[silence1][1:a:0]concat=n=2:v=0:a=1"
              "[placed1];anullsrc=r=48000:cl=stereo:d=61.005[silence2];[silence2][2:a:0]"
              "concat=n=2:v=0:a=1[placed2];[0:a:0][placed1][placed2]amix=inputs=3:"
              "duration=first:normalize=0," +
                  std::string(kLimiter) + "[audio]");
}

uint64_t probed_ms(const std::string& path) {
    // A duration that is missing or cannot be parsed counts as 0, which then fails the lower bound
    // in expect_track_wav.
    auto facts = probe_flat(path);
    return parse_duration(facts["format.duration"]).value_or(0);
}

// Checks the form the mix graph expects of a track file, stereo float at 48 kHz, and its length
// within 25 ms either way.
void expect_track_wav(const std::string& path, uint64_t ms) {
    auto facts = probe_flat(path);
    EXPECT_EQ(facts["streams.stream.0.codec_name"], "pcm_f32le") << path;
    EXPECT_EQ(facts["streams.stream.0.sample_rate"], "48000") << path;
    EXPECT_EQ(facts["streams.stream.0.channels"], "2") << path;
    const uint64_t got = probed_ms(path);
    EXPECT_LE(got, ms + 25) << path;
    // The tolerance is added to the measured side, as ms - 25 would wrap for lengths under 25.
    EXPECT_GE(got + 25, ms) << path;
}

// Six tracks go in and three files come out. The files are numbered by the track's place in the
// project (0, 3, 4), so tracks that are left out leave gaps in the numbers.
TEST(AudioTrackStage, ImportedLoopedRangedAndSilentSourcesGiveTheMixList) {
    Project p = timeline_of(3000);
    p.audio_tracks.push_back(track(media().stereo_wav, 0));  // 2 s source, not looped
    AudioTrack muted = track(media().stereo_wav, 0);
    muted.muted = true;
    p.audio_tracks.push_back(muted);
    // Its range gives an amount of 500 ms, so track_amount alone does not rule it out. That the
    // source has no sound must lead to a missing entry, not to an error.
    AudioTrack no_sound = track(media().silent, 0);  // cut from a clip without sound
    no_sound.source_range = AudioRange{0, 500};
    p.audio_tracks.push_back(no_sound);
    // Starts at 500 on a timeline of 3000, hence the 2500 ms expected of audio-3.wav.
    AudioTrack looped = track(media().mono_wav, 500);  // mono, looped over 2.5 s
    looped.looped = true;
    looped.volume = 40;
    p.audio_tracks.push_back(looped);
    AudioTrack looped_range = track(media().mono_wav, 1000);  // 700 ms slice repeated for 2 s
    looped_range.looped = true;
    looped_range.source_range = AudioRange{500, 700};
    p.audio_tracks.push_back(looped_range);
    // A start equal to the timeline's length leaves an amount of 0.
    AudioTrack past_end = track(media().stereo_wav, 3000);
    p.audio_tracks.push_back(past_end);

    const std::string workspace = fresh_folder("tracks");
    // Stands for bytes written before this stage. A value other than 0 shows that the stage adds
    // to the count and does not start it anew.
    uint64_t used = 1000;
    proxy::Job job;
    auto mix = render_audio_tracks(media().helpers, p, workspace, kRenderBudgetBytes, used, job);
    ASSERT_TRUE(mix.ok()) << mix.error();
    // An answer that is ok but holds no value means a cancelled job, so both layers are checked
    // before the list is read.
    ASSERT_TRUE(mix->has_value());
    const std::vector<MixEntry> expected = {{workspace + "/audio-0.wav", 0},
                                            {workspace + "/audio-3.wav", 500},
                                            {workspace + "/audio-4.wav", 1000}};
    EXPECT_EQ(**mix, expected);
    expect_track_wav(workspace + "/audio-0.wav", 2000);  // the source ends first; no padding
    expect_track_wav(workspace + "/audio-3.wav", 2500);
    expect_track_wav(workspace + "/audio-4.wav", 2000);
    uint64_t sizes = 1000;
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(workspace)) {
        sizes += fs::file_size(entry.path());
        ++files;
    }
    EXPECT_EQ(files, 3u);  // the slice is gone
    // The total starts at the same 1000 as used. It matches only if the bytes of the deleted slice
    // were taken off the count again.
    EXPECT_EQ(used, sizes);
    // The clips' share of the progress ends at 80, as clip_span shows in the export tests. The
    // tracks carry it on to 92.
    EXPECT_EQ(job.progress(), 92);
}

// Each row is placed just below or above a limit of render_audio_tracks, measured in the bytes
// still left.
TEST(AudioTrackStage, BudgetChecks) {
    const std::string source = media().stereo_wav;
    constexpr uint64_t kMiB = 1'048'576;
    struct Case {
        const char* name;
        std::vector<AudioTrack> tracks;
        uint64_t left;
        bool fails;
    };
    AudioTrack plain = track(source, 0);
    AudioTrack muted = plain;
    muted.muted = true;
    AudioTrack looped_range = plain;
    looped_range.looped = true;
    looped_range.source_range = AudioRange{0, 300};
    // The first two rows have the same bytes left, so the 1 MiB check must run before audible
    // tracks only. A looped range writes a slice and a loop, so it needs twice that. The fourth
    // row passes the first check with 1,148,576 bytes left, but its file takes 48,000 x 2 channels
    // x 4 bytes x 2 s = 768,000, and just 100,000 are left above the 1 MiB.
    const Case cases[] = {
        {"under 1 MiB before an audible track", {plain}, kMiB - 1, true},
        {"under 1 MiB with only silent tracks after", {muted, muted}, kMiB - 1, false},
        {"under 2 MiB before a looped range", {looped_range}, 2 * kMiB - 1, true},
        // 2 s of stereo float are 768,000 bytes: more than left - 1 MiB.
        {"track file close to the budget", {plain}, kMiB + 100'000, true},
        {"enough room", {plain}, 3 * kMiB, false},
    };
    for (const auto& c : cases) {
        Project p = timeline_of(2000);
        p.audio_tracks = c.tracks;
        const std::string workspace = fresh_folder("budget");
        const uint64_t budget = 64 * kMiB;
        // The function takes the used bytes, so the row's remainder is turned around: 1 MiB - 1
        // left means 63 MiB + 1 used.
        uint64_t used = budget - c.left;
        proxy::Job job;
        auto mix = render_audio_tracks(media().helpers, p, workspace, budget, used, job);
        if (c.fails) {
            ASSERT_FALSE(mix.ok()) << c.name;
            EXPECT_EQ(mix.error(), "The timeline render exceeded its temporary disk budget.")
                << c.name;
        } else {
            ASSERT_TRUE(mix.ok()) << c.name << ": " << mix.error();
            // Muted tracks alone still give a list, an empty one; no value at all is kept for a
            // cancelled job.
            EXPECT_TRUE(mix->has_value()) << c.name;
        }
    }
}

TEST(AudioTrackStage, CancelledJobAndBadSources) {
    Project p = timeline_of(1000);
    p.audio_tracks.push_back(track(media().stereo_wav, 0));
    {
        proxy::Job job;
        // Cancelled before the call, so the answer is ok without a value and the workspace must
        // stay empty.
        job.cancel();
        uint64_t used = 0;
        const std::string workspace = fresh_folder("cancel");
        auto mix =
            render_audio_tracks(media().helpers, p, workspace, kRenderBudgetBytes, used, job);
        ASSERT_TRUE(mix.ok()) << mix.error();
        EXPECT_FALSE(mix->has_value());
        EXPECT_TRUE(fs::is_empty(workspace));
    }
    const std::string folder = fresh_folder("bad-audio");
    const struct {
        const char* name;
        std::string path;
        const char* message;
    } cases[] = {
        {"vanished", folder + "/gone.wav", "Could not open the selected video."},
        {"a folder", folder, "Select a regular local video file."},
    };
    // The same project is used again with only the source path changed. The messages speak of a
    // video because clip sources are refused with the same texts.
    for (const auto& c : cases) {
        p.audio_tracks[0].source.path = c.path;
        proxy::Job job;
        uint64_t used = 0;
        auto mix = render_audio_tracks(media().helpers, p, fresh_folder("bad"), kRenderBudgetBytes,
                                       used, job);
        ASSERT_FALSE(mix.ok()) << c.name;
        EXPECT_EQ(mix.error(), c.message) << c.name;
    }
}

}  // namespace
}  // namespace montaro_media::timeline
