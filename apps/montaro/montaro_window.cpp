/*
 * Keeps the look, the texts and the editor in line with two fields, _themeMode and _locale. A
 * user's choice or a stored value from the host changes one of them and then runs _rebuild; a
 * choice is also sent to the host. Coroutines that use the window after a wait hold it by QPointer
 * and test it first, as it may be gone by then. Closing takes two passes: the first asks the
 * editor, the second is let through.
 */
#include "montaro_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPointer>
#include <QPromise>
#include <QTimer>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>

#include "infrastructure/workspace_access.h"
#include "presentation/widgets/appearance_fade.h"
#include "presentation/widgets/editor_icons.h"
#include "presentation/dialogs/editor_settings.h"
#include "presentation/widgets/editor_strings.h"
#include "presentation/widgets/toolkit_strings.h"
#include "presentation/editor/timeline_editor.h"

namespace montaro {

namespace {

// Only the first entry counts: a list with English before Vietnamese gives "en", and so does an
// empty list.
QString platformLanguage(const QStringList& preferred) {
    if (!preferred.isEmpty() && canonicalLanguageCode(preferred.first()) == QLatin1String("vi")) {
        return QStringLiteral("vi");
    }
    return QStringLiteral("en");
}

}  // namespace

// Texts and theme are set up before the editor, from the platform's language, as _locale is still
// empty. The restores start before the editor too: a QCoro task runs at once up to its first
// suspension, so an answer that is ready immediately is applied here, while _editor is null, and
// the options below already pick it up.
MontaroWindow::MontaroWindow(MontaroServices services, QWidget* parent)
    : QMainWindow(parent), _services(std::move(services)) {
    setObjectName(QStringLiteral("montaro-main-window"));
    setWindowTitle(QStringLiteral("Montaro"));
    setWindowIcon(QIcon(brandMark(QSize(122, 148), 2.0)));
    _localiseToolkit();
    EditorStrings::provide(this, language());
    _applyTheme();
    if (_services.desktopAppearance) {
        // Light and Dark stay as chosen; "system" follows the desktop.
        connect(_services.desktopAppearance.get(), &DesktopAppearance::preferenceChanged, this,
                [this] {
                    if (_themeMode == ThemeMode::system) _applyTheme();
                });
    }

    // The future must be in place before the editor exists, because the editor is given a callback
    // that leads to showFirstLaunchTutorial, which awaits it. The promise is shared so that the
    // coroutine can finish it even after the window is gone.
    auto languageDone = std::make_shared<QPromise<bool>>();
    languageDone->start();
    _startupLanguage = languageDone->future();
    launchTask(_restoreAppearance());
    launchTask(_restoreLanguage(languageDone));

    TimelineEditor::Options options(_workflow());
    options.journal = _services.journal;
    options.revealFile = [access = WorkspaceAccess(_services.channel)](QString path) {
        return access.revealFile(std::move(path));
    };
    options.themeMode = _themeMode;
    // Becomes null when the window is destroyed, which turns callbacks that outlive it into
    // no-ops.
    QPointer<MontaroWindow> self(this);
    options.setAppearance = [self](ThemeMode mode) {
        if (self) self->setAppearance(mode);
    };
    options.setLanguage = [self](QString locale) {
        if (self) self->setLanguage(locale);
    };
    options.showFirstLaunchTutorial = [self] {
        if (self) launchTask(self->showFirstLaunchTutorial());
    };
    options.splashMinimumMs = _services.splashMinimumMs;
    options.previewHost = _services.previewHost;
    _editor = new TimelineEditor(std::move(options), this);
    _editor->setSettingsOpener([self]() -> QCoro::Task<> {
        if (!self) co_return;
        EditorSettingsOptions settings;
        settings.themeMode = self->_themeMode;
        settings.setAppearance = [self](ThemeMode mode) {
            if (self) self->setAppearance(mode);
        };
        settings.setLanguage = [self](QString locale) {
            if (self) self->setLanguage(locale);
        };
        settings.channel = self->_services.channel;
        auto opening = openEditorSettings(self->_editor, std::move(settings));
        co_await std::move(opening);
    });
    setCentralWidget(_editor);
    // Widgets that took their texts before they were under the window take them again.
    EditorStrings::provide(this, language());
}

MontaroWindow::~MontaroWindow() = default;

QString MontaroWindow::language() const {
    return _locale ? *_locale : platformLanguage(_services.preferredLanguages);
}

// Created on first use and then reused, so a workflow rebuilt for a new language goes on with the
// same autosave. The callback holds the journal itself and does not need the window.
std::shared_ptr<TimelineAutosave> MontaroWindow::_autosaveInstance() {
    if (!_autosave) {
        auto journal = _services.journal;
        _autosave = std::make_shared<TimelineAutosave>(
            [journal](TimelineSnapshotPtr snapshot) {
                return journal->journalTimeline(std::move(snapshot));
            },
            _services.autosaveTimer);
    }
    return _autosave;
}

// The panel texts are translated here, once, and stored in the result. A language change therefore
// needs a new workflow, which _rebuild makes.
TimelineWorkflow MontaroWindow::_workflow() {
    // The pickers confirm in the language in use.
    const auto text = [this](const char* key) {
        return EditorStrings::text(this, QString::fromUtf8(key));
    };
    FilePanelTexts texts;
    texts.lookIn = text("Look in:");
    texts.fileName = text("File name:");
    texts.folderName = text("Folder:");
    texts.fileType = text("Files of type:");
    texts.cancel = text("Cancel");
    texts.back = text("Back");
    texts.forward = text("Forward");
    texts.parentFolder = text("Parent folder");
    texts.newFolder = text("Create new folder");
    texts.listView = text("List view");
    texts.detailView = text("Detail view");
    NativeMediaFiles files(_services.panels, WorkspaceAccess(_services.channel), text("Open"),
                           text("Choose folder"), std::move(texts));
    auto overview = [access = WorkspaceAccess(_services.channel)](QString path) {
        return access.audioOverview(std::move(path));
    };
    return TimelineWorkflow(_autosaveInstance(), overview, files.timelineFiles(), _services.engine);
}

// The new look is compared with the one in force, so the fade has to be decided before applyTheme
// replaces it. Without a desktop preference, desktopDark is empty and is passed on as such.
void MontaroWindow::_applyTheme() {
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (application == nullptr) return;
    const std::optional<bool> desktopDark =
        _services.desktopAppearance ? _services.desktopAppearance->prefersDark() : std::nullopt;
    // Only a change of look fades: a language switch keeps the palette.
    if (themeIsDark(_themeMode, desktopDark) != colorScheme(nullptr).dark) fadeToNextLook();
    applyTheme(*application, _themeMode, desktopDark);
}

// The strings are provided for the new language before _workflow looks its texts up. The editor is
// missing when a restore finishes during construction; the constructor then reads the new state
// itself.
void MontaroWindow::_rebuild() {
    _localiseToolkit();
    EditorStrings::provide(this, language());
    _applyTheme();
    if (_editor) {
        _editor->setWorkflow(_workflow());
        _editor->setThemeMode(_themeMode);
    }
}

// _toolkitStrings doubles as the record of what is installed: non-null means Vietnamese. Called
// twice in Vietnamese, the first call compares true with false and installs, the second compares
// true with true and returns.
void MontaroWindow::_localiseToolkit() {
    const bool vietnamese = canonicalLanguageCode(language()) == QLatin1String("vi");
    if (vietnamese == (_toolkitStrings != nullptr)) return;
    // Installing or removing it makes Qt re-translate the open widgets.
    if (!vietnamese) {
        // A QTranslator takes itself out of the application when it is destroyed, so no explicit
        // removal is needed.
        _toolkitStrings.reset();
        return;
    }
    _toolkitStrings = std::make_unique<ToolkitStrings>();
    QCoreApplication::installTranslator(_toolkitStrings.get());
}

// Exceptions from the channel end here, so callers can launch it and forget it. It uses the window
// only before it suspends and so needs no QPointer.
QCoro::Task<> MontaroWindow::_send(QString method, nlohmann::ordered_json arguments) {
    try {
        auto sending = _services.channel->invoke(std::move(method), std::move(arguments));
        co_await std::move(sending);
    } catch (const ChannelNotImplemented&) {
    } catch (...) {
        // The choice is in force for this run even when the host cannot keep it.
    }
}

// The flag is set first so that a stored value arriving later cannot undo the choice. The new look
// is applied without waiting for the host.
void MontaroWindow::setAppearance(ThemeMode mode) {
    _appearanceChosen = true;
    _themeMode = mode;
    _rebuild();
    launchTask(_send(QStringLiteral("setAppearance"), themeModeName(mode).toStdString()));
}

// Setting _locale also tells _restoreLanguage that a choice was made, so no separate flag is
// needed.
void MontaroWindow::setLanguage(const QString& locale) {
    const QString code = canonicalLanguageCode(locale);
    _locale = code;
    _rebuild();
    launchTask(_send(QStringLiteral("setLanguage"), code.toStdString()));
}

// The current mode stays when the call fails, the user chose in the meantime, or the answer is
// null, not text or an unknown name.
QCoro::Task<> MontaroWindow::_restoreAppearance() {
    QPointer<MontaroWindow> self(this);
    nlohmann::ordered_json answer;
    try {
        auto asking = _services.channel->invoke(QStringLiteral("getAppearance"), nullptr);
        answer = co_await std::move(asking);
    } catch (...) {
        co_return;
    }
    if (!self || _appearanceChosen || !answer.is_string()) co_return;
    const auto mode = themeModeFromName(QString::fromStdString(answer.get<std::string>()));
    if (!mode) co_return;
    _themeMode = *mode;
    _rebuild();
}

// Each path ends by finishing the promise, or the tutorial would wait forever. Only the exact
// codes "en" and "vi" are taken; other answers leave the platform's language and still count as
// restored. So does a host without the method, while another failure gives false.
QCoro::Task<> MontaroWindow::_restoreLanguage(std::shared_ptr<QPromise<bool>> done) {
    QPointer<MontaroWindow> self(this);
    bool restored = true;
    try {
        auto asking = _services.channel->invoke(QStringLiteral("getLanguage"), nullptr);
        const nlohmann::ordered_json answer = co_await std::move(asking);
        if (self && !_locale && answer.is_string()) {
            const QString code = QString::fromStdString(answer.get<std::string>());
            if (code == QLatin1String("en") || code == QLatin1String("vi")) {
                _locale = code;
                _rebuild();
            }
        }
    } catch (const ChannelNotImplemented&) {
    } catch (...) {
        restored = false;
    }
    done->addResult(restored);
    done->finish();
}

// The flag is set before the first wait, so a second call made meanwhile returns at once. Only a
// plain false from the host opens the tour; true or null does not. The tour is marked as seen
// after it has closed, and not if the window went first.
QCoro::Task<> MontaroWindow::showFirstLaunchTutorial() {
    if (_tutorialRequested) co_return;
    _tutorialRequested = true;
    QPointer<MontaroWindow> self(this);
    QFuture<bool> language = _startupLanguage;
    const bool restored = co_await language;
    // A failed restore ends the attempt: the tour must speak the user's language.
    if (!restored || !self) co_return;
    try {
        auto asking = _services.channel->invoke(QStringLiteral("hasSeenEditorTutorial"), nullptr);
        const nlohmann::ordered_json seen = co_await std::move(asking);
        if (!self || !(seen.is_boolean() && !seen.get<bool>())) co_return;
        // After the next frame, so the workspace is laid out for the spotlight.
        auto nextFrame = QCoro::sleepFor(std::chrono::milliseconds(0));
        co_await std::move(nextFrame);
        if (!self || !_services.openTutorial) co_return;
        auto touring = _services.openTutorial(this);
        co_await std::move(touring);
        if (!self) co_return;
        auto marking = _markTutorialSeen();
        co_await std::move(marking);
    } catch (...) {
        // The host could not answer: no tour in this run.
    }
}

QCoro::Task<> MontaroWindow::_markTutorialSeen() {
    auto sending = _send(QStringLiteral("markEditorTutorialSeen"), nullptr);
    co_await std::move(sending);
}

// While the editor is being asked, further closes are ignored. A refusal clears _exitPending, so
// the next close asks again; consent sets _exitGranted, and the repeated close is accepted at the
// top.
void MontaroWindow::closeEvent(QCloseEvent* event) {
    if (_exitGranted || _editor == nullptr) {
        event->accept();
        return;
    }
    event->ignore();
    if (_exitPending) return;
    _exitPending = true;
    // The pointer is a parameter, not a capture: parameters are copied into the coroutine's frame,
    // while captures would die with this temporary lambda before the answer comes.
    launchTask([](QPointer<MontaroWindow> self) -> QCoro::Task<> {
        auto asking = self->_editor->requestExit();
        const bool leave = co_await std::move(asking);
        if (!self) co_return;
        self->_exitPending = false;
        if (!leave) co_return;
        self->_exitGranted = true;
        // Queued: the answer may come while the close that asked is still being handled.
        QMetaObject::invokeMethod(self.data(), &QWidget::close, Qt::QueuedConnection);
    }(this));
}

}  // namespace montaro
