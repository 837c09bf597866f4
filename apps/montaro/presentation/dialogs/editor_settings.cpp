/*
 * Runs the editor's settings: a list dialog whose rows open further dialogs for appearance,
 * language and support, or close the list to start the tour. These dialogs build on SettingsFrame,
 * which keeps its keyed texts in the active language and passes language and palette changes on
 * through hooks. EditorSettings::open waits for the list to close, while the dialogs above it
 * dispose of themselves and report choices through the callbacks in the options. Their handlers
 * hold the shared state weakly. Support contacts come from JSON files, the user's own laid over
 * the installed one.
 */
#include "presentation/dialogs/editor_settings.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPromise>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QCoro/QCoroFuture>

#include "presentation/dialogs/editor_tutorial.h"
#include "presentation/editor/editor_host.h"
#include "presentation/widgets/dialog_frame.h"
#include "presentation/widgets/editor_icons.h"
#include "presentation/widgets/editor_strings.h"

namespace montaro {

namespace {

// The texts below are handed to EditorStrings as keys, so rewording one also changes what is
// looked up.
const char* const kSettingsTitle = "Cài đặt";
const char* const kAppearance = "Giao diện";
const char* const kLanguage = "Ngôn ngữ";
const char* const kTutorial = "Tutorial";
const char* const kSupport = "Hỗ trợ";
const char* const kClose = "Đóng";
const char* const kLight = "Sáng";
const char* const kDark = "Tối";
const char* const kSystem = "Theo hệ thống";
const char* const kPhone = "Điện thoại";
const char* const kCallSupport = "Gọi hỗ trợ";
const char* const kChatOnZalo = "Nhắn Zalo";
const char* const kCallFailed = "Không mở được ứng dụng gọi điện.";
const char* const kChatFailed =
    "Không mở được cuộc trò chuyện. Bạn có thể sao chép số hỗ trợ và tìm trong Zalo.";

const char* const kNoContact = "Chưa có thông tin liên hệ hỗ trợ cho bản cài đặt này.";

// The configuration is a few lines; anything larger is not ours.
constexpr qint64 kMaxConfigurationBytes = 64 * 1024;

// The brand mark's own proportions (its drawing is 122 x 148).
constexpr double kBrandMarkAspect = 122.0 / 148.0;

QString key(const char* utf8) {
    return QString::fromUtf8(utf8);
}

QString languageOf(const QWidget* widget) {
    const auto strings = EditorStrings::of(widget);
    return strings ? strings->languageCode() : QString();
}

// Completes with the dialog's result once it has finished, or with none when it went away
// unanswered. It resumes from the event loop, never inside the dialog's own signal, so the
// caller may dispose of the dialog at once.
QCoro::Task<std::optional<int>> showModal(QDialog* dialog) {
    auto promise = std::make_shared<QPromise<int>>();
    promise->start();
    QObject::connect(dialog, &QDialog::finished, dialog, [promise](int result) {
        promise->addResult(result);
        promise->finish();
    });
    // Destruction also follows an ordinary close; the promise is finished by then and the second
    // finish() changes nothing. Before an answer, it finishes the future without a result.
    QObject::connect(dialog, &QObject::destroyed, [promise] { promise->finish(); });
    QFuture<int> closed = promise->future();
    dialog->open();
    co_await closed;
    if (closed.resultCount() == 0) co_return std::nullopt;
    co_return closed.result();
}

// A scroll area as tall as its content, up to most of the screen.
class FitScrollArea : public QScrollArea {
  public:
    using QScrollArea::QScrollArea;

    // The content's own height, capped at four fifths of the screen's usable height: with 1000 px
    // available, content of 500 asks for 500 and content of 1200 for 800, the rest being scrolled.
    // QScrollArea's own hint would stop at a size measured in font heights.
    QSize sizeHint() const override {
        QSize hint = widget() != nullptr ? widget()->sizeHint() : QScrollArea::sizeHint();
        if (const QScreen* shown = screen()) {
            hint.setHeight(std::min(hint.height(), shown->availableGeometry().height() * 4 / 5));
        }
        return hint;
    }
    // Shorter only when the screen is: content that fits never scrolls.
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }
};

// The frame all settings dialogs share: fixed width, 24 px margins, a title, content that
// scrolls on small screens and one "Đóng" action that closes the dialog. It keeps the texts
// it was given keys for in the active language.
class SettingsFrame : public QDialog {
  public:
    // The parts are built in an order _retranslate() relies on: it writes to the title label, and
    // keepText() calls it, so the label has to exist before the close button is given its text.
    // With `translateTitle` false the title is shown as given, without a lookup.
    SettingsFrame(QWidget* parent, const QString& name, int width, QString title,
                  bool translateTitle = true)
        : QDialog(parent), _title(std::move(title)), _translateTitle(translateTitle) {
        setObjectName(name);
        setModal(true);
        setFixedWidth(width);
        pressFocusedButtonOnReturn(this);

        _body = new QWidget(this);
        _column = new QVBoxLayout(_body);
        _column->setContentsMargins(24, 24, 24, 8);
        _column->setSpacing(16);
        _titleLabel = new QLabel(_body);
        _titleLabel->setObjectName(QStringLiteral("dialog-title"));
        QFont titleFont = _titleLabel->font();
        titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
        _titleLabel->setFont(titleFont);
        _titleLabel->setWordWrap(true);
        _column->addWidget(_titleLabel);
        _content = new QVBoxLayout;
        _content->setSpacing(8);
        _column->addLayout(_content);
        _column->addStretch(1);

        _scroll = new FitScrollArea(this);
        _scroll->setWidget(_body);
        // Lets the body follow the width of the viewport, so wrapping labels break inside the
        // fixed dialog width; horizontal scrolling is off.
        _scroll->setWidgetResizable(true);
        _scroll->setFrameShape(QFrame::NoFrame);
        _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

        _close = new QPushButton(this);
        _close->setObjectName(QStringLiteral("dialog-close"));
        keepText(_close, key(kClose));
        // Reject rather than accept: in the settings list Accepted is the tutorial row's answer,
        // and open() starts the tour on it.
        connect(_close, &QPushButton::clicked, this, &QDialog::reject);
        auto* actions = new QHBoxLayout;
        actions->setContentsMargins(24, 12, 24, 20);
        actions->addStretch(1);
        actions->addWidget(_close);

        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(_scroll, 1);
        layout->addLayout(actions);
        _retranslate();
    }

    QWidget* body() const { return _body; }
    QVBoxLayout* content() const { return _content; }

    // Puts `header` above the title.
    void setHeader(QWidget* header) { _column->insertWidget(0, header, 0, Qt::AlignHCenter); }

    // Shows `textKey` on `button` in the active language, now and after every switch.
    void keepText(QAbstractButton* button, QString textKey) {
        _keyed.push_back({button, std::move(textKey), false});
        _retranslate();
    }
    // The same for the tooltip of an icon-only control, which is also its accessible name.
    void keepToolTip(QWidget* widget, QString tipKey) {
        _keyed.push_back({widget, std::move(tipKey), true});
        _retranslate();
    }

    // Grows or shrinks the dialog to content that changed while it is shown.
    void refit() {
        // The layout has to be told that the scroll area's hint may have changed before
        // adjustSize() measures it. A dialog not yet shown is left alone, as it takes its size
        // when it is shown.
        _scroll->updateGeometry();
        if (isVisible()) adjustSize();
    }

    // Hooks called if set. languageChanged runs after the keyed texts are renewed. Both are tested
    // first, because a change event may arrive before a hook is assigned.
    std::function<void()> languageChanged;
    std::function<void()> paletteChanged;

  protected:
    void changeEvent(QEvent* event) override {
        QDialog::changeEvent(event);
        // A new parent is treated like a language change, since the texts are looked up from this
        // widget and may resolve differently under another parent.
        if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
            _retranslate();
            if (languageChanged) languageChanged();
        }
        if (event->type() == QEvent::PaletteChange && paletteChanged) paletteChanged();
    }

  private:
    struct Keyed {
        // Emptied by Qt when the widget is deleted; _retranslate() then skips the entry, which
        // stays in the list.
        QPointer<QWidget> widget;
        QString key;
        bool toolTip;
    };

    void _retranslate() {
        const QString title = _translateTitle ? EditorStrings::text(this, _title) : _title;
        setWindowTitle(title);
        _titleLabel->setText(title);
        for (const Keyed& keyed : _keyed) {
            if (!keyed.widget) continue;
            const QString shown = EditorStrings::text(this, keyed.key);
            if (keyed.toolTip) {
                keyed.widget->setToolTip(shown);
                keyed.widget->setAccessibleName(shown);
            } else if (auto* button = qobject_cast<QAbstractButton*>(keyed.widget.data())) {
                button->setText(shown);
            }
        }
    }

    QString _title;
    bool _translateTitle;
    std::vector<Keyed> _keyed;
    QWidget* _body = nullptr;
    QVBoxLayout* _column = nullptr;
    QVBoxLayout* _content = nullptr;
    QLabel* _titleLabel = nullptr;
    FitScrollArea* _scroll = nullptr;
    QPushButton* _close = nullptr;
};

// One row of the settings list: a rounded tile with a leading icon, its label and a chevron.
class SettingsRow : public QAbstractButton {
  public:
    static constexpr int kHeight = 52;
    static constexpr int kRadius = 12;

    SettingsRow(EditorIcon icon, QString label, QWidget* parent)
        : QAbstractButton(parent), _icon(icon), _label(std::move(label)) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        // Makes Qt repaint the row when the pointer enters or leaves it; the hover shade in
        // paintEvent() depends on that.
        setAttribute(Qt::WA_Hover);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        _retranslate();
    }

    QSize sizeHint() const override { return {240, kHeight}; }
    QSize minimumSizeHint() const override { return {120, kHeight}; }

  protected:
    void changeEvent(QEvent* event) override {
        QAbstractButton::changeEvent(event);
        if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
            _retranslate();
        }
    }

    void paintEvent(QPaintEvent*) override {
        const ColorScheme& scheme = colorScheme(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF tile = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QColor fill = scheme.surfaceContainerLow;
        if (isDown() || underMouse()) {
            QColor overlay = scheme.onSurface;
            overlay.setAlphaF(isDown() ? 0.12 : 0.08);
            fill = blend(fill, overlay);
        }
        painter.setPen(hasFocus() ? QPen(scheme.primary, 2) : QPen(Qt::NoPen));
        painter.setBrush(fill);
        painter.drawRoundedRect(tile, kRadius, kRadius);

        const int middle = height() / 2;
        editorIcon(_icon, scheme.primary, 22).paint(&painter, QRect(16, middle - 11, 22, 22));
        editorIcon(EditorIcon::chevron, scheme.onSurfaceVariant, 18)
            .paint(&painter, QRect(width() - 32, middle - 9, 18, 18));
        // The label gets what is left between icon and chevron. A row 240 wide gives a box from 52
        // to 200, 148 wide, with the chevron starting at 208; in a row under 92 the width is held
        // at 0 rather than going negative.
        const QRect textBox(52, 0, std::max(0, width() - 52 - 40), height());
        painter.setPen(scheme.onSurface);
        painter.setFont(font());
        painter.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft,
                         fontMetrics().elidedText(text(), Qt::ElideRight, textBox.width()));
    }

  private:
    // Lays `over` on `base` by its alpha and returns an opaque colour: a channel of 0.9 under one
    // of 0.1 at alpha 0.08 becomes 0.9 * 0.92 + 0.1 * 0.08 = 0.836. The alpha of `base` is not
    // used.
    static QColor blend(const QColor& base, const QColor& over) {
        const double a = over.alphaF();
        return QColor::fromRgbF(base.redF() * (1 - a) + over.redF() * a,
                                base.greenF() * (1 - a) + over.greenF() * a,
                                base.blueF() * (1 - a) + over.blueF() * a);
    }

    void _retranslate() {
        // The button's text is also its accessible name.
        setText(EditorStrings::text(this, _label));
        update();
    }

    EditorIcon _icon;
    // The key, kept apart from text(), which holds what was looked up for it.
    QString _label;
};

// The support dialog: the app's mark, the phone and chat numbers with their actions, the
// team's note and the error of the last action.
class SupportDialog : public SettingsFrame {
  public:
    // Shows the contacts it is given; setContacts() may replace them while the dialog is open. The
    // widgets are built whether or not there is a number, and _render() decides what is enabled or
    // visible, so a later answer needs no new ones. _render() comes last because it writes to
    // widgets made above.
    SupportDialog(QWidget* parent, std::shared_ptr<WorkspaceChannel> channel,
                  SupportContacts contacts)
        : SettingsFrame(parent, QStringLiteral("support-dialog"), EditorSettings::kSupportWidth,
                        QStringLiteral("Montaro"), false),
          _channel(std::move(channel)),
          _contacts(std::move(contacts)) {
        auto* icon = new QLabel(body());
        icon->setObjectName(QStringLiteral("support-app-icon"));
        icon->setFixedSize(EditorSettings::kAppIconSize, EditorSettings::kAppIconSize);
        icon->setAlignment(Qt::AlignCenter);
        // The height is the full icon size and the width follows the mark's proportions: a size of
        // 64 would give 64 * 122 / 148 = 52.76, rounded to 53.
        const int markWidth =
            static_cast<int>(std::lround(EditorSettings::kAppIconSize * kBrandMarkAspect));
        icon->setPixmap(brandMark(QSize(markWidth, EditorSettings::kAppIconSize),
                                  std::max(2.0, devicePixelRatioF())));
        setHeader(icon);

        auto* numbers = new QGridLayout;
        numbers->setHorizontalSpacing(12);
        numbers->setVerticalSpacing(10);
        numbers->setColumnStretch(1, 1);

        numbers->addWidget(new EditorText(key(kPhone), body()), 0, 0);
        _phone = selectableNumber(QStringLiteral("support-phone"));
        numbers->addWidget(_phone, 0, 1);
        _call = new QToolButton(body());
        _call->setObjectName(QStringLiteral("support-call"));
        _call->setAutoRaise(true);
        _call->setIconSize(QSize(20, 20));
        keepToolTip(_call, key(kCallSupport));
        numbers->addWidget(_call, 0, 2);

        numbers->addWidget(new QLabel(QStringLiteral("Zalo"), body()), 1, 0);
        _chatNumber = selectableNumber(QStringLiteral("support-chat-number"));
        numbers->addWidget(_chatNumber, 1, 1);
        _chat = new QPushButton(body());
        _chat->setObjectName(QStringLiteral("support-chat"));
        _chat->setAutoDefault(false);
        keepText(_chat, key(kChatOnZalo));
        numbers->addWidget(_chat, 1, 2);
        content()->addLayout(numbers);

        // Said instead of numbers when the installation gives none.
        _noContact = new EditorText(key(kNoContact), body());
        _noContact->setObjectName(QStringLiteral("support-no-contact"));
        _noContact->setWordWrap(true);
        content()->addWidget(_noContact);

        _message = new QLabel(body());
        _message->setObjectName(QStringLiteral("support-message"));
        _message->setTextFormat(Qt::PlainText);
        _message->setWordWrap(true);
        content()->addWidget(_message);

        _errorLine = new EditorText(QString(), body(), std::nullopt, std::nullopt, true);
        _errorLine->setObjectName(QStringLiteral("support-error"));
        _errorLine->setWordWrap(true);
        content()->addWidget(_errorLine);

        // The handlers read _contacts at the click, so they use the numbers last set and not those
        // the dialog was created with.
        connect(_call, &QToolButton::clicked, this, [this] {
            launchTask(
                _openContact(QStringLiteral("callSupport"), _contacts.phone, key(kCallFailed)));
        });
        connect(_chat, &QPushButton::clicked, this, [this] {
            launchTask(
                _openContact(QStringLiteral("openSupportZalo"), _contacts.chat, key(kChatFailed)));
        });
        // The colours in _restyle() are fixed into an icon and a style sheet, so a palette change
        // has to rebuild both.
        paletteChanged = [this] { _restyle(); };
        _restyle();
        _render();
    }

    void setContacts(SupportContacts contacts) {
        _contacts = std::move(contacts);
        _render();
    }

  private:
    QLabel* selectableNumber(const QString& name) {
        auto* number = new QLabel(body());
        number->setObjectName(name);
        number->setTextFormat(Qt::PlainText);
        number->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        return number;
    }

    // Asks the host to open the phone or chat app with `number`; anything but a true answer
    // is a failure. Only the latest attempt may show its failure, so a slow earlier one never
    // covers a later success.
    QCoro::Task<> _openContact(QString method, QString number, QString failure) {
        // The dialog may be deleted during the wait; this pointer tells the resumed code whether
        // its members still exist.
        QPointer<SupportDialog> self(this);
        // Numbers this attempt. If attempt 1 is still waiting when attempt 2 starts, _attempts
        // becomes 2; when 1 then fails, it finds 1 != 2 and leaves the display alone.
        const int attempt = ++_attempts;
        _error.reset();
        _render();
        // A copy held by the coroutine keeps the channel alive even when the dialog goes during
        // the call.
        std::shared_ptr<WorkspaceChannel> channel = _channel;
        bool opened = false;
        if (channel) {
            try {
                auto asking = channel->invoke(std::move(method), number.toStdString());
                const nlohmann::ordered_json answer = co_await std::move(asking);
                opened = answer.is_boolean() && answer.get<bool>();
            } catch (...) {
                // A platform failure or a host without the method: the app did not open.
            }
        }
        // `self` has to be tested first, because isVisible() and _attempts belong to a dialog that
        // may be gone.
        if (!self || !isVisible() || attempt != _attempts || opened) co_return;
        _error = std::move(failure);
        _render();
    }

    // Brings the widgets in line with _contacts and _error, so whatever changes either has to call
    // it. The size is fitted last, since lines shown or hidden above change the height.
    void _render() {
        _phone->setText(_contacts.phone);
        _chatNumber->setText(_contacts.chat);
        // Nothing to call or chat with: the actions cannot be taken.
        _call->setEnabled(!_contacts.phone.isEmpty());
        _chat->setEnabled(!_contacts.chat.isEmpty());
        _noContact->setVisible(_contacts.phone.isEmpty() && _contacts.chat.isEmpty());
        const QString message = _contacts.message ? _contacts.message->trimmed() : QString();
        _message->setText(message);
        _message->setVisible(!message.isEmpty());
        _errorLine->setKey(_error.value_or(QString()));
        _errorLine->setVisible(_error.has_value());
        refit();
    }

    void _restyle() {
        const ColorScheme& scheme = colorScheme(this);
        _call->setIcon(editorIcon(EditorIcon::call, scheme.primary, 20));
        QColor hover = scheme.primary;
        // The hover tint needs its alpha in the colour name: HexArgb puts 0.08 in front as 14, as
        // in #14rrggbb, while the plain name() used for the other two colours leaves alpha out.
        hover.setAlphaF(0.08);
        _chat->setStyleSheet(
            QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 16px;"
                           " padding: 6px 14px; color: %2; background: transparent; }"
                           " QPushButton:hover { background: %3; }")
                .arg(scheme.outline.name(), scheme.primary.name(), hover.name(QColor::HexArgb)));
    }

    std::shared_ptr<WorkspaceChannel> _channel;
    SupportContacts _contacts;
    std::optional<QString> _error;
    int _attempts = 0;
    QLabel* _phone = nullptr;
    QToolButton* _call = nullptr;
    QLabel* _chatNumber = nullptr;
    QPushButton* _chat = nullptr;
    EditorText* _noContact = nullptr;
    QLabel* _message = nullptr;
    EditorText* _errorLine = nullptr;
};

// Nobody awaits this task, so whatever the source throws, at the call or during the wait, ends
// here. The user may have closed the dialog before the answer came; the contacts are then dropped.
QCoro::Task<> loadContacts(QPointer<SupportDialog> dialog,
                           std::function<QCoro::Task<SupportContacts>(QString languageCode)> source,
                           QString language) {
    try {
        auto asking = source(std::move(language));
        SupportContacts contacts = co_await std::move(asking);
        if (dialog) dialog->setContacts(std::move(contacts));
    } catch (...) {
        // The fallback contacts stay on screen; the user can still reach the team.
    }
}

// For dialogs that no coroutine waits on. Deletion is deferred because finished is emitted from
// within the dialog's own code, which still has to return.
void disposeWhenFinished(QDialog* dialog) {
    QObject::connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
}

}  // namespace

// --- Support contacts

QString installedSupportContactsFile() {
    // Found relative to the program, so an installation can be moved as a whole: a program in
    // /opt/app/bin gives /opt/app/share/montaro/support.json. cleanPath resolves the ".." in the
    // text alone, without touching the disk.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() +
                           QStringLiteral("/../share/montaro/support.json"));
}

// To readSupportContacts a missing file is no error, while an unreadable, oversized or malformed
// one throws. That exception ends here, so the caller gets a value in either case.
SupportContacts fallbackSupportContacts(const QString& languageCode) {
    try {
        return readSupportContacts(installedSupportContactsFile(), languageCode);
    } catch (const std::exception&) {
        // A broken installation file leaves the support without contacts, as none does.
        return {};
    }
}

QString supportContactsFile() {
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
           QStringLiteral("/support.json");
}

// Lays the file over `fallback` field by field. With {"phone": " 123 ", "message": {"en": "Hi"}}
// and the language vi, the phone becomes 123, while the chat number and the note stay those of the
// fallback. A missing file gives the fallback unchanged; one that exists but cannot be used
// throws, so a caller can tell the two apart.
SupportContacts readSupportContacts(const QString& file, const QString& languageCode,
                                    const SupportContacts& fallback) {
    SupportContacts contacts = fallback;
    if (!QFileInfo::exists(file)) return contacts;
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("the support configuration cannot be read");
    }
    // One byte more than the limit is asked for, so a file of 65536 bytes passes and a longer one
    // shows itself without being read whole.
    const QByteArray bytes = input.read(kMaxConfigurationBytes + 1);
    if (bytes.size() > kMaxConfigurationBytes) {
        throw std::runtime_error("the support configuration is too large");
    }
    // The last argument turns parse exceptions off; bad input comes back as a discarded value and
    // is refused below, together with valid JSON that is not an object.
    const auto document = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        throw std::runtime_error("the support configuration is not a JSON object");
    }
    // A value of another type counts as absent, so a phone written as a JSON number leaves the
    // fallback in place.
    const auto textAt = [](const nlohmann::json& object,
                           const std::string& name) -> std::optional<QString> {
        const auto found = object.find(name);
        if (found == object.end() || !found->is_string()) return std::nullopt;
        return QString::fromStdString(found->get<std::string>());
    };
    if (const auto phone = textAt(document, "phone"); phone && !phone->trimmed().isEmpty()) {
        contacts.phone = phone->trimmed();
    }
    if (const auto chat = textAt(document, "zalo"); chat && !chat->trimmed().isEmpty()) {
        contacts.chat = chat->trimmed();
    }
    // The note is either one string for all languages or an object keyed by language code; an
    // object without the asked code gives no note.
    const auto message = document.find("message");
    std::optional<QString> note;
    if (message != document.end() && message->is_object()) {
        note = textAt(*message, languageCode.toStdString());
    } else {
        note = textAt(document, "message");
    }
    // Unlike a blank number, an empty string here does replace the fallback's note, and the
    // support dialog then hides the line.
    if (note) contacts.message = note;
    return contacts;
}

// There is no wait inside: the files are read during the call. An exception from the user's file
// is kept in the task and thrown where it is awaited, which in loadContacts() leaves the fallback
// contacts on screen.
QCoro::Task<SupportContacts> configuredSupportContacts(QString languageCode) {
    co_return readSupportContacts(supportContactsFile(), languageCode,
                                  fallbackSupportContacts(languageCode));
}

// --- The settings

struct EditorSettings::Shared {
    QPointer<QWidget> context;
    EditorSettingsOptions options;
};

EditorSettings::EditorSettings(QWidget* context, EditorSettingsOptions options)
    : _shared(std::make_shared<Shared>(Shared{context, std::move(options)})) {}

EditorSettings::~EditorSettings() = default;

// Shows the list, waits until it closes and, if the tutorial row was the answer, waits for the
// tour as well. The local `shared` keeps the state alive for that whole time, even if the
// EditorSettings object goes.
QCoro::Task<> EditorSettings::open() {
    const std::shared_ptr<Shared> shared = _shared;
    const QPointer<QWidget> context = shared->context;
    if (!context) co_return;

    auto* dialog = new SettingsFrame(context, QStringLiteral("settings-dialog"), kSettingsWidth,
                                     key(kSettingsTitle));
    const std::weak_ptr<Shared> weak = shared;
    const QPointer<QDialog> guard(dialog);
    using Opener = void (*)(const std::shared_ptr<Shared>&, QWidget*);
    struct Row {
        const char* name;
        EditorIcon icon;
        const char* label;
        Opener open;  // none: the row closes the settings with the answer that starts the tour
    };
    const Row rows[] = {
        {"settings-appearance", EditorIcon::appearance, kAppearance, &_openAppearanceSettings},
        {"settings-language", EditorIcon::language, kLanguage, &_openLanguageSettings},
        {"settings-tutorial", EditorIcon::tutorial, kTutorial, nullptr},
        {"settings-support", EditorIcon::support, kSupport, &_openSupport},
    };
    for (const Row& row : rows) {
        auto* tile = new SettingsRow(row.icon, key(row.label), dialog->body());
        tile->setObjectName(QString::fromLatin1(row.name));
        QObject::connect(tile, &QAbstractButton::clicked, dialog, [weak, guard, open = row.open] {
            const auto alive = weak.lock();
            if (!alive || !guard) return;
            if (open == nullptr) {
                // Ends the wait in showModal with Accepted; the tour is started by open() after
                // the list has closed.
                guard->done(QDialog::Accepted);
            } else {
                open(alive, guard);
            }
        });
        dialog->content()->addWidget(tile);
    }

    auto showing = showModal(dialog);
    const std::optional<int> answer = co_await std::move(showing);
    // The dialogs above it go with it.
    if (guard) guard->deleteLater();
    // The close button, a list that went away unanswered and a lost context all end here. An empty
    // optional also differs from Accepted, so it needs no test of its own.
    if (answer != QDialog::Accepted || !context) co_return;
    if (shared->options.openTutorial) {
        auto touring = shared->options.openTutorial();
        co_await std::move(touring);
    } else {
        auto touring = openEditorTutorial(context->window());
        co_await std::move(touring);
    }
}

void EditorSettings::_openAppearanceSettings(const std::shared_ptr<Shared>& shared,
                                             QWidget* above) {
    auto* dialog = new SettingsFrame(above, QStringLiteral("appearance-settings"), kAppearanceWidth,
                                     key(kAppearance));
    disposeWhenFinished(dialog);
    auto* group = new QButtonGroup(dialog);
    const std::pair<ThemeMode, const char*> choices[] = {
        {ThemeMode::light, kLight}, {ThemeMode::dark, kDark}, {ThemeMode::system, kSystem}};
    for (const auto& [mode, label] : choices) {
        auto* choice = new QRadioButton(dialog->body());
        choice->setObjectName(QStringLiteral("appearance-") + themeModeName(mode));
        dialog->keepText(choice, key(label));
        choice->setChecked(mode == shared->options.themeMode);
        // The mode's number serves as the button's id, which the handler casts back. The handler
        // is connected after this loop, so the initial selection is not reported as a choice.
        group->addButton(choice, static_cast<int>(mode));
        dialog->content()->addWidget(choice);
    }
    const std::weak_ptr<Shared> weak = shared;
    // A choice is made by a click, a key or an assistive tool's action: each checks its radio.
    QObject::connect(group, &QButtonGroup::idToggled, dialog, [weak](int id, bool checked) {
        const auto shared = weak.lock();
        // Going from light to dark toggles twice, light off and dark on; only the second carries
        // the choice.
        if (!shared || !checked) return;
        const auto mode = static_cast<ThemeMode>(id);
        if (mode == shared->options.themeMode) return;
        // Kept for the rest of these settings, so the dialog opened again shows it.
        shared->options.themeMode = mode;
        if (shared->options.setAppearance) shared->options.setAppearance(mode);
    });
    dialog->open();
}

void EditorSettings::_openLanguageSettings(const std::shared_ptr<Shared>& shared, QWidget* above) {
    auto* dialog = new SettingsFrame(above, QStringLiteral("language-settings"), kLanguageWidth,
                                     key(kLanguage));
    disposeWhenFinished(dialog);
    auto* group = new QButtonGroup(dialog);
    const std::pair<const char*, const char*> choices[] = {{"en", "English"}, {"vi", "Tiếng Việt"}};
    for (const auto& [code, label] : choices) {
        // Each language is named in itself, so these labels are set directly and not registered
        // with keepText().
        auto* choice = new QRadioButton(QString::fromUtf8(label), dialog->body());
        choice->setObjectName(QStringLiteral("language-") + QLatin1String(code));
        choice->setProperty("languageCode", QString::fromLatin1(code));
        group->addButton(choice);
        dialog->content()->addWidget(choice);
    }
    // The selection is the language the dialog speaks, so it follows every switch.
    const auto showLanguage = [dialog, group] {
        const QString language = languageOf(dialog);
        // Showing the language in force is no choice of the user's.
        const QSignalBlocker quiet(group);
        // An exclusive group refuses to uncheck its checked button. With that lifted for a moment
        // the old choice can go, and none stays checked when the language in force is not in the
        // list.
        group->setExclusive(false);
        for (QAbstractButton* choice : group->buttons()) {
            choice->setChecked(choice->property("languageCode").toString() == language);
        }
        group->setExclusive(true);
    };
    showLanguage();
    dialog->languageChanged = showLanguage;
    const std::weak_ptr<Shared> weak = shared;
    // As with the appearance, whichever way the radio was checked.
    QObject::connect(group, &QButtonGroup::buttonToggled, dialog,
                     [weak, dialog, showLanguage](QAbstractButton* choice, bool checked) {
                         if (!checked) return;
                         const auto shared = weak.lock();
                         const QString code = choice->property("languageCode").toString();
                         // With vi in force, a click on English calls setLanguage with en; if that
                         // has no effect, showLanguage() below puts the mark back on vi.
                         if (shared && code != languageOf(dialog) && shared->options.setLanguage) {
                             shared->options.setLanguage(code);
                         }
                         // Shows the language in force, also when the switch did nothing.
                         showLanguage();
                     });
    dialog->open();
}

// The options may replace both the fallback and the source; without them the installed file and
// the user's file are used. The dialog needs something to show from the start, so the fallback is
// a plain call, while the source is a task that may take its time.
void EditorSettings::_openSupport(const std::shared_ptr<Shared>& shared, QWidget* above) {
    const QString language = languageOf(above);
    auto* dialog = new SupportDialog(above, shared->options.channel,
                                     shared->options.fallbackContacts
                                         ? shared->options.fallbackContacts(language)
                                         : fallbackSupportContacts(language));
    disposeWhenFinished(dialog);
    auto source =
        shared->options.supportContacts
            ? shared->options.supportContacts
            : std::function<QCoro::Task<SupportContacts>(QString)>(&configuredSupportContacts);
    // Asked before the dialog shows; the fallback contacts stand until the answer.
    launchTask(loadContacts(dialog, std::move(source), languageOf(dialog)));
    // The default source does not suspend, so its contacts are in place by now; those of a slower
    // one arrive in the open dialog.
    dialog->open();
}

// `settings` lives in the coroutine's frame, so it stays until the list has closed and a tour
// started from it has ended.
QCoro::Task<> openEditorSettings(QWidget* parent, EditorSettingsOptions options) {
    EditorSettings settings(parent, std::move(options));
    auto opening = settings.open();
    co_await std::move(opening);
}

}  // namespace montaro
