/*
 * Tests NativeVideoEngine, the layer that turns application calls into engine client calls and
 * engine answers into domain values. Most tests build a Host for folders and bookmarks and a
 * FakeEngine with scripted answers, run a facade call, then compare both the returned value and
 * the recorded call list. That list is compared as exact text, so JSON key order, spacing and call
 * order all count. The refusal test runs the same calls against the fake and the real library, and
 * the last test drives the real library alone, using real media when ffmpeg is available.
 */
#include <QDir>
#include <QFile>
#include <QPromise>
#include <QTest>
#include <limits>

#include "domain/timeline.h"
#include "engine_fixture.h"
#include "infrastructure/bridge/engine_library.h"
#include "infrastructure/engine_facade.h"
#include "presentation/widgets/editor_strings_tables.h"

using namespace montaro;
using namespace montaro::testing;

namespace {

// Expected when the channel answers null for the journal folder.
const QString kStorage = QStringLiteral("Workspace storage is unavailable.");
// Expected when the older workspace record names a source whose bookmark no longer resolves.
const QString kRecovered =
    QStringLiteral("The recovered source is unavailable. Import the source video again.");
// The largest unsigned 64-bit value has no signed counterpart: a plain cast would turn it into -1.
// The facade is expected to cap it at kLargestMs instead.
constexpr std::uint64_t kHugeMs = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kLargestMs = std::numeric_limits<std::int64_t>::max();

// Smallest project text the tests need. The cursor is the one part that varies, so a test can tell
// two snapshots apart by it, for example 0 before an edit and 1 after.
QString emptyProject(std::int64_t cursorMs = 0) {
    return QStringLiteral(R"({"version":1,"clips":[],"cursor_ms":%1})").arg(cursorMs);
}

class FakeJob : public ProxyJob {
  public:
    // Holds the last action given to changeProxyJob: 0 for pause, 1 for resume, 2 for cancel. It
    // also starts at 0, so a fresh job and a paused one look the same here.
    int state = 0;
};

// A scripted client: each operation answers through its handler (which may throw); calls are
// recorded in order as "operation argument argument ...".
class FakeEngine : public EngineApi {
  public:
    // Tests may append their own entries, as the render test does with "onStart", to place a
    // callback among the engine calls.
    QStringList calls;
    // An unset handler throws std::bad_function_call when it is called, so a test must set one for
    // each scripted operation its path reaches.
    std::function<api::TimelineView(std::optional<QString>, QString)> onEdit;
    std::function<api::VideoMetadata(QString)> onInspect;
    std::function<std::optional<api::TimelineHit>(QString, std::uint64_t)> onPosition;
    std::function<api::TimelineView(QString)> onOpen;
    std::function<std::optional<api::TimelineView>(QString)> onRecover;
    std::function<std::optional<api::WorkspaceRecord>(QString)> onLoadWorkspace;
    // The export waits for this gate before it answers (none when its job was cancelled).
    QPromise<void> renderGate;

    void changeProxyJob(const std::shared_ptr<ProxyJob>& job, std::uint8_t action) override {
        calls << QStringLiteral("changeProxyJob %1").arg(action);
        // The cast is unchecked. It holds because the jobs that reach this client come from its
        // own newProxyJob, which makes FakeJob objects.
        static_cast<FakeJob&>(*job).state = action;
    }
    QCoro::Task<QByteArray> decodePreview(QString path, std::uint64_t positionMs) override {
        calls << QStringLiteral("decodePreview %1 %2").arg(path).arg(positionMs);
        co_return QByteArray("png");
    }
    QCoro::Task<api::TimelineView> editTimeline(std::optional<QString> projectJson,
                                                QString editJson) override {
        // The two-argument form of arg fills both places in one pass, so a percent sign inside the
        // project text is not taken for a placeholder. A missing project is recorded as the word
        // "none".
        calls << QStringLiteral("editTimeline %1 %2")
                     .arg(projectJson.value_or(QStringLiteral("none")), editJson);
        // The call is recorded before the handler runs, so it stays in the list even when the
        // handler throws. The exception is stored in the task and rethrown to whoever awaits it.
        co_return onEdit(projectJson, editJson);
    }
    QCoro::Task<std::optional<QString>> existingProxy(QString proxyFolder,
                                                      QString sourcePath) override {
        calls << QStringLiteral("existingProxy %1 %2").arg(proxyFolder, sourcePath);
        // Reports that no proxy exists, whatever the source.
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> generateProxy(std::shared_ptr<ProxyJob>, QString,
                                                      QString) override {
        calls << QStringLiteral("generateProxy");
        // Completes at once without a proxy, so a task built on it ends with an empty result and
        // needs no gate.
        co_return std::nullopt;
    }
    QCoro::Task<api::VideoMetadata> inspectVideo(QString path) override {
        calls << QStringLiteral("inspectVideo %1").arg(path);
        co_return onInspect(path);
    }
    QCoro::Task<void> journalTimeline(QString projectJson, QString journalFolder) override {
        calls << QStringLiteral("journalTimeline %1 %2").arg(projectJson, journalFolder);
        co_return;
    }
    QCoro::Task<std::optional<api::WorkspaceRecord>> loadWorkspace(QString journalFolder) override {
        calls << QStringLiteral("loadWorkspace %1").arg(journalFolder);
        co_return onLoadWorkspace(journalFolder);
    }
    std::uint8_t mediaJobProgress(const std::shared_ptr<ProxyJob>&) override {
        calls << QStringLiteral("mediaJobProgress");
        // A fixed value that a test can recognise when it comes back through the task's
        // progress().
        return 42;
    }
    std::shared_ptr<ProxyJob> newProxyJob() override {
        calls << QStringLiteral("newProxyJob");
        return std::make_shared<FakeJob>();
    }
    QCoro::Task<api::TimelineView> openTimeline(QString path) override {
        calls << QStringLiteral("openTimeline %1").arg(path);
        co_return onOpen(path);
    }
    QCoro::Task<std::optional<api::TimelineView>> recoverTimeline(QString journalFolder) override {
        calls << QStringLiteral("recoverTimeline %1").arg(journalFolder);
        co_return onRecover(journalFolder);
    }
    QCoro::Task<std::optional<api::ExportReceipt>> renderTimeline(std::shared_ptr<ProxyJob> job,
                                                                  QString projectJson,
                                                                  QString renderFolder,
                                                                  QString outputFolder) override {
        // Recorded before the wait. A QCoro task starts running when it is called, so a test can
        // see this entry while the export is still pending.
        calls << QStringLiteral("renderTimeline %1 %2 %3")
                     .arg(projectJson, renderFolder, outputFolder);
        QFuture<void> gate = renderGate.future();
        co_await gate;
        // The state is read after the gate opens, so a cancel made at any time during the wait
        // counts. Reading it earlier would miss that cancel and return a receipt.
        if (static_cast<FakeJob&>(*job).state == 2) co_return std::nullopt;
        co_return api::ExportReceipt{outputFolder + QStringLiteral("/Trip.mp4"), 1, "h264", 2};
    }
    QCoro::Task<QString> saveTimeline(QString projectJson, QString folder, QString name) override {
        calls << QStringLiteral("saveTimeline %1 %2 %3").arg(projectJson, folder, name);
        // Builds the path without writing a file: folder "/out" and name "Trip" give
        // "/out/Trip.montaro.json".
        co_return folder + QLatin1Char('/') + name + QStringLiteral(".montaro.json");
    }
    QCoro::Task<std::optional<api::TimelineHit>> timelinePosition(
        QString projectJson, std::uint64_t positionMs) override {
        calls << QStringLiteral("timelinePosition %1 %2").arg(projectJson).arg(positionMs);
        co_return onPosition(projectJson, positionMs);
    }
};

// A channel whose three folders are these paths and whose bookmarks resolve through
// `bookmarks` (a bookmark not in it no longer resolves); counts the resolutions.
struct Host {
    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
    QMap<QString, Json> bookmarks;
    QMap<QString, int> resolutions;

    explicit Host(const QString& folder = QStringLiteral("/work/host")) {
        // The folder is captured by value because the parameter may refer to the temporary made
        // for the default argument, which is gone once the constructor ends.
        channel->handlers["journalFolder"] = [folder](const Json&) {
            return Json((folder + "/journal").toStdString());
        };
        channel->handlers["proxyFolder"] = [folder](const Json&) {
            return Json((folder + "/proxies").toStdString());
        };
        channel->handlers["renderFolder"] = [folder](const Json&) {
            return Json((folder + "/render").toStdString());
        };
        // This handler keeps a pointer to the Host. A copied or moved Host would share the channel
        // but leave the handler using the first object's maps, so build it in place and keep it
        // alive while an engine uses the channel.
        channel->handlers["resolveBookmark"] = [this](const Json& bookmark) -> Json {
            const QString key = QString::fromStdString(bookmark.get<std::string>());
            // Counted before the lookup, so failed resolutions are included. A key seen for the
            // first time starts from 0.
            ++resolutions[key];
            // Stands for a stale bookmark. The facade treats it differently by caller: opening a
            // project keeps the stored source, while recovery fails.
            if (!bookmarks.contains(key)) throw ChannelPlatformFailure(QStringLiteral("stale"));
            return bookmarks.value(key);
        };
    }
    // The result shares this channel, so a test can still check the calls the channel received
    // after the engine has used it.
    WorkspaceAccess workspace() const { return WorkspaceAccess(channel); }
};

}  // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the slot of the same name. Because the Q_OBJECT class lives in a source
// file, the generated moc file has to be included at the end.
class EngineFacadeTests : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // Qt Test calls this once before the first test, so the engine is installed by the time a test
    // opens the real library.
    void initTestCase() { installEngine(); }

    // Which failure of the client reaches the caller as what.
    void failureMapping_data() {
        QTest::addColumn<int>("thrown");  // 0 engine error, 1 fault, 2 client error, 3 no folder
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("engine sentence from the tables") << 0 << "Select a clip on the timeline."
                                                         << "media:Select a clip on the timeline.";
        // A sentence that no string table holds must still arrive unchanged and as the same
        // failure type.
        QTest::newRow("engine sentence outside the tables") << 0 << "A sentence no table knows."
                                                            << "media:A sentence no table knows.";
        QTest::newRow("internal fault") << 1 << "stack trace"
                                        << "fault:stack trace";
        QTest::newRow("client protocol failure") << 2 << "bad reply"
                                                 << "client:bad reply";
        // The client throws nothing in this row. The facade itself raises the media failure, so
        // the caller sees the same type as for an engine sentence.
        QTest::newRow("no journal folder") << 3 << "" << QString("media:" + kStorage);
    }

    void failureMapping() {
        QFETCH(int, thrown);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        Host host;
        // Replaces the handler the Host installed; a null answer means there is no folder.
        if (thrown == 3)
            host.channel->handlers["journalFolder"] = [](const Json&) { return Json(nullptr); };
        auto fake = std::make_shared<FakeEngine>();
        fake->onRecover = [&](QString) -> std::optional<api::TimelineView> {
            switch (thrown) {
                case 0:
                    throw EngineError(text);
                case 1:
                    throw EngineFault(text);
                case 2:
                    throw EngineClientError(EngineClientError::Kind::protocol, text);
                default:
                    // Fills the switch for row 3, whose check at the end requires that the engine
                    // was not called at all.
                    return std::nullopt;
            }
        };
        const NativeVideoEngine engine(host.workspace(), fake);
        // The prefix records which type was caught, so the right text in the wrong exception type
        // still fails the row.
        QString outcome;
        try {
            runTask(engine.recoverTimeline());
            // No row expects this value, so a call that fails to throw is caught by the
            // comparison.
            outcome = QStringLiteral("none");
        } catch (const MediaFailure& failure) {
            outcome = QStringLiteral("media:") + failure.message();
        } catch (const EngineFault& fault) {
            outcome = QStringLiteral("fault:") + fault.message();
        } catch (const EngineClientError& failure) {
            outcome = QStringLiteral("client:") + failure.message();
        }
        QCOMPARE(outcome, expected);
        // Without a folder the engine is never asked.
        if (thrown == 3) QVERIFY(fake->calls.isEmpty());
    }

    void wireRecordsBecomeDomainValues() {
        Host host;
        auto fake = std::make_shared<FakeEngine>();
        fake->onInspect = [](QString) {
            // The duration is past the signed range and must come back as kLargestMs. The codec
            // name has no place in the domain value and is dropped.
            return api::VideoMetadata{1080, 1920, QStringLiteral("h264"), kHugeMs, true};
        };
        fake->onEdit = [](std::optional<QString>, QString) {
            return api::TimelineView{emptyProject(), kHugeMs};
        };
        fake->onPosition = [](QString, std::uint64_t) {
            // 2^63 is 9223372036854775808, the first value that does not fit the signed type, so
            // it must come back one lower. The explicit 64-bit type is needed because shifting a
            // plain int that far is undefined.
            return api::TimelineHit{3, std::uint64_t{1} << 63};
        };
        const NativeVideoEngine engine(host.workspace(), fake);

        // The extra parentheses keep the commas inside the braces from being read as macro
        // argument separators.
        QCOMPARE(runTask(engine.inspect(QStringLiteral("/v/a.mp4"))),
                 (VideoMetadata{1080, 1920, kLargestMs, true}));
        // A null snapshot means no project yet; the client receives an empty optional, recorded as
        // "none".
        const TimelineSnapshotPtr snapshot =
            runTask(engine.edit(nullptr, Json::parse(R"({"op":"seek","position_ms":0})")));
        QCOMPARE(snapshot->durationMs(), kLargestMs);
        QCOMPARE(runTask(engine.locate(snapshot, 700)),
                 std::optional<TimelineLocation>(TimelineLocation{3, kLargestMs}));
        QCOMPARE(runTask(engine.preview(QStringLiteral("/v/a.mp4"), 1500)), QByteArray("png"));
        QCOMPARE(runTask(engine.existingProxy(QStringLiteral("/v/a.mp4"))),
                 std::optional<QString>());
        QCOMPARE(
            runTask(engine.saveTimeline(snapshot, QStringLiteral("/out"), QStringLiteral("Trip"))),
            QStringLiteral("/out/Trip.montaro.json"));
        runTask(engine.journalTimeline(snapshot));
        // The list shows which arguments the facade adds: the caller passes no proxy or journal
        // folder, yet both appear here, taken from the channel. It also shows one client call for
        // each facade call.
        QCOMPARE(fake->calls, (QStringList{
                                  "inspectVideo /v/a.mp4",
                                  R"(editTimeline none {"op":"seek","position_ms":0})",
                                  "timelinePosition " + emptyProject() + " 700",
                                  "decodePreview /v/a.mp4 1500",
                                  "existingProxy /work/host/proxies /v/a.mp4",
                                  "saveTimeline " + emptyProject() + " /out Trip",
                                  "journalTimeline " + emptyProject() + " /work/host/journal",
                              }));
    }

    // The edit goes out as compact JSON in the order it was built, with the snapshot's text.
    void editSendsTheSnapshotAndCompactJson() {
        Host host;
        auto fake = std::make_shared<FakeEngine>();
        fake->onEdit = [](std::optional<QString>, QString) {
            // The cursor of 1 and duration of 5 differ from the snapshot sent in, so returning the
            // old snapshot by mistake would fail.
            return api::TimelineView{emptyProject(1), 5};
        };
        const NativeVideoEngine engine(host.workspace(), fake);
        const auto snapshot = std::make_shared<const TimelineSnapshot>(emptyProject(), 0);
        Json trim = Json::object();
        trim["op"] = "trim";
        trim["index"] = 0;
        // out_ms is set before in_ms on purpose for the check: a JSON type that sorted its keys
        // would send in_ms first and the text would differ.
        trim["out_ms"] = 900;
        trim["in_ms"] = 100;
        const TimelineSnapshotPtr next = runTask(engine.edit(snapshot, trim));
        QCOMPARE(next->json(), emptyProject(1));
        QCOMPARE(next->durationMs(), 5);
        QCOMPARE(fake->calls, QStringList{"editTimeline " + emptyProject() +
                                          R"( {"op":"trim","index":0,"out_ms":900,"in_ms":100})"});
    }

    void openResolvesEachBookmarkOnce() {
        Host host;
        // Resolving can hand back a new bookmark as well as a new path, and both must replace the
        // stored ones.
        host.bookmarks["bm-a"] = Json::parse(R"({"path":"/moved/a.mp4","bookmark":"bm-a2"})");
        // There is no replacement bookmark here, so the stored one must become null and not stay
        // "bm-song".
        host.bookmarks["bm-song"] = Json::parse(R"({"path":"/moved/song.m4a"})");
        // Covers the places a source can appear: a clip, a clip's audio and an audio track. It
        // also has a null audio, an audio with a null source and a null bookmark, which must pass
        // through untouched. bm-a appears three times and bm-gone twice, which gives the counts
        // below something to measure.
        const QString stored = QString::fromUtf8(
            R"({"version":1,"clips":[)"
            R"({"source":{"path":"/old/a.mp4","name":"a.mp4","bookmark":"bm-a"},"length_ms":1000,)"
            R"("audio":{"source":{"path":"/old/a.mp4","name":"a.mp4","bookmark":"bm-a"},"volume":100}},)"
            R"({"source":{"path":"/old/a.mp4","name":"a.mp4","bookmark":"bm-a"},"audio":null},)"
            R"({"source":{"path":"/old/gone.mp4","name":"gone.mp4","bookmark":"bm-gone"}},)"
            R"({"source":{"path":"/old/gone.mp4","name":"gone.mp4","bookmark":"bm-gone"},)"
            R"("audio":{"source":null}},)"
            R"({"source":{"path":"/old/plain.mp4","name":"plain.mp4","bookmark":null}}],)"
            R"("audio_tracks":[{"source":{"path":"/old/song.m4a","name":"song.m4a",)"
            R"("bookmark":"bm-song"},"volume":80}],"cursor_ms":0})");
        auto fake = std::make_shared<FakeEngine>();
        fake->onOpen = [&](QString) { return api::TimelineView{stored, 4000}; };
        const NativeVideoEngine engine(host.workspace(), fake);

        const TimelineSnapshotPtr opened = runTask(engine.openTimeline(QStringLiteral("/p.json")));
        QCOMPARE(opened->durationMs(), 4000);
        // Differs from the stored text only in paths and bookmarks. Names, key order and the other
        // fields stay, and the bm-gone sources keep their old path and bookmark, so one missing
        // file does not stop the project from opening.
        const QString expected = QString::fromUtf8(
            R"({"version":1,"clips":[)"
            R"({"source":{"path":"/moved/a.mp4","name":"a.mp4","bookmark":"bm-a2"},"length_ms":1000,)"
            R"("audio":{"source":{"path":"/moved/a.mp4","name":"a.mp4","bookmark":"bm-a2"},"volume":100}},)"
            R"({"source":{"path":"/moved/a.mp4","name":"a.mp4","bookmark":"bm-a2"},"audio":null},)"
            R"({"source":{"path":"/old/gone.mp4","name":"gone.mp4","bookmark":"bm-gone"}},)"
            R"({"source":{"path":"/old/gone.mp4","name":"gone.mp4","bookmark":"bm-gone"},)"
            R"("audio":{"source":null}},)"
            R"({"source":{"path":"/old/plain.mp4","name":"plain.mp4","bookmark":null}}],)"
            R"("audio_tracks":[{"source":{"path":"/moved/song.m4a","name":"song.m4a",)"
            R"("bookmark":null},"volume":80}],"cursor_ms":0})");
        QCOMPARE(opened->json(), expected);
        // One resolution per bookmark that resolves; a stale one is asked again each time.
        QCOMPARE(host.resolutions.value("bm-a"), 1);
        QCOMPARE(host.resolutions.value("bm-song"), 1);
        QCOMPARE(host.resolutions.value("bm-gone"), 2);
    }

    // With no journalled timeline, the facade rebuilds a project from the older record: it
    // resolves the bookmark, inspects the file at its new path, adds it as a clip, seeks to the
    // saved position and journals the result.
    void recoveryFromAnOlderRecord() {
        Host host;
        host.bookmarks["bm"] = Json::parse(R"({"path":"/now/a.mp4","bookmark":"bm2"})");
        auto fake = std::make_shared<FakeEngine>();
        fake->onRecover = [](QString) { return std::nullopt; };
        fake->onLoadWorkspace = [](QString) {
            // The old path must not show up in any later call, since the bookmark resolves to
            // "/now/a.mp4".
            return api::WorkspaceRecord{"/then/a.mp4", "a.mp4", QStringLiteral("bm"), 1500};
        };
        fake->onInspect = [](QString) {
            // The inspected duration of 4000 reappears as length_ms in the add edit.
            return api::VideoMetadata{1920, 1080, QStringLiteral("h264"), 4000, false};
        };
        fake->onEdit = [](std::optional<QString> project, QString) {
            // The add edit has no project and gets cursor 0; the seek has one and gets 1500. The
            // final text therefore proves that the result of the second edit is returned.
            return api::TimelineView{emptyProject(project ? 1500 : 0), 4000};
        };
        const NativeVideoEngine engine(host.workspace(), fake);

        const TimelineSnapshotPtr recovered = runTask(engine.recoverTimeline());
        QVERIFY(recovered != nullptr);
        QCOMPARE(recovered->json(), emptyProject(1500));
        // The journal entry comes last and carries the text from after the seek, so the saved
        // position is part of what is kept.
        QCOMPARE(
            fake->calls,
            (QStringList{
                "recoverTimeline /work/host/journal",
                "loadWorkspace /work/host/journal",
                "inspectVideo /now/a.mp4",
                R"(editTimeline none {"op":"add","source":{"path":"/now/a.mp4","name":"a.mp4",)"
                R"("bookmark":"bm2"},"length_ms":4000,"proxy_required":false})",
                "editTimeline " + emptyProject() + R"( {"op":"seek","position_ms":1500})",
                "journalTimeline " + emptyProject(1500) + " /work/host/journal",
            }));
    }

    void recoveryWithoutAnythingToRecover() {
        Host host;
        auto fake = std::make_shared<FakeEngine>();
        fake->onRecover = [](QString) { return std::nullopt; };
        fake->onLoadWorkspace = [](QString) { return std::nullopt; };
        const NativeVideoEngine engine(host.workspace(), fake);
        // Finding nothing is not an error: the caller gets a null snapshot.
        QCOMPARE(runTask(engine.recoverTimeline()), TimelineSnapshotPtr());
        // The two calls are the timeline lookup and the older record lookup. Nothing is edited or
        // journalled afterwards.
        QCOMPARE(fake->calls.size(), 2);
    }

    void recoveryOfAStaleSourceFails() {
        Host host;
        auto fake = std::make_shared<FakeEngine>();
        fake->onRecover = [](QString) { return std::nullopt; };
        fake->onLoadWorkspace = [](QString) {
            // The Host has no entry for this bookmark, so resolving it throws.
            return api::WorkspaceRecord{"/then/a.mp4", "a.mp4", QStringLiteral("bm-gone"), 1};
        };
        const NativeVideoEngine engine(host.workspace(), fake);
        // The stored path is not tried as a fallback. onInspect is unset, so reaching the
        // inspection would end in a different exception.
        QCOMPARE(mediaFailureOf([&] { runTask(engine.recoverTimeline()); }),
                 std::optional<QString>(kRecovered));
        // Recovering the workspace on its own must fail with the same sentence.
        QCOMPARE(mediaFailureOf([&] { runTask(engine.recoverWorkspace()); }),
                 std::optional<QString>(kRecovered));
    }

    // onStart runs once the job exists and before the export is handed over; a cancel made
    // right after it ends the export with none.
    void renderStartsAfterItsJobAndCanBeCancelled() {
        Host host;
        auto fake = std::make_shared<FakeEngine>();
        // The gate is started but not finished, which keeps the export pending while the test
        // looks at the call order and cancels.
        fake->renderGate.start();
        const NativeVideoEngine engine(host.workspace(), fake);
        const auto snapshot = std::make_shared<const TimelineSnapshot>(emptyProject(), 0);
        // Returns once the export has been handed over, not when it is done; the outcome comes
        // later through result().
        const auto render = runTask(engine.renderTimeline(snapshot, QStringLiteral("/out"),
                                                          [&] { fake->calls << "onStart"; }));
        QCOMPARE(fake->calls,
                 (QStringList{"newProxyJob", "onStart",
                              "renderTimeline " + emptyProject() + " /work/host/render /out"}));
        QCOMPARE(render->progress(), 42);
        render->cancel();
        // The cancel reaches the job before cancel() returns, without waiting for the export.
        QCOMPARE(static_cast<FakeJob&>(*render->job()).state, 2);
        // Must come after the cancel. Opening the gate first could let the fake read a state other
        // than 2 and answer with a receipt.
        fake->renderGate.finish();
        QCOMPARE(runFuture(render->result()), std::optional<ExportReceipt>());
    }

    void proxyTaskSteersItsJob() {
        Host host;
        auto fake = std::make_shared<FakeEngine>();
        const NativeVideoEngine engine(host.workspace(), fake);
        // The fake finishes its work at once, yet the steering calls below must still reach the
        // client.
        const auto task = runTask(engine.startProxy(QStringLiteral("/v/uhd.mov")));
        task->pause();
        task->resume();
        task->cancel();
        QCOMPARE(runFuture(task->result()), std::optional<QString>());
        // Fixes the action numbers the facade sends: 0 for pause, 1 for resume, 2 for cancel.
        QCOMPARE(fake->calls, (QStringList{"newProxyJob", "generateProxy", "changeProxyJob 0",
                                           "changeProxyJob 1", "changeProxyJob 2"}));
    }

    // A call that needs a project and has none, or that has a negative position, fails with
    // the engine's own sentence for it before the host or the engine is asked.
    void refusedBeforeTheEngine_data() {
        // This text selects a branch in the test below. A row with no branch of its own falls into
        // the last one, which replaces a draft.
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("expected");
        const QString noProject = QStringLiteral("Invalid Montaro project.");
        QTest::newRow("locate without a project") << "locate none" << noProject;
        QTest::newRow("locate at a negative position")
            << "locate -1" << QStringLiteral("Invalid timeline position.");
        // With both faults present the missing project is reported, so the project check has to
        // come before the position check.
        QTest::newRow("locate without a project at a negative position")
            << "locate none -1" << noProject;
        // A negative position has a different sentence here than in locate.
        QTest::newRow("preview at a negative position")
            << "preview -1" << QStringLiteral("Choose a timestamp inside the video.");
        QTest::newRow("save") << "save" << noProject;
        QTest::newRow("journal") << "journal" << noProject;
        QTest::newRow("render") << "render" << noProject;
        QTest::newRow("save a draft") << "save draft" << noProject;
        QTest::newRow("replace a draft") << "replace draft" << noProject;
    }

    void refusedBeforeTheEngine() {
        QFETCH(QString, call);
        QFETCH(QString, expected);
        // Serves as the host's folder too, so a file or folder created by either engine would show
        // in the final check.
        QTemporaryDir folder;
        Host host(folder.path());
        auto fake = std::make_shared<FakeEngine>();
        const NativeVideoEngine faked(host.workspace(), fake);
        const NativeVideoEngine real(host.workspace(), enginePath());
        const auto project = std::make_shared<const TimelineSnapshot>(emptyProject(), 0);
        // The draft points inside the temporary folder at a file that does not exist; the refusal
        // has to come before that matters.
        const TimelineDraft draft{
            folder.filePath(QStringLiteral("journal/drafts/d/Trip.montaro.json")),
            QStringLiteral("Trip"), QDateTime::currentDateTimeUtc()};
        // Running both engines shows that the refusal does not depend on which client sits behind
        // the facade.
        for (const NativeVideoEngine* engine : {&faked, &real}) {
            int started = 0;
            const auto run = [&] {
                if (call == "locate none") {
                    runTask(engine->locate(nullptr, 0));
                } else if (call == "locate -1") {
                    runTask(engine->locate(project, -1));
                } else if (call == "locate none -1") {
                    runTask(engine->locate(nullptr, -1));
                } else if (call == "preview -1") {
                    runTask(engine->preview(QStringLiteral("/v/a.mp4"), -1));
                } else if (call == "save") {
                    runTask(engine->saveTimeline(nullptr, folder.path(), QStringLiteral("Trip")));
                } else if (call == "journal") {
                    runTask(engine->journalTimeline(nullptr));
                } else if (call == "render") {
                    runTask(engine->renderTimeline(nullptr, folder.path(), [&] { ++started; }));
                } else if (call == "save draft") {
                    runTask(engine->saveTimelineDraft(nullptr, QStringLiteral("Trip")));
                } else {
                    runTask(engine->replaceTimelineDraft(nullptr, draft));
                }
            };
            QCOMPARE(mediaFailureOf(run), std::optional<QString>(expected));
            // The render callback must not run either, since the refusal comes before a job is
            // announced.
            QCOMPARE(started, 0);
        }
        QCOMPARE(fake->calls, QStringList());
        // Not even a folder lookup went through the channel.
        QVERIFY(host.channel->calls.empty());
        QVERIFY(QDir(folder.path()).isEmpty());
    }

    // The same rules against the real engine library.
    void realEngineThroughTheFacade() {
        QTemporaryDir folder;
        Host host(folder.path());
        const NativeVideoEngine engine(host.workspace(), enginePath());

        // The real engine creates an empty project when it is given none, even for a seek.
        const TimelineSnapshotPtr empty =
            runTask(engine.edit(nullptr, Json::parse(R"({"op":"seek","position_ms":0})")));
        QVERIFY(empty->clips().empty());
        QVERIFY(!empty->hasContent());
        QCOMPARE(empty->durationMs(), 0);
        // Index 3 does not exist in a project without clips. The engine's sentence must arrive as
        // a media failure.
        QCOMPARE(mediaFailureOf([&] {
                     runTask(engine.edit(empty, Json::parse(R"({"op":"remove","index":3})")));
                 }),
                 std::optional<QString>(QStringLiteral("Select a clip on the timeline.")));

        // An export of an empty project fails in the engine; the job existed before it.
        int started = 0;
        // The call itself succeeds and the callback runs; the engine's refusal arrives later
        // through result().
        const auto render =
            runTask(engine.renderTimeline(empty, folder.path(), [&] { ++started; }));
        QCOMPARE(started, 1);
        QCOMPARE(mediaFailureOf([&] { runFuture(render->result()); }),
                 std::optional<QString>(QStringLiteral("Add a clip before exporting.")));
        QCOMPARE(render->progress(), 0);
        // Casting to a reference throws if the job is of another type, so a wrong type fails here
        // and does not yield a bad id.
        const std::uint64_t renderJob =
            dynamic_cast<const ProxyJobImpl&>(*render->job()).handleId();
        // The render task is still in scope and holds the job, so the finished export does not
        // release it.
        QCOMPARE(jobReferences(renderJob), 1);

        // QSKIP leaves the function, so the checks above still run on a machine without ffmpeg and
        // everything below needs it.
        if (!MediaClips::get().ok()) QSKIP("ffmpeg is not available");
        MediaClips::get().useHelpers();
        const QString clip = MediaClips::get().small();
        QCOMPARE(runTask(engine.inspect(clip)), (VideoMetadata{320, 240, 2000, false}));
        // These are the first four bytes of the PNG signature. The hex escape ends before the P
        // because P is not a hex digit.
        QVERIFY(runTask(engine.preview(clip, 500)).startsWith("\x89PNG"));
        Json add = Json::object();
        add["op"] = "add";
        add["source"] = sourceFields(MediaSource{clip, QStringLiteral("small.mkv"), std::nullopt});
        // Matches the 2000 ms that the inspection reported for this clip.
        add["length_ms"] = 2000;
        add["proxy_required"] = false;
        const TimelineSnapshotPtr one = runTask(engine.edit(nullptr, add));
        QCOMPARE(one->durationMs(), 2000);
        // The single clip starts at 0, so timeline position 1500 is also position 1500 inside clip
        // 0.
        QCOMPARE(runTask(engine.locate(one, 1500)),
                 std::optional<TimelineLocation>(TimelineLocation{0, 1500}));

        const QString saved =
            runTask(engine.saveTimeline(one, folder.path(), QStringLiteral("Small")));
        // The source was added without a bookmark, so there is nothing to resolve and the text
        // must survive saving and opening unchanged.
        const TimelineSnapshotPtr opened = runTask(engine.openTimeline(saved));
        QCOMPARE(opened->json(), one->json());
        runTask(engine.journalTimeline(one));
        // Reads back from the same journal folder, so this takes the direct path and not the older
        // record.
        const TimelineSnapshotPtr recovered = runTask(engine.recoverTimeline());
        QVERIFY(recovered != nullptr);
        QCOMPARE(recovered->json(), one->json());

        QCOMPARE(runTask(engine.existingProxy(MediaClips::get().uhd())), std::optional<QString>());
        auto proxy = runTask(engine.startProxy(MediaClips::get().uhd()));
        // The id is taken while the task exists, because the job cannot be reached through it
        // after the reset.
        const std::uint64_t proxyJob = dynamic_cast<const ProxyJobImpl&>(*proxy->job()).handleId();
        const std::optional<QString> made = runFuture(proxy->result());
        QVERIFY(made.has_value());
        // The lookup was empty before the proxy was made and must now give the same path the job
        // returned.
        QCOMPARE(runTask(engine.existingProxy(MediaClips::get().uhd())), made);
        // Once the App lets go of its task objects, the engine forgets the jobs.
        QCOMPARE(jobReferences(proxyJob), 1);
        // Drops the last reference. The task is not const so that it can be released here, before
        // the end of the test.
        proxy.reset();
        QCOMPARE(jobReferences(proxyJob), 0);
    }
};

// Entry point for the program's test runner. The arguments go to Qt Test, which reads its own
// options from them, and a result other than 0 means something failed.
int runEngineFacadeTests(int argc, char** argv) {
    EngineFacadeTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "engine_facade_tests.moc"
