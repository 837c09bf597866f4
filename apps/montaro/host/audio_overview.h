#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace montaro::host {

// Decoding rate for overviews: ample for a waveform drawn a few pixels per peak.
inline constexpr int kOverviewSampleRate = 8000;
// One peak per 50 ms of audio.
inline constexpr int kSamplesPerPeak = 400;
// Long files get coarser peaks rather than an unbounded list.
inline constexpr std::size_t kMaxPeaks = 20000;

// Reduces 16-bit little-endian mono PCM to peaks, fed in pieces of any size.
class PeakReducer {
  public:
    void add(const QByteArray& pcm);
    std::int64_t durationMs() const;
    // The peaks (largest absolute sample per window, 0 to 1), pairs merged until at most
    // kMaxPeaks remain.
    std::vector<double> finish();

  private:
    void _addSample(std::int16_t sample);

    QByteArray _carry;
    std::vector<double> _peaks;
    std::int64_t _samples = 0;
    int _inWindow = 0;
    int _windowMax = 0;
};

struct OverviewResult {
    enum class Status { ok, noAudio, helperMissing };
    Status status = Status::noAudio;
    std::int64_t durationMs = 0;
    std::vector<double> peaks;
};

// Runs the ffmpeg helper on `path` (given as its open standard input, never as an argument)
// and reduces its mono PCM to peaks. Blocking: call it on a worker thread.
OverviewResult computeAudioOverview(const QString& ffmpeg, const QString& path);

}  // namespace montaro::host
