// The app's root window against a scripted host channel: appearance and language restored and
// kept in step with the user's choices, the first-launch tutorial, and leaving the app.

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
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
#include <memory>

#include "montaro_window.h"
#include "presentation/dialogs/unsaved_exit_dialog.h"
#include "presentation/widgets/editor_strings.h"
#include "presentation/editor/timeline_editor.h"
#include "tests/fake_engine.h"
#include "tests/fakes.h"

using namespace montaro;
using namespace montaro::testing;

namespace {

constexpr int kWait = 5000;

// A channel whose answers are scripted per method and may be held back until the test lets
// them through; methods without a script are not implemented.
class ScriptedChannel : public WorkspaceChannel {
  public:
    struct Script {
        std::function<Json()> answer;
        std::shared_ptr<Gate> gate;
    };

    std::map<QString, Script> scripts;
    std::vector<FakeChannel::Call> calls;

    void answer(const QString& method, Json value) {
        scripts[method].answer = [value] { return value; };
    }
    template <typename Failure>
    void fail(const QString& method, Failure failure) {
        scripts[method].answer = [failure]() -> Json { throw failure; };
    }
    std::shared_ptr<Gate> hold(const QString& method) {
        auto gate = std::make_shared<Gate>();
        scripts[method].gate = gate;
        return gate;
    }
    std::vector<Json> sent(const QString& method) const {
        std::vector<Json> found;
        for (const auto& call : calls) {
            if (call.method == method) found.push_back(call.arguments);
        }
        return found;
    }

    QCoro::Task<Json> invoke(QString method, Json arguments) override {
        calls.push_back({method, arguments});
        const auto found = scripts.find(method);
        if (found == scripts.end()) throw ChannelNotImplemented(method);
        const Script script = found->second;
        if (script.gate && !script.gate->released()) {
            QFuture<void> released = script.gate->future();
            co_await released;
        }
        if (!script.answer) co_return Json(nullptr);
        co_return script.answer();
    }
};

struct RootRig {
    std::shared_ptr<ScriptedChannel> channel = std::make_shared<ScriptedChannel>();
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<FakePanels> panels = std::make_shared<FakePanels>();
    QStringList preferred{QStringLiteral("en-US")};
    int tours = 0;
    std::unique_ptr<MontaroWindow> window;

    MontaroWindow& start() {
        MontaroServices services;
        services.channel = channel;
        services.engine = TimelineWorkflow::Engine{engine, engine, engine};
        services.journal = engine;
        services.panels = panels;
        services.preferredLanguages = preferred;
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

    MontaroWindow& ready() {
        MontaroWindow& shown = start();
        if (!QTest::qWaitFor([&] { return !shown.editor()->starting(); }, kWait)) {
            qFatal("the editor did not start");
        }
        return shown;
    }
};

// What a user reads of Qt's own texts: the right-click menus of a text field and of a scroll
// bar, and a file panel as the app words it, in its detail view over a folder with a subfolder
// and a video.
struct QtOwnTexts {
    QStringList fieldMenu;
    QStringList scrollMenu;
    QStringList columns;
    QString computer;
    QString folderType;
    QString videoType;
    QString showColumn;  // the header's menu: "Show " and a column's name
};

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
    QStringList texts;
    for (const QAction* action : actions) {
        // The shortcut shown beside an entry is not part of its name.
        if (!action->isSeparator()) texts << action->text().section(QLatin1Char('\t'), 0, 0);
    }
    return texts;
}

std::unique_ptr<QFileDialog> videoPanel(QWidget* parent, const QString& folder) {
    auto dialog = std::make_unique<QFileDialog>(parent);
    QtFilePanels::configure(*dialog, {FilePanelRequest::Kind::openFile,
                                      NativeMediaFiles::videoTypes(), QStringLiteral("Open")});
    dialog->setDirectory(folder);
    return dialog;
}

// The names of the columns the detail view's header offers to show or hide.
QStringList headerMenu(const QFileDialog& dialog) {
    return menuTexts(dialog.findChild<QTreeView*>(QStringLiteral("treeView"))->header()->actions());
}

QtOwnTexts readQtOwnTexts(QWidget* window, const QTemporaryDir& folder) {
    QtOwnTexts read;
    QLineEdit field(window);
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
    watch.start(10);
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(2, 2), bar.mapToGlobal(QPoint(2, 2)));
    QCoreApplication::sendEvent(&bar, &click);

    const auto dialog = videoPanel(window, folder.path());
    auto* header = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))->header();
    for (int column = 0; column < header->count(); ++column) {
        read.columns << header->model()->headerData(column, Qt::Horizontal).toString();
    }
    auto* sidebar = dialog->findChild<QListView*>(QStringLiteral("sidebar"));
    for (int row = 0; row < sidebar->model()->rowCount(); ++row) {
        // Qt keeps each place's address one role past the user roles.
        const QModelIndex place = sidebar->model()->index(row, 0);
        if (place.data(Qt::UserRole + 1).toUrl() == QUrl(QStringLiteral("file:"))) {
            read.computer = place.data().toString();
        }
    }
    // The panel's list learns the types on a worker thread.
    auto* files = dialog->findChild<QFileSystemModel*>(QStringLiteral("qt_filesystem_model"));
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
    void qtOwnTextsFollowTheLanguage_data();
    void qtOwnTextsFollowTheLanguage();
    void closingFlushesAndAFailureKeepsTheWindowOpen();
};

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
    QTest::qWait(0);
    QCOMPARE(rig.tours, 0);
}

void RootTests::storedAppearanceAndLanguageAreRestored() {
    RootRig rig;
    rig.channel->answer(QStringLiteral("getAppearance"), "dark");
    rig.channel->answer(QStringLiteral("getLanguage"), "vi");
    MontaroWindow& window = rig.ready();
    QTRY_COMPARE_WITH_TIMEOUT(window.themeMode(), ThemeMode::dark, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(window.language(), QStringLiteral("vi"), kWait);
    QVERIFY(QApplication::palette().color(QPalette::Window).lightness() < 128);
    auto* add = window.findChild<QToolButton*>(QStringLiteral("add-marker"));
    QCOMPARE(add->toolTip(), QStringLiteral("Thêm điểm đánh dấu"));
    QCOMPARE(window.findChild<QPushButton*>(QStringLiteral("timeline-create-project"))->text(),
             QStringLiteral("Tạo dự án"));
    QCOMPARE(window.findChild<QPushButton*>(QStringLiteral("sidebar-export"))->text(),
             QStringLiteral("Xuất video"));
    // Restoring writes nothing back.
    QVERIFY(rig.channel->sent(QStringLiteral("setAppearance")).empty());
    QVERIFY(rig.channel->sent(QStringLiteral("setLanguage")).empty());
}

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
    auto appearance = rig.channel->hold(QStringLiteral("getAppearance"));
    auto language = rig.channel->hold(QStringLiteral("getLanguage"));
    MontaroWindow& window = rig.ready();
    window.setAppearance(ThemeMode::dark);
    window.setLanguage(QStringLiteral("en_US"));
    appearance->release();
    language->release();
    QTRY_VERIFY_WITH_TIMEOUT(window.startupLanguage().isFinished(), kWait);
    QTest::qWait(0);
    QCOMPARE(window.themeMode(), ThemeMode::dark);
    QCOMPARE(window.language(), QStringLiteral("en"));
    COMPARE_JSON(rig.channel->sent(QStringLiteral("setAppearance")), (std::vector<Json>{"dark"}));
    COMPARE_JSON(rig.channel->sent(QStringLiteral("setLanguage")), (std::vector<Json>{"en"}));
}

void RootTests::tutorialShownOnceWhenNeverSeen_data() {
    QTest::addColumn<int>("answer");  // 0 false, 1 true, 2 null, 3 failure, 4 not implemented
    QTest::addColumn<bool>("shown");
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
    if (answer == 0) rig.channel->answer(method, false);
    if (answer == 1) rig.channel->answer(method, true);
    if (answer == 2) rig.channel->answer(method, nullptr);
    if (answer == 3) rig.channel->fail(method, ChannelPlatformFailure(QStringLiteral("io")));
    rig.channel->answer(QStringLiteral("markEditorTutorialSeen"), nullptr);
    MontaroWindow& window = rig.ready();
    if (shown) {
        QTRY_COMPARE_WITH_TIMEOUT(rig.tours, 1, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(
            rig.channel->sent(QStringLiteral("markEditorTutorialSeen")).size(), std::size_t(1),
            kWait);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(
            !rig.channel->sent(method).empty() || answer == 4, kWait);
        QTest::qWait(0);
        QCOMPARE(rig.tours, 0);
        QVERIFY(rig.channel->sent(QStringLiteral("markEditorTutorialSeen")).empty());
    }
    // Offered at most once per run.
    runTask(window.showFirstLaunchTutorial());
    QCOMPARE(rig.tours, shown ? 1 : 0);
}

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
    rig.engine->drafts = {TimelineDraft{"/d/A/A.montaro.json", "A", {}}};
    MontaroWindow& window = rig.ready();
    auto* add = window.findChild<QToolButton*>(QStringLiteral("timeline-add-video"));
    QTRY_VERIFY_WITH_TIMEOUT(add->isEnabled(), kWait);
    QTest::mouseClick(add, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(rig.panels->requests.size(), std::size_t(1), kWait);
    QCOMPARE(rig.panels->requests.back().confirmText, QStringLiteral("Open"));
    QCOMPARE(rig.panels->requests.back().texts.cancel, QStringLiteral("Cancel"));
    QCOMPARE(rig.panels->requests.back().texts.lookIn, QStringLiteral("Look in:"));
    QTRY_VERIFY_WITH_TIMEOUT(!window.editor()->busy(), kWait);

    window.setLanguage(QStringLiteral("vi"));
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
    QVERIFY(QFile(folder.filePath(QStringLiteral("clip.mp4"))).open(QIODevice::WriteOnly));
    RootRig rig;
    rig.preferred = preferred;
    MontaroWindow& window = rig.ready();
    // A panel open through the switches, outside the window: Qt itself re-words it.
    const auto open = videoPanel(nullptr, folder.path());
    const auto showColumns = [](const QtOwnTexts& texts) {
        QStringList shown;
        for (const QString& column : texts.columns.mid(1)) shown << texts.showColumn + column;
        return shown;
    };

    QStringList languages{window.language()};
    languages << switches;
    for (const QString& language : languages) {
        if (language != window.language()) window.setLanguage(language);
        QCOMPARE(window.language(), language);
        const QtOwnTexts expected = qtOwnTexts(language);
        const QtOwnTexts read = readQtOwnTexts(&window, folder);
        QCOMPARE(read.fieldMenu, expected.fieldMenu);
        QCOMPARE(read.scrollMenu, expected.scrollMenu);
        QCOMPARE(read.columns, expected.columns);
        QCOMPARE(read.computer, expected.computer);
        QCOMPARE(read.folderType, expected.folderType);
        QCOMPARE(read.videoType, expected.videoType);
        QTRY_COMPARE_WITH_TIMEOUT(headerMenu(*open), showColumns(expected), kWait);
    }
}

void RootTests::closingFlushesAndAFailureKeepsTheWindowOpen() {
    RootRig rig;
    rig.engine->recovered = makeSnapshot(1);
    MontaroWindow& window = rig.ready();
    TimelineEditor* editor = window.editor();
    QTRY_VERIFY_WITH_TIMEOUT(editor->snapshot() != nullptr, kWait);
    launchTask(editor->edit(QStringLiteral("seek"), Json{{"position_ms", 200}}));
    QTRY_VERIFY_WITH_TIMEOUT(!editor->busy(), kWait);
    rig.engine->fail(QStringLiteral("journalTimeline"),
                     MediaFailure(QStringLiteral("Could not save the workspace journal.")));
    window.close();
    QTRY_VERIFY_WITH_TIMEOUT(editor->error().has_value(), kWait);
    QVERIFY(window.isVisible());
    const int flushes = int(rig.engine->callsOf(QStringLiteral("journalTimeline")).size());
    // The second close fails to flush as well and asks; quitting anyway closes the window.
    DialogAnswer<UnsavedExitDialog> quit([](UnsavedExitDialog* dialog) {
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("unsaved-exit-quit")),
                          Qt::LeftButton);
    });
    window.close();
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), kWait);
    QCOMPARE(quit.failure(), QString());
    QCOMPARE(int(rig.engine->callsOf(QStringLiteral("journalTimeline")).size()), flushes + 1);
    QVERIFY(editor->stopped());
}

int runRootTests(int argc, char** argv) {
    RootTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "root_tests.moc"
