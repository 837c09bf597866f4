/*
 * Turns the first audio stream of a media file into a duration and a bounded list of peaks.
 * computeAudioOverview runs ffmpeg as a child process and feeds its output, piece by piece, to a
 * PeakReducer, which counts samples and keeps the loudest of each window. The totals are taken
 * only after the child has exited cleanly, so a failed or timed-out decode returns no partial
 * peaks.
 */
#include "host/audio_overview.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <cstdlib>

namespace montaro::host {

namespace {
// A decode that runs this long is stuck; its overview is given up.
constexpr int kOverviewTimeLimitMs = 10 * 60 * 1000;
}  // namespace

void PeakReducer::add(const QByteArray& pcm) {
    // A piece may end in the middle of a sample, so an odd last byte waits for the next call: 5
    // bytes give two samples and carry one byte, and 3 more then complete another two.
    QByteArray data = _carry + pcm;
    const qsizetype whole = data.size() - data.size() % 2;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    for (qsizetype i = 0; i < whole; i += 2) {
        const auto value = static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8));
        _addSample(static_cast<std::int16_t>(value));
    }
    _carry = data.mid(whole);
}

void PeakReducer::_addSample(std::int16_t sample) {
    ++_samples;
    // Widened to int first because the magnitude of -32768 does not fit 16 bits; divided by 32768
    // it gives a peak of exactly 1.
    _windowMax = std::max(_windowMax, std::abs(static_cast<int>(sample)));
    if (++_inWindow == kSamplesPerPeak) {
        _peaks.push_back(_windowMax / 32768.0);
        _inWindow = 0;
        _windowMax = 0;
    }
}

std::int64_t PeakReducer::durationMs() const {
    // Adding half the rate rounds to the nearest millisecond: 12005 samples last 1500.625 ms and
    // give 1501.
    return (_samples * 1000 + kOverviewSampleRate / 2) / kOverviewSampleRate;
}

std::vector<double> PeakReducer::finish() {
    // The last, shorter window still counts as a peak, so a file under 50 ms has one too.
    if (_inWindow > 0) {
        _peaks.push_back(_windowMax / 32768.0);
        _inWindow = 0;
        _windowMax = 0;
    }
    std::vector<double> peaks = std::move(_peaks);
    _peaks.clear();
    // Each pass halves the list and keeps the louder of each pair; an odd last peak passes through
    // alone. 50000 peaks become 25000, then 12500, each now covering 200 ms.
    while (peaks.size() > kMaxPeaks) {
        std::vector<double> merged;
        merged.reserve((peaks.size() + 1) / 2);
        for (std::size_t i = 0; i < peaks.size(); i += 2) {
            merged.push_back(i + 1 < peaks.size() ? std::max(peaks[i], peaks[i + 1]) : peaks[i]);
        }
        peaks = std::move(merged);
    }
    return peaks;
}

OverviewResult computeAudioOverview(const QString& ffmpeg, const QString& path) {
    OverviewResult result;
    if (!QFileInfo(ffmpeg).isExecutable()) {
        result.status = OverviewResult::Status::helperMissing;
        return result;
    }
    const QFileInfo source(path);
    if (!source.isAbsolute() || !source.isFile() || !source.isReadable()) return result;

    QProcess process;
    process.setProgram(ffmpeg);
    // The file is the child's standard input, so no part of its name is read as an option,
    // a protocol or a format; only the one reopened descriptor may be read.
    process.setArguments({QStringLiteral("-hide_banner"),
                          QStringLiteral("-loglevel"),
                          QStringLiteral("error"),
                          QStringLiteral("-protocol_whitelist"),
                          QStringLiteral("file"),
                          QStringLiteral("-i"),
                          QStringLiteral("file:/dev/stdin"),
                          QStringLiteral("-map"),
                          QStringLiteral("0:a:0"),
                          QStringLiteral("-vn"),
                          QStringLiteral("-sn"),
                          QStringLiteral("-dn"),
                          QStringLiteral("-ac"),
                          QStringLiteral("1"),
                          QStringLiteral("-ar"),
                          QString::number(kOverviewSampleRate),
                          QStringLiteral("-c:a"),
                          QStringLiteral("pcm_s16le"),
                          QStringLiteral("-f"),
                          QStringLiteral("s16le"),
                          QStringLiteral("pipe:1")});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With this variable set, ffmpeg would write a report file of its own.
    environment.remove(QStringLiteral("FFREPORT"));
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(path);
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted()) {
        result.status = OverviewResult::Status::helperMissing;
        return result;
    }

    PeakReducer reducer;
    QDeadlineTimer deadline(kOverviewTimeLimitMs);
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        // Waiting in slices of 200 ms lets the deadline be checked even while the child prints
        // nothing.
        if (process.waitForReadyRead(200)) reducer.add(process.readAllStandardOutput());
    }
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    // Output that came in with the child's exit may still be buffered; without this read the end
    // of the waveform would be lost.
    reducer.add(process.readAllStandardOutput());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return result;

    result.status = OverviewResult::Status::ok;
    result.durationMs = reducer.durationMs();
    result.peaks = reducer.finish();
    return result;
}

}  // namespace montaro::host
