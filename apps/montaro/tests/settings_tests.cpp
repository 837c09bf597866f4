// The settings dialogs over the app's root window (appearance and language switched live
// behind them, the way back into the tour), the support dialog against a scripted channel, and
// the support configuration.

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVariantAnimation>
#include <deque>

#include "montaro_window.h"
#include "presentation/dialogs/editor_settings.h"
#include "presentation/widgets/appearance_fade.h"
#include "presentation/widgets/editor_strings.h"
#include "presentation/dialogs/editor_tutorial.h"
#include "presentation/editor/timeline_editor.h"
#include "tests/fake_engine.h"
#include "tests/app_test_main.h"
#include "tests/fakes.h"
#include "tests/press_ways.h"

using namespace montaro;
using namespace montaro::testing;

// QTest's addColumn and QFETCH need a registered metatype to carry an optional string in a data
// table. The macro has to stand outside the namespaces and before the first use.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Milliseconds. This is an upper limit: the waits end as soon as their condition holds, so the
// full 5 seconds are spent when a check fails.
constexpr int kWait = 5000;

// Searches the top-level widgets by object name. Hidden ones are skipped, because a dialog that
// was closed may still exist when another of the same name is opened. A visible widget of that
// name that is no QDialog gives null as well.
QDialog* shownDialog(const QString& name) {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->objectName() == name && window->isVisible()) {
            return qobject_cast<QDialog*>(window);
        }
    }
    return nullptr;
}

// The dialogs open from a running coroutine, so this keeps the event loop going until one is on
// screen. Null after kWait; callers check for that before they use the result.
QDialog* waitForDialog(const QString& name) {
    QDialog* found = nullptr;
    // The assignment inside the condition keeps the pointer from the last poll, so the dialog
    // needs no second search.
    if (!QTest::qWaitFor([&] { return (found = shownDialog(name)) != nullptr; }, kWait)) {
        return nullptr;
    }
    return found;
}

// Searches the whole widget tree below the dialog. Null when the dialog is null, when the name is
// missing, or when the widget has another type than T.
template <typename T = QWidget>
T* part(const QWidget* dialog, const QString& name) {
    return dialog == nullptr ? nullptr : dialog->findChild<T*>(name);
}

// A radio button reacts to clicks on its indicator and label, not on the rest of its row.
void clickChoice(QAbstractButton* choice) {
    // 6 pixels in from the left edge at half height: in a row 30 high the click lands at (6, 15).
    // Without a position mouseClick takes the centre of the row, which may lie past the label.
    QTest::mouseClick(choice, Qt::LeftButton, {}, QPoint(6, choice->height() / 2));
}

// Clicks where the user would, so that whatever lies on top there takes the click.
void clickThroughTheWindow(QAbstractButton* choice) {
    // The event goes to the native window, so Qt itself looks up which widget lies at that point.
    // A click sent to the widget directly would reach it even with a cover on top, and prove
    // nothing about the cover.
    QWidget* window = choice->window();
    // The point is converted from the choice's own coordinates to the window's, as the native
    // window expects.
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                      choice->mapTo(window, QPoint(6, choice->height() / 2)));
}

// Null when no fade is covering this window. The search stays with direct children because the
// dialogs hang below the main window: a deeper search could return a dialog's cover as the
// window's.
AppearanceFade* fadeOver(const QWidget* window) {
    return window->findChild<AppearanceFade*>(QString(), Qt::FindDirectChildrenOnly);
}

// Makes the radio choice `choice` the way `way` says; a click lands on its indicator, as
// clickChoice's does.
void choose(QAbstractButton* choice, const QString& way) {
    montaro::testing::pressAs(choice, way, QPoint(6, choice->height() / 2));
}

// The dialogs used here share the object name of their close button, so one helper serves them.
// The dialog must not be null, and callers wait for it to disappear themselves.
void clickClose(QDialog* dialog) {
    QTest::mouseClick(part<QPushButton>(dialog, QStringLiteral("dialog-close")), Qt::LeftButton);
}

// The settings running in the background, as the editor's button starts them.
struct SettingsRun {
    // Shared with the coroutine, which holds its own reference: the flag stays valid for it even
    // when a test ends early and this struct is gone.
    std::shared_ptr<bool> done = std::make_shared<bool>(false);

    // Returns while the settings are still open; `done` turns true once they have ended.
    void start(QWidget* parent, EditorSettingsOptions options) {
        // The flag, the parent and the options go in as parameters, which are copied into the
        // coroutine's frame. Captures would live in the lambda, a temporary that is gone when this
        // statement ends, while the coroutine still runs.
        launchTask([](std::shared_ptr<bool> finished, QWidget* context,
                      EditorSettingsOptions given) -> QCoro::Task<> {
            auto opening = openEditorSettings(context, std::move(given));
            // Resumes when the settings have closed. The flag is set after that, so waiting for
            // `done` is waiting for the whole run, not for a dialog to hide.
            co_await std::move(opening);
            *finished = true;
        }(done, parent, std::move(options)));
    }
};

// The root window with a scripted host and engine, as the app builds it.
struct WindowRig {
    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    // Declared last and therefore destroyed first, while the rig still holds the fake channel and
    // engine that the window was given.
    std::unique_ptr<MontaroWindow> window;

    // Gives the calls that the tests trigger an empty answer. FakeChannel records the calls, which
    // `sent` reads back.
    WindowRig() {
        for (const char* method : {"setAppearance", "setLanguage", "markEditorTutorialSeen"}) {
            channel->handlers[QString::fromLatin1(method)] = [](const Json&) { return Json(); };
        }
        // Answers that the tour was already seen: the tests count on no tour opening by itself
        // over the editor.
        channel->handlers[QStringLiteral("hasSeenEditorTutorial")] = [](const Json&) {
            return Json(true);
        };
    }

    // Builds and shows the window, then waits for the editor to finish starting. What the start
    // should find, such as `engine->recovered`, has to be set before this call. `options` needs
    // the window made here.
    MontaroWindow& ready() {
        MontaroServices services;
        services.channel = channel;
        // One fake fills the three engine roles and the journal, so what a test scripts on it is
        // seen by all of them.
        services.engine = TimelineWorkflow::Engine{engine, engine, engine};
        services.journal = engine;
        services.panels = std::make_shared<FakePanels>();
        // Fixes the starting language whatever the machine's locale is: en-US leads to "en", which
        // the tests check before they switch.
        services.preferredLanguages = QStringList{QStringLiteral("en-US")};
        services.splashMinimumMs = 0;
        window = std::make_unique<MontaroWindow>(std::move(services));
        window->resize(1100, 760);
        window->show();
        if (!QTest::qWaitFor([&] { return !window->editor()->starting(); }, kWait)) {
            // QVERIFY returns without a value, so it cannot be used in a function that returns a
            // reference. A window that did not start leaves nothing to test, and qFatal ends the
            // program.
            qFatal("the editor did not start");
        }
        return *window;
    }

    // Reads the theme mode at the moment of the call, so a test that wants another starting choice
    // has to set it first. The window must exist and outlive the options, since the callbacks hold
    // a plain pointer to it.
    EditorSettingsOptions options() {
        EditorSettingsOptions options;
        options.themeMode = window->themeMode();
        MontaroWindow* root = window.get();
        options.setAppearance = [root](ThemeMode mode) { root->setAppearance(mode); };
        options.setLanguage = [root](QString locale) { root->setLanguage(locale); };
        options.channel = channel;
        return options;
    }

    // The arguments of each call to `method`, in call order with repeats kept. Comparing the whole
    // list therefore checks the values, their order and that nothing was sent twice.
    std::vector<Json> sent(const QString& method) const {
        std::vector<Json> found;
        for (const auto& call : channel->calls) {
            if (call.method == method) found.push_back(call.arguments);
        }
        return found;
    }
};

// Answers each call with the next scripted reply, held until its gate opens when it has one;
// without a reply left the method is not implemented.
class SupportChannel : public WorkspaceChannel {
  public:
    // The answer is a function so that a scripted failure is thrown when the reply is due, not
    // when it is scripted. A null gate means the reply is given at once.
    struct Reply {
        std::function<Json()> answer;
        std::shared_ptr<Gate> gate;
    };

    // Used up from the front, one per call, whereas `calls` keeps growing for the tests to
    // inspect.
    std::deque<Reply> replies;
    std::vector<FakeChannel::Call> calls;

    // Queues a normal answer. With a gate the caller decides when it arrives, by releasing the
    // gate.
    void answer(Json value, std::shared_ptr<Gate> gate = nullptr) {
        replies.push_back({[value] { return value; }, std::move(gate)});
    }
    // A template so that the lambda keeps the concrete exception type. Stored as a base class, the
    // exception would be cut down to that base and the code under test would catch something else.
    template <typename Failure>
    void fail(Failure failure) {
        replies.push_back({[failure]() -> Json { throw failure; }, nullptr});
    }

    QCoro::Task<Json> invoke(QString method, Json arguments) override {
        // Recorded before anything can throw or wait, so a test can count a call that is still
        // held at its gate or that failed.
        calls.push_back({method, arguments});
        // Tests use the empty queue on purpose, to act as a host without this method.
        if (replies.empty()) throw ChannelNotImplemented(method);
        // The reply is copied and removed before the wait below, so a second call can overtake the
        // first. With a gated false and a plain true queued, call 1 takes false and waits, call 2
        // takes true and answers first.
        const Reply reply = replies.front();
        replies.pop_front();
        // A gate opened before the call needs no wait.
        if (reply.gate && !reply.gate->released()) {
            QFuture<void> released = reply.gate->future();
            co_await released;
        }
        // A scripted failure is thrown here, inside the coroutine, so it reaches the caller when
        // the task is awaited.
        co_return reply.answer();
    }
};

// A bare screen speaking English with the settings over it, opened up to the support dialog.
struct SupportRig {
    // Declared first and so destroyed last: the other members go while the screen that the dialogs
    // hang on still exists.
    QWidget screen;
    std::shared_ptr<SupportChannel> channel = std::make_shared<SupportChannel>();
    SettingsRun run;
    // Not owned. Null until openSupport has found the dialog, and closeAll relies on it.
    QDialog* settings = nullptr;

    SupportRig() {
        EditorStrings::provide(&screen, QStringLiteral("en"));
        screen.resize(800, 600);
        screen.show();
    }

    ~SupportRig() {
        // Whatever a failed check left open goes with the screen; the settings then end.
        for (QDialog* dialog : screen.findChildren<QDialog*>()) dialog->reject();
    }

    // Goes the way a user does: starts the settings, presses their support row and waits for the
    // second dialog. Null when either dialog fails to appear, so tests check the result before
    // going on.
    QDialog* openSupport(EditorSettingsOptions options) {
        run.start(&screen, std::move(options));
        settings = waitForDialog(QStringLiteral("settings-dialog"));
        if (settings == nullptr) return nullptr;
        QTest::mouseClick(part(settings, QStringLiteral("settings-support")), Qt::LeftButton);
        return waitForDialog(QStringLiteral("support-dialog"));
    }

    // Contacts that answer at once, with no message. The "-A" numbers are what the tests of the
    // call and chat buttons expect to be handed to the channel.
    QDialog* openSupport() {
        EditorSettingsOptions options;
        options.channel = channel;
        options.supportContacts = [](QString) -> QCoro::Task<SupportContacts> {
            co_return SupportContacts{std::nullopt, QStringLiteral("support-phone-A"),
                                      QStringLiteral("support-chat-A")};
        };
        return openSupport(std::move(options));
    }

    // Closes the support and settings dialogs and waits for the settings to end.
    bool closeAll(QDialog* support) {
        // From the top down: the support dialog lies over the settings and has to be gone before
        // their close button is pressed. False when either step takes longer than kWait.
        clickClose(support);
        if (!QTest::qWaitFor([&] { return !support->isVisible(); }, kWait)) return false;
        clickClose(settings);
        return QTest::qWaitFor([&] { return *run.done; }, kWait);
    }
};

// Contacts of the test's own installation; never a real number.
const SupportContacts kFallback{std::nullopt, QStringLiteral("support-phone-0"),
                                QStringLiteral("support-chat-0")};

// Empty when the label is missing, hidden or blank, so comparing with an empty string checks that
// the user sees nothing there. It does not tell these cases apart.
QString shownText(const QDialog* dialog, const char* name) {
    auto* label = part<QLabel>(dialog, QString::fromLatin1(name));
    return label != nullptr && label->isVisible() ? label->text() : QString();
}

}  // namespace

// QTest runs the private slots as tests; a slot whose name ends in _data fills the rows for its
// namesake, which then runs once per row. A failed check returns from the slot, so cleaning up is
// left to the destructors of the rigs and to scope guards.
class SettingsTests : public QObject {
    Q_OBJECT

  private slots:
    void switchesApplyLiveBehindTheDialogs();
    void theDialogsFadeWithTheWindowAndStayUsable();
    void choicesApplyHoweverTheyAreMade_data();
    void choicesApplyHoweverTheyAreMade();
    void tutorialRowStartsTheTourWithoutReportingIt_data();
    void tutorialRowStartsTheTourWithoutReportingIt();
    void supportShowsTheContactsOnceTheyAnswer_data();
    void supportShowsTheContactsOnceTheyAnswer();
    void supportKeepsTheFallbackWhenTheContactsFail();
    void failedSupportActionShowsItsTextUntilTheNextTry_data();
    void failedSupportActionShowsItsTextUntilTheNextTry();
    void aSlowFailureDoesNotCoverALaterSuccess();
    void supportTextsFollowTheLanguage();
    void supportConfiguration_data();
    void supportConfiguration();
    void supportDialogReadsTheConfigurationFolder();
    void supportWithoutContactsSaysSo();
};

void SettingsTests::switchesApplyLiveBehindTheDialogs() {
    WindowRig rig;
    // Has to be in place before ready(), since the editor picks up the recovered work while it
    // starts.
    rig.engine->recovered = makeSnapshot(3, 1000, 1500);
    MontaroWindow& window = rig.ready();
    TimelineEditor* editor = window.editor();
    // The end of the start alone is not enough: the recovered snapshot must be there and the
    // editor idle before its state is noted.
    QTRY_VERIFY_WITH_TIMEOUT(editor->snapshot() != nullptr && !editor->busy(), kWait);
    // Kept to compare with later. The comparison is between pointers, so an equal snapshot that
    // was rebuilt on the way would fail it.
    const TimelineSnapshotPtr before = editor->snapshot();
    // Playhead and selection are the work that the switches below must leave alone; the same two
    // values are checked again after the language change.
    QCOMPARE(editor->playheadMs(), 1500);
    QCOMPARE(editor->selectedClip(), 1);
    // A control of the editor behind the dialogs. Its tooltip shows later whether the language
    // reached the main window too.
    auto* aspect = window.findChild<QToolButton*>(QStringLiteral("preview-aspect"));
    QCOMPARE(aspect->toolTip(), QStringLiteral("Switch to portrait 9:16"));

    SettingsRun run;
    run.start(editor, rig.options());
    QDialog* settings = waitForDialog(QStringLiteral("settings-dialog"));
    QVERIFY(settings != nullptr);
    // Held on to for the whole test: after the switch the same row must carry the new text, so the
    // settings have to be updated in place and not built anew.
    auto* appearanceRow = part<QAbstractButton>(settings, QStringLiteral("settings-appearance"));
    QCOMPARE(appearanceRow->text(), QStringLiteral("Appearance"));

    // Appearance: applied at once, the same choice again does nothing.
    QTest::mouseClick(appearanceRow, Qt::LeftButton);
    QDialog* appearance = waitForDialog(QStringLiteral("appearance-settings"));
    QVERIFY(appearance != nullptr);
    QVERIFY(part<QRadioButton>(appearance, QStringLiteral("appearance-system"))->isChecked());
    auto* dark = part<QRadioButton>(appearance, QStringLiteral("appearance-dark"));
    QCOMPARE(dark->text(), QStringLiteral("Dark"));
    clickChoice(dark);
    // No wait here: the click is delivered before mouseClick returns, and the change must have
    // been made by then.
    QCOMPARE(window.themeMode(), ThemeMode::dark);
    // Lightness runs from 0 to 255, so below 128 is the dark half.
    QVERIFY(QApplication::palette().color(QPalette::Window).lightness() < 128);
    QVERIFY(appearance->isVisible());
    // The open dialogs take the new colours as soon as the palette has travelled.
    for (QWidget* shown : {static_cast<QWidget*>(appearance), static_cast<QWidget*>(settings),
                           static_cast<QWidget*>(editor)}) {
        QTRY_VERIFY_WITH_TIMEOUT(colorScheme(shown).dark, kWait);
    }
    // Clicks the choice that is already checked. One "dark" in the list below shows that this
    // second click sent nothing.
    clickChoice(dark);
    COMPARE_JSON(rig.sent(QStringLiteral("setAppearance")), (std::vector<Json>{"dark"}));
    clickClose(appearance);
    QTRY_VERIFY_WITH_TIMEOUT(!appearance->isVisible(), kWait);
    // Opened again from the same settings, the dialog shows what is in force.
    QTest::mouseClick(appearanceRow, Qt::LeftButton);
    appearance = waitForDialog(QStringLiteral("appearance-settings"));
    QVERIFY(appearance != nullptr);
    // The options were filled while the mode was still "system", so a dark choice here shows that
    // the settings follow the change and do not fall back on the value they were opened with.
    QVERIFY(part<QRadioButton>(appearance, QStringLiteral("appearance-dark"))->isChecked());
    clickClose(appearance);
    QTRY_VERIFY_WITH_TIMEOUT(shownDialog(QStringLiteral("appearance-settings")) == nullptr, kWait);

    // Language: the dialog, the settings below it and the editor all speak the new one.
    QTest::mouseClick(part(settings, QStringLiteral("settings-language")), Qt::LeftButton);
    QDialog* language = waitForDialog(QStringLiteral("language-settings"));
    QVERIFY(language != nullptr);
    auto* english = part<QRadioButton>(language, QStringLiteral("language-en"));
    auto* vietnamese = part<QRadioButton>(language, QStringLiteral("language-vi"));
    QVERIFY(english->isChecked());
    QCOMPARE(language->windowTitle(), QStringLiteral("Language"));
    clickChoice(vietnamese);
    // Language and texts are checked straight after the click, without a wait: the new strings
    // must have reached the open widgets before it returns.
    QCOMPARE(window.language(), QStringLiteral("vi"));
    QVERIFY(vietnamese->isChecked());
    QVERIFY(!english->isChecked());
    QCOMPARE(vietnamese->text(), QStringLiteral("Tiếng Việt"));
    QCOMPARE(language->windowTitle(), QStringLiteral("Ngôn ngữ"));
    QCOMPARE(part<QPushButton>(language, QStringLiteral("dialog-close"))->text(),
             QStringLiteral("Đóng"));
    QCOMPARE(appearanceRow->text(), QStringLiteral("Giao diện"));
    // The row's text is what assistive technology reads.
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(appearanceRow);
    QVERIFY(spoken != nullptr);
    QCOMPARE(spoken->text(QAccessible::Name), QStringLiteral("Giao diện"));
    QCOMPARE(settings->windowTitle(), QStringLiteral("Cài đặt"));
    QCOMPARE(part<QAbstractButton>(settings, QStringLiteral("settings-tutorial"))->text(),
             QStringLiteral("Hướng dẫn"));
    QCOMPARE(aspect->toolTip(), QStringLiteral("Đổi sang dọc 9:16"));
    // A single entry also shows that the language picked at start was not stored as if the user
    // had chosen it.
    COMPARE_JSON(rig.sent(QStringLiteral("setLanguage")), (std::vector<Json>{"vi"}));

    // Nothing of the editor's work was lost on the way.
    QCOMPARE(editor->snapshot(), before);
    QCOMPARE(editor->playheadMs(), 1500);
    QCOMPARE(editor->selectedClip(), 1);
    QVERIFY(editor->frame().has_value());
    QVERIFY(!editor->error());

    // Switches back with the same dialog still open, so the texts must be able to change more than
    // once.
    clickChoice(english);
    QCOMPARE(window.language(), QStringLiteral("en"));
    QVERIFY(english->isChecked());
    QCOMPARE(appearanceRow->text(), QStringLiteral("Appearance"));
    clickClose(language);
    QTRY_VERIFY_WITH_TIMEOUT(!language->isVisible(), kWait);
    clickClose(settings);
    QTRY_VERIFY_WITH_TIMEOUT(*run.done, kWait);
    // Closing the settings must not open the tour; that belongs to their tutorial row.
    QVERIFY(window.findChild<EditorTutorial*>() == nullptr);
    QCOMPARE(editor->snapshot(), before);
}

void SettingsTests::theDialogsFadeWithTheWindowAndStayUsable() {
    WindowRig rig;
    MontaroWindow& window = rig.ready();
    // Starts from a known mode, so that dark and light below are real changes on any desktop. This
    // call is the first "light" in the list checked further down.
    window.setAppearance(ThemeMode::light);
    // Lets a fade from this first change run out; otherwise its cover could be mistaken for one
    // that the clicks below cause.
    QTRY_VERIFY_WITH_TIMEOUT(fadeOver(&window) == nullptr, kWait);
    SettingsRun run;
    run.start(window.editor(), rig.options());
    QDialog* settings = waitForDialog(QStringLiteral("settings-dialog"));
    QVERIFY(settings != nullptr);
    QTest::mouseClick(part(settings, QStringLiteral("settings-appearance")), Qt::LeftButton);
    QDialog* appearance = waitForDialog(QStringLiteral("appearance-settings"));
    QVERIFY(appearance != nullptr);
    auto* dark = part<QRadioButton>(appearance, QStringLiteral("appearance-dark"));
    auto* light = part<QRadioButton>(appearance, QStringLiteral("appearance-light"));
    QVERIFY(light->isChecked());
    // The two dialogs were checked for null above, so the loops can use the pointers as they are.
    const std::vector<QWidget*> windows{&window, settings, appearance};
    // Each change is held in the middle of its fade, so the covers stay while the user goes on.
    const auto holdTheFades = [&] {
        // Reports through its result because a QVERIFY in here would leave the lambda and not the
        // test. False as soon as one window has no cover.
        for (QWidget* shown : windows) {
            AppearanceFade* cover = fadeOver(shown);
            if (cover == nullptr) return false;
            // A paused animation does not reach its end, so the cover stays up while the event
            // loop runs in the checks that follow.
            cover->animation()->pause();
        }
        return true;
    };

    clickThroughTheWindow(dark);
    QCOMPARE(window.themeMode(), ThemeMode::dark);
    // Directly after the click, before events are processed again: a fade left running could be
    // over before it is paused.
    QVERIFY2(holdTheFades(), "a window did not fade");
    for (QWidget* shown : windows) {
        QTRY_VERIFY_WITH_TIMEOUT(colorScheme(shown).dark, kWait);
        // A cover that took the focus would take the keys away from the dialog below it.
        QVERIFY(!fadeOver(shown)->hasFocus());
    }
    QCOMPARE(QApplication::focusWidget(), dark);

    // The mouse reaches the choice under the cover, and so does the keyboard.
    clickThroughTheWindow(light);
    // This click is aimed through the cover held over the appearance dialog. Were the cover to
    // take it, the mode would stay dark and the wait would run out.
    QTRY_COMPARE_WITH_TIMEOUT(window.themeMode(), ThemeMode::light, kWait);
    QVERIFY(light->isChecked());
    // The second change has to bring a fade to the window and both dialogs again, even though the
    // first one was stopped halfway.
    QVERIFY2(holdTheFades(), "a window did not fade");
    QCOMPARE(QApplication::focusWidget(), light);
    dark->setFocus();
    // Sent to the window and not to the button, so the key has to find its own way to the radio
    // that has the focus.
    QTest::keyClick(appearance->windowHandle(), Qt::Key_Space);
    QTRY_COMPARE_WITH_TIMEOUT(window.themeMode(), ThemeMode::dark, kWait);
    // The first "light" is the setup call; the other three are the two clicks and the Space key. A
    // click that counted twice would make the list longer.
    COMPARE_JSON(rig.sent(QStringLiteral("setAppearance")),
                 (std::vector<Json>{"light", "dark", "light", "dark"}));

    // The third change is not held, so its fade runs out. Covers paused earlier must have gone as
    // well, or this wait fails.
    for (QWidget* shown : windows) {
        QTRY_VERIFY_WITH_TIMEOUT(fadeOver(shown) == nullptr, kWait);
        QVERIFY(colorScheme(shown).dark);
    }
    clickClose(appearance);
    clickClose(settings);
    QTRY_VERIFY_WITH_TIMEOUT(*run.done, kWait);
}

// Crosses two dialogs with three ways of choosing, which gives six rows such as "language, Space
// key". The way is a word that pressAs understands.
void SettingsTests::choicesApplyHoweverTheyAreMade_data() {
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("way");
    const std::pair<const char*, QString> ways[] = {
        {"mouse", QStringLiteral("mouse")},
        {"Space key", QStringLiteral("Space")},
        // What a screen reader sends for a radio.
        {"accessibility action", QAccessibleActionInterface::toggleAction()},
    };
    for (const char* dialog : {"appearance", "language"}) {
        for (const auto& [name, way] : ways) {
            // The dialog's word is also a part of the object names that the test looks up, so it
            // cannot be changed freely.
            QTest::addRow("%s, %s", dialog, name) << QString::fromLatin1(dialog) << way;
        }
    }
}

// An appearance or a language chosen in its dialog applies at once, and once, however the
// radio was checked.
void SettingsTests::choicesApplyHoweverTheyAreMade() {
    QFETCH(QString, dialog);
    QFETCH(QString, way);
    WindowRig rig;
    MontaroWindow& window = rig.ready();
    // Confirms that dark and Vietnamese will be changes. Choosing what is already in force would
    // send nothing and the lists at the end would not match.
    QCOMPARE(window.themeMode(), ThemeMode::system);
    QCOMPARE(window.language(), QStringLiteral("en"));
    SettingsRun run;
    run.start(window.editor(), rig.options());
    // A failed check leaves the dialogs open: they close, and the settings end, before the
    // window goes.
    const auto closeAll = qScopeGuard([&] {
        // Runs before `run` and `rig` are destroyed, as the guard was made after them. When the
        // test passed, no dialog is open and `done` is already true, so it costs no time.
        for (QDialog* open : window.findChildren<QDialog*>()) open->reject();
        if (!QTest::qWaitFor([&] { return *run.done; }, kWait)) qWarning("the settings stay open");
    });
    QDialog* settings = waitForDialog(QStringLiteral("settings-dialog"));
    QVERIFY(settings != nullptr);
    // The names are put together from the row: "appearance" presses "settings-appearance" here and
    // then waits for "appearance-settings".
    QTest::mouseClick(part(settings, QStringLiteral("settings-") + dialog), Qt::LeftButton);
    QDialog* choices = waitForDialog(dialog + QStringLiteral("-settings"));
    QVERIFY(choices != nullptr);

    if (dialog == QLatin1String("appearance")) {
        auto* dark = part<QRadioButton>(choices, QStringLiteral("appearance-dark"));
        choose(dark, way);
        QTRY_COMPARE_WITH_TIMEOUT(window.themeMode(), ThemeMode::dark, kWait);
        QVERIFY(dark->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(colorScheme(window.editor()).dark, kWait);
    } else {
        auto* vietnamese = part<QRadioButton>(choices, QStringLiteral("language-vi"));
        choose(vietnamese, way);
        QTRY_COMPARE_WITH_TIMEOUT(window.language(), QStringLiteral("vi"), kWait);
        QVERIFY(vietnamese->isChecked());
        // Checking one radio must release the other, also when it was not done with the mouse.
        QVERIFY(!part<QRadioButton>(choices, QStringLiteral("language-en"))->isChecked());
        QCOMPARE(choices->windowTitle(), QStringLiteral("Ngôn ngữ"));
    }
    clickClose(choices);
    QTRY_VERIFY_WITH_TIMEOUT(!choices->isVisible(), kWait);
    clickClose(settings);
    QTRY_VERIFY_WITH_TIMEOUT(*run.done, kWait);
    // Applied once, and only what was chosen.
    const bool appearance = dialog == QLatin1String("appearance");
    // Both lists are compared in every row: one must hold a single entry and the other must be
    // empty. A choice applied twice would show up as "dark", "dark".
    COMPARE_JSON(rig.sent(QStringLiteral("setAppearance")),
                 appearance ? std::vector<Json>{"dark"} : std::vector<Json>{});
    COMPARE_JSON(rig.sent(QStringLiteral("setLanguage")),
                 appearance ? std::vector<Json>{} : std::vector<Json>{"vi"});
}

void SettingsTests::tutorialRowStartsTheTourWithoutReportingIt_data() {
    QTest::addColumn<QString>("pressed");
    QTest::addColumn<bool>("tour");
    // QTest turns a plain literal in a row into a QString, which matches the type of the column.
    QTest::newRow("tutorial row") << "settings-tutorial" << true;
    // The counter-case: leaving the settings by their close button must not lead to a tour.
    QTest::newRow("close") << "dialog-close" << false;
}

void SettingsTests::tutorialRowStartsTheTourWithoutReportingIt() {
    QFETCH(QString, pressed);
    QFETCH(bool, tour);
    WindowRig rig;
    MontaroWindow& window = rig.ready();
    // The start asks whether the tour was seen and the rig answers yes, so a tour that turns up
    // later comes from the settings.
    QTRY_VERIFY_WITH_TIMEOUT(!rig.sent(QStringLiteral("hasSeenEditorTutorial")).empty(), kWait);

    SettingsRun run;
    run.start(window.editor(), rig.options());
    QDialog* settings = waitForDialog(QStringLiteral("settings-dialog"));
    QVERIFY(settings != nullptr);
    QTest::mouseClick(part(settings, pressed), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!settings->isVisible(), kWait);
    if (tour) {
        // The root's own tour opens over the window; the settings wait until it closes.
        EditorTutorial* opened = nullptr;
        // The assignment inside the check keeps the tour that was found, for use below.
        QTRY_VERIFY_WITH_TIMEOUT((opened = window.findChild<EditorTutorial*>()) != nullptr, kWait);
        QCOMPARE(opened->stepIndex(), 0);
        // The settings dialog is hidden by now but its task must still be waiting for the tour.
        QVERIFY(!*run.done);
        // Ends the tour as a finished one, which is the case where a report would be most likely.
        opened->finish();
    }
    QTRY_VERIFY_WITH_TIMEOUT(*run.done, kWait);
    // Lets events that are already queued run, so that a late tour or report would be there before
    // its absence is checked.
    QTest::qWait(0);
    if (!tour) QVERIFY(window.findChild<EditorTutorial*>() == nullptr);
    // Holds for both rows: a tour taken again from the settings is not reported to the host as
    // seen, not even when it was finished.
    QVERIFY(rig.sent(QStringLiteral("markEditorTutorialSeen")).empty());
}

// The message is trimmed before it is shown: "\n  Open 8:00-17:00  " becomes "Open 8:00-17:00",
// and one of white space alone counts as no message.
void SettingsTests::supportShowsTheContactsOnceTheyAnswer_data() {
    QTest::addColumn<std::optional<QString>>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("none") << std::optional<QString>() << QString();
    QTest::newRow("white space only") << std::optional<QString>(QStringLiteral(" \n\t  "))
                                      << QString();
    QTest::newRow("padded") << std::optional<QString>(QStringLiteral("\n  Open 8:00-17:00  "))
                            << QStringLiteral("Open 8:00-17:00");
    QTest::newRow("markup stays text")
        << std::optional<QString>(QStringLiteral("<b>bold</b>")) << QStringLiteral("<b>bold</b>");
}

void SettingsTests::supportShowsTheContactsOnceTheyAnswer() {
    QFETCH(std::optional<QString>, message);
    QFETCH(QString, shown);
    SupportRig rig;
    // Holds the contacts back, so that the dialog can be examined before they arrive.
    auto gate = std::make_shared<Gate>();
    QStringList asked;
    EditorSettingsOptions options;
    options.channel = rig.channel;
    options.fallbackContacts = [](QString) { return kFallback; };
    // After the wait the coroutine still reads `message` from the lambda's captures, so the
    // function in the options has to live until the contacts have answered.
    options.supportContacts = [gate, message, &asked](QString language)
        -> QCoro::Task<SupportContacts> {
        asked << language;
        QFuture<void> released = gate->future();
        co_await released;
        co_return SupportContacts{message, QStringLiteral("support-phone-A"),
                                  QStringLiteral("support-chat-A")};
    };
    QDialog* support = rig.openSupport(std::move(options));
    QVERIFY(support != nullptr);
    // Asked once, with the language that the screen was given.
    QCOMPARE(asked, QStringList{QStringLiteral("en")});
    QCOMPARE(support->windowTitle(), QStringLiteral("Montaro"));
    QCOMPARE(support->width(), EditorSettings::kSupportWidth);
    auto* icon = part<QLabel>(support, QStringLiteral("support-app-icon"));
    QVERIFY(icon != nullptr);
    QCOMPARE(icon->size(), QSize(112, 112));
    QVERIFY(!icon->pixmap().isNull());
    // An icon drawn entirely in greys would pass the null check above; this one asks for real
    // colour.
    QVERIFY(!icon->pixmap().toImage().allGray());

    // Until the contacts answer, the fallback ones are on screen.
    QCOMPARE(shownText(support, "support-phone"), kFallback.phone);
    QCOMPARE(shownText(support, "support-chat-number"), kFallback.chat);
    QCOMPARE(shownText(support, "support-message"), QString());
    gate->release();
    // The wait is for the phone number alone. Chat number and message come from the same answer
    // and must be on screen together with it.
    QTRY_COMPARE_WITH_TIMEOUT(shownText(support, "support-phone"),
                              QStringLiteral("support-phone-A"), kWait);
    QCOMPARE(shownText(support, "support-chat-number"), QStringLiteral("support-chat-A"));
    QCOMPARE(shownText(support, "support-message"), shown);
    // Plain text keeps a message from the configuration from being read as rich text, so its tags
    // show as they were typed.
    QCOMPARE(part<QLabel>(support, QStringLiteral("support-message"))->textFormat(),
             Qt::PlainText);
    QCOMPARE(shownText(support, "support-error"), QString());
    QVERIFY(rig.closeAll(support));
}

void SettingsTests::supportKeepsTheFallbackWhenTheContactsFail() {
    SupportRig rig;
    EditorSettingsOptions options;
    options.channel = rig.channel;
    options.fallbackContacts = [](QString) { return kFallback; };
    options.supportContacts = [](QString) -> QCoro::Task<SupportContacts> {
        throw std::runtime_error("no configuration");
        // Never reached, but needed: a co_return makes the lambda a coroutine, so the exception
        // travels in the task. Without it the throw would come straight out of the call.
        co_return SupportContacts{};
    };
    QDialog* support = rig.openSupport(std::move(options));
    QVERIFY(support != nullptr);
    // Gives the failed task a turn, so the texts below are the ones that remain and not just the
    // first ones.
    QTest::qWait(0);
    QCOMPARE(shownText(support, "support-phone"), kFallback.phone);
    QCOMPARE(shownText(support, "support-chat-number"), kFallback.chat);
    QCOMPARE(shownText(support, "support-message"), QString());
    // The failure stays silent: the user still has the fallback contacts, and this label is for a
    // call or chat that did not work.
    QCOMPARE(shownText(support, "support-error"), QString());
    QVERIFY(rig.closeAll(support));
}

void SettingsTests::failedSupportActionShowsItsTextUntilTheNextTry_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("number");
    QTest::addColumn<int>("failure");  // 0 false, 1 null, 2 platform, 3 not implemented, 4 none
    QTest::addColumn<QString>("text");
    const QString call = QStringLiteral("Could not open the calling app.");
    const QString chat =
        QStringLiteral("Could not open the chat. Copy the support number to find it in Zalo.");
    // Takes plain literals and converts them, so that each case below fits on one line.
    const auto row = [&](const char* name, const char* button, const char* method,
                         const char* number, int failure, const QString& text) {
        QTest::newRow(name) << QString::fromLatin1(button) << QString::fromLatin1(method)
                            << QString::fromLatin1(number) << failure << text;
    };
    row("call answered false", "support-call", "callSupport", "support-phone-A", 0, call);
    row("call answered null", "support-call", "callSupport", "support-phone-A", 1, call);
    row("call platform failure", "support-call", "callSupport", "support-phone-A", 2, call);
    row("call not implemented", "support-call", "callSupport", "support-phone-A", 3, call);
    row("call without channel", "support-call", "callSupport", "support-phone-A", 4, call);
    row("chat answered false", "support-chat", "openSupportZalo", "support-chat-A", 0, chat);
    row("chat platform failure", "support-chat", "openSupportZalo", "support-chat-A", 2, chat);
    row("chat not implemented", "support-chat", "openSupportZalo", "support-chat-A", 3, chat);
}

void SettingsTests::failedSupportActionShowsItsTextUntilTheNextTry() {
    QFETCH(QString, button);
    QFETCH(QString, method);
    QFETCH(QString, number);
    QFETCH(int, failure);
    QFETCH(QString, text);
    SupportRig rig;
    // Scripts one failed reply. Value 3 has no line of its own: with nothing queued, the channel
    // throws that the method is not implemented.
    if (failure == 0) rig.channel->answer(false);
    if (failure == 1) rig.channel->answer(nullptr);
    if (failure == 2) rig.channel->fail(ChannelPlatformFailure(QStringLiteral("no-app")));
    // Must come before openSupport, which copies the channel into the options. The settings then
    // run without a channel at all.
    if (failure == 4) rig.channel.reset();
    QDialog* support = rig.openSupport();
    QVERIFY(support != nullptr);
    auto* action = part<QAbstractButton>(support, button);
    QTest::mouseClick(action, Qt::LeftButton);
    // False, null, an exception or no channel: whatever went wrong, the user reads the same text
    // for that button.
    QTRY_COMPARE_WITH_TIMEOUT(shownText(support, "support-error"), text, kWait);
    if (rig.channel) {
        QCOMPARE(rig.channel->calls.size(), std::size_t(1));
        QCOMPARE(rig.channel->calls[0].method, method);
        // The number is passed on exactly as the contacts gave it, as a bare string and not inside
        // an object.
        COMPARE_JSON(rig.channel->calls[0].arguments, Json(number.toStdString()));
    }
    if (!rig.channel) return;  // nothing could ever succeed

    // The next try clears the text first, and a success leaves it away.
    auto gate = std::make_shared<Gate>();
    // Held back so that the moment between the press and the answer can be seen: the old text has
    // to go when the new try starts, not when it succeeds.
    rig.channel->answer(true, gate);
    QTest::mouseClick(action, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(shownText(support, "support-error"), QString(), kWait);
    gate->release();
    QTRY_COMPARE_WITH_TIMEOUT(rig.channel->calls.size(), std::size_t(2), kWait);
    // Lets the released answer arrive before the test checks that no text came back.
    QTest::qWait(0);
    QCOMPARE(shownText(support, "support-error"), QString());
    QVERIFY(rig.closeAll(support));
}

void SettingsTests::aSlowFailureDoesNotCoverALaterSuccess() {
    SupportRig rig;
    // The replies are queued in click order: the first click gets a false that is held, the second
    // a true that comes at once.
    auto slow = std::make_shared<Gate>();
    rig.channel->answer(false, slow);
    rig.channel->answer(true);
    QDialog* support = rig.openSupport();
    QVERIFY(support != nullptr);
    auto* call = part<QAbstractButton>(support, QStringLiteral("support-call"));
    QTest::mouseClick(call, Qt::LeftButton);
    QTest::mouseClick(call, Qt::LeftButton);
    // Both tries must be on their way before the older one is released, or the order that this
    // test is about would not occur.
    QTRY_COMPARE_WITH_TIMEOUT(rig.channel->calls.size(), std::size_t(2), kWait);
    slow->release();
    // No event marks that something did not happen, so the late failure gets 50 ms in which it
    // could wrongly show its text.
    QTest::qWait(50);
    QCOMPARE(shownText(support, "support-error"), QString());
    QVERIFY(rig.closeAll(support));
}

void SettingsTests::supportTextsFollowTheLanguage() {
    SupportRig rig;
    rig.channel->answer(false);
    QDialog* support = rig.openSupport();
    QVERIFY(support != nullptr);
    auto* call = part<QToolButton>(support, QStringLiteral("support-call"));
    // The button shows an icon without words, so tooltip and accessible name are what tells the
    // user its purpose, and both have to be translated.
    QVERIFY(call->text().isEmpty() || call->toolButtonStyle() == Qt::ToolButtonIconOnly);
    QCOMPARE(call->toolTip(), QStringLiteral("Call support"));
    QCOMPARE(call->accessibleName(), QStringLiteral("Call support"));
    QCOMPARE(part<QPushButton>(support, QStringLiteral("support-chat"))->text(),
             QStringLiteral("Chat on Zalo"));
    QTest::mouseClick(call, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(shownText(support, "support-error"),
                              QStringLiteral("Could not open the calling app."), kWait);

    // Given to the screen and not to the dialog: the open dialogs have to pick the language up
    // from the widget they hang on.
    EditorStrings::provide(&rig.screen, QStringLiteral("vi"));
    QCOMPARE(call->toolTip(), QStringLiteral("Gọi hỗ trợ"));
    QCOMPARE(call->accessibleName(), QStringLiteral("Gọi hỗ trợ"));
    QCOMPARE(part<QPushButton>(support, QStringLiteral("support-chat"))->text(),
             QStringLiteral("Nhắn Zalo"));
    // The error was put up in English. It must change language where it stands, without another
    // try.
    QCOMPARE(shownText(support, "support-error"),
             QStringLiteral("Không mở được ứng dụng gọi điện."));
    QCOMPARE(support->windowTitle(), QStringLiteral("Montaro"));
    QVERIFY(rig.closeAll(support));
}

void SettingsTests::supportConfiguration_data() {
    QTest::addColumn<QByteArray>("file");  // empty: no file at all
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("phone");  // empty: the fallback's
    QTest::addColumn<QString>("chat");
    QTest::addColumn<std::optional<QString>>("message");
    using Message = std::optional<QString>;
    // A missing file is a normal installation: no exception, and the fallback is used.
    QTest::newRow("no file") << QByteArray() << "en" << false << "" << "" << Message();
    // The padded phone number is trimmed. The "zalo" entry of the file is what ends up as the chat
    // contact.
    QTest::newRow("all entries")
        << QByteArray(R"({"phone": " support-phone-B ", "zalo": "support-chat-B",)"
                      R"( "message": "Call us"})")
        << "vi" << false << "support-phone-B" << "support-chat-B" << Message("Call us");
    QTest::newRow("message per language")
        << QByteArray(R"({"message": {"en": "Hello", "vi": "Xin chào"}})") << "vi" << false << ""
        << "" << Message(QStringLiteral("Xin chào"));
    // Text in another language is not used as a substitute: with "en" alone in the file,
    // Vietnamese gets no message.
    QTest::newRow("message without the language")
        << QByteArray(R"({"message": {"en": "Hello"}})") << "vi" << false << "" << ""
        << Message();
    // Wrong types and blanks are passed over entry by entry; they do not make the whole file fail.
    QTest::newRow("blank and mistyped entries")
        << QByteArray(R"({"phone": "   ", "zalo": 12345, "message": ["x"]})") << "en" << false
        << "" << "" << Message();
    QTest::newRow("not json") << QByteArray("phone=123") << "en" << true << "" << ""
                              << Message();
    QTest::newRow("not an object") << QByteArray(R"(["support-phone-B"])") << "en" << true << "" << ""
                                   << Message();
    // Well-formed JSON of 70015 bytes (13 before the letters, 2 after), so its size is the one
    // thing that can make it fail.
    QTest::newRow("too large") << (QByteArray(R"({"message": ")") + QByteArray(70000, 'a') +
                                   QByteArray(R"("})"))
                               << "en" << true << "" << "" << Message();
}

void SettingsTests::supportConfiguration() {
    QFETCH(QByteArray, file);
    QFETCH(QString, language);
    QFETCH(bool, fails);
    QFETCH(QString, phone);
    QFETCH(QString, chat);
    QFETCH(std::optional<QString>, message);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("support.json"));
    // The row without content leaves the path empty, which tests a missing file and not an empty
    // one.
    if (!file.isEmpty()) {
        QFile output(path);
        QVERIFY(output.open(QIODevice::WriteOnly));
        output.write(file);
    }
    if (fails) {
        // A file that cannot be used is an error and not the same as no file: the caller decides
        // what to show instead.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, readSupportContacts(path, language));
        return;
    }
    const SupportContacts read = readSupportContacts(path, language, kFallback);
    // An empty expectation in the row stands for the fallback's value here, and for an empty one
    // in the second reading below.
    QCOMPARE(read.phone, phone.isEmpty() ? kFallback.phone : phone);
    QCOMPARE(read.chat, chat.isEmpty() ? kFallback.chat : chat);
    QCOMPARE(read.message, message);
    // Without a fallback, what the file does not give stays empty.
    const SupportContacts alone = readSupportContacts(path, language);
    QCOMPARE(alone.phone, phone);
    QCOMPARE(alone.chat, chat);
}

void SettingsTests::supportDialogReadsTheConfigurationFolder() {
    const QString path = supportContactsFile();
    // The folder may not exist yet, and opening a file for writing does not create it.
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    {
        // The inner scope closes the file, so its content is written out before the dialog reads
        // it.
        QFile output(path);
        QVERIFY(output.open(QIODevice::WriteOnly));
        output.write(R"({"phone": "support-phone-C", "zalo": "support-chat-C",)"
                     R"( "message": {"en": "Weekdays only"}})");
    }
    SupportRig rig;
    EditorSettingsOptions options;
    // Neither contacts nor fallback are given, so the dialog has to use its own source, the file
    // at this path.
    options.channel = rig.channel;
    QDialog* support = rig.openSupport(std::move(options));
    // Removed before the first check that could end the test, so that a failure leaves no file
    // behind for the tests that follow.
    QFile::remove(path);
    QVERIFY(support != nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(shownText(support, "support-phone"), QStringLiteral("support-phone-C"),
                              kWait);
    QCOMPARE(shownText(support, "support-chat-number"), QStringLiteral("support-chat-C"));
    QCOMPARE(shownText(support, "support-message"), QStringLiteral("Weekdays only"));
    QVERIFY(rig.closeAll(support));
}

// An installation that gives no contact ships none: the dialog says so in the UI's language and
// offers nothing to call or chat with.
void SettingsTests::supportWithoutContactsSaysSo() {
    // The built-in fallback must be empty in both languages, so that no number appears which the
    // installation did not set.
    QCOMPARE(fallbackSupportContacts(QStringLiteral("en")), SupportContacts{});
    QCOMPARE(fallbackSupportContacts(QStringLiteral("vi")), SupportContacts{});
    SupportRig rig;
    EditorSettingsOptions options;
    options.channel = rig.channel;
    options.supportContacts = [](QString) -> QCoro::Task<SupportContacts> {
        co_return SupportContacts{};
    };
    QDialog* support = rig.openSupport(std::move(options));
    QVERIFY(support != nullptr);
    // Gives the empty answer time to arrive, as the notice depends on it.
    QTest::qWait(0);
    QCOMPARE(shownText(support, "support-no-contact"),
             QStringLiteral("No support contact is set up for this installation."));
    QCOMPARE(shownText(support, "support-phone"), QString());
    QCOMPARE(shownText(support, "support-chat-number"), QString());
    // Both buttons stay visible parts of the dialog but are disabled, since there is no number to
    // hand to the channel.
    QVERIFY(!part<QAbstractButton>(support, QStringLiteral("support-call"))->isEnabled());
    QVERIFY(!part<QAbstractButton>(support, QStringLiteral("support-chat"))->isEnabled());
    EditorStrings::provide(&rig.screen, QStringLiteral("vi"));
    // The notice follows a language change while it is on screen, like the other texts of the
    // dialog.
    QCOMPARE(shownText(support, "support-no-contact"),
             QStringLiteral("Chưa có thông tin liên hệ hỗ trợ cho bản cài đặt này."));
    QVERIFY(rig.closeAll(support));
}

int main(int argc, char** argv) {
    // The test object is made inside the callback, so that it and its tests exist only while the
    // private home is set up.
    return montaro::testing::runInPrivateHome(argc, argv, [&] {
        SettingsTests tests;
        return QTest::qExec(&tests, argc, argv);
    });
}

#include "settings_tests.moc"
