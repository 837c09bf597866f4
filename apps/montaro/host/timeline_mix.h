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

// The sources whose sound the mix from `position` may read, each once.
QStringList mixSources(const Plan& plan, std::int64_t position);

// ffprobe's arguments for one source, and what its answer says.
QStringList probeArguments(const QString& path);
SourceSound readProbe(int exitCode, const QByteArray& output);

// True when a source the mix needs cannot be read: an audio track or an attached audio.
// A clip's own source is left to its picture player, which fails when the clip is reached.
bool mixUnplayable(const Plan& plan, std::int64_t position, const SourceSounds& sounds);

// ffmpeg's arguments: raw 48 kHz stereo 16-bit PCM of the timeline from `position` to its end,
// on standard output.
QStringList mixArguments(const Plan& plan, std::int64_t position, const SourceSounds& sounds);

}  // namespace montaro::host
