/*
 * Checks TimelineWorkflow without a real engine, pickers or clock. Apart from draftName and
 * tasksOutliveTheWorkflow, a test builds its own Rig, scripts the fakes, runs a workflow coroutine
 * to its end with runTask and then reads what the fakes recorded. The engine's call list shows
 * which requests were made, in what order, on which snapshot and with which arguments; the timers
 * and the journalled snapshots show what the autosave did. Hooks and answers must be in place
 * before the task runs. Slots ending in _data supply the rows for the slot of the same name.
 */
#include <QCoreApplication>
#include <QTest>
#include <exception>
#include <functional>
#include <set>

#include "application/timeline_workflow.h"
#include "fake_engine.h"
#include "fakes.h"
#include "infrastructure/bridge/engine_failures.h"

using namespace montaro;
using namespace montaro::testing;

namespace {

// Both messages are thrown as MediaFailure, so their text is what tells them apart. This one makes
// the workflow try an earlier position.
const QString kNoFrame = QStringLiteral("No video frame exists at or after this timestamp.");
// Ends the search for an earlier frame at once; for a clip frame taken from a proxy it leads to
// the source file instead.
const QString kDecodeFailed = QStringLiteral("Could not decode a frame at this timestamp.");

// The workflow over a fake engine, scripted pickers and a real autosave whose timer the test
// fires.
struct Rig {
    // One fake plays all three engine roles of the workflow and is the autosave's target too, so
    // its calls form a single ordered list.
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    // Time passes only when the test fires these timers, so a change stays unwritten until
    // written() or a flush.
    std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
    // A picker without a scripted answer counts as cancelled. The names of the pickers shown are
    // collected in asked, in order.
    std::shared_ptr<FakePicks> picks = std::make_shared<FakePicks>();
    // Members are initialised in the order declared, so engine and timers must stay above this
    // line, and this and picks above workflow.
    std::shared_ptr<TimelineAutosave> autosave = makeAutosave(engine, timers);
    TimelineWorkflow workflow{autosave, {}, fakeFiles(picks), {engine, engine, engine}};

    // What the autosave writes once its timer fires.
    std::vector<TimelineSnapshotPtr> written() {
        // This changes the rig: pending timers are used up. Checks on timers that are still
        // pending belong before the call.
        timers->fireAll();
        return engine->journalled();
    }
};

// Gives callbacks such as confirm and prepare an answer without suspending. The value is taken by
// copy so that the coroutine owns it.
template <typename T>
QCoro::Task<T> ready(T value) {
    co_return value;
}

// video("a.mov") has the path /videos/a.mov, the name a.mov and the bookmark bm-a.mov. No such
// file is needed, since the fake engine doesn't read it.
MediaSource video(const QString& name) {
    return MediaSource{QStringLiteral("/videos/") + name, name, QStringLiteral("bm-") + name};
}

// "" when `run` succeeds, else what it failed with.
QString failureOf(const std::function<void()>& run) {
    // The prefixes keep the kinds apart: a test expecting a plain MediaFailure message can't be
    // satisfied by an internal fault with the same text.
    try {
        run();
    } catch (const MediaFailure& failure) {
        return failure.message();
    } catch (const EngineFault& fault) {
        return QStringLiteral("fault: ") + fault.message();
    } catch (const std::exception& error) {
        return QStringLiteral("error: ") + QString::fromUtf8(error.what());
    }
    // Empty means success, so a scripted failure needs a message that isn't empty.
    return {};
}

// Only for calls that carry a path; json's at() throws for others.
QString pathOf(const EngineCall& call) {
    return QString::fromStdString(call.arguments.at("path").get<std::string>());
}

Json parsed(const char* text) {
    return Json::parse(text);
}

}  // namespace

// The class has no members and the tests build their fakes themselves, so a test can be run alone
// or moved without affecting the rest.
class WorkflowTests : public QObject {
    Q_OBJECT

  private slots:
    // --- Imports

    void importEdit_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("relinkIndex");  // -1: an import
        // The exact serialised edit, so the order of the keys counts as well.
        QTest::addColumn<QString>("edit");
        // The length of 4200 and the proxy flag are what the engine reports on inspection in
        // importEdit; the rest comes from the picked source.
        const QString source =
            R"("source":{"path":"/videos/a.mov","name":"a.mov","bookmark":"bm-a.mov"},)"
            R"("length_ms":4200,"proxy_required":true)";
        QTest::newRow("portrait") << 1080 << 1920 << -1
                                  << R"({"op":"add",)" + source + R"(,"aspect":"portrait"})";
        // Equal sides count as landscape: portrait needs a height greater than the width.
        QTest::newRow("square") << 1000 << 1000 << -1
                                << R"({"op":"add",)" + source + R"(,"aspect":"landscape"})";
        QTest::newRow("landscape")
            << 1920 << 1080 << -1 << R"({"op":"add",)" + source + R"(,"aspect":"landscape"})";
        // The same portrait size as in the first row, yet no aspect is sent: that belongs to
        // adding a clip, not to replacing its file.
        QTest::newRow("relink has no aspect")
            << 1080 << 1920 << 2 << R"({"op":"relink","index":2,)" + source + "}";
    }
    void importEdit() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, relinkIndex);
        QFETCH(QString, edit);
        Rig rig;
        const MediaSource source = video(QStringLiteral("a.mov"));
        rig.engine->metadata[source.path] = VideoMetadata{width, height, 4200, true};
        // Without an index the workflow adds clips and uses the picker for several files; with one
        // it replaces that clip's source and asks for a single file.
        std::optional<std::int64_t> relink;
        if (relinkIndex >= 0) {
            relink = relinkIndex;
            rig.picks->video = {source};
        } else {
            rig.picks->videos = {{source}};
        }
        const TimelineSnapshotPtr start = makeSnapshot(3);
        const TimelineSnapshotPtr result = runTask(rig.workflow.add(start, relink));
        QVERIFY(result);
        QCOMPARE(rig.picks->asked, QStringList{relink ? QStringLiteral("selectVideo")
                                                      : QStringLiteral("selectVideos")});
        // The inspection must come first, because its length, proxy flag and size go into the
        // edit.
        QCOMPARE(rig.engine->methods(), (QStringList{"inspect", "edit"}));
        QCOMPARE(pathOf(rig.engine->calls[0]), source.path);
        // Exact text: the keys in the order built.
        QCOMPARE(QString::fromStdString(rig.engine->edits().at(0).dump()), edit);
        QCOMPARE(rig.engine->calls[1].snapshot, start);
    }

    void importOfSeveralFilesJournalsOnce() {
        Rig rig;
        const std::vector<MediaSource> sources{video("a.mp4"), video("b.mp4"), video("c.mp4")};
        rig.picks->videos = {sources};
        std::vector<TimelineSnapshotPtr> results;
        // Keeps each snapshot the engine hands out, so the chain from file to file can be checked
        // by identity and not just by content.
        rig.engine->onEdit = [&results](TimelineSnapshotPtr snapshot, const Json& edit) {
            results.push_back(FakeEngine::applyEdit(snapshot, edit));
            return results.back();
        };
        // A value the test doesn't expect: if the last file is never inspected, the comparison
        // with 0 below fails.
        std::size_t timersBeforeLastFile = 99;
        // The last inspection comes after two finished edits, the moment when an autosave per file
        // would already have started timers.
        rig.engine->onInspect = [&](const QString& path) {
            if (path == sources.back().path) timersBeforeLastFile = rig.timers->started.size();
            return rig.engine->defaultMetadata;
        };

        const TimelineSnapshotPtr result = runTask(rig.workflow.add(nullptr));

        QCOMPARE(rig.engine->methods(),
                 (QStringList{"inspect", "edit", "inspect", "edit", "inspect", "edit"}));
        const std::vector<Json> edits = rig.engine->edits();
        const std::vector<EngineCall> editCalls = rig.engine->callsOf("edit");
        for (std::size_t i = 0; i < sources.size(); ++i) {
            COMPARE_JSON(edits[i].at("source"), sourceFields(sources[i]));
            // Each file is added to the project the previous file made.
            QCOMPARE(editCalls[i].snapshot, i == 0 ? nullptr : results[i - 1]);
        }
        QCOMPARE(result, results.back());
        QCOMPARE(result->clips().size(), 3u);
        // Nothing was scheduled before the last file, and the one write is the final state.
        QCOMPARE(timersBeforeLastFile, 0u);
        // Three files, one timer: the autosave is asked once for the whole pick.
        QCOMPARE(rig.timers->started.size(), 1u);
        QCOMPARE(rig.written(), std::vector<TimelineSnapshotPtr>{result});
    }

    void importFailureDropsTheWholePick_data() {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QStringList>("methods");
        // The first file goes through, then the second fails at its inspection, giving three
        // calls. If its edit fails instead there are four. The third file is never reached in
        // either row.
        QTest::newRow("inspect") << "inspect" << QStringList{"inspect", "edit", "inspect"};
        QTest::newRow("edit") << "edit" << QStringList{"inspect", "edit", "inspect", "edit"};
    }
    void importFailureDropsTheWholePick() {
        QFETCH(QString, failing);
        QFETCH(QStringList, methods);
        Rig rig;
        rig.picks->videos = {{video("a.mp4"), video("b.mp4"), video("c.mp4")}};
        const QString message = QStringLiteral("Could not read the source video.");
        // Counts only calls of the kind that should fail, so the second one belongs to the second
        // file in both rows.
        int count = 0;
        const auto failSecond = [&] {
            if (++count == 2) throw MediaFailure(message);
        };
        rig.engine->onInspect = [&](const QString&) {
            if (failing == "inspect") failSecond();
            return rig.engine->defaultMetadata;
        };
        rig.engine->onEdit = [&](TimelineSnapshotPtr snapshot, const Json& edit) {
            if (failing == "edit") failSecond();
            return FakeEngine::applyEdit(snapshot, edit);
        };
        QCOMPARE(failureOf([&] { runTask(rig.workflow.add(makeSnapshot(1))); }), message);
        QCOMPARE(rig.engine->methods(), methods);
        // The first file's edit did succeed, but its result must not reach the autosave, or a
        // restart would bring back half a pick.
        QCOMPARE(rig.timers->started.size(), 0u);
        // A flush would write anything still held back, so an empty journal afterwards shows that
        // nothing was.
        runTask(rig.workflow.flushAutosave());
        QVERIFY(rig.engine->journalled().empty());
    }

    void cancelledPickersSendNothing_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QStringList>("asked");
        QTest::newRow("add") << "add" << QStringList{"selectVideos"};
        QTest::newRow("relink") << "relink" << QStringList{"selectVideo"};
        QTest::newRow("addAudio") << "addAudio" << QStringList{"selectAudio"};
        QTest::newRow("addAudioTrack") << "addAudioTrack" << QStringList{"selectAudio"};
        QTest::newRow("open") << "open" << QStringList{"selectProject"};
        QTest::newRow("save") << "save" << QStringList{"chooseFolder"};
        // No picker appears here: prepare comes before the folder, so cancelling it ends the
        // export earlier than the next row does.
        QTest::newRow("export: prepare cancelled") << "exportPrepare" << QStringList{};
        QTest::newRow("export: no folder") << "exportFolder" << QStringList{"chooseFolder"};
    }
    void cancelledPickersSendNothing() {
        QFETCH(QString, operation);
        QFETCH(QStringList, asked);
        Rig rig;
        const TimelineSnapshotPtr snapshot = makeSnapshot(2);
        const auto& workflow = rig.workflow;
        int confirms = 0;
        int starts = 0;
        // Whatever the operation returns, "nothing" is its empty form: a null snapshot, an empty
        // path or a null render.
        bool none = false;
        if (operation == "add") {
            none = !runTask(workflow.add(snapshot));
        } else if (operation == "relink") {
            none = !runTask(workflow.add(snapshot, 1));
        } else if (operation == "addAudio") {
            none = !runTask(workflow.addAudio(snapshot, 0));
        } else if (operation == "addAudioTrack") {
            none = !runTask(workflow.addAudioTrack(snapshot));
        } else if (operation == "open") {
            // Would agree if asked, but without a picked file there is nothing to confirm, so the
            // count must stay 0.
            none = !runTask(workflow.open([&] {
                ++confirms;
                return ready(true);
            }));
        } else if (operation == "save") {
            none = !runTask(workflow.save(snapshot, QStringLiteral("Trip")));
        } else {
            // A null project from prepare means cancelled. In the other row prepare succeeds and
            // the missing folder ends the export.
            const TimelineSnapshotPtr prepared = operation == "exportFolder" ? snapshot : nullptr;
            none = !runTask(workflow.exportTimeline(
                snapshot, [&] { ++starts; },
                [prepared](TimelineSnapshotPtr) { return ready(prepared); }));
        }
        QVERIFY(none);
        QCOMPARE(rig.picks->asked, asked);
        QCOMPARE(rig.engine->methods(), QStringList());
        QCOMPARE(rig.timers->started.size(), 0u);
        QCOMPARE(confirms, 0);
        // The start callback must stay silent too, otherwise the caller would show an export that
        // never begins.
        QCOMPARE(starts, 0);
    }

    // --- Changes

    void changeKeepsThePlayhead_data() {
        QTest::addColumn<qint64>("cursorAfterEdit");
        QTest::addColumn<qint64>("positionMs");  // -1: none given
        QTest::addColumn<int>("engineCalls");
        QTest::newRow("no position") << qint64(0) << qint64(-1) << 1;
        // The edit leaves the playhead at 700, where it is wanted, so no second request is made.
        QTest::newRow("position equal to the new playhead") << qint64(700) << qint64(700) << 1;
        // The edit puts the playhead at 0 though 700 is wanted, so a seek to 700 follows as a
        // second edit.
        QTest::newRow("position moved by the edit") << qint64(0) << qint64(700) << 2;
    }
    void changeKeepsThePlayhead() {
        QFETCH(qint64, cursorAfterEdit);
        QFETCH(qint64, positionMs);
        QFETCH(int, engineCalls);
        Rig rig;
        // Stands for an engine whose edits move the playhead: a seek obeys its position, any other
        // edit ends at cursorAfterEdit.
        rig.engine->onEdit = [cursorAfterEdit](TimelineSnapshotPtr snapshot, const Json& edit) {
            Json document = snapshot->document();
            document["cursor_ms"] =
                edit.at("op") == "seek" ? edit.at("position_ms").get<qint64>() : cursorAfterEdit;
            return snapshotOf(document);
        };
        const Json volume = parsed(R"({"op":"audio_volume","index":1,"volume":140})");
        const std::optional<std::int64_t> position =
            positionMs < 0 ? std::nullopt : std::optional<std::int64_t>(positionMs);
        const TimelineSnapshotPtr result =
            runTask(rig.workflow.change(makeSnapshot(2, 1000, 700), volume, position));

        const std::vector<Json> edits = rig.engine->edits();
        QCOMPARE(int(rig.engine->calls.size()), engineCalls);
        COMPARE_JSON(edits.at(0), volume);
        if (engineCalls == 2) {
            COMPARE_JSON(edits.at(1), parsed(R"({"op":"seek","position_ms":700})"));
            // The seek must build on the edit's result, whose playhead is 0. Sent on the starting
            // snapshot, with its playhead at 700, it would lose the volume change.
            QCOMPARE(rig.engine->calls[1].snapshot->cursorMs(), 0);
        }
        QCOMPARE(result->cursorMs(), position.value_or(cursorAfterEdit));
        // Even with two edits there is one write, and it holds the state after the seek.
        QCOMPARE(rig.written(), std::vector<TimelineSnapshotPtr>{result});
    }

    void newProjectSeeksAnEmptyProject() {
        Rig rig;
        const TimelineSnapshotPtr result = runTask(rig.workflow.newProject());
        QCOMPARE(rig.engine->methods(), QStringList{"edit"});
        // There is no snapshot to edit; a seek to 0 on null is how the workflow gets an empty
        // project from the engine.
        QCOMPARE(rig.engine->calls[0].snapshot, nullptr);
        COMPARE_JSON(rig.engine->calls[0].arguments, parsed(R"({"op":"seek","position_ms":0})"));
        QVERIFY(!result->hasContent());
        // The empty project is journalled like any other change, so a restart doesn't bring back
        // the project it replaced.
        QCOMPARE(rig.written(), std::vector<TimelineSnapshotPtr>{result});
    }

    void audioImports_data() {
        QTest::addColumn<bool>("track");
        QTest::addColumn<QString>("edit");
        const QString source =
            R"("source":{"path":"/videos/song.m4a","name":"song.m4a","bookmark":"bm-song.m4a"}})";
        // The clip's audio names its clip by index; the track below belongs to the whole project
        // and has none.
        QTest::newRow("clip audio") << false << R"({"op":"set_audio","index":2,)" + source;
        QTest::newRow("audio track") << true << R"({"op":"add_audio_track",)" + source;
    }
    void audioImports() {
        QFETCH(bool, track);
        QFETCH(QString, edit);
        Rig rig;
        rig.picks->audio = {video("song.m4a")};
        const TimelineSnapshotPtr start = makeSnapshot(3);
        const TimelineSnapshotPtr result =
            runTask(track ? rig.workflow.addAudioTrack(start) : rig.workflow.addAudio(start, 2));
        // Unlike a video import there is no inspection first, as the edit carries neither length
        // nor aspect.
        QCOMPARE(rig.engine->methods(), QStringList{"edit"});
        QCOMPARE(QString::fromStdString(rig.engine->edits().at(0).dump()), edit);
        QCOMPARE(rig.engine->calls[0].snapshot, start);
        QCOMPARE(rig.written(), std::vector<TimelineSnapshotPtr>{result});
    }

    // --- Projects

    void open_data() {
        QTest::addColumn<bool>("fromDraft");
        QTest::addColumn<bool>("openFails");
        QTest::addColumn<bool>("confirmAnswer");
        QTest::addColumn<int>("confirms");
        QTest::addColumn<bool>("opened");
        QTest::newRow("draft, confirmed") << true << false << true << 1 << true;
        QTest::newRow("picked file, confirmed") << false << false << true << 1 << true;
        // The file is opened before the question is put, so declining means throwing away a loaded
        // project: the result is null and the journal isn't touched.
        QTest::newRow("declined: the opened project is dropped")
            << false << false << false << 1 << false;
        // A file that can't be read fails first, so the user isn't asked to give up the current
        // project for nothing. confirmAnswer is true here to show it isn't used.
        QTest::newRow("open fails: never asks") << true << true << true << 0 << false;
    }
    void open() {
        QFETCH(bool, fromDraft);
        QFETCH(bool, openFails);
        QFETCH(bool, confirmAnswer);
        QFETCH(int, confirms);
        QFETCH(bool, opened);
        Rig rig;
        const QString path = QStringLiteral("/drafts/draft-x/Trip.montaro.json");
        const TimelineSnapshotPtr project = makeSnapshot(2);
        // The fake hands back this very object, so the checks below can compare by identity.
        rig.engine->projects[path] = project;
        if (openFails) rig.engine->fail("openTimeline", MediaFailure("Invalid Montaro project."));
        std::optional<TimelineDraft> draft;
        if (fromDraft) {
            draft = TimelineDraft{path, QStringLiteral("Trip"), QDateTime::currentDateTimeUtc()};
        } else {
            rig.picks->project = {path};
        }
        int asked = 0;
        const auto confirm = [&asked, confirmAnswer] {
            ++asked;
            return ready(confirmAnswer);
        };
        // Stays null when opening throws, which is what the failing row expects.
        TimelineSnapshotPtr result;
        const QString failure =
            failureOf([&] { result = runTask(rig.workflow.open(confirm, draft)); });

        QCOMPARE(failure, openFails ? QStringLiteral("Invalid Montaro project.") : QString());
        QCOMPARE(asked, confirms);
        // A draft brings its own path, so no picker may appear.
        QCOMPARE(rig.picks->asked, fromDraft ? QStringList() : QStringList{"selectProject"});
        QCOMPARE(rig.engine->methods(), QStringList{"openTimeline"});
        QCOMPARE(pathOf(rig.engine->calls[0]), path);
        QCOMPARE(result, opened ? project : nullptr);
        QCOMPARE(rig.written(), opened ? std::vector<TimelineSnapshotPtr>{project}
                                       : std::vector<TimelineSnapshotPtr>{});
    }

    void saveWritesIntoThePickedFolder() {
        Rig rig;
        rig.picks->folder = {QStringLiteral("/projects")};
        const TimelineSnapshotPtr snapshot = makeSnapshot(1);
        const std::optional<QString> path =
            runTask(rig.workflow.save(snapshot, QStringLiteral("Trip")));
        QCOMPARE(path, QStringLiteral("/projects/Trip.montaro.json"));
        QCOMPARE(rig.engine->methods(), QStringList{"saveTimeline"});
        COMPARE_JSON(rig.engine->calls[0].arguments,
                     parsed(R"({"folder":"/projects","name":"Trip"})"));
        QCOMPARE(rig.engine->calls[0].snapshot, snapshot);
        // Saving a copy leaves the project unchanged, so the autosave has nothing to do.
        QCOMPARE(rig.timers->started.size(), 0u);
    }

    void exportRendersThePreparedProject() {
        Rig rig;
        rig.picks->folder = {QStringLiteral("/exports")};
        const TimelineSnapshotPtr snapshot = makeSnapshot(1);
        // Built like snapshot but a separate object, so the check on the rendered call can tell
        // which of the two was used.
        const TimelineSnapshotPtr prepared = makeSnapshot(1);
        // The placeholder differs from the expected empty list, so the test also fails if prepare
        // is never called.
        QStringList askedBeforePrepare{"-"};
        const auto prepare = [&](TimelineSnapshotPtr given) {
            askedBeforePrepare = rig.picks->asked;
            // Succeeds only for the snapshot passed to exportTimeline; anything else becomes null,
            // which cancels the export and fails the checks.
            return ready(given == snapshot ? prepared : nullptr);
        };
        int starts = 0;
        const std::shared_ptr<TimelineRender> render = runTask(rig.workflow.exportTimeline(
            snapshot, [&starts] { ++starts; }, prepare));

        // The name and compression come first, the folder after them.
        QCOMPARE(askedBeforePrepare, QStringList());
        QCOMPARE(rig.picks->asked, QStringList{"chooseFolder"});
        QCOMPARE(rig.engine->methods(), QStringList{"renderTimeline"});
        QCOMPARE(rig.engine->calls[0].snapshot, prepared);
        QCOMPARE(rig.engine->renders.at(0)->outputFolder, QStringLiteral("/exports"));
        QCOMPARE(render, std::shared_ptr<TimelineRender>(rig.engine->renders.at(0)));
        QCOMPARE(starts, 1);
    }

    // --- Preview frames

    void previewFindsTheClipUnderThePosition() {
        Rig rig;
        // Returns the path as the picture, so the result tells which file was decoded.
        rig.engine->onPreview = [](const QString& path, std::int64_t) { return path.toUtf8(); };
        // Two clips of 1000 ms; the playhead 500 ms into the second one.
        const TimelineSnapshotPtr snapshot = makeSnapshot(2, 1000, 1500);
        QCOMPARE(runTask(rig.workflow.preview(snapshot)), QByteArray("/media/clip1.mp4"));
        COMPARE_JSON(rig.engine->callsOf("locate").at(0).arguments,
                     parsed(R"({"position_ms":1500})"));
        COMPARE_JSON(rig.engine->callsOf("preview").at(0).arguments,
                     parsed(R"({"path":"/media/clip1.mp4","position_ms":500})"));
        // No clip there: no frame and no decode.
        rig.engine->calls.clear();
        // Two clips of 1000 ms cover 0 to 1999, so 2000, the end of the project, already lies
        // outside the last clip.
        QCOMPARE(runTask(rig.workflow.previewAt(snapshot, 2000)), std::nullopt);
        QCOMPARE(rig.engine->methods(), QStringList{"locate"});
    }

    void previewRetriesEarlierPositions_data() {
        // The rows share one rule: try the position itself, then 50, 250 and 1000 ms before it,
        // then the clip's start inMs. Steps count from the original position, not from the last
        // try, and those before inMs are left out.
        QTest::addColumn<qint64>("inMs");
        QTest::addColumn<qint64>("sourceMs");
        QTest::addColumn<QList<qint64>>("frames");   // positions that decode
        QTest::addColumn<qint64>("otherFailureAt");  // -1: none; elsewhere no frame
        QTest::addColumn<QList<qint64>>("tried");
        QTest::addColumn<QString>("failure");
        using L = QList<qint64>;
        // 600, then 600 - 50 = 550 and 600 - 250 = 350. 600 - 1000 lies before the clip, so the
        // start, 0, comes last.
        QTest::newRow("600 ms in, no frame anywhere")
            << qint64(0) << qint64(600) << L{} << qint64(-1) << L{600, 550, 350, 0} << kNoFrame;
        QTest::newRow("a frame 250 ms earlier")
            << qint64(0) << qint64(600) << L{350} << qint64(-1) << L{600, 550, 350} << QString();
        // The position is the clip's start already, so there is nothing earlier and it isn't tried
        // twice.
        QTest::newRow("exactly at the clip's start")
            << qint64(200) << qint64(200) << L{} << qint64(-1) << L{200} << kNoFrame;
        QTest::newRow("another failure ends at once")
            << qint64(0) << qint64(600) << L{} << qint64(600) << L{600} << kDecodeFailed;
        QTest::newRow("another failure while retrying")
            << qint64(0) << qint64(600) << L{} << qint64(550) << L{600, 550} << kDecodeFailed;
        // 1100 - 50 = 1050 is inside the clip, but 850 and 100 lie before its start at 1000.
        // Frames cut off by the trim must not appear in the preview.
        QTest::newRow("steps below a trimmed start are skipped")
            << qint64(1000) << qint64(1100) << L{} << qint64(-1) << L{1100, 1050, 1000} << kNoFrame;
        // All three steps fit: 1150, 950 and 200. Only the clip's start has a frame, so the search
        // must go right to the end.
        QTest::newRow("every step above the start")
            << qint64(0) << qint64(1200) << L{0} << qint64(-1) << L{1200, 1150, 950, 200, 0}
            << QString();
        // 1000 - 1000 is 0, which is also the clip's start, so 0 appears once in the list.
        QTest::newRow("the start reached by a step is tried once")
            << qint64(0) << qint64(1000) << L{} << qint64(-1) << L{1000, 950, 750, 0} << kNoFrame;
    }
    void previewRetriesEarlierPositions() {
        QFETCH(qint64, inMs);
        QFETCH(qint64, sourceMs);
        QFETCH(QList<qint64>, frames);
        QFETCH(qint64, otherFailureAt);
        QFETCH(QList<qint64>, tried);
        QFETCH(QString, failure);
        Rig rig;
        Json document = projectDocument(0);
        // The clip needs no proxy, so the frames are read straight from its source and the proxy
        // lookup stays out of this test.
        document["clips"].push_back(clipFields(clipSource(0), 5000, false, inMs, 4000));
        const TimelineSnapshotPtr snapshot = snapshotOf(document);
        // Places any timeline position at sourceMs of clip 0, so the 300 passed to previewAt below
        // has no influence.
        rig.engine->onLocate = [sourceMs](TimelineSnapshotPtr, std::int64_t) {
            return std::optional<TimelineLocation>(TimelineLocation{0, sourceMs});
        };
        rig.engine->onPreview = [&](const QString&, std::int64_t position) {
            // Checked before the frame list, so the other failure wins at its position.
            if (position == otherFailureAt) throw MediaFailure(kDecodeFailed);
            if (!frames.contains(position)) throw MediaFailure(kNoFrame);
            return smallPng();
        };
        std::optional<QByteArray> frame;
        QCOMPARE(failureOf([&] { frame = runTask(rig.workflow.previewAt(snapshot, 300)); }),
                 failure);
        // A frame and a failure exclude each other: a row without a failure must have produced a
        // picture.
        QCOMPARE(frame.has_value(), failure.isEmpty());
        QList<qint64> positions;
        for (const EngineCall& call : rig.engine->callsOf("preview")) {
            QCOMPARE(pathOf(call), clipSource(0).path);
            positions << call.arguments.at("position_ms").get<qint64>();
        }
        QCOMPARE(positions, tried);
    }

    void clipFramesPreferTheProxy_data() {
        QTest::addColumn<bool>("proxyRequired");
        QTest::addColumn<bool>("proxyExists");
        QTest::addColumn<QString>("lookupFailure");  // "", "media" or "fault"
        QTest::addColumn<bool>("proxyDecodeFails");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("outcome");  // the decoded file, or the failure
        const QString source = QStringLiteral("/media/clip0.mp4");
        const QString proxy = QStringLiteral("/proxies/clip0.mp4");
        const QString lookup = "existingProxy " + source;
        // A proxy exists here but isn't even looked up, because the clip doesn't ask for one.
        QTest::newRow("no proxy needed")
            << false << true << "" << false << QStringList{"preview " + source} << source;
        QTest::newRow("proxy ready")
            << true << true << "" << false << QStringList{lookup, "preview " + proxy} << proxy;
        QTest::newRow("no proxy yet")
            << true << false << "" << false << QStringList{lookup, "preview " + source} << source;
        // A MediaFailure during the lookup counts as having no proxy, so the frame still comes
        // from the source.
        QTest::newRow("proxy lookup fails") << true << true << "media" << false
                                            << QStringList{lookup, "preview " + source} << source;
        // An unreadable proxy costs one extra decode and isn't reported, as long as the source can
        // be read.
        QTest::newRow("proxy decode fails")
            << true << true << "" << true
            << QStringList{lookup, "preview " + proxy, "preview " + source} << source;
        // An EngineFault is not a MediaFailure and must not be hidden by the fallback: it reaches
        // the caller and nothing is decoded.
        QTest::newRow("an internal fault passes")
            << true << true << "fault" << false << QStringList{lookup} << "fault: broken";
    }
    void clipFramesPreferTheProxy() {
        QFETCH(bool, proxyRequired);
        QFETCH(bool, proxyExists);
        QFETCH(QString, lookupFailure);
        QFETCH(bool, proxyDecodeFails);
        QFETCH(QStringList, calls);
        QFETCH(QString, outcome);
        Rig rig;
        if (proxyExists) rig.engine->proxies[clipSource(0).path] = "/proxies/clip0.mp4";
        if (lookupFailure == "media") {
            rig.engine->fail("existingProxy", MediaFailure("Workspace storage is unavailable."));
        } else if (lookupFailure == "fault") {
            rig.engine->fail("existingProxy", EngineFault("broken"));
        }
        // Fails for proxy files only, so the fallback to the source can succeed; otherwise the
        // path itself is the picture.
        rig.engine->onPreview = [&](const QString& path, std::int64_t) {
            if (proxyDecodeFails && path.startsWith("/proxies/")) {
                throw MediaFailure(kDecodeFailed);
            }
            return path.toUtf8();
        };
        const TimelineSnapshotPtr snapshot = snapshotOf([&] {
            Json document = projectDocument(0);
            document["clips"].push_back(clipFields(clipSource(0), 3000, proxyRequired));
            return document;
        }());
        QByteArray frame;
        const QString failure = failureOf(
            [&] { frame = runTask(rig.workflow.previewClipFrame(snapshot->clips().at(0), 1200)); });
        // One column covers both endings: the decoded path on success, the failure's text
        // otherwise.
        QCOMPARE(failure.isEmpty() ? QString::fromUtf8(frame) : failure, outcome);
        QStringList made;
        for (const EngineCall& call : rig.engine->calls) {
            made << call.method + " " + pathOf(call);
            // Proxy and source are asked for the same 1200 ms, so falling back doesn't move the
            // picture.
            if (call.method == "preview")
                QCOMPARE(call.arguments.at("position_ms").get<qint64>(), 1200);
        }
        QCOMPARE(made, calls);
    }

    // --- Names and aspects

    void draftName_data() {
        // The rows show the order of choice: a chosen export name, then the first clip's name,
        // then the audio track's, then "Montaro". File names lose their last extension.
        QTest::addColumn<QString>("clipName");    // "": no clip
        QTest::addColumn<QString>("trackName");   // "": no audio track
        QTest::addColumn<QString>("exportName");  // "": none chosen
        QTest::addColumn<QString>("name");
        QTest::newRow("last extension only") << "Holiday.final.mp4"
                                             << ""
                                             << ""
                                             << "Holiday.final";
        // Nothing is left once the extension is removed, so the fixed name takes over.
        QTest::newRow("only an extension") << ".mp4"
                                           << ""
                                           << ""
                                           << "Montaro";
        QTest::newRow("export name chosen") << "Holiday.mp4"
                                            << ""
                                            << "Trip"
                                            << "Trip";
        // The default export name counts as not chosen, so the clip's name is used.
        QTest::newRow("default export name") << "x.mp4"
                                             << ""
                                             << "Montaro-timeline"
                                             << "x";
        QTest::newRow("only an audio track") << ""
                                             << "song.m4a"
                                             << ""
                                             << "song";
        QTest::newRow("the clip before the track") << "a.mov"
                                                   << "song.m4a"
                                                   << ""
                                                   << "a";
        QTest::newRow("nothing") << ""
                                 << ""
                                 << ""
                                 << "Montaro";
        // Trimming comes after the extension is removed; otherwise the space before ".mov" would
        // remain.
        QTest::newRow("white space trimmed") << "  beach day .mov"
                                             << ""
                                             << ""
                                             << "beach day";
        QTest::newRow("no extension") << "clip"
                                      << ""
                                      << ""
                                      << "clip";
        // A dot with nothing after it is not an extension.
        QTest::newRow("final dot kept") << "clip."
                                        << ""
                                        << ""
                                        << "clip.";
        // A name with a forbidden character is replaced as a whole, not repaired.
        QTest::newRow("forbidden character") << "a:b.mp4"
                                             << ""
                                             << ""
                                             << "Montaro";
        // An invalid export name leads straight to "Montaro"; the clip's usable name "a" isn't
        // tried.
        QTest::newRow("invalid export name") << "a.mp4"
                                             << ""
                                             << "x/y"
                                             << "Montaro";
        // The limit is 150 characters, counted without the extension: 151 is refused, while the
        // next row's 150 passes although the file name has 154.
        QTest::newRow("too long") << QString(151, 'a') + ".mp4"
                                  << ""
                                  << ""
                                  << "Montaro";
        QTest::newRow("longest") << QString(150, 'a') + ".mp4"
                                 << ""
                                 << "" << QString(150, 'a');
    }
    void draftName() {
        QFETCH(QString, clipName);
        QFETCH(QString, trackName);
        QFETCH(QString, exportName);
        QFETCH(QString, name);
        Json document = projectDocument(0);
        // An empty cell leaves the clip out of the document, so these rows can't describe a clip
        // with an empty name.
        if (!clipName.isEmpty()) {
            document["clips"].push_back(clipFields({"/m/" + clipName, clipName, {}}, 1000));
        }
        if (!trackName.isEmpty()) {
            Json track = Json::object();
            track["source"] = sourceFields({"/m/" + trackName, trackName, {}});
            track["volume"] = 100;
            track["muted"] = false;
            track["looped"] = false;
            document["audio_tracks"] = Json::array({track});
        }
        if (!exportName.isEmpty()) document["export_name"] = exportName.toStdString();
        QCOMPARE(TimelineWorkflow::draftName(*snapshotOf(document)), name);
    }

    void preferredExportAspect_data() {
        QTest::addColumn<QString>("exportAspect");  // "": none
        QTest::addColumn<QString>("firstImport");   // "": none
        QTest::addColumn<int>("clips");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QString>("aspect");
        QTest::addColumn<bool>("inspects");
        // The three sources disagree on purpose: the chosen portrait wins over the first import's
        // landscape and the clip's 1920 x 1080.
        QTest::newRow("chosen") << "portrait"
                                << "landscape" << 1 << 1920 << 1080 << "portrait" << false;
        // The stored aspect of the first import is enough, so the file isn't inspected, which also
        // works when it is missing.
        QTest::newRow("first import") << ""
                                      << "portrait" << 1 << 1920 << 1080 << "portrait" << false;
        QTest::newRow("portrait source") << ""
                                         << "" << 2 << 1080 << 1920 << "portrait" << true;
        QTest::newRow("square source") << ""
                                       << "" << 1 << 1000 << 1000 << "landscape" << true;
        // With no clip there is nothing to inspect: the answer is landscape although the engine
        // would report a portrait size.
        QTest::newRow("no clip") << ""
                                 << "" << 0 << 1080 << 1920 << "landscape" << false;
    }
    void preferredExportAspect() {
        QFETCH(QString, exportAspect);
        QFETCH(QString, firstImport);
        QFETCH(int, clips);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QString, aspect);
        QFETCH(bool, inspects);
        Rig rig;
        rig.engine->defaultMetadata = VideoMetadata{width, height, 1000, false};
        Json document = projectDocument(clips);
        if (!exportAspect.isEmpty()) document["export_aspect"] = exportAspect.toStdString();
        if (!firstImport.isEmpty()) document["first_import_aspect"] = firstImport.toStdString();
        const ExportAspect result =
            runTask(rig.workflow.preferredExportAspect(snapshotOf(document)));
        QCOMPARE(QString::fromUtf8(exportAspectName(result)), aspect);
        QCOMPARE(rig.engine->methods(), inspects ? QStringList{"inspect"} : QStringList());
        if (inspects) {
            // Also holds for the row with two clips: the first one decides and the second isn't
            // inspected.
            QCOMPARE(pathOf(rig.engine->calls[0]), clipSource(0).path);
        }
    }

    // --- Autosave and lifetime

    void flushAutosaveWritesAtOnce() {
        Rig rig;
        const TimelineSnapshotPtr first = runTask(rig.workflow.newProject());
        const TimelineSnapshotPtr second =
            runTask(rig.workflow.change(first, parsed(R"({"op":"seek","position_ms":0})")));
        // Two changes share one pending timer, because the later one replaces the earlier.
        QCOMPARE(rig.timers->pending(), 1);
        runTask(rig.workflow.flushAutosave());
        // The flush must also remove the timer, or the same state would be written again when it
        // fires.
        QCOMPARE(rig.timers->pending(), 0);
        // Only the latest state is written; the first project never reaches the journal.
        QCOMPARE(rig.engine->journalled(), std::vector<TimelineSnapshotPtr>{second});

        // A write that fails is the flush's failure.
        const QString message = QStringLiteral("Could not write the timeline journal.");
        // Set after the first flush, so it strikes the next write only.
        rig.engine->fail("journalTimeline", MediaFailure(message));
        runTask(rig.workflow.newProject());
        QCOMPARE(failureOf([&] { runTask(rig.workflow.flushAutosave()); }), message);
    }

    void tasksOutliveTheWorkflow() {
        auto engine = std::make_shared<FakeEngine>();
        auto timers = std::make_shared<FakeTimers>();
        // Holds back the engine's answer to "edit", so the task is stopped halfway for as long as
        // the test wants.
        const std::shared_ptr<Gate> gate = engine->hold("edit");
        // The lambda's locals are destroyed as it returns, while the task is still suspended. The
        // coroutine therefore has to keep what it needs alive itself and can't reach it through
        // the workflow object.
        QCoro::Task<TimelineSnapshotPtr> task = [&] {
            // The workflow and its autosave are gone before the edit answers.
            TimelineWorkflow workflow(makeAutosave(engine, timers), {}, {},
                                      {engine, engine, engine});
            return workflow.change(makeSnapshot(1), parsed(R"({"op":"select","index":0})"));
        }();
        // Makes sure the task really is waiting; had it finished already, the test would show
        // nothing about lifetime.
        QVERIFY(!task.isReady());
        QCOMPARE(gate->waiting, 1);
        // From here the rest of change runs, including its use of the autosave, with the workflow
        // long gone.
        gate->release();
        const TimelineSnapshotPtr result = runTask(std::move(task));
        QCOMPARE(result->clips().size(), 1u);
        QCOMPARE(gate->waiting, 0);
    }
};

// No widget is involved, so a QCoreApplication is enough and the tests run without a display.
QTEST_GUILESS_MAIN(WorkflowTests)

#include "workflow_tests.moc"
