#pragma once
// The settings: a small stack of modal dialogs over the editor (the settings list, the
// appearance and language choices, the way back into the guided tour) and the support dialog
// with the ways to reach the support team.

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "infrastructure/workspace_channel.h"
#include "presentation/widgets/editor_theme.h"

class QWidget;

namespace montaro {

// How the support team is reached: an optional note for the user, the phone number to call
// and the number to chat with on Zalo.
struct SupportContacts {
    std::optional<QString> message;
    QString phone;
    QString chat;

    bool operator==(const SupportContacts&) const = default;
};

// The installation's support contacts: "share/montaro/support.json" in the bundle, beside the
// program's "bin" folder. The installer lays it there from the CMake setting
// MONTARO_SUPPORT_CONTACTS; by default there is none, and so no contact.
QString installedSupportContactsFile();

// The contacts of the installation, shown until (and unless) the user's configuration answers;
// empty ones when the installation has none or its file cannot be read.
SupportContacts fallbackSupportContacts(const QString& languageCode = QString());

// The user's configuration file of the support contacts: "support.json" in the app's config
// folder.
QString supportContactsFile();

// Reads the contacts for `languageCode` ("en", "vi") from `file`, a JSON object of the form
//   {"phone": "...", "zalo": "...", "message": "..." | {"en": "...", "vi": "..."}}
// Every entry is optional: what is missing, empty or of another form is taken from `fallback`.
// A missing file gives `fallback`; an unreadable, oversized or malformed one fails with
// std::runtime_error.
SupportContacts readSupportContacts(const QString& file, const QString& languageCode,
                                    const SupportContacts& fallback = {});

// The user's configuration over the installation's contacts.
QCoro::Task<SupportContacts> configuredSupportContacts(QString languageCode);

struct EditorSettingsOptions {
    // The appearance in use when the settings open.
    ThemeMode themeMode = ThemeMode::system;
    // The root's own switches: they apply at once, behind the open dialogs.
    std::function<void(ThemeMode)> setAppearance;
    std::function<void(QString locale)> setLanguage;
    // Opens the guided tour again; it completes when the tour closes. This tour is never
    // reported to the host as seen. Empty: openEditorTutorial over the context's window.
    std::function<QCoro::Task<void>()> openTutorial;
    // Carries the support actions ("callSupport", "openSupportZalo"). Null: every support
    // action fails as on a host without them.
    std::shared_ptr<WorkspaceChannel> channel;
    // Source of the support dialog's contacts for a language code. Empty:
    // configuredSupportContacts.
    std::function<QCoro::Task<SupportContacts>(QString languageCode)> supportContacts;
    // The contacts shown until the source answers, and when it fails. Empty:
    // fallbackSupportContacts.
    std::function<SupportContacts(QString languageCode)> fallbackContacts;
};

// The settings opened over `context` (the editor): made anew each time they open.
class EditorSettings {
  public:
    static constexpr int kSettingsWidth = 360;
    static constexpr int kAppearanceWidth = 420;
    static constexpr int kLanguageWidth = 360;
    static constexpr int kSupportWidth = 400;
    static constexpr int kAppIconSize = 112;

    EditorSettings(QWidget* context, EditorSettingsOptions options);
    ~EditorSettings();
    EditorSettings(const EditorSettings&) = delete;
    EditorSettings& operator=(const EditorSettings&) = delete;

    // Shows the settings dialog; completes when it has closed (and, when the user asked for
    // the tour from it, when the tour has closed too).
    QCoro::Task<> open();

  private:
    struct Shared;

    // The dialogs above the settings dialog. They hold the settings' state, not the object,
    // so a late click after the settings have closed finds nothing to act on.
    static void _openAppearanceSettings(const std::shared_ptr<Shared>& shared, QWidget* above);
    static void _openLanguageSettings(const std::shared_ptr<Shared>& shared, QWidget* above);
    static void _openSupport(const std::shared_ptr<Shared>& shared, QWidget* above);

    std::shared_ptr<Shared> _shared;
};

// Opens the settings over `parent` (the editor) and completes when they have closed. The
// editor's settings button calls it with its own theme mode and the root's callbacks.
QCoro::Task<> openEditorSettings(QWidget* parent, EditorSettingsOptions options);

}  // namespace montaro
