// Scrubbing in the editor: from a playhead move in the timeline lanes to the decoded frame
// painted in the preview, over a ten-clip 1080p timeline with the real engine library; against
// a bare preview decode of the same frame through the engine facade. Each sample measures both
// (in alternating order); the benchmark's time is the scrub, and its counters give the
// percentiles of both and their ratios. The scrub should stay within 1.3 times the bare decode
// at the 95th percentile.
//
//   scrub_bench --benchmark_format=json

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QCoro/QCoroTask>

#include "application/timeline_autosave.h"
#include "application/timeline_workflow.h"
#include "infrastructure/engine_facade.h"
#include "infrastructure/workspace_access.h"
#include "presentation/widgets/editor_panel.h"
#include "presentation/widgets/editor_strings.h"
#include "presentation/editor/timeline_editor.h"
#include "presentation/timeline/timeline_lanes.h"

namespace {

using montaro::Json;
using Clock = std::chrono::steady_clock;

// Each sample picks its clip by index modulo this count, and makeClip multiplies the index by 36
// degrees of hue, so ten clips get ten distinct hues from 0 to 324.
constexpr int kClips = 10;
// Ten clips times the five offsets below: a run of 50 samples measures each pair of clip and
// offset exactly once. Changing any of the three counts breaks that even coverage.
constexpr int kSamples = 50;
// Limits both the wait for the editor to fall idle and the wait for a painted frame, so a hang
// ends in a message from fail().
constexpr int kDeadlineMs = 30000;
// Source positions scrubbed to in every clip.
constexpr std::int64_t kOffsets[] = {300, 1100, 1900, 2700, 3500};

// Runs a task to its end in a nested event loop, as the app's own awaits do.
template <typename T>
T runTask(QCoro::Task<T> task) {
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    // A named local, because the coroutine reaches its captures through the lambda object, which
    // therefore has to outlive the run.
    auto runner = [&]() -> QCoro::Task<> {
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            // An exception must not leave the runner: it is kept here and rethrown below to the
            // caller of runTask, once the loop has ended.
            failure = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    // A task may finish without ever suspending. Its quit() then came before exec() and had no
    // effect, so entering the loop now would wait forever.
    if (!done) loop.exec();
    if (failure) std::rethrow_exception(failure);
    // Reached only without a failure, so the result is filled. T cannot be void, which is why
    // callers with nothing to return hand back a bool.
    return std::move(*result);
}

// Ends the process with status 1 and does not return, so callers go on to use what they have just
// checked.
void fail(const QString& what) {
    std::fprintf(stderr, "scrub_bench: %s\n", qPrintable(what));
    std::exit(1);
}

// The host's folders under one temporary folder; nothing else is asked for while scrubbing.
class FolderChannel final : public montaro::WorkspaceChannel {
  public:
    explicit FolderChannel(QString root) : _root(std::move(root)) {}

    // The method name doubles as the folder name: "proxyFolder" creates and returns
    // <root>/proxyFolder. The second argument is ignored. Any other method throws, and the caller
    // sees that when it awaits the task.
    QCoro::Task<Json> invoke(QString method, Json) override {
        for (const char* folder : {"journalFolder", "proxyFolder", "renderFolder"}) {
            if (method == QLatin1String(folder)) {
                const QString path = _root + QLatin1Char('/') + method;
                QDir().mkpath(path);
                co_return Json(path.toStdString());
            }
        }
        throw montaro::ChannelNotImplemented(method);
    }

  private:
    QString _root;
};

// The engine facade as the editor sees it, counting the decodes in flight so that a scrub is
// only started once nothing of the editor's own decodes.
class CountingEngine final : public montaro::VideoEngine {
  public:
    explicit CountingEngine(std::shared_ptr<montaro::NativeVideoEngine> engine)
        : _engine(std::move(engine)) {}

    // Mutable because the engine interface is const throughout. Only preview() raises this count;
    // the other calls pass through without touching it.
    mutable int inFlight = 0;
    mutable int locates = 0;

    QCoro::Task<montaro::VideoMetadata> inspect(QString path) const override {
        return _engine->inspect(std::move(path));
    }
    QCoro::Task<QByteArray> preview(QString path, std::int64_t positionMs) const override {
        ++inFlight;
        // The guard lives in the coroutine's frame, so the count drops when the decode ends,
        // whether it returns bytes or throws. Without it a failed decode would keep the editor
        // looking busy until the deadline.
        struct Leave {
            int& count;
            ~Leave() { --count; }
        } leave{inFlight};
        auto decoding = _engine->preview(std::move(path), positionMs);
        QByteArray bytes = co_await std::move(decoding);
        co_return bytes;
    }
    QCoro::Task<std::optional<montaro::TimelineLocation>> locate(
        montaro::TimelineSnapshotPtr snapshot, std::int64_t positionMs) const override {
        // Counted in the call itself, before the engine is asked, so scrub() can compare the count
        // right after emitting its signal.
        ++locates;
        return _engine->locate(std::move(snapshot), positionMs);
    }
    QCoro::Task<montaro::TimelineSnapshotPtr> edit(montaro::TimelineSnapshotPtr snapshot,
                                                   Json edit) const override {
        return _engine->edit(std::move(snapshot), std::move(edit));
    }
    QCoro::Task<std::shared_ptr<montaro::TimelineRender>> renderTimeline(
        montaro::TimelineSnapshotPtr snapshot, QString outputFolder,
        std::function<void()> onStart) const override {
        return _engine->renderTimeline(std::move(snapshot), std::move(outputFolder),
                                       std::move(onStart));
    }

  private:
    std::shared_ptr<montaro::NativeVideoEngine> _engine;
};

// Notes when the preview's frame view paints a frame it has not painted before: the time is
// taken once the paint itself is done.
class PaintWatch final : public QObject {
  public:
    // An event filter sees the paint event before the view does, which lets eventFilter() run the
    // paint itself and time its end. The view must outlive the waits.
    explicit PaintWatch(montaro::FrameView* view) : _view(view) { view->installEventFilter(this); }

    // Waits until a new frame has been painted; false when none came in time.
    bool waitForNewFrame(Clock::time_point& paintedAt) {
        // Paints are examined only while armed. Call remember() before causing the change, or the
        // old frame's repaint could pass for a new one.
        _armed = true;
        _loop = &_waiting;
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &_waiting, &QEventLoop::quit);
        deadline.start(kDeadlineMs);
        if (_armed) _waiting.exec();
        _loop = nullptr;
        // The flag doubles as the result: eventFilter() clears it on a new frame, while a timeout
        // quits the loop and leaves it set.
        const bool painted = !_armed;
        _armed = false;
        paintedAt = _paintedAt;
        return painted;
    }

    // Takes the key of the image now held as the one to ignore. With no image the earlier key
    // stays.
    void remember() {
        if (_view->image()) _lastKey = _view->image()->cacheKey();
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The _delivering test lets the event sent below pass through this same filter to the view
        // instead of recursing.
        if (watched != _view || event->type() != QEvent::Paint || _delivering || !_armed) {
            return false;
        }
        const auto& image = _view->image();
        // An equal cache key means the view is only repainting the frame it already had, for
        // instance after an expose; that paint goes its normal way.
        if (!image || image->cacheKey() == _lastKey) return false;
        _delivering = true;
        // Delivers the paint here and returns once the view has drawn, so the clock below is read
        // after the drawing and not before it.
        QCoreApplication::sendEvent(watched, event);
        _delivering = false;
        _paintedAt = Clock::now();
        _lastKey = image->cacheKey();
        _armed = false;
        if (_loop) _loop->quit();
        // The view has already handled this event; returning true keeps it from painting a second
        // time.
        return true;
    }

  private:
    montaro::FrameView* _view;
    QEventLoop _waiting;
    QEventLoop* _loop = nullptr;
    bool _armed = false;
    bool _delivering = false;
    qint64 _lastKey = 0;
    Clock::time_point _paintedAt;
};

// The released engine finds its helpers in <executable's parent's parent>/Helpers.
void provideHelpers() {
    QDir bundle(QCoreApplication::applicationDirPath());
    // For an executable /x/build/bench/scrub_bench this turns /x/build/bench into /x/build, giving
    // /x/build/Helpers.
    bundle.cdUp();
    const QString helpers = bundle.filePath(QStringLiteral("Helpers"));
    QDir().mkpath(helpers);
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
        const QString link = helpers + QLatin1Char('/') + QLatin1String(tool);
        // A tool that is already there is kept, so repeated runs reuse the first run's links.
        if (!QFileInfo::exists(link)) QFile::link(QStringLiteral("/usr/bin/") + tool, link);
    }
}

QString makeClip(const QString& folder, int index) {
    const QString path = folder + QStringLiteral("/clip%1.mp4").arg(index);
    QProcess ffmpeg;
    ffmpeg.setStandardInputFile(QProcess::nullDevice());
    // Errors arrive on standard error; merging the channels is what makes readAll() below include
    // them in the failure message.
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    // Four seconds at 30 frames per second, so the largest offset of 3500 ms still falls inside
    // the clip. A key frame comes at least every 60 frames, or 2 s, so the offsets lie at
    // different distances from one.
    ffmpeg.start(QStringLiteral("/usr/bin/ffmpeg"),
                 {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                  QStringLiteral("testsrc2=s=1920x1080:r=30:d=4,hue=h=%1").arg(index * 36),
                  "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "60",
                  path});
    // The wait is also false when ffmpeg could not start or ran past two minutes, so the exit code
    // is read only after it has finished.
    if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitCode() != 0) {
        fail(QStringLiteral("could not make %1: %2").arg(path, QString::fromUtf8(ffmpeg.readAll())));
    }
    return path;
}

struct Timeline {
    struct Clip {
        QString path;
        std::int64_t startMs;  // on the timeline
        std::int64_t inMs;
    };
    // In the snapshot's order. An offset into a clip is inMs + offset in the source file and
    // startMs + offset on the timeline, which lets both measurements aim at the same frame.
    std::vector<Clip> clips;
    montaro::TimelineSnapshotPtr snapshot;
};

// Ten 1080p clips added one after the other through the engine, as an import does.
Timeline buildTimeline(const montaro::NativeVideoEngine& engine, const QString& folder) {
    Timeline timeline;
    for (int i = 0; i < kClips; ++i) {
        const QString path = makeClip(folder, i);
        const montaro::VideoMetadata metadata = runTask(engine.inspect(path));
        Json edit = Json::object();
        edit["op"] = "add";
        edit["source"] = montaro::sourceFields(
            montaro::MediaSource{path, QFileInfo(path).fileName(), std::nullopt});
        edit["length_ms"] = metadata.lengthMs;
        edit["proxy_required"] = metadata.proxyRequired;
        // The first pass hands over a default-constructed snapshot; each later one builds on the
        // result of the edit before it.
        timeline.snapshot = runTask(engine.edit(timeline.snapshot, edit));
    }
    // Clips lie end to end, each start being the sum of the lengths before it: with 4000 ms clips
    // they are 0, 4000, 8000 and so on.
    std::int64_t start = 0;
    for (const montaro::TimelineClip& clip : timeline.snapshot->clips()) {
        timeline.clips.push_back({clip.source().path, start, clip.inMs()});
        start += clip.outMs() - clip.inMs();
    }
    return timeline;
}

// Nearest-rank percentile, so the result is a measured value and not an interpolation. For 50
// values and p = 0.95 the rank is ceil(47.5) = 48, index 47; for p = 0.5 it is index 24. The lower
// bound of 1 covers p = 0. The list must not be empty. It is taken by value, so sorting leaves the
// caller's order alone.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * double(values.size())));
    return values[std::max<std::size_t>(rank, 1) - 1];
}

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void scrubToPaintedFrame(benchmark::State& state) {
    QTemporaryDir folder;
    if (!folder.isValid()) fail(QStringLiteral("no temporary folder"));
    provideHelpers();
    auto channel = std::make_shared<FolderChannel>(folder.path());
    auto native = std::make_shared<montaro::NativeVideoEngine>(
        montaro::WorkspaceAccess(channel), QStringLiteral(MONTARO_FFI_LIBRARY));
    // Wraps the same engine the bare decodes call directly, so both sides share one engine but
    // only the editor's calls are counted.
    auto counting = std::make_shared<CountingEngine>(native);
    Timeline timeline;
    try {
        timeline = buildTimeline(*native, folder.path());
    } catch (const std::exception& failure) {
        fail(QStringLiteral("could not build the timeline: %1").arg(failure.what()));
    }

    auto autosave = std::make_shared<montaro::TimelineAutosave>(
        [native](montaro::TimelineSnapshotPtr snapshot) {
            return native->journalTimeline(std::move(snapshot));
        });
    montaro::TimelineEditor::Options options(montaro::TimelineWorkflow(
        autosave, {}, montaro::TimelineFiles{},
        montaro::TimelineWorkflow::Engine{counting, native, native}));
    options.journal = native;
    options.splashMinimumMs = 0;
    montaro::TimelineEditor editor(std::move(options));
    montaro::EditorStrings::provide(&editor, QStringLiteral("en"));
    editor.resize(1280, 800);
    editor.show();
    // Tells whether the editor has settled. The conditions are tested again after the loop, so
    // running into the deadline gives false.
    const auto idle = [&] {
        QElapsedTimer clock;
        clock.start();
        while ((editor.starting() || editor.busy() || counting->inFlight > 0) &&
               clock.elapsed() < kDeadlineMs) {
            // Short nested loops of about 2 ms let the editor's events and decodes proceed; a
            // plain sleep would block the very work being waited for.
            QEventLoop loop;
            QTimer::singleShot(2, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return !editor.starting() && !editor.busy() && counting->inFlight == 0;
    };
    if (!idle()) fail(QStringLiteral("the editor did not start"));
    // The lambda is a temporary that lives until this whole statement ends, which covers runTask's
    // wait; moving the call into a separate statement would leave the coroutine with dangling
    // captures.
    runTask([&]() -> QCoro::Task<bool> {
        auto showing = editor.showSnapshot(timeline.snapshot);
        co_await std::move(showing);
        co_return true;
    }());
    if (!idle() || !editor.frame()) fail(QStringLiteral("the project shows no frame"));

    auto* lanes = editor.findChild<montaro::TimelineLanes*>();
    auto* view = editor.findChild<montaro::FrameView*>();
    if (lanes == nullptr || view == nullptr) fail(QStringLiteral("no lanes or preview"));
    PaintWatch watch(view);

    // Goes straight to the native engine, so it changes neither of the counters that scrub() and
    // idle() read. The time includes runTask's event loop.
    const auto bare = [&](const Timeline::Clip& clip, std::int64_t offset) {
        const Clock::time_point start = Clock::now();
        const QByteArray bytes = runTask(native->preview(clip.path, clip.inMs + offset));
        benchmark::DoNotOptimize(bytes.constData());
        return millisecondsBetween(start, Clock::now());
    };
    const auto scrub = [&](const Timeline::Clip& clip, std::int64_t offset) {
        // A decode still running could delay this one or paint a frame that would be taken for the
        // scrub's.
        if (!idle()) fail(QStringLiteral("a decode of the editor's own did not end"));
        watch.remember();
        const int locates = counting->locates;
        const Clock::time_point start = Clock::now();
        // Emits the lanes' own signal in place of a mouse move. For the third clip and offset
        // 1100, with 4000 ms clips, the position is 8000 + 1100 = 9100.
        emit lanes->scrubbed(clip.startMs + offset);
        // The locate call has to happen before the emit returns. An unchanged count means the
        // editor ignored the move, and waiting for a paint would only run into the deadline.
        if (counting->locates == locates) fail(QStringLiteral("the scrub was dropped"));
        Clock::time_point painted;
        if (!watch.waitForNewFrame(painted)) fail(QStringLiteral("no frame was painted"));
        return millisecondsBetween(start, painted);
    };

    // Every clip once, to load the engine and fill the file cache.
    for (const Timeline::Clip& clip : timeline.clips) {
        bare(clip, kOffsets[0]);
        // 300 + 500 = 800 ms is not among the measured offsets, so no measured position has been
        // scrubbed to beforehand.
        scrub(clip, kOffsets[0] + 500);
    }

    std::vector<double> scrubs;
    std::vector<double> bares;
    int sample = 0;
    for (auto _ : state) {
        // The clip changes with every sample and the offset after each round of clips: sample 23
        // takes clip 3 and offset index 2, which is 1900 ms.
        const Timeline::Clip& clip = timeline.clips[std::size_t(sample % kClips)];
        const std::int64_t offset = kOffsets[(sample / kClips) % std::size(kOffsets)];
        double scrubMs = 0;
        // Whichever side goes second may find the data already cached; alternating spreads that
        // advantage over both.
        if (sample % 2 == 0) {
            bares.push_back(bare(clip, offset));
            scrubMs = scrub(clip, offset);
        } else {
            scrubMs = scrub(clip, offset);
            bares.push_back(bare(clip, offset));
        }
        scrubs.push_back(scrubMs);
        // The library expects seconds. With manual time this is the only duration it records, so
        // the bare decode does not count towards the benchmark's time.
        state.SetIterationTime(scrubMs / 1000.0);
        ++sample;
    }

    const double p50 = percentile(scrubs, 0.5);
    const double p95 = percentile(scrubs, 0.95);
    const double bareP50 = percentile(bares, 0.5);
    const double bareP95 = percentile(bares, 0.95);
    state.counters["p50_ms"] = p50;
    state.counters["p95_ms"] = p95;
    state.counters["bare_p50_ms"] = bareP50;
    state.counters["bare_p95_ms"] = bareP95;
    // Ratios of the two percentiles, not percentiles of per-sample ratios: 26 ms against 20 ms
    // gives 1.3.
    state.counters["ratio_p50"] = p50 / bareP50;
    state.counters["ratio_p95"] = p95 / bareP95;
}
// The fixed iteration count stops the library from choosing its own, which would upset the even
// coverage of clips and offsets.
BENCHMARK(scrubToPaintedFrame)
    ->UseManualTime()
    ->Iterations(kSamples)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Qt reads this when the application object is built, so it has to come first. A platform
    // already chosen in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The editor's start-up reads its settings; keep them out of the user's own folders.
    QTemporaryDir home;
    if (!home.isValid()) return 2;
    qputenv("HOME", home.path().toUtf8());
    // These would take precedence over the paths derived from HOME, so they are cleared along with
    // setting it, before Qt starts.
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
        qunsetenv(variable);
    }
    // Must exist before any widget is made and outlive the run. It also takes Qt's own options out
    // of argv, so the check for unrecognized arguments below does not reject them.
    QApplication application(argc, argv);
    // One fixed style keeps the painting work independent of the desktop's theme.
    QApplication::setStyle(QStringLiteral("Fusion"));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
