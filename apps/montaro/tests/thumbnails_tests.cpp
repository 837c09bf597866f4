// The editor's background work: thumbnails (key order, the 72-key cap, one decode at a time,
// the quiet time, failed and busy decodes) against the fake engine, and the proxy queue against
// the fake engine and against the real engine library making proxies of 4K clips with ffmpeg.

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "presentation/widgets/editor_strings.h"
#include "presentation/editor/timeline_editor.h"
#include "presentation/timeline/timeline_lanes.h"
#include "tests/editor_rig.h"
#include "tests/engine_fixture.h"

using namespace montaro;
using namespace montaro::testing;

namespace {

using Key = TimelineEditor::ThumbnailKey;

const QString kProxyUnavailable =
    QStringLiteral("Proxy unavailable. Preview can use the original.");
const QString kNoFrame = QStringLiteral("No video frame exists at or after this timestamp.");
const QString kWorkerBusy = QStringLiteral("Another media operation is running.");

// Installs `snapshot` the way an action does, without a preview frame, and waits for the end.
void showProject(TimelineEditor& editor, TimelineSnapshotPtr snapshot) {
    runTask(editor.run(std::nullopt,
                       [&editor, snapshot] { return editor.showSnapshot(snapshot, false); }));
}

// The (path, position) of every preview decode from call `from` on.
QList<Key> decodes(const FakeEngine& engine, std::size_t from = 0) {
    QList<Key> found;
    for (std::size_t i = from; i < engine.calls.size(); ++i) {
        const EngineCall& call = engine.calls[i];
        if (call.method != QLatin1String("preview")) continue;
        found << Key{QString::fromStdString(call.arguments.at("path").get<std::string>()),
                     call.arguments.at("position_ms").get<std::int64_t>()};
    }
    return found;
}

TimelineLanes* lanesOf(TimelineEditor& editor) {
    return editor.findChild<TimelineLanes*>();
}

// What the strips on screen show: each clip's one-cell picture and every cell of the lanes.
QSet<Key> shownKeys(TimelineEditor& editor) {
    QSet<Key> keys;
    for (const TimelineClip& clip : editor.snapshot()->clips()) {
        keys.insert({clip.source().path, timelineFrameTime(clip, 0, 1)});
    }
    for (const ClipStrip& strip : lanesOf(editor)->laneGeometry().clips) {
        for (const ThumbnailCell& cell : strip.cells) keys.insert(cell.thumbnail);
    }
    return keys;
}

QSet<Key> keysOf(const TimelineEditor& editor) {
    QSet<Key> keys;
    for (auto it = editor.thumbnails().begin(); it != editor.thumbnails().end(); ++it) {
        keys.insert(it.key());
    }
    return keys;
}

bool allLoaded(TimelineEditor& editor, const QSet<Key>& wanted) {
    return keysOf(editor) == wanted;
}

// A clip map whose source needs a proxy or not.
Json clipOf(int source, bool proxy) {
    return clipFields(clipSource(source), 1000, proxy);
}

TimelineSnapshotPtr projectOf(std::initializer_list<Json> clips) {
    Json document = emptyProjectDocument();
    for (const Json& clip : clips) document["clips"].push_back(clip);
    return snapshotOf(document);
}

// ---------------------------------------------------------------------------------------------
// The helper processes of the real engine.

struct Helper {
    int pid = 0;
    char state = '?';
    QString input;  // what its standard input reads: the source
};

// The proxy encoders that this process started right now (the engine's ffmpeg children whose
// arguments are the proxy's).
QList<Helper> proxyHelpers() {
    QList<Helper> found;
    const QString self = QString::number(::getpid());
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (!number) continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        const int close = line.lastIndexOf(')');
        if (close < 0) continue;
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() < 2 || QString::fromLatin1(fields[1]) != self) continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        const QList<QByteArray> arguments = cmdline.readAll().split('\0');
        if (arguments.isEmpty() || !arguments.front().endsWith("/Helpers/ffmpeg")) continue;
        if (!arguments.contains("-enc_time_base")) continue;
        Helper helper;
        helper.pid = pid;
        helper.state = fields[0].isEmpty() ? '?' : fields[0][0];
        helper.input = QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/0").arg(pid));
        found << helper;
    }
    return found;
}

// Watches the proxy encoders while the test polls: how many ran at once at most, and the
// sources they read, in the order they first appeared.
struct HelperWatch {
    int mostAtOnce = 0;
    QStringList sources;
    QList<Helper> now;

    void sample() {
        now = proxyHelpers();
        mostAtOnce = std::max(mostAtOnce, int(now.size()));
        for (const Helper& helper : now) {
            if (!helper.input.isEmpty() && !sources.contains(helper.input)) sources << helper.input;
        }
    }
    std::optional<Helper> reading(const QString& source) const {
        for (const Helper& helper : now) {
            if (helper.input == source) return helper;
        }
        return std::nullopt;
    }
    // Polls `done` (sampling every pass) until it holds or `ms` have passed.
    template <typename Done>
    bool until(Done done, int ms = 60000) {
        return QTest::qWaitFor(
            [&] {
                sample();
                return done();
            },
            ms);
    }
};

bool makeUhdClip(const QString& path) {
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty()) return false;
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(ffmpeg, {QStringLiteral("-nostdin"), QStringLiteral("-v"),
                           QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                           QStringLiteral("lavfi"), QStringLiteral("-i"),
                           QStringLiteral("color=c=teal:size=3840x2160:rate=25:duration=2"),
                           QStringLiteral("-c:v"), QStringLiteral("mpeg4"), path});
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

}  // namespace

class ThumbnailsTests : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { installEngine(); }

    void keysInOrderUpToTheCap();
    void oneDecodeAtATimeAndActionsWaitForIt();
    void widerLanesLoadAfterTheQuietTime();
    void failedDecodesAreNotRetriedBusyOnesAfterTheProxyLoop();
    void proxyQueueWithTheFakeEngine();
    void proxyQueueWithTheRealEngine();
};

// Ten clips at twelve cells each want 10 + 120 keys: the ten one-cell keys first, then the
// cells clip by clip, cut at 72; keys of a narrower layout that are no longer wanted go.
void ThumbnailsTests::keysInOrderUpToTheCap() {
    EditorRig rig;
    TimelineEditor& editor = rig.ready();
    editor.setThumbnailDelay(1);
    const TimelineSnapshotPtr project = makeSnapshot(10);
    showProject(editor, project);
    QCOMPARE(lanesOf(editor)->laneGeometry().clips.at(0).cells.size(), std::size_t(2));
    QSet<Key> narrow = shownKeys(editor);
    QCOMPARE(narrow.size(), 30);
    QTRY_VERIFY_WITH_TIMEOUT(allLoaded(editor, narrow), kWait);

    const std::size_t mark = rig.engine->calls.size();
    editor.resize(9000, 800);
    QTRY_COMPARE_WITH_TIMEOUT(lanesOf(editor)->laneGeometry().clips.at(9).cells.size(),
                              std::size_t(12), kWait);
    const auto clips = project->clips();
    QList<Key> wanted;
    for (const TimelineClip& clip : clips) wanted << Key{clip.source().path, 499};
    for (const TimelineClip& clip : clips) {
        for (int j = 0; j < 12; ++j) {
            wanted << Key{clip.source().path, timelineFrameTime(clip, j, 12)};
        }
    }
    QCOMPARE(wanted.size(), 130);
    wanted = wanted.mid(0, 72);
    const QSet<Key> kept(wanted.begin(), wanted.end());
    QTRY_VERIFY_WITH_TIMEOUT(allLoaded(editor, kept), kWait);
    // The one-cell keys were there already; the rest came one by one in the wanted order.
    QCOMPARE(decodes(*rig.engine, mark), wanted.mid(10));
    for (const auto& image : editor.thumbnails()) QVERIFY(image && image->width() == 2);
    // Nothing beyond the cap is asked for, however long the editor idles.
    QTest::qWait(100);
    QCOMPARE(decodes(*rig.engine, mark).size(), 62);
}

// One decode in flight: further requests wait for it, and so does an action.
void ThumbnailsTests::oneDecodeAtATimeAndActionsWaitForIt() {
    EditorRig rig;
    TimelineEditor& editor = rig.ready();
    editor.setThumbnailDelay(1);
    const std::shared_ptr<Gate> gate = rig.engine->hold(QStringLiteral("preview"));
    showProject(editor, makeSnapshot(3));
    QTRY_COMPARE_WITH_TIMEOUT(gate->waiting, 1, kWait);
    // A width change schedules thumbnails again; none starts beside the one held.
    editor.resize(1000, 800);
    QTest::qWait(100);
    QCOMPARE(decodes(*rig.engine).size(), 1);
    QCOMPARE(gate->waiting, 1);

    launchTask(editor.edit(QStringLiteral("seek"), Json{{"position_ms", 10}}, false));
    QVERIFY(editor.busy());
    QTest::qWait(50);
    QVERIFY(rig.engine->callsOf(QStringLiteral("edit")).empty());

    rig.engine->release(QStringLiteral("preview"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.engine->callsOf(QStringLiteral("edit")).size(), std::size_t(1),
                              kWait);
    waitIdle(editor);
    // The first picture arrived, and the rest follow once the action is over.
    QVERIFY(editor.thumbnails().contains(decodes(*rig.engine).front()));
    QTRY_VERIFY_WITH_TIMEOUT(allLoaded(editor, shownKeys(editor)), kWait);
    const QList<Key> asked = decodes(*rig.engine);
    QCOMPARE(QSet<Key>(asked.begin(), asked.end()).size(), asked.size());
}

// The next thumbnail waits 150 ms after the last change of the lane width.
void ThumbnailsTests::widerLanesLoadAfterTheQuietTime() {
    EditorRig rig;
    TimelineEditor& editor = rig.ready();
    QElapsedTimer clock;
    clock.start();
    QList<qint64> times;
    rig.engine->onPreview = [&](const QString&, std::int64_t) {
        times << clock.elapsed();
        return smallPng();
    };
    showProject(editor, makeSnapshot(2));
    QTRY_VERIFY_WITH_TIMEOUT(allLoaded(editor, shownKeys(editor)), kWait);
    // One at a time and at least the quiet time apart.
    for (int i = 1; i < times.size(); ++i) QVERIFY(times[i] - times[i - 1] >= 145);

    const qsizetype before = times.size();
    QList<qint64> changes;
    QObject listening;
    connect(lanesOf(editor), &TimelineLanes::laneWidthChanged, &listening,
            [&] { changes << clock.elapsed(); });
    for (int width : {1400, 1600, 1900}) {
        editor.resize(width, 800);
        QCoreApplication::processEvents();
    }
    QTRY_VERIFY_WITH_TIMEOUT(times.size() > before, kWait);
    QVERIFY(!changes.isEmpty());
    QVERIFY(lanesOf(editor)->laneWidth() > 1800);
    const qint64 wait = times[before] - changes.back();
    QVERIFY2(wait >= 148, qPrintable(QString::number(wait)));
    QTRY_VERIFY_WITH_TIMEOUT(allLoaded(editor, shownKeys(editor)), kWait);
}

// A frame that is not there is remembered as a plain cell and not asked for again until the
// proxy loop ends; a decode refused because the engine was busy is not remembered at all and
// is asked again after the proxy loop, now from the proxy.
void ThumbnailsTests::failedDecodesAreNotRetriedBusyOnesAfterTheProxyLoop() {
    EditorRig rig;
    TimelineEditor& editor = rig.ready();
    editor.setThumbnailDelay(1);
    const QString needsProxy = clipSource(0).path;
    const QString plain = clipSource(1).path;
    const Key busyKey{needsProxy, 499};
    const Key missingKey{plain, 499};
    bool refuse = true;
    rig.engine->onPreview = [&](const QString& path, std::int64_t ms) {
        if (refuse && Key{path, ms} == busyKey) throw MediaFailure(kWorkerBusy);
        if (refuse && Key{path, ms} == missingKey) throw MediaFailure(kNoFrame);
        return smallPng(Qt::green);
    };
    showProject(editor, projectOf({clipOf(0, true), clipOf(1, false)}));
    QTRY_COMPARE_WITH_TIMEOUT(rig.engine->proxyTasks.size(), std::size_t(1), kWait);

    QSet<Key> others = shownKeys(editor);
    others.remove(busyKey);
    QTRY_VERIFY_WITH_TIMEOUT(allLoaded(editor, others + QSet<Key>{missingKey}), kWait);
    QVERIFY(!editor.thumbnails().value(missingKey).has_value());
    QVERIFY(!editor.thumbnails().contains(busyKey));
    QTest::qWait(100);
    QCOMPARE(decodes(*rig.engine).count(busyKey), 1);
    QCOMPARE(decodes(*rig.engine).count(missingKey), 1);

    // The proxy is made: the loop ends and both are asked again, the busy one from the proxy.
    refuse = false;
    const QString proxy = QStringLiteral("/proxies/proxy-v2-0.mp4");
    rig.engine->proxies[needsProxy] = proxy;
    const std::size_t mark = rig.engine->calls.size();
    rig.engine->proxyTasks[0]->outcome.finish(proxy);
    QTRY_VERIFY_WITH_TIMEOUT(editor.thumbnails().value(busyKey).has_value(), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(editor.thumbnails().value(missingKey).has_value(), kWait);
    const QList<Key> again = decodes(*rig.engine, mark);
    QCOMPARE(QSet<Key>(again.begin(), again.end()),
             (QSet<Key>{{proxy, 499}, missingKey}));
    QVERIFY(!editor.notice());
}

// One job per source, each source once: a cancel goes on with the next source at once, a
// failure shows the notice, and sources tried before are not queued again.
void ThumbnailsTests::proxyQueueWithTheFakeEngine() {
    EditorRig rig;
    TimelineEditor& editor = rig.ready();
    showProject(editor, projectOf({clipOf(0, true), clipOf(1, false), clipOf(0, true),
                                   clipOf(2, true)}));
    QTRY_COMPARE_WITH_TIMEOUT(rig.engine->proxyTasks.size(), std::size_t(1), kWait);
    auto* row = rig.find(QStringLiteral("proxy-row"));
    auto* pause = rig.find<QPushButton>(QStringLiteral("proxy-pause"));
    QTRY_VERIFY_WITH_TIMEOUT(row->isVisible(), kWait);
    QCOMPARE(rig.engine->proxyTasks[0]->sourcePath, clipSource(0).path);
    QCOMPARE(editor.pendingProxies(), QStringList{clipSource(2).path});

    pause->click();
    QVERIFY(editor.proxyPaused());
    QCOMPARE(pause->text(), QStringLiteral("Resume proxy"));
    pause->click();
    QVERIFY(!editor.proxyPaused());
    rig.find<QPushButton>(QStringLiteral("proxy-cancel"))->click();
    QCOMPARE(rig.engine->proxyTasks[0]->actions,
             (QStringList{"pause", "resume", "cancel"}));
    QTRY_COMPARE_WITH_TIMEOUT(rig.engine->proxyTasks.size(), std::size_t(2), kWait);
    QCOMPARE(rig.engine->proxyTasks[1]->sourcePath, clipSource(2).path);
    QVERIFY(!editor.notice());

    rig.engine->proxyTasks[1]->outcome.fail(
        MediaFailure(QStringLiteral("Could not start the proxy worker.")));
    QTRY_COMPARE_WITH_TIMEOUT(editor.notice(), std::optional<QString>(kProxyUnavailable), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!row->isVisible(), kWait);

    // Another project with the same sources and one new: only the new one gets a job; a
    // failure to start one is the same notice.
    rig.engine->fail(QStringLiteral("startProxy"),
                     MediaFailure(QStringLiteral("Workspace storage is unavailable.")));
    showProject(editor, projectOf({clipOf(2, true), clipOf(0, true), clipOf(3, true)}));
    QTRY_COMPARE_WITH_TIMEOUT(rig.engine->callsOf(QStringLiteral("startProxy")).size(),
                              std::size_t(3), kWait);
    QCOMPARE(QString::fromStdString(rig.engine->callsOf(QStringLiteral("startProxy"))
                                        .back()
                                        .arguments.at("path")
                                        .get<std::string>()),
             clipSource(3).path);
    QCOMPARE(editor.triedProxies(),
             (QSet<QString>{clipSource(0).path, clipSource(2).path, clipSource(3).path}));
    QVERIFY(editor.pendingProxies().isEmpty());
    QCOMPARE(editor.notice(), std::optional<QString>(kProxyUnavailable));
    QTRY_VERIFY_WITH_TIMEOUT(!row->isVisible(), kWait);
}

// The real engine makes the proxies of 4K clips: one ffmpeg at a time; pause, resume and
// cancel on the proxy row reach it; a source gone before its turn shows the notice.
void ThumbnailsTests::proxyQueueWithTheRealEngine() {
    if (!MediaClips::get().ok()) QSKIP("ffmpeg is not available");
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString media = QDir(folder.path()).canonicalPath();
    const QString first = media + QStringLiteral("/first.mkv");
    const QString second = media + QStringLiteral("/second.mkv");
    const QString third = media + QStringLiteral("/third.mkv");
    QVERIFY(makeUhdClip(first));
    QVERIFY(QFile::copy(first, second));
    QVERIFY(QFile::copy(first, third));
    const QString proxies = media + QStringLiteral("/proxies");

    auto channel = std::make_shared<FakeChannel>();
    const QMap<QString, QString> folders{{QStringLiteral("journalFolder"), media + "/journal"},
                                         {QStringLiteral("proxyFolder"), proxies},
                                         {QStringLiteral("renderFolder"), media + "/render"}};
    for (auto it = folders.begin(); it != folders.end(); ++it) {
        channel->handlers[it.key()] = [path = it.value()](const Json&) {
            return Json(path.toStdString());
        };
    }
    auto engine = std::make_shared<NativeVideoEngine>(WorkspaceAccess(channel), enginePath());
    auto timers = std::make_shared<FakeTimers>();
    TimelineWorkflow workflow(makeAutosave(engine, timers), {},
                              fakeFiles(std::make_shared<FakePicks>()),
                              TimelineWorkflow::Engine{engine, engine, engine});
    TimelineEditor::Options options(workflow);
    options.journal = engine;
    options.splashMinimumMs = 0;
    options.previewHost = std::make_shared<FakePreviewHost>();
    auto editor = std::make_unique<TimelineEditor>(std::move(options));
    EditorStrings::provide(editor.get(), QStringLiteral("en"));
    // Thumbnails are not this test's business; they would only add decodes.
    editor->setThumbnailDelay(600000);
    editor->resize(1280, 800);
    editor->show();
    QTRY_VERIFY_WITH_TIMEOUT(!editor->starting() && !editor->busy(), 20000);
    QVERIFY(isLoaded(enginePath()));
    MediaClips::get().useHelpers();

    TimelineSnapshotPtr project;
    for (const QString& path : {first, first, second, third}) {
        Json add = Json::object();
        add["op"] = "add";
        add["source"] = sourceFields(MediaSource{path, QFileInfo(path).fileName(), std::nullopt});
        add["length_ms"] = 2000;
        add["proxy_required"] = true;
        project = runTask(engine->edit(project, add));
    }
    auto* row = editor->findChild<QWidget*>(QStringLiteral("proxy-row"));
    auto* pause = editor->findChild<QPushButton*>(QStringLiteral("proxy-pause"));
    auto* cancel = editor->findChild<QPushButton*>(QStringLiteral("proxy-cancel"));
    HelperWatch watch;

    showProject(*editor, project);
    QTRY_VERIFY_WITH_TIMEOUT(row->isVisible(), 20000);
    QCOMPARE(editor->pendingProxies(), (QStringList{second, third}));
    // Gone before its turn: its job fails.
    QVERIFY(QFile::remove(third));

    // Paused at once: the encoder of the first source is stopped as soon as it runs.
    pause->click();
    QCOMPARE(pause->text(), QStringLiteral("Resume proxy"));
    QVERIFY(watch.until([&] {
        const auto helper = watch.reading(first);
        return helper && helper->state == 'T';
    }));
    const int firstPid = watch.reading(first)->pid;
    pause->click();
    QCOMPARE(pause->text(), QStringLiteral("Pause proxy"));
    QVERIFY(watch.until([&] {
        const auto helper = watch.reading(first);
        return !helper || helper->pid != firstPid || helper->state != 'T';
    }));

    // The first proxy is made; the second source follows, is paused and then cancelled.
    QVERIFY(watch.until(
        [&] { return editor->triedProxies().contains(second) && row->isVisible(); }));
    QVERIFY(!watch.reading(first));
    pause->click();
    QVERIFY(watch.until([&] {
        const auto helper = watch.reading(second);
        return helper && helper->state == 'T';
    }));
    const int secondPid = watch.reading(second)->pid;
    cancel->click();
    QVERIFY(watch.until(
        [&] { return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(secondPid)); }));

    // The third source has no file any more: the notice, and the queue is done.
    QVERIFY(watch.until([&] { return editor->notice().has_value() && !row->isVisible(); }));
    QCOMPARE(*editor->notice(), kProxyUnavailable);
    QCOMPARE(editor->triedProxies(), (QSet<QString>{first, second, third}));
    QVERIFY(editor->pendingProxies().isEmpty());
    QCOMPARE(watch.mostAtOnce, 1);
    QCOMPARE(watch.sources, (QStringList{first, second}));
    QVERIFY(runTask(engine->existingProxy(first)).has_value());
    QCOMPARE(runTask(engine->existingProxy(second)), std::optional<QString>());
    const QStringList made = QDir(proxies).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(made.size(), 1);
    QVERIFY(made.front().startsWith(QStringLiteral("proxy-v2-")));

    // Showing the project again queues none of the tried sources, the cancelled one included.
    QVERIFY(QFile::copy(first, third));
    showProject(*editor, project);
    QVERIFY(editor->pendingProxies().isEmpty());
    QVERIFY(!row->isVisible());
    editor.reset();
    QVERIFY(proxyHelpers().isEmpty());
}

QTEST_MAIN(ThumbnailsTests)
#include "thumbnails_tests.moc"
