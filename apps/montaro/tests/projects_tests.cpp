// The projects and drafts panel against the real engine library, the real host channel and a
// temporary home: saving project files and drafts, opening, new projects with the keep-as-draft
// question, the drafts grid with its menu, the draft information and deleting drafts.

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDirIterator>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <memory>
#include <string_view>

#include "engine_fixture.h"
#include "host/host_workspace_channel.h"
#include "presentation/widgets/editor_strings.h"
#include "presentation/dialogs/editor_tutorial.h"
#include "presentation/editor/timeline_editor.h"
#include "tests/fake_engine.h"
#include "tests/fake_preview_host.h"
#include "tests/fakes.h"

using namespace montaro;
using namespace montaro::testing;

namespace {

// Upper limit in milliseconds for each wait in these tests. The waits poll and return as soon as
// their condition holds, so the 20 seconds are only spent in full when something never happens.
constexpr int kWait = 20000;

const QString kNameMessage = QStringLiteral("Enter a project name without path separators.");
// Compared with both error() and the text of the error label, so it has to match character for
// character.
const QString kExists = QStringLiteral("A project with this name exists. Choose another name.");

QByteArray readAll(const QString& path) {
    // A file that cannot be opened and an empty file both give empty bytes, so a test that needs
    // the file to exist checks that on its own.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    // The parent folders are made first because the stray drafts of the tests lie in folders that
    // do not exist yet. An existing file is replaced completely, and a short write counts as a
    // failure.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// Every file and folder under `root`, with each file's content.
QMap<QString, QByteArray> treeOf(const QString& root) {
    // Two of these maps are equal only when no path was added or removed and no file's bytes
    // changed, which is how the tests show that an action wrote nothing. The root itself is not an
    // entry, and a root that does not exist gives an empty map.
    QMap<QString, QByteArray> tree;
    // Hidden and system entries are included so that a temporary or dot file left behind shows up
    // in a comparison too.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Folders get a fixed marker as their value, so an empty folder that was created by
        // mistake still makes two trees differ. One folder holding one file therefore counts as
        // two entries.
        tree.insert(path, QFileInfo(path).isFile() ? readAll(path) : QByteArray("<folder>"));
    }
    return tree;
}

template <typename T = QWidget>
T* child(QWidget* parent, const QString& key) {
    // Searches the whole subtree by object name, not just the direct children, and gives null when
    // no widget of type T has that name.
    return parent->findChild<T*>(key);
}

// The draft cells of the grid in their visual order (top to bottom, then left to right).
QStringList gridPaths(QWidget* editor) {
    auto* grid = editor->findChild<QWidget*>(QStringLiteral("drafts-grid"));
    std::vector<std::pair<QPoint, QString>> cells;
    for (QWidget* cell : grid->findChildren<QWidget*>()) {
        // A cell's object name is the path of its draft file. The suffix picks the cells out from
        // the labels and other widgets inside the grid, and the name doubles as the result.
        if (cell->objectName().endsWith(QStringLiteral(".montaro.json"))) {
            cells.emplace_back(cell->pos(), cell->objectName());
        }
    }
    std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) {
        // Compares the row first and the column second: cells at (0, 0), (100, 0) and (0, 80) come
        // out in just that order. The order in which findChildren() returns them says nothing
        // about where they are on screen.
        return std::pair(a.first.y(), a.first.x()) < std::pair(b.first.y(), b.first.x());
    });
    QStringList paths;
    for (const auto& cell : cells) paths << cell.second;
    return paths;
}

}  // namespace

// One host channel and one engine serve the whole program, made in initTestCase(), while each test
// gets an empty journal and new picker answers from init() and its own editor from start(). Drafts
// that the editor should list at startup are saved with saveDraft() before start(). Dialogs and
// menus are answered by a DialogAnswer that is created before the click that opens them; its
// failure() turns empty once the answer was given. After an action a test waits for the visible
// result and then for idle() before it compares state.
class ProjectsTests : public QObject {
    Q_OBJECT

    QTemporaryDir _home;
    // Lives for the whole program and is not emptied between tests, so clips and folders of
    // earlier tests may still be there. Tests compare its tree before and after an action instead
    // of expecting it to be empty.
    QTemporaryDir _media;
    std::shared_ptr<host::HostWorkspaceChannel> _channel;
    std::shared_ptr<NativeVideoEngine> _engine;
    // The answers for the file pickers, queued by a test before it clicks, and the list of pickers
    // that were asked for. The editor shares this object, so answers pushed after start() still
    // reach it.
    std::shared_ptr<FakePicks> _picks;
    // Declared after the channel and the engine, so it would also be destroyed before them;
    // normally cleanup() has already let it go.
    std::unique_ptr<TimelineEditor> _editor;
    // The journal folder as the host reports it. It is emptied before each test, and the drafts
    // lie below it, so clearing it removes them as well.
    QString _journal;

    QString drafts() const { return _journal + QStringLiteral("/Drafts"); }

    // A copy of the small clip of its own, with a bookmark from the host.
    MediaSource clip(const QString& name) {
        const QString path = _media.filePath(name);
        // QFile::copy() refuses to overwrite, and an earlier test may have left a clip with the
        // same name in the shared media folder, so the old one is removed first.
        QFile::remove(path);
        QFile::copy(MediaClips::get().small(), path);
        const auto bookmark = runTask(WorkspaceAccess(_channel).bookmark(path));
        return MediaSource{path, name, bookmark};
    }

    // The clip's facts from the engine. A thumbnail decode of the editor (also of one just
    // closed, which the engine still finishes) may hold the engine's media lock for a while on
    // a slow machine: a busy answer is asked again until the deadline.
    VideoMetadata inspectWhenFree(const QString& path) {
        // One deadline covers all attempts together. With a pause of 10 ms between them, that
        // makes at most about 2000 attempts within the 20 seconds.
        const QDeadlineTimer deadline(kWait);
        for (;;) {
            try {
                return runTask(_engine->inspect(path));
            } catch (const MediaFailure& failure) {
                // Only the busy answer is worth another try. Any other failure, or a busy answer
                // after the deadline, goes on to the caller and fails the test with the engine's
                // own error.
                if (!failure.mediaWorkerBusy() || deadline.hasExpired()) throw;
            }
            // Waits with the event loop running, so that work which is queued on this thread can
            // go on between two attempts.
            QTest::qWait(10);
        }
    }

    // A project with one clip of `source`, made by the engine.
    TimelineSnapshotPtr projectWith(const MediaSource& source) {
        // The length and the proxy flag in the edit come from the engine's own inspection, not
        // from fixed numbers, so the project stays right when the small test clip changes.
        const VideoMetadata metadata = inspectWhenFree(source.path);
        Json edit = Json::object();
        edit["op"] = "add";
        edit["source"] = sourceFields(source);
        edit["length_ms"] = metadata.lengthMs;
        edit["proxy_required"] = metadata.proxyRequired;
        edit["aspect"] = "landscape";
        // Passing no snapshot makes the "add" edit start a new project, so the editor on screen is
        // not involved and need not even exist.
        return runTask(_engine->edit(nullptr, edit));
    }

    // A draft saved by the store before the editor starts, with its file time set.
    TimelineDraft saveDraft(const QString& name, const QDateTime& modified) {
        // The draft's clip is named after the draft, so "Gone" uses Gone.mkv in the media folder.
        // A test can remove exactly that file to take the source away.
        runTask(_engine->saveTimelineDraft(projectWith(clip(name + QStringLiteral(".mkv"))), name));
        for (const TimelineDraft& draft : runTask(_engine->listTimelineDrafts())) {
            // The draft is found again by its name because the store chooses the path. Names must
            // therefore differ within a test; when none matches, an empty draft is returned.
            if (draft.name != name) continue;
            QFile file(draft.path);
            // setFileTime() needs an open file. ReadWrite does not truncate an existing one, so
            // the saved project stays as it is and only its time changes.
            file.open(QIODevice::ReadWrite);
            file.setFileTime(modified, QFileDevice::FileModificationTime);
            // Carries the time that was just set instead of the listed one, which was read before
            // the change. The history checks rely on it.
            return TimelineDraft{draft.path, draft.name, modified};
        }
        return {};
    }

    // Builds the editor on the shared engine with fake pickers, timers and preview, and returns
    // once it has started and is idle. The picker answers object must exist by then, which init()
    // sees to, and drafts saved earlier are already in the grid.
    TimelineEditor& start() {
        auto timers = std::make_shared<FakeTimers>();
        TimelineWorkflow workflow(makeAutosave(_engine, timers), {}, fakeFiles(_picks),
                                  TimelineWorkflow::engineOf(_engine));
        TimelineEditor::Options options(std::move(workflow));
        options.journal = _engine;
        options.previewHost = std::make_shared<FakePreviewHost>();
        // No minimum time for the splash, so a test does not wait longer than the start itself
        // takes.
        options.splashMinimumMs = 0;
        _editor = std::make_unique<TimelineEditor>(std::move(options));
        // The texts are compared in English, so the language is set here and does not depend on
        // the machine's locale. Tests that switch to Vietnamese do so afterwards.
        EditorStrings::provide(_editor.get(), QStringLiteral("en"));
        _editor->resize(1280, 800);
        _editor->show();
        if (!QTest::qWaitFor([&] { return !_editor->starting() && !_editor->busy(); }, kWait)) {
            // QVERIFY cannot be used in a function that returns a reference, since it leaves with
            // a plain return. Without a started editor the following steps mean nothing, so the
            // program ends here.
            qFatal("the editor did not start");
        }
        return *_editor;
    }

    template <typename T = QWidget>
    T* find(const QString& key) const {
        // Looks below the editor only. Dialogs are searched with child() on the dialog that the
        // answer receives.
        return _editor->findChild<T*>(key);
    }

    // False when the editor is still busy after the limit, so calls are wrapped in QVERIFY. It
    // only tells that no action is running now; a test that expects a certain result waits for
    // that result first.
    bool idle() {
        return QTest::qWaitFor([&] { return !_editor->busy(); }, kWait);
    }

    // Imports one clip through the create-project button.
    bool import(const QString& name = QStringLiteral("holiday.mkv")) {
        // The answer has to be queued before the click, because the picker takes it when it is
        // asked. The entry is one selection holding one clip.
        _picks->videos.push_back({clip(name)});
        find<QPushButton>(QStringLiteral("timeline-create-project"))->click();
        return QTest::qWaitFor(
            [&] {
                // Not being busy is not enough here, since the editor may not have begun yet right
                // after the click. The import counts as done only when the project has content as
                // well.
                return !_editor->busy() && _editor->snapshot() && _editor->snapshot()->hasContent();
            },
            kWait);
    }

    // Right-clicks the draft's cell and chooses the menu item with `label`.
    QString chooseDraftItem(const QString& path, const QString& label) {
        // The answer is set up before the right click that opens the menu. The result is empty on
        // success and a reason otherwise, so callers compare it with an empty string and a failed
        // test prints the reason.
        DialogAnswer<QMenu> menu([&](QMenu* shown) {
            for (QAction* action : shown->actions()) {
                if (action->text() == label) action->trigger();
            }
            // Closes the menu also when no item was triggered, so it cannot stay open and take the
            // input of the next step.
            shown->hide();
        });
        // Cells carry their draft's path as object name, so the path alone is enough to find the
        // one to click.
        QWidget* cell = find(path);
        if (cell == nullptr) return QStringLiteral("no cell for ") + path;
        QTest::mouseClick(cell, Qt::RightButton, {}, cell->rect().center());
        if (!QTest::qWaitFor([&] { return menu.failure().isEmpty(); }, kWait))
            return menu.failure();
        return menu.failure();
    }

  private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_home.isValid() && _media.isValid());
        // The environment has to point into the temporary home before the engine is installed and
        // the channel is made, as both may look up folders from it.
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
            const QString folder = _home.filePath(QString::fromLatin1(name));
            QDir().mkpath(folder);
            // HOME becomes the temporary folder itself and the XDG variables become folders inside
            // it. Comparing through string_view compares the characters; two const char pointers
            // would only compare addresses.
            qputenv(name,
                    QFile::encodeName(name == std::string_view("HOME") ? _home.path() : folder));
        }
        QVERIFY(MediaClips::get().ok());
        installEngine();
        host::HostOptions host;
        host.helpersFolder = QFileInfo(QStandardPaths::findExecutable("ffmpeg")).path();
        host.settingsFile = _home.filePath(QStringLiteral("settings.ini"));
        host.desktop = std::make_shared<FakeDesktop>();
        _channel = std::make_shared<host::HostWorkspaceChannel>(host);
        _engine = std::make_shared<NativeVideoEngine>(WorkspaceAccess(_channel), enginePath());
        // A harmless edit, a seek on no project, that makes one real call into the engine before
        // the helpers are set. Its result is not needed.
        runTask(_engine->edit(nullptr, Json::parse(R"({"op":"seek","position_ms":0})")));
        MediaClips::get().useHelpers();
        _journal = runTask(WorkspaceAccess(_channel).journalFolder());
        // init() deletes this folder with everything in it before each test. When the check fails,
        // Qt Test runs no test function, so a journal outside the temporary home is never deleted.
        QVERIFY(_journal.startsWith(_home.path()));
    }

    void init() {
        // Removes the drafts and the autosaved work of the test before, so the editor starts
        // without a project. The folder is made again right away because tests write into it
        // before any editor exists.
        QDir(_journal).removeRecursively();
        QDir().mkpath(_journal);
        _picks = std::make_shared<FakePicks>();
    }

    void cleanup() {
        // Runs after failed tests too, where an action may still be in progress or no editor was
        // made at all. Running out of time gives only a warning, so the editor is closed in either
        // case.
        if (_editor && !QTest::qWaitFor([&] { return !_editor->busy(); }, kWait)) {
            qWarning("the editor was still busy");
        }
        _editor.reset();
        // A decode the closed editor started may still hold the engine; the next test's first
        // engine call must not meet it.
        inspectWhenFree(MediaClips::get().small());
    }

    // The four buttons: labels, when they are enabled, and the tour's anchors.
    void actionButtonsFollowTheProject() {
        start();
        auto* create = find<QPushButton>(QStringLiteral("project-new"));
        auto* open = find<QPushButton>(QStringLiteral("project-open"));
        auto* save = find<QPushButton>(QStringLiteral("project-save"));
        auto* settings = find<QPushButton>(QStringLiteral("project-settings"));
        QVERIFY(create && open && save && settings);
        QCOMPARE(create->text(), QStringLiteral("New project"));
        QCOMPARE(open->text(), QStringLiteral("Open project"));
        QCOMPARE(save->text(), QStringLiteral("Save project"));
        QCOMPARE(settings->text(), QStringLiteral("Settings"));
        QVERIFY(child(find(QStringLiteral("sidebar-tools")), QStringLiteral("sidebar-actions")));
        QCOMPARE(tutorialTargetElement(TutorialTarget::project)->first, save);
        QCOMPARE(tutorialTargetElement(TutorialTarget::settings)->first, settings);

        // The same button pointers are used after the switch, so this also shows that the buttons
        // are relabelled in place and not replaced by new ones.
        EditorStrings::provide(_editor.get(), QStringLiteral("vi"));
        QCOMPARE(create->text(), QString::fromUtf8("Tạo dự án mới"));
        QCOMPARE(save->text(), QString::fromUtf8("Lưu dự án"));
        EditorStrings::provide(_editor.get(), QStringLiteral("en"));
        QCOMPARE(settings->text(), QStringLiteral("Settings"));

        // An empty timeline can be neither replaced nor saved.
        QVERIFY(!create->isEnabled() && !save->isEnabled());
        QVERIFY(open->isEnabled() && settings->isEnabled());
        QVERIFY(import());
        QVERIFY(create->isEnabled() && save->isEnabled());

        // While an action runs (here: the keep-as-draft question) every button is disabled.
        bool allDisabled = false;
        // The state is sampled while the question is open, which is the only moment the action is
        // sure to be running, and is checked later, after the dialog has closed.
        DialogAnswer<QDialog> stay([&](QDialog* dialog) {
            allDisabled = !create->isEnabled() && !open->isEnabled() && !save->isEnabled() &&
                          !settings->isEnabled();
            child<QPushButton>(dialog, QStringLiteral("draft-switch-stay"))->click();
        });
        create->click();
        QTRY_VERIFY_WITH_TIMEOUT(stay.failure().isEmpty(), kWait);
        QVERIFY(allDisabled);
        QVERIFY(idle());
        QVERIFY(create->isEnabled());

        int opened = 0;
        // The opener is a coroutine, and co_return makes it one although it waits for nothing. It
        // counts its calls, so the check after the click finds both a missing and a doubled call.
        _editor->setSettingsOpener([&]() -> QCoro::Task<> {
            ++opened;
            co_return;
        });
        settings->click();
        QTRY_COMPARE_WITH_TIMEOUT(opened, 1, kWait);
    }

    // Wide: the list takes the card and a widget added after it sits below; compact: the
    // drafts content is 64 px high and that widget is the last item of the list.
    void compactLayoutKeepsTheExportPlace() {
        start();
        QWidget* tools = find(QStringLiteral("sidebar-tools"));
        QWidget* list = child(tools, QStringLiteral("sidebar-actions"));
        auto* extra = new QPushButton(QStringLiteral("Export"));
        tools->layout()->addWidget(extra);
        // start() leaves the window 1280 wide. One pixel more is a real change of size, so the
        // layout is worked out again with the new button in it.
        _editor->resize(1281, 800);
        QTRY_COMPARE_WITH_TIMEOUT(extra->parentWidget(), tools, kWait);
        auto* settings = find<QPushButton>(QStringLiteral("project-settings"));
        // The settings button sits inside the nested list, so its lower edge is mapped into the
        // card's coordinates before it is compared with the extra button, which is a direct child
        // of the card here.
        QTRY_VERIFY_WITH_TIMEOUT(
            extra->geometry().top() > settings->mapTo(tools, QPoint(0, settings->height())).y(),
            kWait);
        // QRect::bottom() is the last row inside the rectangle, hence the 1; the 8 is the gap
        // below the button. In a card 600 px high the button's last row is 591.
        QCOMPARE(extra->geometry().bottom(), tools->height() - 1 - 8);

        _editor->resize(700, 800);
        QTRY_COMPARE_WITH_TIMEOUT(extra->parentWidget(), list, kWait);
        QWidget* brand = find(QStringLiteral("sidebar-brand"));
        // 64 px of content and 20 px around it, 84 px in all.
        QTRY_COMPARE_WITH_TIMEOUT(brand->height(), 64 + 20, kWait);
        // 700 px of card: the items wrap, the extra one after the settings button.
        QTRY_VERIFY_WITH_TIMEOUT(extra->geometry().top() > settings->geometry().top() ||
                                     extra->geometry().left() > settings->geometry().left(),
                                 kWait);
        QVERIFY(tools->geometry().bottom() >=
                list->mapTo(tools, extra->geometry().bottomLeft()).y());

        _editor->resize(1280, 800);
        QTRY_COMPARE_WITH_TIMEOUT(extra->parentWidget(), tools, kWait);
    }

    // Without a draft: the name, then the folder; a taken name, a cancelled folder.
    void saveWritesAProjectFile() {
        start();
        QVERIFY(import());
        const QString folder = _media.filePath(QStringLiteral("saved"));
        QDir().mkpath(folder);
        auto* save = find<QPushButton>(QStringLiteral("project-save"));

        // Makes the handler that fills in a name and goes on to the folder choice. The name is
        // copied into the handler because it runs after this call has returned; `shown` is a
        // pointer, so its string must live until the dialog has been answered.
        const auto answerName = [](const QString& name, QString* shown = nullptr) {
            return [name, shown](QDialog* dialog) {
                auto* field = child<QLineEdit>(dialog, QStringLiteral("save-project-name"));
                if (shown) *shown = field->text();
                field->setText(name);
                child<QPushButton>(dialog, QStringLiteral("save-project-choose-folder"))->click();
            };
        };

        {  // The folder choice is cancelled: nothing, not even a message.
            // No folder is queued, so the fake picker answers as if the user had cancelled.
            QString suggested;
            DialogAnswer<QDialog> answer(answerName(QStringLiteral("Trip"), &suggested));
            save->click();
            QTRY_VERIFY_WITH_TIMEOUT(answer.failure().isEmpty(), kWait);
            // The first question was the import's video picker, the second is the folder picker.
            // init() gives each test a new list, so the counting starts at zero.
            QTRY_COMPARE_WITH_TIMEOUT(_picks->asked.size(), 2, kWait);
            QVERIFY(idle());
            QCOMPARE(suggested, QStringLiteral("Montaro Project"));
            QCOMPARE(_picks->asked.last(), QStringLiteral("chooseFolder"));
            QVERIFY(!_editor->notice() && !_editor->error());
            QVERIFY(QDir(folder).isEmpty());
        }
        {  // Cancel in the dialog asks for no folder.
            DialogAnswer<QDialog> answer([](QDialog* dialog) {
                child<QPushButton>(dialog, QStringLiteral("save-project-cancel"))->click();
            });
            save->click();
            QTRY_VERIFY_WITH_TIMEOUT(answer.failure().isEmpty(), kWait);
        }
        const QString path = folder + QStringLiteral("/Trip.montaro.json");
        {
            _picks->folder.push_back(folder);
            // The blanks around the name are there on purpose: the file is expected as
            // Trip.montaro.json, so the name must be trimmed before it becomes a file name.
            DialogAnswer<QDialog> answer(answerName(QStringLiteral("  Trip ")));
            save->click();
            QTRY_VERIFY_WITH_TIMEOUT(answer.failure().isEmpty(), kWait);
            QTRY_COMPARE_WITH_TIMEOUT(_editor->notice(), QStringLiteral("Saved ") + path, kWait);
            QVERIFY(idle());
            QVERIFY(!_editor->error());
            // The cancelled dialog before asked for no folder.
            QCOMPARE(_picks->asked.size(), 3);
            QVERIFY(QFileInfo(path).isFile());
            // Saving to a project file does not turn the project into a draft, so the next save
            // asks for a name again.
            QVERIFY(!_editor->currentDraft());
        }
        const QByteArray first = readAll(path);
        {  // The same name again: the engine's message; the first file is untouched.
            _picks->folder.push_back(folder);
            DialogAnswer<QDialog> answer(answerName(QStringLiteral("Trip")));
            save->click();
            QTRY_VERIFY_WITH_TIMEOUT(answer.failure().isEmpty(), kWait);
            QTRY_COMPARE_WITH_TIMEOUT(_editor->error(), kExists, kWait);
            QVERIFY(idle());
            QCOMPARE(find<QLabel>(QStringLiteral("timeline-error"))->text(), kExists);
            QCOMPARE(readAll(path), first);
            // Hidden files are counted too, so the refused save may not leave a temporary file
            // beside the first one.
            QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 1);
        }
        // The saved file opens as the same project.
        const TimelineSnapshotPtr reopened = runTask(_engine->openTimeline(path));
        QCOMPARE(reopened->clips().size(), std::size_t(1));
    }

    void badProjectNamesWriteNothing_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("slash") << QStringLiteral("../escape/a");
        QTest::newRow("backslash") << QStringLiteral("a\\b");
        QTest::newRow("colon") << QStringLiteral("a:b");
        QTest::newRow("dot") << QStringLiteral(".");
        QTest::newRow("dot dot") << QStringLiteral("..");
        QTest::newRow("300 characters") << QString(300, QLatin1Char('x'));
        QTest::newRow("blank") << QStringLiteral("   ");
    }

    void badProjectNamesWriteNothing() {
        QFETCH(QString, name);
        start();
        QVERIFY(import());
        // Two levels deep on purpose: "../escape/a" taken literally would land in target/escape,
        // which is still inside the media folder and so would show up in the tree comparison.
        const QString folder = _media.filePath(QStringLiteral("target/inner"));
        QDir().mkpath(folder);
        // Taken after the import, which itself copies a clip into the media folder and may write
        // to the home.
        const auto before = treeOf(_media.path());
        const auto homeBefore = treeOf(_home.path());
        // A folder is ready, so a name that slipped past the check would really be written and
        // make the trees differ, rather than stop at a cancelled folder choice.
        _picks->folder.push_back(folder);
        DialogAnswer<QDialog> answer([&](QDialog* dialog) {
            auto* field = child<QLineEdit>(dialog, QStringLiteral("save-project-name"));
            field->setText(name);
            QTest::keyClick(field, Qt::Key_Return);
        });
        find<QPushButton>(QStringLiteral("project-save"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(answer.failure().isEmpty(), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(_editor->error(), kNameMessage, kWait);
        QVERIFY(idle());
        QVERIFY(!_editor->notice());
        QCOMPARE(treeOf(_media.path()), before);
        QCOMPARE(treeOf(_home.path()), homeBefore);
    }

    // The keep-as-draft question of a new project: its name rules, "Stay here", "Discard
    // changes" and "Save draft".
    void newProjectAsksToKeepTheDraft() {
        start();
        QVERIFY(import(QStringLiteral("Holiday.final.mkv")));
        // Snapshots are shared pointers and compare by identity, so equality later means that the
        // project was not replaced, not merely that it looks the same.
        const TimelineSnapshotPtr project = _editor->snapshot();
        auto* create = find<QPushButton>(QStringLiteral("project-new"));

        QStringList messages;
        QString suggested;
        {
            DialogAnswer<QDialog> answer([&](QDialog* dialog) {
                auto* field = child<QLineEdit>(dialog, QStringLiteral("draft-name"));
                auto* message = child<QLabel>(dialog, QStringLiteral("draft-name-message"));
                suggested = field->text();
                // All of them are tried in the same dialog, which has to stay open after each
                // refusal. An empty entry is recorded when the dialog closed or showed no message,
                // and that makes the list comparison fail.
                const QString bad[] = {QString(), QStringLiteral("a/b"), QStringLiteral(".."),
                                       QString(300, QLatin1Char('x')), QStringLiteral("a:b")};
                for (const QString& name : bad) {
                    field->setText(name);
                    child<QPushButton>(dialog, QStringLiteral("draft-switch-save"))->click();
                    messages << (dialog->isVisible() && message->isVisibleTo(dialog)
                                     ? message->text()
                                     : QString());
                }
                child<QPushButton>(dialog, QStringLiteral("draft-switch-stay"))->click();
            });
            create->click();
            QTRY_VERIFY_WITH_TIMEOUT(answer.failure().isEmpty(), kWait);
            QVERIFY(idle());
        }
        // Only the last extension is cut off: Holiday.final.mkv becomes Holiday.final, not
        // Holiday.
        QCOMPARE(suggested, QStringLiteral("Holiday.final"));
        const QString invalid = QStringLiteral("Enter a valid draft name.");
        QCOMPARE(messages, QStringList({invalid, invalid, invalid,
                                        QStringLiteral("The draft name is too long."), invalid}));
        QCOMPARE(_editor->snapshot(), project);
        QVERIFY(!_editor->error());
        // The drafts folder may not have been made yet, so a missing folder and an empty one are
        // both fine.
        QVERIFY(!QDir(drafts()).exists() || treeOf(drafts()).isEmpty());

        {  // Discard: the empty project, nothing saved.
            DialogAnswer<QDialog> answer([](QDialog* dialog) {
                child<QPushButton>(dialog, QStringLiteral("draft-switch-discard"))->click();
            });
            create->click();
            QTRY_VERIFY_WITH_TIMEOUT(answer.failure().isEmpty(), kWait);
            QTRY_VERIFY_WITH_TIMEOUT(!_editor->snapshot()->hasContent(), kWait);
            QVERIFY(idle());
            QVERIFY(_editor->drafts().empty());
            QVERIFY(!QDir(drafts()).exists() || treeOf(drafts()).isEmpty());
        }

        QVERIFY(import());
        {  // Save draft: trimmed name, listed, and the new project on screen without a draft.
            DialogAnswer<QDialog> answer([](QDialog* dialog) {
                auto* field = child<QLineEdit>(dialog, QStringLiteral("draft-name"));
                field->setText(QStringLiteral("  Trip  "));
                QTest::keyClick(field, Qt::Key_Return);
            });
            create->click();
            QTRY_VERIFY_WITH_TIMEOUT(answer.failure().isEmpty(), kWait);
            QTRY_VERIFY_WITH_TIMEOUT(!_editor->snapshot()->hasContent(), kWait);
            QVERIFY(idle());
        }
        QVERIFY(!_editor->error());
        QVERIFY(!_editor->currentDraft());
        QCOMPARE(_editor->drafts().size(), std::size_t(1));
        const TimelineDraft draft = _editor->drafts().front();
        QCOMPARE(draft.name, QStringLiteral("Trip"));
        QVERIFY(draft.path.startsWith(drafts() + QStringLiteral("/draft-")));
        QCOMPARE(gridPaths(_editor.get()), QStringList{draft.path});
        QVERIFY(!find(QStringLiteral("drafts-grid"))->isHidden());
        // Reads the draft back through the engine, which shows that the file holds the clip and is
        // not just listed.
        QCOMPARE(runTask(_engine->openTimeline(draft.path))->clips().size(), std::size_t(1));
    }

    // Names the draft store accepts land in the drafts folder and nowhere else.
    void acceptedDraftNamesStayInTheDraftsFolder_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("stored");
        QTest::newRow("leading dot") << QStringLiteral(".hidden") << QStringLiteral(".hidden");
        QTest::newRow("three dots") << QStringLiteral("...") << QStringLiteral("...");
        // The bytes 0xFF and 0xFE can never occur in UTF-8, so decoding turns each into U+FFFD.
        // The stored name is the one with these two replacement characters.
        QTest::newRow("invalid UTF-8 decoded") << QString::fromUtf8("Trip\xff\xfe")
                                               << QString::fromUtf8("Trip\xef\xbf\xbd\xef\xbf\xbd");
        // U+1EA1 takes three bytes in UTF-8, so 50 characters make 150 bytes. The case looks at
        // the length in bytes, which differs from the length in characters.
        QTest::newRow("150 bytes") << QString(50, QChar(0x1EA1)) << QString(50, QChar(0x1EA1));
    }

    void acceptedDraftNamesStayInTheDraftsFolder() {
        QFETCH(QString, name);
        QFETCH(QString, stored);
        start();
        QVERIFY(import());
        const auto mediaBefore = treeOf(_media.path());
        DialogAnswer<QDialog> answer([&](QDialog* dialog) {
            child<QLineEdit>(dialog, QStringLiteral("draft-name"))->setText(name);
            child<QPushButton>(dialog, QStringLiteral("draft-switch-save"))->click();
        });
        find<QPushButton>(QStringLiteral("project-new"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(answer.failure().isEmpty(), kWait);
        // Waits for either outcome, so a refused name ends the wait at once and the check below
        // prints its message instead of a timeout.
        QTRY_VERIFY_WITH_TIMEOUT(!_editor->drafts().empty() || _editor->error(), kWait);
        QVERIFY(idle());
        QVERIFY2(!_editor->error(), qPrintable(_editor->error().value_or(QString())));
        QCOMPARE(_editor->drafts().size(), std::size_t(1));
        QCOMPARE(_editor->drafts().front().name, stored);
        const auto tree = treeOf(drafts());
        QCOMPARE(tree.size(), 2);  // one folder, one file
        QVERIFY(tree.contains(_editor->drafts().front().path));
        QCOMPARE(treeOf(_media.path()), mediaBefore);
    }

    // Newest first; continue editing without a question when nothing is on screen; saving
    // goes into the draft and moves it to the top; its information shows the history.
    void draftsContinueSaveAndInformation() {
        // A fixed local time with single-digit month, day and second, so the expected texts show
        // which parts are padded: 3/5/2026 in English, 05/03/2026 in Vietnamese, and 14:07:09 in
        // the history.
        const QDateTime older = QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9));
        const TimelineDraft a = saveDraft(QStringLiteral("Alpha"), older);
        const TimelineDraft b = saveDraft(QStringLiteral("Beta"), older.addSecs(3600));
        start();
        // Beta's file time is an hour later, 15:07:09, so it comes first although Alpha was saved
        // first.
        QCOMPARE(gridPaths(_editor.get()), (QStringList{b.path, a.path}));
        QCOMPARE(find(a.path)->accessibleName(), QStringLiteral("Alpha"));
        QCOMPARE(find(a.path)->accessibleDescription(), QStringLiteral("3/5/2026 · 14:07"));
        EditorStrings::provide(_editor.get(), QStringLiteral("vi"));
        // The cell is looked up again after the language switch instead of keeping a pointer from
        // before.
        QTRY_VERIFY_WITH_TIMEOUT(find(a.path), kWait);
        QCOMPARE(find(a.path)->accessibleDescription(), QStringLiteral("05/03/2026 · 14:07"));
        EditorStrings::provide(_editor.get(), QStringLiteral("en"));

        {  // Information of a draft never replaced: one entry, its file time.
            QStringList entries;
            DialogAnswer<QDialog> answer([&](QDialog* dialog) {
                // The entries may arrive after the dialog is shown, so the handler waits for the
                // first one before it reads them and closes the dialog.
                const bool shown = QTest::qWaitFor(
                    [&] { return !dialog->findChildren<QLabel*>("draft-info-entry").isEmpty(); },
                    kWait);
                QVERIFY(shown);
                for (QLabel* entry : dialog->findChildren<QLabel*>("draft-info-entry")) {
                    entries << entry->text();
                }
                child<QPushButton>(dialog, QStringLiteral("draft-info-close"))->click();
            });
            QCOMPARE(chooseDraftItem(a.path, QStringLiteral("View information")), QString());
            QTRY_VERIFY_WITH_TIMEOUT(answer.failure().isEmpty(), kWait);
            QCOMPARE(entries, QStringList{QStringLiteral("Last edited 3/5/2026 · 14:07:09")});
        }

        // Nothing on screen: the draft opens without a question.
        QCOMPARE(chooseDraftItem(a.path, QStringLiteral("Continue editing")), QString());
        QTRY_VERIFY_WITH_TIMEOUT(_editor->snapshot() && _editor->snapshot()->hasContent(), kWait);
        QVERIFY(idle());
        QCOMPARE(_editor->currentDraft()->path, a.path);
        QVERIFY(!_editor->error());

        // The open draft again: nothing at all.
        const TimelineSnapshotPtr shown = _editor->snapshot();
        QCOMPARE(chooseDraftItem(a.path, QStringLiteral("Continue editing")), QString());
        // Checked without waiting: choosing the draft that is already open must not even start an
        // action.
        QVERIFY(!_editor->busy());
        QCOMPARE(_editor->snapshot(), shown);

        // Save: into the draft, no dialog, to the top of the list.
        find<QPushButton>(QStringLiteral("project-save"))->click();
        QVERIFY(idle());
        QTRY_COMPARE_WITH_TIMEOUT(gridPaths(_editor.get()), (QStringList{a.path, b.path}), kWait);
        QVERIFY(!_editor->error());
        // Neither opening a draft nor saving into it may ask for a file or folder. This test
        // imports nothing, so the list of questions must still be empty.
        QVERIFY(_picks->asked.isEmpty());
        const auto history = runTask(_engine->timelineDraftHistory(a));
        QCOMPARE(history.size(), std::size_t(2));
        // The newest entry comes first, so index 1 is the time from before the save, exactly the
        // one saveDraft() set.
        QCOMPARE(history[1], older);

        {  // Its information now: two entries, the newest first.
            QStringList entries;
            DialogAnswer<QDialog> answer([&](QDialog* dialog) {
                const bool shown = QTest::qWaitFor(
                    [&] { return !dialog->findChildren<QLabel*>("draft-info-entry").isEmpty(); },
                    kWait);
                QVERIFY(shown);
                for (QLabel* entry : dialog->findChildren<QLabel*>("draft-info-entry")) {
                    entries << entry->text();
                }
                dialog->reject();
            });
            QCOMPARE(chooseDraftItem(a.path, QStringLiteral("View information")), QString());
            QTRY_VERIFY_WITH_TIMEOUT(answer.failure().isEmpty(), kWait);
            QCOMPARE(entries.size(), 2);
            QVERIFY(entries[0].startsWith(QStringLiteral("Last edited ")));
            QCOMPARE(entries[1], QStringLiteral("3/5/2026 · 14:07:09"));
        }

        // Another draft while one is open: the question names the open one and saves into it.
        QString named;
        DialogAnswer<QDialog> answer([&](QDialog* dialog) {
            named = child<QLabel>(dialog, QStringLiteral("draft-switch-name"))->text();
            // The open draft already has a name, so the question shows it and offers no field to
            // type another.
            QVERIFY(!child(dialog, QStringLiteral("draft-name")));
            child<QPushButton>(dialog, QStringLiteral("draft-switch-save"))->click();
        });
        QCOMPARE(chooseDraftItem(b.path, QStringLiteral("Continue editing")), QString());
        QTRY_VERIFY_WITH_TIMEOUT(answer.failure().isEmpty(), kWait);
        // There may be no current draft while the switch is under way; value_or() gives an empty
        // path then, so the polling just goes on.
        QTRY_COMPARE_WITH_TIMEOUT(_editor->currentDraft().value_or(TimelineDraft{}).path, b.path,
                                  kWait);
        QVERIFY(idle());
        QCOMPARE(named, QStringLiteral("Alpha"));
        // One entry from the first save, one from the save button and one from the question just
        // answered.
        QCOMPARE(runTask(_engine->timelineDraftHistory(a)).size(), std::size_t(3));
        QCOMPARE(_editor->drafts().size(), std::size_t(2));
    }

    // Deleting asks first; deleting the open draft keeps the project, and a later save asks
    // for a project name again.
    void deleteDraft() {
        const TimelineDraft a = saveDraft(QStringLiteral("Alpha"), QDateTime::currentDateTime());
        start();
        QCOMPARE(chooseDraftItem(a.path, QStringLiteral("Continue editing")), QString());
        QTRY_VERIFY_WITH_TIMEOUT(_editor->currentDraft().has_value(), kWait);
        QVERIFY(idle());
        {
            DialogAnswer<QDialog> answer([](QDialog* dialog) {
                QCOMPARE(child<QLabel>(dialog, QStringLiteral("delete-draft-name"))->text(),
                         QStringLiteral("Alpha"));
                child<QPushButton>(dialog, QStringLiteral("delete-draft-cancel"))->click();
            });
            QCOMPARE(chooseDraftItem(a.path, QStringLiteral("Delete draft")), QString());
            QTRY_VERIFY_WITH_TIMEOUT(answer.failure().isEmpty(), kWait);
            QVERIFY(idle());
            QVERIFY(QFileInfo(a.path).isFile());
        }
        {
            DialogAnswer<QDialog> answer([](QDialog* dialog) {
                child<QPushButton>(dialog, QStringLiteral("delete-draft-confirm"))->click();
            });
            QCOMPARE(chooseDraftItem(a.path, QStringLiteral("Delete draft")), QString());
            QTRY_VERIFY_WITH_TIMEOUT(answer.failure().isEmpty(), kWait);
            QTRY_VERIFY_WITH_TIMEOUT(_editor->drafts().empty(), kWait);
            QVERIFY(idle());
        }
        QVERIFY(!QFileInfo::exists(a.path));
        QVERIFY(gridPaths(_editor.get()).isEmpty());
        QVERIFY(find(QStringLiteral("drafts-grid"))->isHidden());
        // Only the link to the draft is gone. The work stays on screen, and because it no longer
        // belongs to a draft, the save below opens the project name dialog again.
        QVERIFY(!_editor->currentDraft());
        QVERIFY(_editor->snapshot()->hasContent());

        DialogAnswer<QDialog> asked([](QDialog* dialog) {
            QCOMPARE(dialog->objectName(), QStringLiteral("save-project-dialog"));
            dialog->reject();
        });
        find<QPushButton>(QStringLiteral("project-save"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(asked.failure().isEmpty(), kWait);
    }

    // Keeping the work in its draft fails when the draft's file went away meanwhile: the
    // message, and the project on screen stays.
    void failedDraftSaveSwitchesNothing() {
        const TimelineDraft a = saveDraft(QStringLiteral("Alpha"), QDateTime::currentDateTime());
        start();
        QCOMPARE(chooseDraftItem(a.path, QStringLiteral("Continue editing")), QString());
        QTRY_VERIFY_WITH_TIMEOUT(_editor->currentDraft().has_value(), kWait);
        QVERIFY(idle());
        const TimelineSnapshotPtr project = _editor->snapshot();
        // Removes the draft's own folder while the draft is open, so the save chosen in the
        // question has no file to replace.
        QVERIFY(QDir(QFileInfo(a.path).path()).removeRecursively());
        DialogAnswer<QDialog> answer([](QDialog* dialog) {
            child<QPushButton>(dialog, QStringLiteral("draft-switch-save"))->click();
        });
        find<QPushButton>(QStringLiteral("project-new"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(answer.failure().isEmpty(), kWait);
        // error() holds the message as the engine gives it, here in Vietnamese, while the label
        // shows its translation into the current language. That is why the two checks expect
        // different texts.
        QTRY_COMPARE_WITH_TIMEOUT(_editor->error(), QString::fromUtf8("Bản nháp không hợp lệ."),
                                  kWait);
        QVERIFY(idle());
        QCOMPARE(find<QLabel>(QStringLiteral("timeline-error"))->text(),
                 QStringLiteral("Invalid draft."));
        QCOMPARE(_editor->snapshot(), project);
        QCOMPARE(_editor->currentDraft()->path, a.path);
    }

    // Stray files in the drafts folder: only project files are listed; a broken one can be
    // neither opened nor read for its history, and the project on screen stays.
    void garbageInTheDraftsFolder() {
        writeFile(drafts() + QStringLiteral("/junk.txt"), "junk");
        writeFile(drafts() + QStringLiteral("/notes/readme.txt"), "readme");
        const QString broken = drafts() + QStringLiteral("/draft-junk/broken.montaro.json");
        // The first two bytes cannot be UTF-8, so this file already fails on reading. The other
        // one is well-formed JSON with a foreign format name and fails one step later, which is
        // why the two messages differ.
        writeFile(broken, QByteArray("\xff\xfe not a project", 17));
        const QString foreign = drafts() + QStringLiteral("/draft-other/other.montaro.json");
        writeFile(foreign, R"({"format":"someone-else","tracks":[]})");
        const auto before = treeOf(_home.path());
        start();
        // Four files were written, and only the two ending in .montaro.json get a cell. Listing
        // goes by the name, so a broken project is shown and fails only when it is used.
        QCOMPARE(gridPaths(_editor.get()).size(), 2);
        QVERIFY(import());
        const TimelineSnapshotPtr project = _editor->snapshot();

        // No answer for a dialog is set up here although a project is on screen: an unreadable
        // draft has to be refused before the keep-as-draft question. The two files give different
        // messages, so the second wait cannot be satisfied by the first error.
        const auto openFails = [&](const QString& path, const QString& message) {
            QCOMPARE(chooseDraftItem(path, QStringLiteral("Continue editing")), QString());
            QTRY_COMPARE_WITH_TIMEOUT(_editor->error(), message, kWait);
            QVERIFY(idle());
            QCOMPARE(_editor->snapshot(), project);
            QVERIFY(!_editor->currentDraft());
        };
        openFails(broken, QStringLiteral("Could not read the project file."));
        openFails(foreign, QStringLiteral("Invalid Montaro project."));

        QString failure;
        DialogAnswer<QDialog> answer([&](QDialog* dialog) {
            const bool shown = QTest::qWaitFor(
                [&] { return child(dialog, "draft-info-error")->isVisible(); }, kWait);
            QVERIFY(shown);
            failure = child<QLabel>(dialog, QStringLiteral("draft-info-error"))->text();
            dialog->reject();
        });
        QCOMPARE(chooseDraftItem(broken, QStringLiteral("View information")), QString());
        QTRY_VERIFY_WITH_TIMEOUT(answer.failure().isEmpty(), kWait);
        QCOMPARE(failure, QStringLiteral("Could not read draft history."));

        // Nothing of them was changed by any of this (the media folder is elsewhere).
        auto after = treeOf(_home.path());
        // Goes through the paths from before only. New files, such as those the editor writes for
        // the imported clip, are allowed; the old ones must keep their bytes.
        for (const QString& path : before.keys()) QCOMPARE(after.value(path), before.value(path));
    }

    // A draft whose clip is gone still opens, with the preview's message, and stays intact.
    void draftWithMissingSource() {
        const TimelineDraft a = saveDraft(QStringLiteral("Gone"), QDateTime::currentDateTime());
        const QByteArray saved = readAll(a.path);
        // The clip that saveDraft() made for this draft, named after it. It is removed before the
        // editor starts, so the editor never sees it.
        QVERIFY(QFile::remove(_media.filePath(QStringLiteral("Gone.mkv"))));
        start();
        QCOMPARE(chooseDraftItem(a.path, QStringLiteral("Continue editing")), QString());
        QTRY_VERIFY_WITH_TIMEOUT(_editor->currentDraft().has_value(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(_editor->error().has_value(), kWait);
        QVERIFY(idle());
        QCOMPARE(_editor->snapshot()->clips().size(), std::size_t(1));
        // The table's keys are the English texts, so finding the message there means that it can
        // be shown in both languages. Which message it is stays open.
        QVERIFY2(EditorStrings::englishToVietnamese().contains(*_editor->error()),
                 qPrintable(*_editor->error()));
        QVERIFY(!_editor->frame());
        QCOMPARE(readAll(a.path), saved);
    }

    // A picked file of another program: its message, no question, the project stays; a
    // cancelled pick does nothing.
    void openingAForeignProjectFile() {
        start();
        QVERIFY(import());
        const TimelineSnapshotPtr project = _editor->snapshot();
        auto* open = find<QPushButton>(QStringLiteral("project-open"));
        // No project is queued, so this click is the cancelled pick.
        open->click();
        QTRY_COMPARE_WITH_TIMEOUT(_picks->asked.last(), QStringLiteral("selectProject"), kWait);
        QVERIFY(idle());
        QCOMPARE(_editor->snapshot(), project);
        QVERIFY(!_editor->error());

        const QString foreign = _media.filePath(QStringLiteral("edit.montaro.json"));
        writeFile(foreign, R"({"timeline":{"tracks":[{"clips":[]}]},"version":"7.2"})");
        _picks->project.push_back(foreign);
        bool asked = false;
        QTimer watch;
        // Looks every 5 ms for a visible dialog. A DialogAnswer would expect one to appear, while
        // here the point is that none does. The flag is declared before the timer and so outlives
        // it.
        connect(&watch, &QTimer::timeout, this, [&] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (qobject_cast<QDialog*>(window) && window->isVisible()) asked = true;
            }
        });
        watch.start(5);
        open->click();
        QTRY_COMPARE_WITH_TIMEOUT(_editor->error(), QStringLiteral("Invalid Montaro project."),
                                  kWait);
        QVERIFY(idle());
        // Stopped before the next part, where the question is expected.
        watch.stop();
        QVERIFY(!asked);
        QCOMPARE(_editor->snapshot(), project);

        // A project file of ours opens after the question, without a draft.
        const QString folder = _media.filePath(QStringLiteral("own"));
        QDir().mkpath(folder);
        // Made directly by the engine, not through the editor, so the project on screen stays the
        // same until the file is opened.
        const QString own = runTask(
            _engine->saveTimeline(projectWith(clip("other.mkv")), folder, QStringLiteral("Own")));
        _picks->project.push_back(own);
        DialogAnswer<QDialog> discard([](QDialog* dialog) {
            child<QPushButton>(dialog, QStringLiteral("draft-switch-discard"))->click();
        });
        open->click();
        QTRY_VERIFY_WITH_TIMEOUT(discard.failure().isEmpty(), kWait);
        // A different pointer means that the project was replaced. Checking for content would not
        // do, as the old project has content too.
        QTRY_VERIFY_WITH_TIMEOUT(_editor->snapshot() != project, kWait);
        QVERIFY(idle());
        QVERIFY(!_editor->error());
        QCOMPARE(_editor->snapshot()->clips().front().source().name, QStringLiteral("other.mkv"));
        QVERIFY(!_editor->currentDraft());
    }

    // A draft name that looks like markup is shown as it is in every dialog that names it.
    void draftNamesAreShownAsTheyAre() {
        // Has no slash or colon, so it is accepted as a draft name, and it also serves as the file
        // name of the draft's clip.
        const QString name = QStringLiteral("<b>x <img src=y>");
        const TimelineDraft a = saveDraft(name, QDateTime::currentDateTime());
        start();
        QCOMPARE(chooseDraftItem(a.path, QStringLiteral("Continue editing")), QString());
        QTRY_VERIFY_WITH_TIMEOUT(_editor->currentDraft().has_value(), kWait);
        QVERIFY(idle());
        const auto shownAsItIs = [&](QDialog* dialog, const char* key) {
            auto* label = child<QLabel>(dialog, QString::fromLatin1(key));
            // By default a QLabel guesses the format and would render this name as rich text.
            // Comparing text() alone would not notice that, since it returns the same string
            // either way, so the format is checked as well.
            const bool plain = label && label->textFormat() == Qt::PlainText;
            const QString text = label ? label->text() : QString();
            // Closed before the checks, because a failed check returns from the handler at once
            // and would leave the dialog open.
            dialog->reject();
            QVERIFY2(plain, key);
            QCOMPARE(text, name);
        };
        const std::pair<const char*, const char*> dialogs[] = {
            {"View information", "draft-info-name"},
            {"Delete draft", "delete-draft-name"},
        };
        for (const auto& [item, key] : dialogs) {
            // `key = key` makes a copy for the handler, since a structured binding cannot be
            // captured by name in C++17.
            DialogAnswer<QDialog> answer(
                [&, key = key](QDialog* dialog) { shownAsItIs(dialog, key); });
            QCOMPARE(chooseDraftItem(a.path, QString::fromLatin1(item)), QString());
            QTRY_VERIFY_WITH_TIMEOUT(answer.failure().isEmpty(), kWait);
            QVERIFY(idle());
        }
        // Leaving the open draft names it.
        DialogAnswer<QDialog> answer(
            [&](QDialog* dialog) { shownAsItIs(dialog, "draft-switch-name"); });
        find<QPushButton>(QStringLiteral("project-new"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(answer.failure().isEmpty(), kWait);
        QVERIFY(idle());
        // Rejecting the question counts as staying, so the draft is still the open one.
        QCOMPARE(_editor->currentDraft()->path, a.path);
    }
};

// Makes the application object and runs the private slots in the order of their declaration, with
// init() and cleanup() around each row of data.
QTEST_MAIN(ProjectsTests)
#include "projects_tests.moc"
