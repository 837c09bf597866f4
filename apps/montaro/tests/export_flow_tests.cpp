// The export flow of the editor: the export button, the options and the edits they make, the
// progress dialog with its cancel, and the receipt. Most cases run the real engine library on
// clips made with ffmpeg; the rest script the engine to reach states the real one only passes
// through (a job reading 100 before its result, a failure that is not the engine's).

#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdlib>

#include "engine_fixture.h"
#include "host/host_workspace_channel.h"
#include "presentation/widgets/editor_strings.h"
#include "presentation/dialogs/editor_tutorial.h"
#include "presentation/dialogs/export_options_dialog.h"
#include "presentation/dialogs/export_toast.h"
#include "presentation/editor/timeline_editor.h"
#include "tests/editor_rig.h"

using namespace montaro;
using namespace montaro::testing;

namespace {

constexpr int kRenderWait = 60000;
const QString kComplete = QStringLiteral("Export complete");
const QString kCancelled = QStringLiteral("Export cancelled");
const QString kExists =
    QStringLiteral("That video already exists. Rename the video or choose another folder.");
const QString kNoExportFile =
    QStringLiteral("Could not create the export file in the selected folder.");
const QString kNoSource = QStringLiteral("Could not open the selected video.");
const QString kMediaFault = QStringLiteral("The media operation could not be completed.");

// --- The progress dialog as the user sees it.

QDialog* progressDialog(const TimelineEditor& editor) {
    for (auto* dialog : editor.findChildren<QDialog*>(QStringLiteral("export-progress-dialog"))) {
        if (dialog->isVisible()) return dialog;
    }
    return nullptr;
}

int shownPercent(QDialog* dialog) {
    const QString text = dialog->findChild<QLabel*>(QStringLiteral("export-progress"))->text();
    return text.endsWith(QLatin1Char('%')) ? text.chopped(1).toInt() : -1;
}

// The outcome line, or none while the export runs.
std::optional<QString> shownMessage(QDialog* dialog) {
    auto* message = dialog->findChild<QLabel*>(QStringLiteral("_exportProgressMessage"));
    if (message->parentWidget()->isHidden()) return std::nullopt;
    return message->text();
}

QPushButton* cancelButton(QDialog* dialog) {
    return dialog->findChild<QPushButton*>(QStringLiteral("_cancelExport"));
}

QPushButton* closeButton(QDialog* dialog) {
    return dialog->findChild<QPushButton*>(QStringLiteral("close-export-progress"));
}

bool toastShown(const TimelineEditor& editor) {
    const QWidget* window = editor.window();
    for (auto* toast : window->findChildren<QWidget*>(QStringLiteral("export-receipt"))) {
        if (toast->isVisible()) return true;
    }
    return false;
}

// Waits for the export to end; every percent the dialog showed before then, in order.
QList<int> percentsUntilDone(const TimelineEditor& editor, QDialog* dialog, bool& overran) {
    QList<int> seen;
    QElapsedTimer clock;
    clock.start();
    overran = true;
    while (clock.elapsed() < kRenderWait) {
        const auto progress = editor.exportProgress();
        if (!progress || progress->done) {
            overran = false;
            break;
        }
        const int percent = shownPercent(dialog);
        if (seen.isEmpty() || seen.back() != percent) seen << percent;
        QTest::qWait(10);
    }
    return seen;
}

// Answers the export options with `name` (Enter in the name field saves).
std::unique_ptr<DialogAnswer<ExportOptionsDialog>> answerOptions(const QString& name) {
    return std::make_unique<DialogAnswer<ExportOptionsDialog>>([name](ExportOptionsDialog* dialog) {
        auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("_exportName"));
        field->setText(name);
        QTest::keyClick(field, Qt::Key_Return);
    });
}

// Exports the rig's project as "Trip" into "/out" from the export button, as a user would, and
// waits for the progress dialog; null when it does not show.
QDialog* exportTrip(EditorRig& rig) {
    rig.picks->folder.push_back(QStringLiteral("/out"));
    auto answer = answerOptions(QStringLiteral("Trip"));
    QTest::mouseClick(rig.find<QPushButton>("sidebar-export"), Qt::LeftButton);
    QDialog* dialog = nullptr;
    const bool shown =
        QTest::qWaitFor([&] { return (dialog = progressDialog(*rig.editor)) != nullptr; }, kWait);
    return shown ? dialog : nullptr;
}

// Everything in `folder`, hidden entries included.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

// The length of a media file in ms, as ffprobe reads it; -1 when it cannot.
std::int64_t probedMs(const QString& path) {
    QProcess probe;
    probe.setStandardInputFile(QProcess::nullDevice());
    probe.start(QStandardPaths::findExecutable(QStringLiteral("ffprobe")),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                 QStringLiteral("format=duration"), QStringLiteral("-of"),
                 QStringLiteral("default=noprint_wrappers=1:nokey=1"), path});
    if (!probe.waitForFinished(30000) || probe.exitCode() != 0) return -1;
    bool ok = false;
    // QString's number parsing always reads the C locale's form.
    const double seconds = QString::fromUtf8(probe.readAllStandardOutput()).trimmed().toDouble(&ok);
    return ok ? std::int64_t(seconds * 1000 + 0.5) : -1;
}

// --- The real engine behind the editor.

// The engine's three folders under one test folder; every other method is the Linux host's,
// with a desktop that records what it was asked to show.
class TestHost final : public WorkspaceChannel {
  public:
    TestHost(QString root, std::shared_ptr<FakeDesktop> desktop)
        : _root(std::move(root)),
          _host(host::HostOptions{QString(), _root + QStringLiteral("/settings.ini"),
                                  std::move(desktop)}) {}

    QString folder(const QString& name) const { return _root + QLatin1Char('/') + name; }

    QCoro::Task<Json> invoke(QString method, Json arguments) override {
        if (method == QLatin1String("journalFolder"))
            co_return folder(QStringLiteral("journal")).toStdString();
        if (method == QLatin1String("proxyFolder"))
            co_return folder(QStringLiteral("proxies")).toStdString();
        if (method == QLatin1String("renderFolder"))
            co_return folder(QStringLiteral("render")).toStdString();
        auto asking = _host.invoke(std::move(method), std::move(arguments));
        Json answer = co_await std::move(asking);
        co_return answer;
    }

  private:
    QString _root;
    host::HostWorkspaceChannel _host;
};

// The real engine, except that a started render can be held back from the editor for a
// while, as a slow hand-over would: its job runs meanwhile.
class HeldRenders final : public VideoEngine {
  public:
    explicit HeldRenders(std::shared_ptr<NativeVideoEngine> engine) : _engine(std::move(engine)) {}

    std::shared_ptr<Gate> gate;

    QCoro::Task<VideoMetadata> inspect(QString path) const override {
        return _engine->inspect(std::move(path));
    }
    QCoro::Task<QByteArray> preview(QString path, std::int64_t positionMs) const override {
        return _engine->preview(std::move(path), positionMs);
    }
    QCoro::Task<std::optional<TimelineLocation>> locate(TimelineSnapshotPtr snapshot,
                                                        std::int64_t positionMs) const override {
        return _engine->locate(std::move(snapshot), positionMs);
    }
    QCoro::Task<TimelineSnapshotPtr> edit(TimelineSnapshotPtr snapshot,
                                          nlohmann::ordered_json edit) const override {
        return _engine->edit(std::move(snapshot), std::move(edit));
    }
    QCoro::Task<std::shared_ptr<TimelineRender>> renderTimeline(
        TimelineSnapshotPtr snapshot, QString outputFolder,
        std::function<void()> onStart) const override {
        return handOver(_engine, gate, std::move(snapshot), std::move(outputFolder),
                        std::move(onStart));
    }

  private:
    static QCoro::Task<std::shared_ptr<TimelineRender>> handOver(
        std::shared_ptr<NativeVideoEngine> engine, std::shared_ptr<Gate> gate,
        TimelineSnapshotPtr snapshot, QString outputFolder, std::function<void()> onStart) {
        auto starting = engine->renderTimeline(std::move(snapshot), std::move(outputFolder),
                                               std::move(onStart));
        std::shared_ptr<TimelineRender> render = co_await std::move(starting);
        if (gate && !gate->released()) {
            ++gate->waiting;
            QFuture<void> released = gate->future();
            co_await released;
            --gate->waiting;
        }
        co_return render;
    }

    std::shared_ptr<NativeVideoEngine> _engine;
};

// Two clips made once per program: 640 x 360, 30 frames per second, mpeg4, no sound.
struct Clips {
    QTemporaryDir folder;
    QString helpers;
    QString first;
    QString second;
    bool ok = false;
    static constexpr std::int64_t kLengthMs = 6000;

    static Clips& get() {
        static Clips clips;
        return clips;
    }

    // A copy of the second clip that a test may delete.
    QString copyOfSecond(const QString& name) const {
        const QString path = folder.filePath(name);
        QFile::remove(path);
        QFile::copy(second, path);
        return path;
    }

  private:
    Clips() {
        const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
        const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
        if (ffmpeg.isEmpty() || ffprobe.isEmpty() || !folder.isValid()) return;
        helpers = folder.filePath(QStringLiteral("Helpers"));
        QDir().mkpath(helpers);
        QFile::link(ffmpeg, helpers + QStringLiteral("/ffmpeg"));
        QFile::link(ffprobe, helpers + QStringLiteral("/ffprobe"));
        first = folder.filePath(QStringLiteral("first.mkv"));
        second = folder.filePath(QStringLiteral("second.mkv"));
        const QString length = QString::number(kLengthMs / 1000);
        ok = make(ffmpeg, QStringLiteral("testsrc=size=640x360:rate=30:duration=") + length,
                  first) &&
             make(ffmpeg, QStringLiteral("smptebars=size=640x360:rate=30:duration=") + length,
                  second);
    }

    static bool make(const QString& ffmpeg, const QString& source, const QString& output) {
        QProcess process;
        process.setStandardInputFile(QProcess::nullDevice());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(
            ffmpeg, {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                     QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                     QStringLiteral("-i"), source, QStringLiteral("-c:v"), QStringLiteral("mpeg4"),
                     QStringLiteral("-q:v"), QStringLiteral("5"), output});
        return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }
};

struct RealRig {
    QTemporaryDir root;
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>(root.path(), desktop);
    std::shared_ptr<NativeVideoEngine> engine;
    std::shared_ptr<HeldRenders> video;
    std::shared_ptr<FakePicks> picks = std::make_shared<FakePicks>();
    std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
    std::unique_ptr<TimelineEditor> editor;

    // The editor, started, with the two clips (or `second` in place of the second) imported.
    TimelineEditor& ready(std::optional<QString> second = std::nullopt) {
        installEngine();
        engine = std::make_shared<NativeVideoEngine>(WorkspaceAccess(host), enginePath());
        video = std::make_shared<HeldRenders>(engine);
        TimelineWorkflow workflow(makeAutosave(engine, timers), {}, fakeFiles(picks),
                                  TimelineWorkflow::Engine{video, engine, engine});
        TimelineEditor::Options options(workflow);
        options.journal = engine;
        options.revealFile = [access = WorkspaceAccess(host)](QString path) {
            return access.revealFile(std::move(path));
        };
        options.splashMinimumMs = 0;
        options.previewHost = std::make_shared<FakePreviewHost>();
        editor = std::make_unique<TimelineEditor>(std::move(options));
        EditorStrings::provide(editor.get(), QStringLiteral("en"));
        editor->resize(1280, 800);
        editor->show();
        if (!QTest::qWaitFor([&] { return !editor->starting() && !editor->busy(); }, kWait)) {
            qFatal("the editor did not start");
        }
        // The start-up's recovery loaded the engine: point it at the helpers.
        auto setHelpers = engineHook<void (*)(const char*)>("montaro_ffi_test_set_helper_folder");
        if (setHelpers) setHelpers(QFile::encodeName(Clips::get().helpers).constData());

        const QString secondPath = second.value_or(Clips::get().second);
        picks->videos.push_back(
            {MediaSource{Clips::get().first, QStringLiteral("first.mkv"), std::nullopt},
             MediaSource{secondPath, QFileInfo(secondPath).fileName(), std::nullopt}});
        QTest::mouseClick(
            editor->findChild<QPushButton*>(QStringLiteral("timeline-create-project")),
            Qt::LeftButton);
        if (!QTest::qWaitFor(
                [&] {
                    return !editor->busy() && editor->snapshot() &&
                           editor->snapshot()->clips().size() == 2;
                },
                kRenderWait)) {
            qFatal("the clips were not imported");
        }
        return *editor;
    }

    // Clicks the export button, answers the options with `name` and the folder picker with
    // `folder`, and waits for the progress dialog.
    QDialog* startExport(const QString& name, const QString& folder) {
        picks->folder.push_back(folder);
        auto answer = answerOptions(name);
        QTest::mouseClick(editor->findChild<QPushButton*>(QStringLiteral("sidebar-export")),
                          Qt::LeftButton);
        QDialog* dialog = nullptr;
        if (!QTest::qWaitFor([&] { return (dialog = progressDialog(*editor)) != nullptr; },
                             kWait)) {
            return nullptr;
        }
        return dialog;
    }

    // What the render left in its cache folder.
    QStringList renderLeftovers() const { return entries(host->folder(QStringLiteral("render"))); }
};

}  // namespace

class ExportFlowTests : public QObject {
    Q_OBJECT

  private slots:
    // --- Words of this platform.

    void platformWords_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("shown");
        QTest::newRow("en reveal") << "en"
                                   << "Show in Finder"
                                   << "Show in file manager";
        QTest::newRow("vi reveal") << "vi"
                                   << "Show in Finder"
                                   << "Hiện trong trình quản lý tệp";
        QTest::newRow("en reveal failed")
            << "en"
            << "Could not show the exported file in Finder."
            << "Could not show the exported file in the file manager.";
        QTest::newRow("vi reveal failed") << "vi"
                                          << "Could not show the exported file in Finder."
                                          << "Không hiện được tệp đã xuất trong trình quản lý tệp.";
        QTest::newRow("en playback") << "en"
                                     << "Could not play this timeline on macOS."
                                     << "Could not play this timeline.";
        QTest::newRow("vi playback") << "vi"
                                     << "Could not play this timeline on macOS."
                                     << "Không phát được dòng thời gian này.";
        QTest::newRow("no language") << ""
                                     << "Show in Finder"
                                     << "Show in file manager";
    }
    void platformWords() {
        QFETCH(QString, language);
        QFETCH(QString, key);
        QFETCH(QString, shown);
        QWidget window;
        if (!language.isEmpty()) EditorStrings::provide(&window, language);
        QCOMPARE(EditorStrings::text(&window, key), shown);
        // A failure that carries the key shows the same words.
        QCOMPARE(EditorStrings::error(&window, key), shown);
        QVERIFY(!shown.contains(QStringLiteral("Finder")) &&
                !shown.contains(QStringLiteral("macOS")));
        // The key itself is unchanged in the tables.
        QVERIFY(EditorStrings::englishToVietnamese().contains(key));
    }

    // --- The button.

    void exportButton() {
        EditorRig rig;
        TimelineEditor& editor = rig.ready();
        auto* button = rig.find<QPushButton>("sidebar-export");
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("Export video"));
        QVERIFY(button->height() >= 44);
        // At the bottom of the project actions card.
        QWidget* card = rig.find("sidebar-tools");
        QCOMPARE(button->parentWidget(), card);
        QLayout* layout = card->layout();
        QCOMPARE(layout->itemAt(layout->count() - 1)->widget(), static_cast<QWidget*>(button));
        QCOMPARE(tutorialTargetElement(TutorialTarget::export_)->first,
                 static_cast<QWidget*>(button));
        // No clip, nothing to export.
        QVERIFY(!button->isEnabled());

        rig.picks->videos.push_back({clipSource(0)});
        QTest::mouseClick(rig.find<QPushButton>("timeline-create-project"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(editor.snapshot() && !editor.snapshot()->clips().empty(), kWait);
        waitIdle(editor);
        QVERIFY(button->isEnabled());
        EditorStrings::provide(&editor, QStringLiteral("vi"));
        QCOMPARE(button->text(), QStringLiteral("Xuất video"));

        // Busy: disabled.
        auto gate = rig.engine->hold(QStringLiteral("edit"));
        launchTask(editor.edit(QStringLiteral("seek"), Json{{"position_ms", 10}}));
        QTRY_VERIFY_WITH_TIMEOUT(editor.busy(), kWait);
        QVERIFY(!button->isEnabled());
        rig.engine->release(QStringLiteral("edit"));
        waitIdle(editor);
        QVERIFY(button->isEnabled());
    }

    // --- The edits made before the destination is chosen.

    void preparedEdits_data() {
        QTest::addColumn<bool>("hasAspect");
        QTest::addColumn<bool>("portraitSource");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("ops");
        QTest::addColumn<QString>("aspect");
        const QStringList all{"set_export_aspect", "rename_export", "set_export_compression"};
        QTest::newRow("new project, new name") << false << false << "Trip" << all << "landscape";
        QTest::newRow("portrait preview") << false << true << "Trip" << all << "portrait";
        QTest::newRow("aspect chosen, same name")
            << true << false << "Montaro-timeline" << QStringList{"set_export_compression"} << "";
        QTest::newRow("aspect chosen, new name")
            << true << false << "Trip" << QStringList{"rename_export", "set_export_compression"}
            << "";
    }
    void preparedEdits() {
        QFETCH(bool, hasAspect);
        QFETCH(bool, portraitSource);
        QFETCH(QString, name);
        QFETCH(QStringList, ops);
        QFETCH(QString, aspect);
        EditorRig rig;
        Json document = projectDocument(2);
        if (hasAspect) document["export_aspect"] = "landscape";
        rig.engine->recovered = snapshotOf(document);
        if (portraitSource) rig.engine->defaultMetadata = VideoMetadata{1080, 1920, 5000, false};
        TimelineEditor& editor = rig.ready();
        const std::size_t editsBefore = rig.engine->edits().size();

        // The folder choice is cancelled: the edits stay, nothing renders.
        auto answer = answerOptions(name);
        QTest::mouseClick(rig.find<QPushButton>("sidebar-export"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(answer->failure().isEmpty(), kWait);
        waitIdle(editor);
        QVERIFY(!editor.error());
        QCOMPARE(rig.picks->asked, QStringList{"chooseFolder"});
        QVERIFY(rig.engine->callsOf(QStringLiteral("renderTimeline")).empty());
        const auto edits = rig.engine->edits();
        QStringList sent;
        for (std::size_t i = editsBefore; i < edits.size(); ++i) {
            sent << QString::fromStdString(edits[i].at("op").get<std::string>());
        }
        QCOMPARE(sent, ops);
        const Json& last = edits.back();
        QCOMPARE(last.at("bitrate").get<int>(), balancedExportBitrate(1920));
        if (!aspect.isEmpty()) {
            COMPARE_JSON(edits[editsBefore],
                         (Json{{"op", "set_export_aspect"}, {"aspect", aspect.toStdString()}}));
        }
        // The project on screen is the last edit's answer.
        QCOMPARE(
            editor.snapshot()->json(),
            FakeEngine::applyEdit(rig.engine->callsOf(QStringLiteral("edit")).back().snapshot, last)
                ->json());
        QVERIFY(!editor.exportProgress());
    }

    // A later preparing edit fails: the earlier ones are in the journal already, so the screen
    // shows the project they made, and the journal written at exit is that same project.
    void aFailedPreparingEditLeavesTheJournalOnScreen() {
        EditorRig rig;
        rig.engine->recovered = makeSnapshot(2);
        TimelineEditor& editor = rig.ready();
        TimelineSnapshotPtr aspectSet;
        rig.engine->onEdit = [&](TimelineSnapshotPtr snapshot, const Json& edit) {
            const std::string op = edit.at("op").get<std::string>();
            if (op == "rename_export") throw MediaFailure(kNoExportFile);
            if (op != "set_export_aspect") return FakeEngine::applyEdit(snapshot, edit);
            Json document = snapshot->document();
            document["export_aspect"] = edit.at("aspect");
            aspectSet = snapshotOf(document);
            return aspectSet;
        };
        auto answer = answerOptions(QStringLiteral("Trip"));
        QTest::mouseClick(rig.find<QPushButton>("sidebar-export"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(answer->failure().isEmpty(), kWait);
        waitIdle(editor);
        QCOMPARE(editor.error().value_or(QString()), kNoExportFile);
        QVERIFY(aspectSet);
        QCOMPARE(editor.snapshot(), aspectSet);
        QVERIFY(rig.picks->asked.isEmpty());
        QVERIFY(!progressDialog(editor));
        QVERIFY(runTask(editor.requestExit()));
        QCOMPARE(rig.engine->journalled().back(), editor.snapshot());
    }

    // A failure before the render starts goes to the error line; there is no dialog.
    void failureBeforeRenderShowsOnErrorLine() {
        EditorRig rig;
        rig.engine->recovered = makeSnapshot(1);
        TimelineEditor& editor = rig.ready();
        rig.engine->fail(QStringLiteral("inspect"), MediaFailure(kNoSource));
        QTest::mouseClick(rig.find<QPushButton>("sidebar-export"), Qt::LeftButton);
        waitIdle(editor);
        QCOMPARE(editor.error().value_or(QString()), kNoSource);
        QVERIFY(!progressDialog(editor));
        // Nothing was asked or changed after the failed inspection.
        QVERIFY(rig.engine->edits().empty());
        QVERIFY(rig.picks->asked.isEmpty());
    }

    // --- Scripted renders: states the real engine passes through too quickly to catch.

    // A job reading 100 before its result shows 99; 100 comes with the result, and the receipt
    // only once the dialog is closed from the keyboard.
    void hundredWaitsForTheResult() {
        EditorRig rig;
        rig.engine->recovered = makeSnapshot(2);
        TimelineEditor& editor = rig.ready();
        QDialog* dialog = exportTrip(rig);
        QVERIFY2(dialog, "no progress dialog");
        QCOMPARE(dialog->findChild<QLabel*>("_exportProgressTitle")->text(),
                 QStringLiteral("Trip.mp4"));
        QTRY_COMPARE_WITH_TIMEOUT(rig.engine->renders.size(), std::size_t(1), kWait);
        auto render = rig.engine->renders.front();
        render->percent = 37;
        QTRY_COMPARE_WITH_TIMEOUT(shownPercent(dialog), 37, kWait);
        render->percent = 100;
        QTRY_COMPARE_WITH_TIMEOUT(shownPercent(dialog), 99, kWait);
        QVERIFY(!shownMessage(dialog));
        // Neither Escape nor closing the window ends a running export's dialog.
        QTest::keyClick(dialog, Qt::Key_Escape);
        dialog->close();
        QVERIFY(dialog->isVisible());

        render->outcome.finish(ExportReceipt{QStringLiteral("/out/Trip.mp4")});
        QTRY_COMPARE_WITH_TIMEOUT(shownMessage(dialog), std::optional<QString>(kComplete), kWait);
        QCOMPARE(shownPercent(dialog), 100);
        QVERIFY(!cancelButton(dialog)->isVisible());
        QTest::keyClick(dialog, Qt::Key_Escape);
        QVERIFY(dialog->isVisible());
        QVERIFY(editor.busy());
        QVERIFY(!toastShown(editor));

        // The outcome's one button takes the focus, and Return presses it.
        QTRY_VERIFY_WITH_TIMEOUT(closeButton(dialog)->hasFocus(), kWait);
        QTest::keyClick(closeButton(dialog), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(toastShown(editor), kWait);
        waitIdle(editor);
        QVERIFY(!editor.exportProgress());
        QVERIFY(!editor.error());
    }

    // Failures during the render show in the dialog; only the engine's table sentences are
    // shown as they are, in the editor's language.
    void renderFailures_data() {
        QTest::addColumn<int>("kind");  // 0 table sentence, 1 other engine text, 2 not the engine's
        QTest::addColumn<QString>("shown");
        QTest::newRow("table sentence")
            << 0 << "Video đó đã tồn tại. Hãy đổi tên video hoặc chọn thư mục khác.";
        QTest::newRow("unknown engine text") << 1 << "Không hoàn tất được thao tác xử lý video.";
        QTest::newRow("not a media failure") << 2 << "Không hoàn tất được thao tác xử lý video.";
    }
    void renderFailures() {
        QFETCH(int, kind);
        QFETCH(QString, shown);
        EditorRig rig;
        rig.engine->recovered = makeSnapshot(1);
        TimelineEditor& editor = rig.ready();
        EditorStrings::provide(&editor, QStringLiteral("vi"));
        QDialog* dialog = exportTrip(rig);
        QVERIFY2(dialog, "no progress dialog");
        QTRY_COMPARE_WITH_TIMEOUT(rig.engine->renders.size(), std::size_t(1), kWait);
        auto render = rig.engine->renders.front();
        render->percent = 12;
        QTRY_COMPARE_WITH_TIMEOUT(shownPercent(dialog), 12, kWait);
        if (kind == 0) render->outcome.fail(MediaFailure(kExists));
        if (kind == 1) render->outcome.fail(MediaFailure(QStringLiteral("ffmpeg said no")));
        if (kind == 2) render->outcome.fail(QException());
        QTRY_VERIFY_WITH_TIMEOUT(shownMessage(dialog).has_value(), kWait);
        QCOMPARE(*shownMessage(dialog), shown);
        QCOMPARE(shownPercent(dialog), 12);
        auto* message = dialog->findChild<QLabel*>("_exportProgressMessage");
        QCOMPARE(message->palette().color(QPalette::WindowText), colorScheme(dialog).error);
        QCOMPARE(closeButton(dialog)->text(), QStringLiteral("Đóng"));
        QTest::mouseClick(closeButton(dialog), Qt::LeftButton);
        waitIdle(editor);
        // The dialog said it; the error line stays clear and no receipt is shown.
        QVERIFY(!editor.error());
        QVERIFY(!toastShown(editor));
    }

    // The app is left after the dialog opened but before the editor had the render: the render
    // is cancelled once it arrives, and the dialog ends so that it can be closed.
    void leavingBeforeTheHandOver() {
        EditorRig rig;
        rig.engine->recovered = makeSnapshot(1);
        TimelineEditor& editor = rig.ready();
        auto gate = rig.engine->hold(QStringLiteral("renderTimeline"));
        QDialog* dialog = exportTrip(rig);
        QVERIFY2(dialog, "no progress dialog");
        QTRY_COMPARE_WITH_TIMEOUT(gate->waiting, 1, kWait);
        QVERIFY(runTask(editor.requestExit()));
        rig.engine->release(QStringLiteral("renderTimeline"));
        QTRY_COMPARE_WITH_TIMEOUT(shownMessage(dialog), std::optional<QString>(kCancelled), kWait);
        QCOMPARE(rig.engine->renders.front()->cancels, 1);
        QTest::mouseClick(closeButton(dialog), Qt::LeftButton);
        waitIdle(editor);
        QVERIFY(!toastShown(editor));
    }

    // The app is left while the render runs, and the render still ends with its receipt (the
    // cancel came too late): the dialog says so, but no receipt is offered once it closes.
    void leavingWhileTheRenderRunsOffersNoReceipt() {
        EditorRig rig;
        rig.engine->recovered = makeSnapshot(1);
        TimelineEditor& editor = rig.ready();
        QDialog* dialog = exportTrip(rig);
        QVERIFY2(dialog, "no progress dialog");
        QTRY_COMPARE_WITH_TIMEOUT(rig.engine->renders.size(), std::size_t(1), kWait);
        auto render = rig.engine->renders.front();
        render->cancelEnds = false;
        render->percent = 40;
        QTRY_COMPARE_WITH_TIMEOUT(shownPercent(dialog), 40, kWait);

        QVERIFY(runTask(editor.requestExit()));
        QCOMPARE(render->cancels, 1);
        render->outcome.finish(ExportReceipt{QStringLiteral("/out/Trip.mp4")});
        QTRY_COMPARE_WITH_TIMEOUT(shownMessage(dialog), std::optional<QString>(kComplete), kWait);
        QTest::mouseClick(closeButton(dialog), Qt::LeftButton);
        waitIdle(editor);
        QVERIFY(!editor.exportProgress());
        QVERIFY(!toastShown(editor));
    }

    // --- The real engine.

    // Exports two clips; then a second export is cancelled mid-way and the editor goes on.
    void exportsAndCancels() {
        if (!Clips::get().ok) QSKIP("ffmpeg is not available");
        RealRig rig;
        TimelineEditor& editor = rig.ready();
        QCOMPARE(editor.snapshot()->durationMs(), 2 * Clips::kLengthMs);
        QTemporaryDir out;

        QDialog* dialog = rig.startExport(QStringLiteral("Holiday"), out.path());
        QVERIFY(dialog);
        QCOMPARE(dialog->findChild<QLabel*>("_exportProgressTitle")->text(),
                 QStringLiteral("Holiday.mp4"));
        const TimelineSnapshotPtr prepared = editor.snapshot();
        QCOMPARE(prepared->exportName(), QStringLiteral("Holiday"));
        bool overran = false;
        const QList<int> percents = percentsUntilDone(editor, dialog, overran);
        QVERIFY(!overran);
        // It rose, never went down, and never said 100 before the result.
        QVERIFY2(std::any_of(percents.begin(), percents.end(), [](int p) { return p > 0; }),
                 "no progress was shown");
        QVERIFY(std::is_sorted(percents.begin(), percents.end()));
        QVERIFY(percents.back() <= 99);
        QCOMPARE(shownMessage(dialog), std::optional<QString>(kComplete));
        QCOMPARE(shownPercent(dialog), 100);
        const QString file = out.filePath(QStringLiteral("Holiday.mp4"));
        QVERIFY(QFileInfo::exists(file));
        QCOMPARE(entries(out.path()), QStringList{"Holiday.mp4"});
        QVERIFY(std::llabs(probedMs(file) - editor.snapshot()->durationMs()) < 50);
        QVERIFY(rig.renderLeftovers().isEmpty());

        // The receipt waits for the dialog; it reveals the file through the host.
        QTest::qWait(300);
        QVERIFY(!toastShown(editor));
        QTest::mouseClick(closeButton(dialog), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(toastShown(editor), kWait);
        waitIdle(editor);
        QCOMPARE(editor.snapshot(), prepared);
        auto* toast = static_cast<ExportToast*>(
            editor.window()->findChild<QWidget*>(QStringLiteral("export-receipt")));
        QCOMPARE(toast->path(), file);
        toast->activate();
        QTRY_COMPARE_WITH_TIMEOUT(rig.desktop->shown, QStringList{file}, kWait);

        // A second export, cancelled once it is under way.
        dialog = rig.startExport(QStringLiteral("Second"), out.path());
        QVERIFY(dialog);
        QTRY_VERIFY_WITH_TIMEOUT(shownPercent(dialog) > 0 || shownMessage(dialog), kRenderWait);
        QVERIFY2(!shownMessage(dialog), "the export ended before it could be cancelled");
        QTest::mouseClick(cancelButton(dialog), Qt::LeftButton);
        QVERIFY(!cancelButton(dialog)->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(shownMessage(dialog).has_value(), kRenderWait);
        QCOMPARE(*shownMessage(dialog), kCancelled);
        const int reached = shownPercent(dialog);
        QVERIFY2(reached > 0 && reached < 100, qPrintable(QString::number(reached)));
        QCOMPARE(entries(out.path()), QStringList{"Holiday.mp4"});
        QVERIFY(rig.renderLeftovers().isEmpty());
        QTest::mouseClick(closeButton(dialog), Qt::LeftButton);
        waitIdle(editor);
        QVERIFY(!editor.error());
        QVERIFY(!toastShown(editor) ||
                static_cast<ExportToast*>(
                    editor.window()->findChild<QWidget*>(QStringLiteral("export-receipt")))
                        ->path() == file);

        // The editor takes the next action.
        launchTask(editor.edit(QStringLiteral("seek"), Json{{"position_ms", 1500}}));
        QTRY_COMPARE_WITH_TIMEOUT(editor.playheadMs(), std::int64_t(1500), kWait);
        waitIdle(editor);
        QVERIFY(!editor.error());
    }

    // "Cancel export" pressed before the editor knows the render still cancels it.
    void cancelBeforeTheJobIsKnown() {
        if (!Clips::get().ok) QSKIP("ffmpeg is not available");
        RealRig rig;
        TimelineEditor& editor = rig.ready();
        QTemporaryDir out;
        rig.video->gate = std::make_shared<Gate>();
        QDialog* dialog = rig.startExport(QStringLiteral("Early"), out.path());
        QVERIFY(dialog);
        QTRY_COMPARE_WITH_TIMEOUT(rig.video->gate->waiting, 1, kWait);
        QTest::mouseClick(cancelButton(dialog), Qt::LeftButton);
        QVERIFY(!cancelButton(dialog)->isEnabled());
        rig.video->gate->release();
        QTRY_VERIFY_WITH_TIMEOUT(shownMessage(dialog).has_value(), kRenderWait);
        QCOMPARE(*shownMessage(dialog), kCancelled);
        QVERIFY(shownPercent(dialog) < 100);
        QVERIFY(entries(out.path()).isEmpty());
        QTest::mouseClick(closeButton(dialog), Qt::LeftButton);
        waitIdle(editor);
        QVERIFY(!toastShown(editor));
        QVERIFY(rig.renderLeftovers().isEmpty());
    }

    // Leaving the app during an export cancels it: no receipt, no partial file.
    void leavingCancelsTheExport() {
        if (!Clips::get().ok) QSKIP("ffmpeg is not available");
        RealRig rig;
        TimelineEditor& editor = rig.ready();
        QTemporaryDir out;
        QDialog* dialog = rig.startExport(QStringLiteral("Leaving"), out.path());
        QVERIFY(dialog);
        QTRY_VERIFY_WITH_TIMEOUT(shownPercent(dialog) > 0 || shownMessage(dialog), kRenderWait);
        QVERIFY2(!shownMessage(dialog), "the export ended before the app was left");
        QVERIFY(runTask(editor.requestExit()));
        QTRY_VERIFY_WITH_TIMEOUT(shownMessage(dialog).has_value(), kRenderWait);
        QCOMPARE(*shownMessage(dialog), kCancelled);
        QVERIFY(entries(out.path()).isEmpty());
        QVERIFY(rig.renderLeftovers().isEmpty());
        QVERIFY(!toastShown(editor));
        QTest::mouseClick(closeButton(dialog), Qt::LeftButton);
        waitIdle(editor);
        QVERIFY(!toastShown(editor));
    }

    // Bad destinations and a source that goes away: the dialog says why, the folder keeps
    // nothing of the export, and the project on screen stays as it was.
    void badInput_data() {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("message");
        QTest::newRow("read-only folder") << "read-only" << kNoExportFile;
        QTest::newRow("vanished folder") << "vanished" << kNoExportFile;
        QTest::newRow("name taken") << "taken" << kExists;
        QTest::newRow("source deleted") << "deleted" << kNoSource;
    }
    void badInput() {
        QFETCH(QString, situation);
        QFETCH(QString, message);
        if (!Clips::get().ok) QSKIP("ffmpeg is not available");
        RealRig rig;
        const QString doomed = Clips::get().copyOfSecond(QStringLiteral("doomed.mkv"));
        TimelineEditor& editor =
            situation == QLatin1String("deleted") ? rig.ready(doomed) : rig.ready();
        QTemporaryDir out;
        QString folder = out.path();
        QStringList before;
        if (situation == QLatin1String("read-only")) {
            ::chmod(QFile::encodeName(folder).constData(), 0555);
            // Privileges that ignore the mode bits (root) still meet a folder of a file system
            // that takes no new files.
            if (::access(QFile::encodeName(folder).constData(), W_OK) == 0) {
                folder = QStringLiteral("/sys/kernel");
            }
            before = entries(folder);
        } else if (situation == QLatin1String("vanished")) {
            folder = out.filePath(QStringLiteral("gone"));
        } else if (situation == QLatin1String("taken")) {
            QFile taken(out.filePath(QStringLiteral("Taken.mp4")));
            QVERIFY(taken.open(QIODevice::WriteOnly));
            taken.write("keep");
            taken.close();
            before = entries(folder);
        }
        const QString name =
            situation == QLatin1String("taken") ? QStringLiteral("Taken") : QStringLiteral("Bad");
        QDialog* dialog = rig.startExport(name, folder);
        QVERIFY(dialog);
        if (situation == QLatin1String("deleted")) QVERIFY(QFile::remove(doomed));
        const TimelineSnapshotPtr prepared = editor.snapshot();
        QTRY_VERIFY_WITH_TIMEOUT(shownMessage(dialog).has_value(), kRenderWait);
        QCOMPARE(*shownMessage(dialog), message);
        QVERIFY(shownPercent(dialog) < 100);
        if (situation == QLatin1String("vanished")) {
            QVERIFY(!QFileInfo::exists(folder));
        } else {
            QCOMPARE(entries(folder), before);
        }
        if (situation == QLatin1String("taken")) {
            QFile kept(out.filePath(QStringLiteral("Taken.mp4")));
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QCOMPARE(kept.readAll(), QByteArray("keep"));
        }
        QVERIFY(rig.renderLeftovers().isEmpty());
        QTest::mouseClick(closeButton(dialog), Qt::LeftButton);
        waitIdle(editor);
        QCOMPARE(editor.snapshot(), prepared);
        QCOMPARE(editor.snapshot()->clips().size(), std::size_t(2));
        QVERIFY(!editor.error());
        QVERIFY(!toastShown(editor));
        ::chmod(QFile::encodeName(out.path()).constData(), 0755);
    }
};

QTEST_MAIN(ExportFlowTests)
#include "export_flow_tests.moc"
