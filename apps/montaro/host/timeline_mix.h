#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <optional>

#include "host/timeline_plan.h"

namespace montaro::host {

// The timeline's sound as one helper ffmpeg run: every clip's own or attached sound laid end to
// end, the audio tracks placed on it, summed and limited, from a play position on. The filter
// texts follow the export's rules on purpose (the engine builds the same chains for its segment
// and mux runs; the App cannot link the engine, so the few templates are repeated here), so the
// preview sounds as the export will.

constexpr int kMixRate = 48000;
constexpr int kMixChannels = 2;
constexpr int kMixBytesPerFrame = kMixChannels * 2;  // signed 16-bit samples

// What a source holds in sound, as the probe found it.
struct SourceSound {
    bool readable = false;
    bool present = false;
    bool mono = false;
};
using SourceSounds = std::map<QString, SourceSound>;
// How each source is named to the helper (an open descriptor of it, never its path: the
// helper must not be led to other files).
using SourceUrls = std::map<QString, QString>;

// Only local files are read, and only the engine's sound containers (kSoundFormats): a source
// that is secretly a playlist or a reference to elsewhere is refused rather than followed.
inline constexpr auto kSourceProtocols = "file";

// The sources whose sound the mix from `position` may read, each once.
QStringList mixSources(const Plan& plan, std::int64_t position);

// True when a source the mix needs cannot be read: an audio track or an attached audio.
// A clip's own source is left to its picture player, which fails when the clip is reached.
bool mixUnplayable(const Plan& plan, std::int64_t position, const SourceSounds& sounds);

// ffmpeg's arguments: raw 48 kHz stereo 16-bit PCM of the timeline from `position` to its end,
// on standard output. Every source it reads is named in `urls`.
QStringList mixArguments(const Plan& plan, std::int64_t position, const SourceSounds& sounds,
                         const SourceUrls& urls);

// Plans whose mix from their positions is the same sound.
bool sameMix(const Plan& a, const Plan& b);

}  // namespace montaro::host
