/*
 * Turns a plan and a start position into the ffmpeg arguments that mix the timeline's sound into
 * raw PCM on standard output. mixSources names the files a mix may need, mixUnplayable judges
 * their probed sounds, and mixArguments writes the command line. There, each remaining clip and
 * each track still playing adds a filter chain, with the inputs it needs, to one Graph; clips are
 * joined end to end and tracks laid over them. Plan times are milliseconds, turned into samples
 * where a filter must cut or delay exactly.
 */
#include "host/timeline_mix.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "host/media_input.h"

namespace montaro::host {

namespace {

// The export's chains: its resampler, its mono spread, its mix and its limiter.
constexpr auto kResample = "aresample=48000:async=1:first_pts=0:out_chlayout=stereo";
// Copies the one channel to both sides at full level before the resampler can do its own stereo
// conversion. The trailing comma joins it to kResample.
constexpr auto kMonoPan = "pan=stereo|c0=c0|c1=c0,";
constexpr auto kLimiter = "alimiter=limit=0.89:attack=5:release=60:level=false:latency=true";

// The chains resample to a literal 48000, so sample counts fit only while kMixRate equals that: 48
// samples per millisecond.
constexpr std::int64_t kSamplesPerMs = kMixRate / 1000;

// Whole seconds, a point and three decimals, as the export writes times.
QString seconds(std::int64_t ms) {
    // Expects ms >= 0. The padding matters: 5042 becomes 5.042, where a bare 42 would read as 420
    // ms.
    return QString::number(ms / 1000) + QLatin1Char('.') +
           QString::number(ms % 1000).rightJustified(3, QLatin1Char('0'));
}

// A level as the export's whole percent.
QString percent(double level) {
    // Rounded to the nearest percent: 0.256 gives 26, and anything below 0.005 gives 0.
    return QString::number(static_cast<std::int64_t>(std::llround(std::max(0.0, level) * 100)));
}

QString chain(bool mono, double level) {
    return QString::fromLatin1(mono ? kMonoPan : "") + QLatin1String(kResample) +
           QStringLiteral(",volume=") + percent(level) + QStringLiteral("/100");
}

// ffmpeg applies options to the next -i only, so these are repeated before each input.
QStringList sourceRestrictions() {
    return {QStringLiteral("-protocol_whitelist"), QLatin1String(kSourceProtocols),
            QStringLiteral("-format_whitelist"), QLatin1String(kSoundFormats)};
}

// A path that was not probed reads like an invalid file: both give a default SourceSound.
SourceSound soundOf(const SourceSounds& sounds, const QString& path) {
    const auto found = sounds.find(path);
    return found == sounds.end() ? SourceSound{} : found->second;
}

// Which of a clip's sounds play and how loud, as the export chooses them.
struct ClipSound {
    // Unset means the sound gets no input at all. When both levels are set, clipPart mixes the
    // two.
    std::optional<double> own;
    std::optional<double> attached;
};

// A detached volume is looked at first and also drops the attached sound, which is why mixSources
// and mixUnplayable test detachedVolume before they count audioPath.
ClipSound clipSound(const PlanClip& clip, bool ownPresent) {
    if (clip.detachedVolume) {
        // Its own sound, detached: its own level decides, the clip's mute does not.
        if (*clip.detachedVolume > 0 && ownPresent) return {clip.detachedVolume, std::nullopt};
        return {};
    }
    ClipSound sound;
    if (!clip.muted && ownPresent) sound.own = 1.0;
    if (clip.audioPath && clip.audioVolume > 0) sound.attached = clip.audioVolume;
    return sound;
}

// A looped track with a range repeats that stretch (or what the timeline leaves of it).
std::int64_t rangePlayed(const PlanTrack& track, std::int64_t covered) {
    // Needs sourceDuration to be set. A 10 s range starting at 55 s on a 60 s timeline plays for 5
    // s.
    return std::min(*track.sourceDuration, covered);
}

bool trackPlays(const PlanTrack& track, std::int64_t position, std::int64_t total,
                const SourceSounds& sounds) {
    if (track.volume <= 0 || track.start >= total) return false;
    // A ranged track cut from a source without sound has nothing to add.
    if (track.sourceDuration && !soundOf(sounds, track.path).present) return false;
    const std::int64_t into = position - track.start;
    // An unlooped 10 s range starting at 5 s is over at position 15 s. Leaving it out here keeps
    // the length trackPart computes for a range above zero.
    if (track.sourceDuration && !track.loop && into >= rangePlayed(track, total - track.start)) {
        return false;
    }
    return true;
}

// Collects inputs and filter chains.
class Graph {
  public:
    explicit Graph(const SourceUrls& urls) : _urls(urls) {}

    QString input(const QStringList& options, const QString& path) {
        const auto url = _urls.find(path);
        _arguments << sourceRestrictions() << options << QStringLiteral("-i")
                   << (url == _urls.end() ? QString() : url->second);
        // ffmpeg numbers inputs in the order of their -i, so the counter must grow by exactly one
        // for each input appended.
        return QStringLiteral("[%1:a:0]").arg(_inputs++);
    }
    void add(const QString& chain) { _chains << chain; }
    QStringList finish(const QString& output) const {
        return _arguments + QStringList{QStringLiteral("-filter_complex"),
                                        _chains.join(QLatin1Char(';')), QStringLiteral("-map"),
                                        output};
    }

  private:
    const SourceUrls& _urls;
    QStringList _arguments;
    QStringList _chains;
    int _inputs = 0;
};

// Needs into < clip.length(). The chain yields exactly the clip's remaining length, whatever its
// sources hold, so that later clips start on time.
QString clipPart(Graph& graph, const PlanClip& clip, int k, std::int64_t into,
                 const SourceSounds& sounds) {
    const std::int64_t length = clip.length() - into;
    // A 4000 ms clip entered at 1500 ms leaves 2500 ms, or 120000 samples.
    const QString end = QStringLiteral("atrim=end_sample=%1").arg(length * kSamplesPerMs);
    const QString label = QStringLiteral("[clip%1]").arg(k);
    const SourceSound own = soundOf(sounds, clip.path);
    const ClipSound sound = clipSound(clip, own.present);
    const QStringList span{QStringLiteral("-t"), seconds(length)};
    QStringList parts;
    if (sound.own) {
        const QString in = graph.input(
            QStringList{QStringLiteral("-ss"), seconds(clip.in + into)} + span, clip.path);
        // apad adds silence without end when a source runs short; the atrim that follows is what
        // ends the chain.
        parts << in + chain(own.mono, *sound.own) + QStringLiteral(",apad");
    }
    if (sound.attached) {
        const QString in =
            graph.input(QStringList{QStringLiteral("-ss"), seconds(clip.audioOffset + into)} + span,
                        *clip.audioPath);
        parts << in + chain(soundOf(sounds, *clip.audioPath).mono, *sound.attached) +
                     QStringLiteral(",apad");
    }
    if (parts.isEmpty()) {
        // A silent clip still fills its time, or concat would pull the later clips forward.
        graph.add(QStringLiteral("anullsrc=r=48000:cl=stereo,") + end + label);
    } else if (parts.size() == 1) {
        graph.add(parts.front() + QLatin1Char(',') + end + label);
    } else {
        graph.add(parts[0] + QStringLiteral("[own%1]").arg(k));
        graph.add(parts[1] + QStringLiteral("[attached%1]").arg(k));
        // normalize=0 keeps both levels as set; by default amix scales its inputs down.
        graph.add(QStringLiteral("[own%1][attached%1]amix=inputs=2:normalize=0,").arg(k) + end +
                  label);
    }
    return label;
}

// `into` is how far the position lies inside the track; negative means the track starts later and
// has to be delayed.
QString trackPart(Graph& graph, const PlanTrack& track, int t, std::int64_t position,
                  std::int64_t total, const SourceSounds& sounds) {
    const bool mono = soundOf(sounds, track.path).mono;
    const std::int64_t into = position - track.start;
    QString text;
    if (track.sourceDuration && track.loop) {
        // Only the range is read, at full level, then repeated and levelled, as the export's
        // slice and loop renders do.
        const std::int64_t played = rangePlayed(track, total - track.start);
        text = graph.input({QStringLiteral("-ss"), seconds(track.sourceStart), QStringLiteral("-t"),
                            seconds(played)},
                           track.path) +
               QString::fromLatin1(mono ? kMonoPan : "") + QLatin1String(kResample) +
               QStringLiteral(",aloop=loop=-1:size=%1,volume=%2/100")
                   .arg(played * kSamplesPerMs)
                   .arg(percent(track.volume));
    } else if (track.loop) {
        text = graph.input({QStringLiteral("-stream_loop"), QStringLiteral("-1")}, track.path) +
               chain(mono, track.volume);
    } else if (track.sourceDuration) {
        // Started late, the source is entered at the right place rather than read through.
        const std::int64_t skip = std::max<std::int64_t>(0, into);
        // With a 10 s range from source time 20 s, a track start of 5 s and position 8 s, skip is
        // 3 s: reading starts at 23.000 and lasts 7.000.
        const std::int64_t played = rangePlayed(track, total - track.start) - skip;
        text = graph.input({QStringLiteral("-ss"), seconds(track.sourceStart + skip),
                            QStringLiteral("-t"), seconds(played)},
                           track.path) +
               chain(mono, track.volume);
    } else {
        const std::int64_t skip = std::max<std::int64_t>(0, into);
        text = graph.input({QStringLiteral("-ss"), seconds(skip)}, track.path) +
               chain(mono, track.volume);
    }
    // A loop cannot be entered by seeking, since `into` may span several passes. The part already
    // played is cut after repeating: 7 s into a 3 s loop drops 336000 samples and lands 1 s into
    // the third pass.
    if (into > 0 && track.loop) {
        text += QStringLiteral(",atrim=start_sample=%1").arg(into * kSamplesPerMs);
    } else if (into < 0) {
        // S counts in samples, so a track due in 2000 ms is delayed by 96000S. all=1 delays both
        // channels, not just the first.
        text += QStringLiteral(",adelay=delays=%1S:all=1").arg(-into * kSamplesPerMs);
    }
    const QString label = QStringLiteral("[track%1]").arg(t);
    graph.add(text + label);
    return label;
}

}  // namespace

// Lists each path once, in order of first use. The list may be wider than the mix: muted clips and
// tracks that have already ended are included, so any source mixArguments reads is covered.
QStringList mixSources(const Plan& plan, std::int64_t position) {
    QStringList paths;
    std::set<QString> seen;
    const auto add = [&](const QString& path) {
        if (seen.insert(path).second) paths << path;
    };
    const auto starts = plan.starts();
    for (std::size_t k = 0; k < plan.clips.size(); ++k) {
        const PlanClip& clip = plan.clips[k];
        // A clip ending exactly at the position is over. mixUnplayable and mixArguments use the
        // same test and must stay in step with it.
        if (starts[k] + clip.length() <= position) continue;
        add(clip.path);
        if (clip.audioPath && clip.audioVolume > 0 && !clip.detachedVolume) add(*clip.audioPath);
    }
    for (const PlanTrack& track : plan.tracks) {
        if (track.volume > 0) add(track.path);
    }
    return paths;
}

// A clip without sound of its own is merely silent, but attached audio without sound makes the mix
// unplayable.
bool mixUnplayable(const Plan& plan, std::int64_t position, const SourceSounds& sounds) {
    const std::int64_t total = plan.duration();
    const auto starts = plan.starts();
    for (std::size_t k = 0; k < plan.clips.size(); ++k) {
        const PlanClip& clip = plan.clips[k];
        if (starts[k] + clip.length() <= position) continue;
        if (clip.audioPath && clip.audioVolume > 0 && !clip.detachedVolume &&
            !soundOf(sounds, *clip.audioPath).present) {
            return true;
        }
    }
    for (const PlanTrack& track : plan.tracks) {
        if (track.volume <= 0 || track.start >= total) continue;
        const SourceSound sound = soundOf(sounds, track.path);
        // A readable source without sound is accepted for a ranged track, because trackPlays then
        // leaves that track out.
        if (!sound.readable || (!sound.present && !track.sourceDuration)) return true;
    }
    return false;
}

// The position must lie before the end of the last clip: concat needs at least one segment.
QStringList mixArguments(const Plan& plan, std::int64_t position, const SourceSounds& sounds,
                         const SourceUrls& urls) {
    const std::int64_t total = plan.duration();
    const auto starts = plan.starts();
    Graph graph(urls);
    QString clips;
    int count = 0;
    for (std::size_t k = 0; k < plan.clips.size(); ++k) {
        const PlanClip& clip = plan.clips[k];
        if (starts[k] + clip.length() <= position) continue;
        // Above zero only for the clip under the position; later clips play from their start.
        const std::int64_t into = std::max<std::int64_t>(0, position - starts[k]);
        clips += clipPart(graph, clip, static_cast<int>(k), into, sounds);
        ++count;
    }
    graph.add(clips + QStringLiteral("concat=n=%1:v=0:a=1[clips]").arg(count));
    QString mix = QStringLiteral("[clips]");
    int inputs = 1;
    for (std::size_t t = 0; t < plan.tracks.size(); ++t) {
        const PlanTrack& track = plan.tracks[t];
        if (!trackPlays(track, position, total, sounds)) continue;
        mix += trackPart(graph, track, static_cast<int>(t), position, total, sounds);
        ++inputs;
    }
    if (inputs == 1) {
        graph.add(mix + QLatin1String(kLimiter) + QStringLiteral("[out]"));
    } else {
        // duration=first ends the mix with the clips, so [clips] must stay the first input: looped
        // tracks never end by themselves.
        graph.add(mix + QStringLiteral("amix=inputs=%1:duration=first:normalize=0,").arg(inputs) +
                  QLatin1String(kLimiter) + QStringLiteral("[out]"));
    }
    QStringList arguments{QStringLiteral("-nostdin"),   QStringLiteral("-hide_banner"),
                          QStringLiteral("-v"),         QStringLiteral("error"),
                          QStringLiteral("-max_alloc"), QString::number(kLargestAllocation)};
    arguments << graph.finish(QStringLiteral("[out]"));
    // s16le has no header, so the reader must already know kMixRate and kMixChannels.
    arguments << QStringList{QStringLiteral("-ar"),   QString::number(kMixRate),
                             QStringLiteral("-ac"),   QString::number(kMixChannels),
                             QStringLiteral("-f"),    QStringLiteral("s16le"),
                             QStringLiteral("pipe:1")};
    return arguments;
}

// A plan field that comes to shape the mix must be compared here too, or two different mixes would
// pass as the same.
bool sameMix(const Plan& a, const Plan& b) {
    const auto sameClip = [](const PlanClip& x, const PlanClip& y) {
        return x.path == y.path && x.in == y.in && x.out == y.out && x.muted == y.muted &&
               x.detachedVolume == y.detachedVolume && x.audioPath == y.audioPath &&
               x.audioVolume == y.audioVolume && x.audioOffset == y.audioOffset;
    };
    const auto sameTrack = [](const PlanTrack& x, const PlanTrack& y) {
        return x.path == y.path && x.volume == y.volume && x.loop == y.loop && x.start == y.start &&
               x.sourceStart == y.sourceStart && x.sourceDuration == y.sourceDuration;
    };
    // Given both ends, std::equal also compares lengths, so an added clip or track counts as a
    // change.
    return a.position == b.position &&
           std::equal(a.clips.begin(), a.clips.end(), b.clips.begin(), b.clips.end(), sameClip) &&
           std::equal(a.tracks.begin(), a.tracks.end(), b.tracks.begin(), b.tracks.end(),
                      sameTrack);
}

}  // namespace montaro::host
