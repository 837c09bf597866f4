// The app's root window against a scripted host channel: appearance and language restored and
// kept in step with the user's choices, the fade of an appearance change, "system" following
// the desktop's portal, the first-launch tutorial, and leaving the app.

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>
#include <QVariantAnimation>
#include <memory>

#include "host/portal_appearance.h"
#include "montaro_window.h"
#include "presentation/widgets/appearance_fade.h"
#include "presentation/dialogs/unsaved_exit_dialog.h"
#include "presentation/widgets/editor_strings.h"
#include "presentation/editor/timeline_editor.h"
#include "tests/fake_engine.h"
#include "tests/fakes.h"
#include "tests/session_bus.h"

using namespace montaro;
using namespace montaro::testing;

namespace {

// Upper bound in milliseconds for the waits that poll a condition. They return as soon as the
// condition holds, so a passing run seldom spends it; it only limits how long a failing one hangs.
constexpr int kWait = 5000;

// A channel whose answers are scripted per method and may be held back until the test lets
// them through; methods without a script are not implemented.
class ScriptedChannel : public WorkspaceChannel {
  public:
    // The two parts are set independently, so answer() or fail() and hold() can be called for the
    // same method in either order. A script with a gate and no answer yields JSON null once
    // released.
    struct Script {
        std::function<Json()> answer;
        std::shared_ptr<Gate> gate;
    };

    // Filled by the test before the window starts, because the window puts its first questions
    // during start-up.
    std::map<QString, Script> scripts;
    // Holds each call in the order it was made, including those that end in a failure.
    std::vector<FakeChannel::Call> calls;

    void answer(const QString& method, Json value) {
        scripts[method].answer = [value] { return value; };
    }
    template <typename Failure>
    void fail(const QString& method, Failure failure) {
        // The failure is thrown when the answer is produced, so a held method fails only after its
        // gate is released, and the caller meets the exception when it awaits the task.
        scripts[method].answer = [failure]() -> Json { throw failure; };
    }
    // The caller keeps the returned gate to release it later. Holding a method again replaces the
    // gate for later calls, while a call already waiting stays on the old one.
    std::shared_ptr<Gate> hold(const QString& method) {
        auto gate = std::make_shared<Gate>();
        scripts[method].gate = gate;
        return gate;
    }
    // Returns the arguments of each call to one method, in call order. An empty result therefore
    // proves that the method was never attempted, even where it has no script.
    std::vector<Json> sent(const QString& method) const {
        std::vector<Json> found;
        for (const auto& call : calls) {
            if (call.method == method) found.push_back(call.arguments);
        }
        return found;
    }

    QCoro::Task<Json> invoke(QString method, Json arguments) override {
        // Recorded before the script is looked up, so calls to unscripted methods can be counted
        // too.
        calls.push_back({method, arguments});
        const auto found = scripts.find(method);
        if (found == scripts.end()) throw ChannelNotImplemented(method);
        // A copy, because the coroutine may be suspended at the gate while the test edits the map.
        // A waiting call keeps the answer and gate it found when it was made.
        const Script script = found->second;
        // A gate that is already open is skipped, so the call goes on without suspending.
        if (script.gate && !script.gate->released()) {
            QFuture<void> released = script.gate->future();
            co_await released;
        }
        if (!script.answer) co_return Json(nullptr);
        co_return script.answer();
    }
};

// Assembles a window from fakes that the test can still reach afterwards. Scripts, engine state,
// languages and the desktop source must be set before start() or ready(), which hand them over.
// The tutorial callback keeps a pointer to the rig, so a rig must stay where it was built while
// its window lives.
struct RootRig {
    std::shared_ptr<ScriptedChannel> channel = std::make_shared<ScriptedChannel>();
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<FakePanels> panels = std::make_shared<FakePanels>();
    QStringList preferred{QStringLiteral("en-US")};
    // Left null by default, which runs the window without any desktop appearance source.
    std::shared_ptr<DesktopAppearance> desktop;
    // Raised by the tutorial callback in place of showing a tour, so tests can count how often one
    // was opened.
    int tours = 0;
    // Declared last so that it is destroyed first, while the fakes and the counter it uses still
    // exist.
    std::unique_ptr<MontaroWindow> window;

    // Builds and shows the window without waiting for anything. One fake engine fills all three
    // engine roles and the journal, so its call list covers the lot.
    MontaroWindow& start() {
        MontaroServices services;
        services.channel = channel;
        services.engine = TimelineWorkflow::Engine{engine, engine, engine};
        services.journal = engine;
        services.panels = panels;
        services.preferredLanguages = preferred;
        services.desktopAppearance = desktop;
        // Zero removes the minimum splash time, which would otherwise be added to every test.
        services.splashMinimumMs = 0;
        services.openTutorial = [this](QWidget*) -> QCoro::Task<void> {
            ++tours;
            co_return;
        };
        window = std::make_unique<MontaroWindow>(std::move(services));
        window->resize(1100, 760);
        window->show();
        return *window;
    }

    // Starts the window and runs the event loop until the editor has finished starting. Stored
    // settings may still be on their way then, which is why tests poll for them. Failure is fatal
    // because a helper that returns a reference cannot leave the test through QVERIFY.
    MontaroWindow& ready() {
        MontaroWindow& shown = start();
        if (!QTest::qWaitFor([&] { return !shown.editor()->starting(); }, kWait)) {
            qFatal("the editor did not start");
        }
        return shown;
    }
};

// The average lightness (0 to 255) of a picture, from a grid of its pixels.
int meanLightness(const QPixmap& picture) {
    // Every fourth pixel in each direction is read, which is plenty for an average: a 1100 by 760
    // picture gives 275 × 190 = 52,250 samples.
    const QImage image = picture.toImage();
    qint64 sum = 0;
    qint64 count = 0;
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4) {
            sum += image.pixelColor(x, y).lightness();
            ++count;
        }
    }
    // An empty picture has no samples; -1 lies outside the lightness range, so it cannot be
    // mistaken for black.
    return count == 0 ? -1 : int(sum / count);
}

// Looks only among the window's direct children, where a cover is placed, and returns null when no
// fade is running.
AppearanceFade* fadeOver(const QWidget* window) {
    return window->findChild<AppearanceFade*>(QString(), Qt::FindDirectChildrenOnly);
}

// Counts the fades that begin over `window`: a cover is shown (and polished) as its fade starts.
class FadeCount : public QObject {
  public:
    // The filter watches the window itself, since Qt reports a child's polishing to its parent.
    // Only fades that begin after this object exists are counted, so tests compare against an
    // earlier count.
    explicit FadeCount(QWidget* window) { window->installEventFilter(this); }
    int started = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ChildPolished &&
            qobject_cast<AppearanceFade*>(static_cast<QChildEvent*>(event)->child()) != nullptr) {
            ++started;
        }
        // Nothing is swallowed: the window still receives each event it is being watched for.
        return false;
    }
};

// Waits until no fade covers `window`.
bool fadeEnds(const QWidget* window) {
    // The cover is looked up anew on each poll, so no pointer to a deleted widget is kept.
    return QTest::qWaitFor([window] { return fadeOver(window) == nullptr; }, kWait);
}

// What a user reads of Qt's own texts: the right-click menus of a text field and of a scroll
// bar, and a file panel as the app words it, in its detail view over a folder with a subfolder
// and a video.
struct QtOwnTexts {
    // Texts keep their ampersand mnemonics, as in "Cu&t", so a translation that loses or moves one
    // fails the comparison. The expected values are listed by position, so the field order here
    // must match both lists in qtOwnTexts().
    QStringList fieldMenu;
    QStringList scrollMenu;
    QStringList columns;
    QString computer;
    QString folderType;
    QString videoType;
    QString showColumn;  // the header's menu: "Show " and a column's name
};

// Gives the expected wording for one language code. Any code other than "vi" gets the English set.
QtOwnTexts qtOwnTexts(const QString& language) {
    if (language == QLatin1String("vi")) {
        return {{"&Hoàn tác", "&Làm lại", "Cắ&t", "&Sao chép", "&Dán", "Xoá", "Chọn tất cả"},
                {"Cuộn tới đây", "Về đầu", "Về cuối", "Lên một trang", "Xuống một trang",
                 "Cuộn lên", "Cuộn xuống"},
                {"Tên", "Kích thước", "Loại", "Ngày sửa đổi"},
                "Máy tính",
                "Thư mục",
                "Video MPEG-4",
                "Hiện cột "};
    }
    return {{"&Undo", "&Redo", "Cu&t", "&Copy", "&Paste", "Delete", "Select All"},
            {"Scroll here", "Top", "Bottom", "Page up", "Page down", "Scroll up", "Scroll down"},
            {"Name", "Size", "Type", "Date Modified"},
            "Computer",
            "Folder",
            "MPEG-4 video",
            "Show "};
}

QStringList menuTexts(const QList<QAction*>& actions) {
    // Separators are left out and the rest keeps its order, so comparing lists checks both wording
    // and sequence. An entry reading "&Undo", a tab and its shortcut comes out as "&Undo".
    QStringList texts;
    for (const QAction* action : actions) {
        // The shortcut shown beside an entry is not part of its name.
        if (!action->isSeparator()) texts << action->text().section(QLatin1Char('\t'), 0, 0);
    }
    return texts;
}

// Configures the dialog through the app's own panel code, so tests read the wording a user would
// get. The dialog is returned without being shown; its child widgets and models can be queried all
// the same.
std::unique_ptr<QFileDialog> videoPanel(QWidget* parent, const QString& folder) {
    auto dialog = std::make_unique<QFileDialog>(parent);
    QtFilePanels::configure(*dialog, {FilePanelRequest::Kind::openFile,
                                      NativeMediaFiles::videoTypes(), QStringLiteral("Open")});
    dialog->setDirectory(folder);
    return dialog;
}

// The names of the columns the detail view's header offers to show or hide.
QStringList headerMenu(const QFileDialog& dialog) {
    // "treeView" is the object name Qt gives the detail view inside its own file dialog. The
    // header's menu entries are the actions attached to the header.
    return menuTexts(dialog.findChild<QTreeView*>(QStringLiteral("treeView"))->header()->actions());
}

// Collects the texts from newly made controls, so it shows what Qt says in the language now in
// force. It runs the event loop while it waits, so pending window work may proceed during the
// call.
QtOwnTexts readQtOwnTexts(QWidget* window, const QTemporaryDir& folder) {
    QtOwnTexts read;
    QLineEdit field(window);
    // The caller owns the menu that Qt creates here, hence the unique pointer.
    const std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    read.fieldMenu = menuTexts(menu->actions());

    // A scroll bar runs its menu itself: it is read and closed as soon as it is up.
    QScrollBar bar(Qt::Vertical, window);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&read] {
        if (auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            read.scrollMenu = menuTexts(popup->actions());
            popup->close();
        }
    });
    // The timer must run before the event is sent: the scroll bar's menu has its own event loop,
    // and sendEvent() returns only once the menu is closed. The timer fires inside that loop and
    // closes it; without it the test would hang here.
    watch.start(10);
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(2, 2), bar.mapToGlobal(QPoint(2, 2)));
    QCoreApplication::sendEvent(&bar, &click);

    const auto dialog = videoPanel(window, folder.path());
    auto* header = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))->header();
    for (int column = 0; column < header->count(); ++column) {
        // Read from the model the header displays, so the names come in column order, as the
        // expected list has them.
        read.columns << header->model()->headerData(column, Qt::Horizontal).toString();
    }
    auto* sidebar = dialog->findChild<QListView*>(QStringLiteral("sidebar"));
    for (int row = 0; row < sidebar->model()->rowCount(); ++row) {
        // Qt keeps each place's address one role past the user roles.
        const QModelIndex place = sidebar->model()->index(row, 0);
        // The bare "file:" address marks the computer entry. It is found by address because its
        // label is the very text under test.
        if (place.data(Qt::UserRole + 1).toUrl() == QUrl(QStringLiteral("file:"))) {
            read.computer = place.data().toString();
        }
    }
    // The panel's list learns the types on a worker thread.
    auto* files = dialog->findChild<QFileSystemModel*>(QStringLiteral("qt_filesystem_model"));
    // Column 2 of the file model is the type. Waiting runs the event loop so the worker's result
    // can arrive, and a type that never comes is returned as a readable marker, which makes the
    // later comparison fail with a clear message.
    const auto typeOf = [files, &folder](const char* name) {
        const QModelIndex type = files->index(folder.filePath(QLatin1String(name)), 2);
        const bool known =
            QTest::qWaitFor([&] { return !type.data().toString().isEmpty(); }, kWait);
        return known ? type.data().toString() : QStringLiteral("(no type)");
    };
    read.folderType = typeOf("clips");
    read.videoType = typeOf("clip.mp4");
    return read;
}

}  // namespace

// Qt Test runs the private slots in the order declared, and a slot ending in _data supplies the
// rows for the test of the same name. A new test must be declared here to be run. Each test builds
// its own rig, so scripts and recorded calls do not carry over.
class RootTests : public QObject {
    Q_OBJECT

  private slots:
    void withoutHostTheAppFollowsThePlatform_data();
    void withoutHostTheAppFollowsThePlatform();
    void storedAppearanceAndLanguageAreRestored();
    void garbageStoredValuesAreIgnored();
    void theUsersChoiceWinsOverALateAnswer();
    void tutorialShownOnceWhenNeverSeen_data();
    void tutorialShownOnceWhenNeverSeen();
    void failedLanguageRestoreShowsNoTutorial();
    void languageSwitchGivesThePickersNewTexts();
    void languageSwitchKeepsTheEditorState();
    void appearanceChangeFadesFromTheOldLook();
    void aChangeDuringAFadeStartsFromWhatIsOnScreen();
    void systemFollowsTheDesktopWhileChosen();
    void systemWithoutADesktopPreferenceKeepsThePlatformRule_data();
    void systemWithoutADesktopPreferenceKeepsThePlatformRule();
    void qtOwnTextsFollowTheLanguage_data();
    void qtOwnTextsFollowTheLanguage();
    void closingFlushesAndAFailureKeepsTheWindowOpen();
};

// Only the first preferred language counts: "vi-VN" in front gives Vietnamese, while "vi" behind
// "en-GB" still gives English. An unsupported language or an empty list falls back to English.
void RootTests::withoutHostTheAppFollowsThePlatform_data() {
    QTest::addColumn<QStringList>("preferred");
    QTest::addColumn<QString>("language");
    QTest::newRow("vietnamese first") << QStringList{"vi-VN", "en-US"} << "vi";
    QTest::newRow("vietnamese second") << QStringList{"en-GB", "vi"} << "en";
    QTest::newRow("other") << QStringList{"fr-FR"} << "en";
    QTest::newRow("none") << QStringList{} << "en";
}

void RootTests::withoutHostTheAppFollowsThePlatform() {
    QFETCH(QStringList, preferred);
    QFETCH(QString, language);
    // No script is set, so each question to the channel ends in ChannelNotImplemented and the
    // window has to rely on its defaults.
    RootRig rig;
    rig.preferred = preferred;
    MontaroWindow& window = rig.ready();
    QCOMPARE(window.themeMode(), ThemeMode::system);
    QCOMPARE(window.language(), language);
    QCOMPARE(EditorStrings::of(window.editor())->languageCode(), language);
    // Every text of the screen speaks it, those built before the window held them included.
    QCOMPARE(window.findChild<QPushButton*>(QStringLiteral("sidebar-export"))->text(),
             language == QLatin1String("vi") ? QStringLiteral("Xuất video")
                                             : QStringLiteral("Export video"));
    // Lets work already queued run once, so a tutorial about to open would be counted before the
    // check.
    QTest::qWait(0);
    QCOMPARE(rig.tours, 0);
}

// Checks the restored values and also their effect on the application palette and on widgets that
// were built before the answers arrived.
void RootTests::storedAppearanceAndLanguageAreRestored() {
    RootRig rig;
    rig.channel->answer(QStringLiteral("getAppearance"), "dark");
    rig.channel->answer(QStringLiteral("getLanguage"), "vi");
    MontaroWindow& window = rig.ready();
    QTRY_COMPARE_WITH_TIMEOUT(window.themeMode(), ThemeMode::dark, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(window.language(), QStringLiteral("vi"), kWait);
    // 128 is the middle of the 0 to 255 lightness range, so this tells a dark window colour from a
    // light one without fixing the exact shade.
    QVERIFY(QApplication::palette().color(QPalette::Window).lightness() < 128);
    auto* add = window.findChild<QToolButton*>(QStringLiteral("add-marker"));
    QCOMPARE(add->toolTip(), QStringLiteral("Thêm điểm đánh dấu"));
    QCOMPARE(window.findChild<QPushButton*>(QStringLiteral("timeline-create-project"))->text(),
             QStringLiteral("Tạo dự án"));
    QCOMPARE(window.findChild<QPushButton*>(QStringLiteral("sidebar-export"))->text(),
             QStringLiteral("Xuất video"));
    // Restoring writes nothing back.
    QVERIFY(rig.channel->sent(QStringLiteral("setAppearance")).empty());
    // The set methods have no script here, yet an attempted write would still show, since the
    // channel records a call before looking for its script.
    QVERIFY(rig.channel->sent(QStringLiteral("setLanguage")).empty());
}

// Covers two kinds of bad value for each setting: a string that names no known choice, and JSON of
// the wrong type. The first rig pairs an unknown appearance with an array as language, the second
// an unknown language with a number as appearance.
void RootTests::garbageStoredValuesAreIgnored() {
    RootRig rig;
    rig.channel->answer(QStringLiteral("getAppearance"), "purple");
    rig.channel->answer(QStringLiteral("getLanguage"), Json::array({1, 2}));
    rig.channel->answer(QStringLiteral("hasSeenEditorTutorial"), true);
    MontaroWindow& window = rig.ready();
    QTest::qWait(0);
    QCOMPARE(window.themeMode(), ThemeMode::system);
    QCOMPARE(window.language(), QStringLiteral("en"));
    QVERIFY(!window.editor()->error());
    QVERIFY(rig.channel->sent(QStringLiteral("setAppearance")).empty());

    RootRig french;
    french.channel->answer(QStringLiteral("getLanguage"), "fr");
    french.channel->answer(QStringLiteral("getAppearance"), 7);
    MontaroWindow& other = french.ready();
    QTest::qWait(0);
    QCOMPARE(other.language(), QStringLiteral("en"));
    QCOMPARE(other.themeMode(), ThemeMode::system);
}

void RootTests::theUsersChoiceWinsOverALateAnswer() {
    RootRig rig;
    rig.channel->answer(QStringLiteral("getAppearance"), "light");
    rig.channel->answer(QStringLiteral("getLanguage"), "vi");
    rig.channel->answer(QStringLiteral("setAppearance"), nullptr);
    rig.channel->answer(QStringLiteral("setLanguage"), nullptr);
    // Both gates must be in place before the window starts, as it asks for the stored values
    // during start-up. The user's choices below are then made while both answers are outstanding.
    auto appearance = rig.channel->hold(QStringLiteral("getAppearance"));
    auto language = rig.channel->hold(QStringLiteral("getLanguage"));
    MontaroWindow& window = rig.ready();
    window.setAppearance(ThemeMode::dark);
    // The region is dropped: "en_US" is kept as "en", and "en" is also what gets stored.
    window.setLanguage(QStringLiteral("en_US"));
    appearance->release();
    language->release();
    // The language restore finishes only after its gate opens, so waiting for it ensures the late
    // "vi" has been dealt with before the checks.
    QTRY_VERIFY_WITH_TIMEOUT(window.startupLanguage().isFinished(), kWait);
    QTest::qWait(0);
    QCOMPARE(window.themeMode(), ThemeMode::dark);
    QCOMPARE(window.language(), QStringLiteral("en"));
    // Exactly one write each: the user's choice is stored, and the late answer neither replaces it
    // nor causes a second write.
    COMPARE_JSON(rig.channel->sent(QStringLiteral("setAppearance")), (std::vector<Json>{"dark"}));
    COMPARE_JSON(rig.channel->sent(QStringLiteral("setLanguage")), (std::vector<Json>{"en"}));
}

void RootTests::tutorialShownOnceWhenNeverSeen_data() {
    QTest::addColumn<int>("answer");  // 0 false, 1 true, 2 null, 3 failure, 4 not implemented
    QTest::addColumn<bool>("shown");
    // An explicit false is the one answer that opens the tutorial. Null, a failure and a missing
    // method all count as no reason to show it.
    QTest::newRow("never seen") << 0 << true;
    QTest::newRow("seen") << 1 << false;
    QTest::newRow("null") << 2 << false;
    QTest::newRow("failure") << 3 << false;
    QTest::newRow("not implemented") << 4 << false;
}

void RootTests::tutorialShownOnceWhenNeverSeen() {
    QFETCH(int, answer);
    QFETCH(bool, shown);
    RootRig rig;
    const QString method = QStringLiteral("hasSeenEditorTutorial");
    // Row 4 matches none of these lines, so the method stays unscripted and the channel reports it
    // as not implemented.
    if (answer == 0) rig.channel->answer(method, false);
    if (answer == 1) rig.channel->answer(method, true);
    if (answer == 2) rig.channel->answer(method, nullptr);
    if (answer == 3) rig.channel->fail(method, ChannelPlatformFailure(QStringLiteral("io")));
    rig.channel->answer(QStringLiteral("markEditorTutorialSeen"), nullptr);
    MontaroWindow& window = rig.ready();
    if (shown) {
        QTRY_COMPARE_WITH_TIMEOUT(rig.tours, 1, kWait);
        // The tour must also be marked as seen in the store, exactly once, or it would come back
        // at the next launch.
        QTRY_COMPARE_WITH_TIMEOUT(
            rig.channel->sent(QStringLiteral("markEditorTutorialSeen")).size(), std::size_t(1),
            kWait);
    } else {
        // Waits until the question has been put, since a count of zero before that would prove
        // nothing. The "not implemented" row passes straight on.
        QTRY_VERIFY_WITH_TIMEOUT(
            !rig.channel->sent(method).empty() || answer == 4, kWait);
        QTest::qWait(0);
        QCOMPARE(rig.tours, 0);
        QVERIFY(rig.channel->sent(QStringLiteral("markEditorTutorialSeen")).empty());
    }
    // Offered at most once per run.
    runTask(window.showFirstLaunchTutorial());
    // Asking again by hand changes nothing: the count stays at 1 where the tour was shown and at 0
    // in the other rows.
    QCOMPARE(rig.tours, shown ? 1 : 0);
}

// The tutorial waits on the language restore. When that fails, the window does not even ask
// whether the tutorial was seen, although the scripted answer of false would have opened it.
void RootTests::failedLanguageRestoreShowsNoTutorial() {
    RootRig rig;
    rig.channel->fail(QStringLiteral("getLanguage"), ChannelPlatformFailure(QStringLiteral("io")));
    rig.channel->answer(QStringLiteral("hasSeenEditorTutorial"), false);
    MontaroWindow& window = rig.ready();
    QTRY_VERIFY_WITH_TIMEOUT(window.startupLanguage().isFinished(), kWait);
    QCOMPARE(window.startupLanguage().result(), false);
    QTest::qWait(0);
    QCOMPARE(rig.tours, 0);
    QVERIFY(rig.channel->sent(QStringLiteral("hasSeenEditorTutorial")).empty());
}

void RootTests::languageSwitchGivesThePickersNewTexts() {
    RootRig rig;
    // One existing draft gives the editor a project to open, which the add-video button needs
    // before it is enabled.
    rig.engine->drafts = {TimelineDraft{"/d/A/A.montaro.json", "A", {}}};
    MontaroWindow& window = rig.ready();
    auto* add = window.findChild<QToolButton*>(QStringLiteral("timeline-add-video"));
    QTRY_VERIFY_WITH_TIMEOUT(add->isEnabled(), kWait);
    QTest::mouseClick(add, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(rig.panels->requests.size(), std::size_t(1), kWait);
    QCOMPARE(rig.panels->requests.back().confirmText, QStringLiteral("Open"));
    QCOMPARE(rig.panels->requests.back().texts.cancel, QStringLiteral("Cancel"));
    QCOMPARE(rig.panels->requests.back().texts.lookIn, QStringLiteral("Look in:"));
    // The first pick has to be finished before the button is clicked again, or the second click
    // could meet a busy editor.
    QTRY_VERIFY_WITH_TIMEOUT(!window.editor()->busy(), kWait);

    window.setLanguage(QStringLiteral("vi"));
    // The same button pointer is used after the switch, so the language change must re-word the
    // existing widgets and not rebuild them.
    QTest::mouseClick(add, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(rig.panels->requests.size(), std::size_t(2), kWait);
    QCOMPARE(rig.panels->requests.back().confirmText, QStringLiteral("Mở"));
    // The panel's other words follow the language too.
    const FilePanelTexts& texts = rig.panels->requests.back().texts;
    QCOMPARE(texts.lookIn, QStringLiteral("Tìm trong:"));
    QCOMPARE(texts.fileName, QStringLiteral("Tên tệp:"));
    QCOMPARE(texts.folderName, QStringLiteral("Thư mục:"));
    QCOMPARE(texts.fileType, QStringLiteral("Loại tệp:"));
    QCOMPARE(texts.cancel, QStringLiteral("Huỷ"));
    QCOMPARE(texts.parentFolder, QStringLiteral("Thư mục cha"));
}

// Changes language and appearance on an editor with a recovered timeline, then checks that
// snapshot, playhead, selection and preview frame are untouched while a tooltip has taken the new
// language.
void RootTests::languageSwitchKeepsTheEditorState() {
    RootRig rig;
    rig.engine->recovered = makeSnapshot(3, 1000, 1500);
    MontaroWindow& window = rig.ready();
    TimelineEditor* editor = window.editor();
    QTRY_VERIFY_WITH_TIMEOUT(editor->snapshot() != nullptr, kWait);
    const TimelineSnapshotPtr before = editor->snapshot();
    window.setLanguage(QStringLiteral("vi"));
    window.setAppearance(ThemeMode::dark);
    QCOMPARE(editor->snapshot(), before);
    QCOMPARE(editor->playheadMs(), 1500);
    QCOMPARE(editor->selectedClip(), 1);
    QVERIFY(editor->frame().has_value());
    QCOMPARE(window.findChild<QToolButton*>(QStringLiteral("preview-aspect"))->toolTip(),
             QStringLiteral("Đổi sang dọc 9:16"));
}

void RootTests::appearanceChangeFadesFromTheOldLook() {
    RootRig rig;
    MontaroWindow& window = rig.ready();
    // The run starts in "system", which may be light or dark. Choosing Light and letting its fade
    // finish gives a known look and a reference lightness with no cover mixed in.
    window.setAppearance(ThemeMode::light);
    QVERIFY(fadeEnds(&window));
    const int light = meanLightness(window.grab());
    QVERIFY2(light > 160, qPrintable(QString::number(light)));

    QElapsedTimer clock;
    // Started before the change, so the time measured cannot come out shorter than the fade
    // itself.
    clock.start();
    window.setAppearance(ThemeMode::dark);
    // The new palette is in force at once, under a picture of the old look.
    QVERIFY(colorScheme(nullptr).dark);
    // A QPointer turns null when the cover is deleted, which lets the loop below notice the end of
    // the fade without touching freed memory.
    QPointer<AppearanceFade> cover = fadeOver(&window);
    QVERIFY(cover != nullptr);
    QVERIFY(cover->isVisible());
    QCOMPARE(cover->geometry(), window.rect());
    QWidget* top = nullptr;
    // Qt keeps child widgets in stacking order, so the last widget among the children is the
    // topmost one.
    for (QObject* child : window.children()) {
        if (child->isWidgetType()) top = static_cast<QWidget*>(child);
    }
    QCOMPARE(top, cover.data());
    QCOMPARE(cover->opacity(), 1.0);
    // The cover's picture should match the old look; a margin of 8 out of 255 absorbs small
    // rendering differences.
    QVERIFY(qAbs(meanLightness(cover->picture()) - light) < 8);
    // Assistive tools do not meet it as a control.
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(cover.data());
    QVERIFY(spoken != nullptr);
    QCOMPARE(spoken->role(), QAccessible::Animation);
    QVERIFY(spoken->state().invisible);
    QVERIFY(!spoken->state().focusable);

    // It fades out, never back in, and is gone once its 200 ms have passed.
    qreal last = cover->opacity();
    // The wait ends on either of two events: the cover is gone, or its opacity has risen. The
    // check on the pointer afterwards tells which one it was.
    const bool gone = QTest::qWaitFor(
        [&] {
            if (cover == nullptr) return true;
            if (cover->opacity() > last) return true;
            last = cover->opacity();
            return false;
        },
        kWait);
    QVERIFY(gone);
    QVERIFY2(cover == nullptr, "the fade grew opaque again");
    // The limit sits 10 ms below the fade's length to allow for timer rounding.
    QVERIFY2(clock.elapsed() >= 190, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(colorScheme(nullptr).dark);
    QVERIFY(meanLightness(window.grab()) < 100);

    // A language switch keeps the look: nothing fades.
    window.setLanguage(QStringLiteral("vi"));
    QVERIFY(fadeOver(&window) == nullptr);
}

void RootTests::aChangeDuringAFadeStartsFromWhatIsOnScreen() {
    RootRig rig;
    MontaroWindow& window = rig.ready();
    window.setAppearance(ThemeMode::light);
    QVERIFY(fadeEnds(&window));
    const int light = meanLightness(window.grab());
    window.setAppearance(ThemeMode::dark);
    AppearanceFade* cover = fadeOver(&window);
    QVERIFY(cover != nullptr);
    // Held half way once the new palette has reached the widgets, so the screen shows both
    // looks mixed.
    cover->animation()->pause();
    // With the animation paused, the time can be set by hand and stays there, so the half-way
    // state does not depend on how fast the machine is.
    cover->animation()->setCurrentTime(cover->animation()->duration() / 2);
    QVERIFY(qAbs(cover->opacity() - 0.5) < 0.05);
    // Waiting runs the event loop until the editor's widgets have the dark palette. The paused
    // cover stays at half opacity meanwhile, so the grab that follows mixes old and new.
    QTRY_VERIFY_WITH_TIMEOUT(colorScheme(window.editor()).dark, kWait);
    const int mixed = meanLightness(window.grab());
    // The bounds rule out both pure looks. With a light look of 240 and a dark one of 30, for
    // instance, a half mix is about 135, between 80 and 200.
    QVERIFY2(mixed > 80 && mixed < light - 40, qPrintable(QString::number(mixed)));

    window.setAppearance(ThemeMode::light);
    cover = fadeOver(&window);
    QVERIFY(cover != nullptr);
    QCOMPARE(cover->opacity(), 1.0);
    // The new cover must carry the mixed picture. Starting from either pure look instead would
    // make the screen jump at the moment of the change.
    QVERIFY2(qAbs(meanLightness(cover->picture()) - mixed) < 8,
             qPrintable(QString::number(meanLightness(cover->picture()))));
    QVERIFY(fadeEnds(&window));
    QVERIFY(!colorScheme(nullptr).dark);
    QVERIFY(qAbs(meanLightness(window.grab()) - light) < 8);
}

void RootTests::systemFollowsTheDesktopWhileChosen() {
    // A bus of its own keeps the real desktop's setting out of the test. It is declared first, so
    // it outlives the portal and the window that are connected to it.
    PrivateSessionBus bus;
    QVERIFY2(bus.ready(), qPrintable(bus.errors()));
    FakePortal portal(bus.connect());
    // In this test 1 stands for dark and 2 for light. The value is set before publishing, so it is
    // there when the app first asks.
    portal.colorScheme = 1;
    QVERIFY(portal.publish());
    RootRig rig;
    auto desktop = std::make_shared<host::PortalAppearance>(bus.connect());
    rig.desktop = desktop;
    MontaroWindow& window = rig.ready();
    FadeCount fades(&window);
    QCOMPARE(window.themeMode(), ThemeMode::system);
    QTRY_VERIFY_WITH_TIMEOUT(colorScheme(nullptr).dark, kWait);
    QVERIFY(fadeEnds(&window));

    // The desktop switches while the app runs: "system" follows, with the fade.
    const std::pair<uint, bool> switches[] = {{2, false}, {1, true}};
    for (const auto& [value, dark] : switches) {
        const int before = fades.started;
        portal.change(value);
        QTRY_COMPARE_WITH_TIMEOUT(colorScheme(nullptr).dark, dark, kWait);
        // Exactly one more fade: the change must neither jump without a cover nor start a second
        // one.
        QCOMPARE(fades.started, before + 1);
        QVERIFY(fadeEnds(&window));
    }

    // A chosen Light or Dark stays whatever the desktop says.
    for (const ThemeMode chosen : {ThemeMode::light, ThemeMode::dark}) {
        window.setAppearance(chosen);
        QVERIFY(fadeEnds(&window));
        const int before = fades.started;
        for (const uint value : {2u, 1u, 2u}) {
            portal.change(value);
            // Waiting for the desktop object to report the new value proves that the signal has
            // reached the app. Only then does an unchanged palette show that the choice was
            // respected.
            QTRY_COMPARE_WITH_TIMEOUT(desktop->prefersDark(), std::optional<bool>(value == 1),
                                      kWait);
            QCOMPARE(colorScheme(nullptr).dark, chosen == ThemeMode::dark);
        }
        // None of the three desktop changes may start a fade. The last of them was 2, which leaves
        // the desktop at light while Dark is chosen, the state the final step starts from.
        QCOMPARE(fades.started, before);
    }
    // Back to "system": the desktop's light, which came while Dark was chosen.
    window.setAppearance(ThemeMode::system);
    // Checked without waiting: the window must apply the preference it already knows, not ask the
    // desktop again first.
    QVERIFY(!colorScheme(nullptr).dark);
    QVERIFY(!window.editor()->error());
}

void RootTests::systemWithoutADesktopPreferenceKeepsThePlatformRule_data() {
    QTest::addColumn<bool>("portal");
    QTest::newRow("no portal on the bus") << false;
    QTest::newRow("portal without preference") << true;
}

void RootTests::systemWithoutADesktopPreferenceKeepsThePlatformRule() {
    QFETCH(bool, portal);
    PrivateSessionBus bus;
    QVERIFY2(bus.ready(), qPrintable(bus.errors()));
    FakePortal fake(bus.connect());
    // With 0 the portal answers but states no preference. The fake is built in both rows and
    // published only in one, so the other row has a bus without a portal.
    fake.colorScheme = 0;
    if (portal) QVERIFY(fake.publish());
    RootRig rig;
    auto desktop = std::make_shared<host::PortalAppearance>(bus.connect());
    rig.desktop = desktop;
    MontaroWindow& window = rig.ready();
    // The answer counts as given even when no portal is there, so both rows can wait for it before
    // checking the fallback.
    QTRY_VERIFY_WITH_TIMEOUT(desktop->hasAnswered(), kWait);
    QCOMPARE(window.themeMode(), ThemeMode::system);
    QCOMPARE(colorScheme(nullptr).dark, systemPrefersDark());
    // Nothing to tell the user: no error, no dialog.
    QVERIFY(!window.editor()->error());
    for (QWidget* shown : QApplication::topLevelWidgets()) {
        // Any other visible top-level widget would be a dialog or panel; its object name is put in
        // the failure message.
        QVERIFY2(!shown->isVisible() || shown == &window, qPrintable(shown->objectName()));
    }
    // A preference the portal reports later is followed.
    if (portal) {
        // Picks the opposite of the platform's own rule, so following it is visible: on a dark
        // platform the portal reports 2, on a light one 1.
        fake.change(systemPrefersDark() ? 2 : 1);
        QTRY_COMPARE_WITH_TIMEOUT(colorScheme(nullptr).dark, !systemPrefersDark(), kWait);
    }
}

void RootTests::qtOwnTextsFollowTheLanguage_data() {
    QTest::addColumn<QStringList>("preferred");
    QTest::addColumn<QStringList>("switches");
    QTest::newRow("english, then vietnamese and back")
        << QStringList{"en-US"} << QStringList{"vi", "en"};
    QTest::newRow("vietnamese from the platform, then english")
        << QStringList{"vi-VN"} << QStringList{"en"};
}

// Qt words its own controls; with no Vietnamese of Qt on the system, the app gives it one.
void RootTests::qtOwnTextsFollowTheLanguage() {
    QFETCH(QStringList, preferred);
    QFETCH(QStringList, switches);
    QTemporaryDir folder;
    QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("clips")));
    // Opening for writing creates the file, which is left empty. It and the folder must have the
    // names that readQtOwnTexts() looks up.
    QVERIFY(QFile(folder.filePath(QStringLiteral("clip.mp4"))).open(QIODevice::WriteOnly));
    RootRig rig;
    rig.preferred = preferred;
    MontaroWindow& window = rig.ready();
    // A panel open through the switches, outside the window: Qt itself re-words it.
    const auto open = videoPanel(nullptr, folder.path());
    // The first column, the name, is left out because the header does not offer to hide it. The
    // English entries are "Show Size", "Show Type" and "Show Date Modified".
    const auto showColumns = [](const QtOwnTexts& texts) {
        QStringList shown;
        for (const QString& column : texts.columns.mid(1)) shown << texts.showColumn + column;
        return shown;
    };

    // The starting language is checked first, without a switch. The first row therefore runs
    // through en, vi and en again, which also shows that the Vietnamese texts are taken back.
    QStringList languages{window.language()};
    languages << switches;
    for (const QString& language : languages) {
        if (language != window.language()) window.setLanguage(language);
        QCOMPARE(window.language(), language);
        const QtOwnTexts expected = qtOwnTexts(language);
        // These texts come from controls made after the switch, while the panel opened before the
        // loop shows whether existing ones are re-worded.
        const QtOwnTexts read = readQtOwnTexts(&window, folder);
        QCOMPARE(read.fieldMenu, expected.fieldMenu);
        QCOMPARE(read.scrollMenu, expected.scrollMenu);
        QCOMPARE(read.columns, expected.columns);
        QCOMPARE(read.computer, expected.computer);
        QCOMPARE(read.folderType, expected.folderType);
        QCOMPARE(read.videoType, expected.videoType);
        // Polled, because the open panel takes up the new words only as its events are processed.
        QTRY_COMPARE_WITH_TIMEOUT(headerMenu(*open), showColumns(expected), kWait);
    }
}

// Closing first writes the journal. When that fails, the first close leaves the window open with
// an error, and the second offers the choice to quit anyway.
void RootTests::closingFlushesAndAFailureKeepsTheWindowOpen() {
    RootRig rig;
    rig.engine->recovered = makeSnapshot(1);
    MontaroWindow& window = rig.ready();
    TimelineEditor* editor = window.editor();
    QTRY_VERIFY_WITH_TIMEOUT(editor->snapshot() != nullptr, kWait);
    // The seek gives the editor an edit to write when it closes. The task is only started here, so
    // the next line waits for it to finish.
    launchTask(editor->edit(QStringLiteral("seek"), Json{{"position_ms", 200}}));
    QTRY_VERIFY_WITH_TIMEOUT(!editor->busy(), kWait);
    // Set after the edit has settled, so that the failure meets the flush made by closing.
    rig.engine->fail(QStringLiteral("journalTimeline"),
                     MediaFailure(QStringLiteral("Could not save the workspace journal.")));
    window.close();
    QTRY_VERIFY_WITH_TIMEOUT(editor->error().has_value(), kWait);
    QVERIFY(window.isVisible());
    // Taken as a baseline, since the edit above may have written the journal too.
    const int flushes = int(rig.engine->callsOf(QStringLiteral("journalTimeline")).size());
    // The second close fails to flush as well and asks; quitting anyway closes the window.
    DialogAnswer<UnsavedExitDialog> quit([](UnsavedExitDialog* dialog) {
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("unsaved-exit-quit")),
                          Qt::LeftButton);
    });
    window.close();
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), kWait);
    QCOMPARE(quit.failure(), QString());
    // The second close tries the flush exactly once more, and quitting from the dialog does not
    // try again.
    QCOMPARE(int(rig.engine->callsOf(QStringLiteral("journalTimeline")).size()), flushes + 1);
    QVERIFY(editor->stopped());
}

// Entry point for a shared test runner. The caller must have created the QApplication, as neither
// this function nor qExec() makes one; the result is zero when all tests pass.
int runRootTests(int argc, char** argv) {
    RootTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "root_tests.moc"
