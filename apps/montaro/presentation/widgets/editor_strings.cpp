/*
 * Turns text keys into English or Vietnamese and keeps labels in step when the language changes.
 * EditorStrings::provide stores a language code as a property on a root widget, then sends
 * LanguageChange through the tree. A lookup that starts from a widget walks up its parents to the
 * nearest such property, so nothing global holds the language. Lookups try the platform wordings
 * before the tables, and errors also pass a filter that replaces unknown messages with a generic
 * sentence. EditorText keeps its key rather than the shown text, so it can render again after a
 * language, parent or palette change.
 */
#include "presentation/widgets/editor_strings.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QPalette>
#include <QRegularExpression>
#include <QTextDocument>
#include <QVariant>
#include <QWidget>
#include <algorithm>
#include <array>

namespace montaro {

namespace {

// Name of the dynamic property that carries the language code. provide() writes it and of() reads
// it, so both have to go through this constant.
constexpr const char* kLanguageProperty = "montaroEditorLanguage";

// This is also a key: EditorStrings::error passes it through text(), so a translation is found
// only under exactly this sentence.
const QString kGenericFailure = QStringLiteral("The media operation could not be completed.");

// Copies a static array into a hash. Keys and texts are both decoded as UTF-8, since either side
// can be Vietnamese. If a key occurs twice, the later entry wins.
QHash<QString, QString> buildTable(const StringsEntry* begin, const StringsEntry* end) {
    QHash<QString, QString> table;
    table.reserve(end - begin);
    for (auto* entry = begin; entry != end; ++entry) {
        table.insert(QString::fromUtf8(entry->key), QString::fromUtf8(entry->text));
    }
    return table;
}

// The tables speak of the macOS file manager and of macOS itself; here these keys show words
// for the desktop the app runs on, in both languages. The keys stay as they are.
struct PlatformWording {
    // Has to equal the key that callers pass, character for character, since the lookup compares
    // whole strings.
    const char* key;
    const char* english;
    const char* vietnamese;
};

constexpr std::array<PlatformWording, 3> kPlatformWordings{{
    {"Show in Finder", "Show in file manager", "Hiện trong trình quản lý tệp"},
    {"Could not show the exported file in Finder.",
     "Could not show the exported file in the file manager.",
     "Không hiện được tệp đã xuất trong trình quản lý tệp."},
    {"Could not play this timeline on macOS.", "Could not play this timeline.",
     "Không phát được dòng thời gian này."},
}};

// What `key` shows on this platform, when that differs from the tables.
std::optional<QString> platformWording(const QString& key, bool vietnamese) {
    for (const PlatformWording& wording : kPlatformWordings) {
        // The key is read as Latin-1 here, so keys in this list have to stay plain ASCII. The
        // texts are decoded as UTF-8 and may hold anything.
        if (key == QLatin1String(wording.key)) {
            return QString::fromUtf8(vietnamese ? wording.vietnamese : wording.english);
        }
    }
    return std::nullopt;
}

// Errors with parts filled in (a clip's number and name): "%1" and "%2" stand for the parts,
// in this order in the English text.
struct FilledWording {
    const char* english;
    const char* vietnamese;
};

// clipPlaybackFailure takes its template from index 0, so the clip sentence has to stay first when
// others are added.
constexpr std::array<FilledWording, 1> kFilledErrors{{
    {"Could not play clip %1: %2.", "Không phát được clip %1: %2."},
}};

// `message` in the language asked, when it is one of the filled errors.
std::optional<QString> filledError(const QString& message, bool vietnamese) {
    for (const FilledWording& wording : kFilledErrors) {
        const QString english = QString::fromUtf8(wording.english);
        // Escaping comes first so that the full stops of the sentence match literally. It also
        // turns "%1" into "\%1", which is why the replacements below look for the backslash form.
        QString pattern = QRegularExpression::escape(english);
        // The first part is lazy and the second greedy, so the split falls at the first ": ".
        // "Could not play clip 3: a: b." gives "3" and "a: b".
        pattern.replace(QStringLiteral("\\%1"), QStringLiteral("(.*?)"));
        pattern.replace(QStringLiteral("\\%2"), QStringLiteral("(.*)"));
        // Anchoring makes the whole message match, so a longer text that merely contains the
        // sentence is not taken for it.
        const QRegularExpressionMatch match =
            QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(message);
        if (!match.hasMatch()) continue;
        const QString shown = vietnamese ? QString::fromUtf8(wording.vietnamese) : english;
        // Both parts go in with one call. Chained arg() calls would search the inserted text
        // again, and a clip name containing "%2" would then be altered.
        return shown.arg(match.captured(1), match.captured(2));
    }
    return std::nullopt;
}

}  // namespace

// Fills the same English template that filledError later takes apart. Changing the wording in one
// place therefore keeps building and recognising in agreement.
QString clipPlaybackFailure(int number, const QString& name) {
    return QString::fromUtf8(kFilledErrors[0].english).arg(QString::number(number), name);
}

QString canonicalLanguageCode(const QString& locale) {
    QString code = locale.trimmed();
    // Cuts at the first separator of any kind: "IW_il.UTF-8" becomes "IW", then "iw", and the
    // table below makes it "he". A name without a separator is kept whole.
    const auto cut = code.indexOf(QRegularExpression(QStringLiteral("[-_.@]")));
    if (cut >= 0) code.truncate(cut);
    code = code.toLower();
    static const QHash<QString, QString> replaced{
        {QStringLiteral("iw"), QStringLiteral("he")}, {QStringLiteral("in"), QStringLiteral("id")},
        {QStringLiteral("ji"), QStringLiteral("yi")}, {QStringLiteral("jw"), QStringLiteral("jv")},
        {QStringLiteral("mo"), QStringLiteral("ro")}, {QStringLiteral("tl"), QStringLiteral("fil")},
    };
    // A code that is not in the table is its own default. None of the replacements is itself a
    // key, so running a result through this function again leaves it unchanged.
    return replaced.value(code, code);
}

EditorStrings::EditorStrings(const QString& locale) : _language(canonicalLanguageCode(locale)) {}

const QHash<QString, QString>& EditorStrings::englishToVietnamese() {
    // Built on the first call and kept until the program ends, so callers may hold the returned
    // reference.
    static const auto table = buildTable(kEnglishToVietnamese.data(),
                                         kEnglishToVietnamese.data() + kEnglishToVietnamese.size());
    return table;
}

const QHash<QString, QString>& EditorStrings::vietnameseToEnglish() {
    static const auto table = buildTable(kVietnameseToEnglish.data(),
                                         kVietnameseToEnglish.data() + kVietnameseToEnglish.size());
    return table;
}

// The platform wording is asked first, otherwise a table entry for the same key would hide it. A
// key missing from the table of the active language comes back as it is, so a key already written
// in that language needs no entry. Languages other than "vi" and "en" get the English platform
// wording or the key.
QString EditorStrings::text(const QString& key) const {
    if (auto wording = platformWording(key, _language == QLatin1String("vi"))) return *wording;
    if (_language == QLatin1String("vi")) return englishToVietnamese().value(key, key);
    if (_language == QLatin1String("en")) return vietnameseToEnglish().value(key, key);
    return key;
}

// Tries exact table keys, then the filled sentences, then the generic failure. A platform wording
// alone does not make a message known: its key also has to be in one of the tables to reach
// text().
QString EditorStrings::error(const QString& message) const {
    // A text that no table knows (an unexpected engine or platform text) is never shown raw.
    if (englishToVietnamese().contains(message) || vietnameseToEnglish().contains(message)) {
        return text(message);
    }
    if (auto filled = filledError(message, isVietnamese())) return *filled;
    return text(kGenericFailure);
}

// Judges the language part alone, so "vi_VN" passes. The constructor and provide() do not call
// this, and accept other languages too.
bool EditorStrings::isSupported(const QString& locale) {
    const QString code = canonicalLanguageCode(locale);
    return code == QLatin1String("en") || code == QLatin1String("vi");
}

void EditorStrings::provide(QWidget* root, const QString& locale) {
    if (root == nullptr) return;
    // Set before the events go out, because the handlers look the language up again through of().
    root->setProperty(kLanguageProperty, canonicalLanguageCode(locale));
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(root, &change);
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        QEvent childChange(QEvent::LanguageChange);
        QCoreApplication::sendEvent(widget, &childChange);
    }
}

// Starts at `context` itself and stops at the nearest object with the property, so a subtree can
// carry a language of its own. Gives none for a null context or when no ancestor has a language,
// as for a widget not yet placed in a window.
std::optional<EditorStrings> EditorStrings::of(const QObject* context) {
    for (const QObject* object = context; object != nullptr; object = object->parent()) {
        const QVariant language = object->property(kLanguageProperty);
        if (language.isValid()) return EditorStrings(language.toString());
    }
    return std::nullopt;
}

QString EditorStrings::text(const QObject* context, const QString& key) {
    const auto strings = of(context);
    if (strings) return strings->text(key);
    // No language in scope: the tables are not consulted, and only the platform wording, in
    // English, can replace the key.
    return platformWording(key, false).value_or(key);
}

QString EditorStrings::error(const QObject* context, const QString& message) {
    const auto strings = of(context);
    if (strings) return strings->error(message);
    // Without a language in scope texts show as their keys; unknown ones still stay hidden.
    if (auto filled = filledError(message, false)) return *filled;
    const bool known =
        englishToVietnamese().contains(message) || vietnameseToEnglish().contains(message);
    return known ? platformWording(message, false).value_or(message) : kGenericFailure;
}

bool EditorStrings::isVietnamese(const QObject* context) {
    const auto strings = of(context);
    return strings && strings->isVietnamese();
}

// --- EditorText

EditorText::EditorText(QString key, QWidget* parent, std::optional<QFont> style,
                       std::optional<Qt::Alignment> alignment, bool error)
    : QLabel(parent), _key(std::move(key)), _error(error) {
    // A key the tables do not know is shown as it is, and may come from a user or a file.
    setTextFormat(Qt::PlainText);
    if (style) setFont(*style);
    if (alignment) setAlignment(*alignment);
    _render();
}

// Goes back to plain key lookup, where an unknown key is shown as it is. After setMessage an
// unknown text would be hidden instead.
void EditorText::setKey(QString key) {
    _key = std::move(key);
    _message = false;
    _render();
}

void EditorText::setMessage(QString message) {
    _key = std::move(message);
    _message = true;
    _render();
}

void EditorText::setElided(bool elided) {
    _elided = elided;
    // Ignoring the width hint lets a layout make the label narrower than its text. It also keeps
    // the cut text from feeding back into the width it was cut to.
    if (elided) setSizePolicy(QSizePolicy::Ignored, sizePolicy().verticalPolicy());
    _render();
}

void EditorText::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    const QEvent::Type type = event->type();
    // A new parent can bring another language, and a new palette another error colour. The font
    // matters here only when eliding, since it changes where the text is cut.
    if (type == QEvent::LanguageChange || type == QEvent::ParentChange ||
        type == QEvent::PaletteChange || (_elided && type == QEvent::FontChange)) {
        _render();
    }
}

void EditorText::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    if (_elided) _render();
}

void EditorText::_render() {
    // An empty message clears the label. Without this check it would go through error() like any
    // other message.
    QString shown = _message && !_key.isEmpty() ? EditorStrings::error(this, _key)
                                                : EditorStrings::text(this, _key);
    if (_elided) {
        // The tooltip and the accessible name take the text before it is cut below.
        if (toolTip() != plainToolTip(shown)) setToolTip(plainToolTip(shown));
        if (accessibleName() != shown) setAccessibleName(shown);
        shown =
            fontMetrics().elidedText(shown, Qt::ElideRight, std::max(1, contentsRect().width()));
    }
    // Rendering also runs from resizeEvent, so an unchanged text is not set again and causes no
    // further layout work.
    if (text() != shown) setText(shown);
    if (!_error) return;
    // The theme's error colour: dark themes use the lighter tone.
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    const QColor colour = dark ? QColor(0xFF, 0xAE, 0x6F) : QColor(0xA3, 0x48, 0x0A);
    // setPalette raises PaletteChange, which leads back into this method. This comparison ends
    // that second round.
    if (palette().color(QPalette::WindowText) != colour) {
        QPalette tinted = palette();
        tinted.setColor(QPalette::WindowText, colour);
        setPalette(tinted);
    }
}

QString plainToolTip(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    return QStringLiteral("<p style=\"white-space:pre\">") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

QString formatMediaTime(std::int64_t ms) {
    // Nearest second, halves away from zero, without overflow at the int64 ends.
    const std::int64_t whole = ms / 1000;
    // Rounding looks at the remainder instead of adding 500 to `ms`. 59,500 gives 59 and 500, so
    // 60 seconds, shown as "1:00".
    const std::int64_t rest = ms % 1000;
    std::int64_t seconds = whole;
    if (rest >= 500) ++seconds;
    if (rest <= -500) --seconds;
    // Minutes are not carried into hours: 3,600,000 ms shows as "60:00".
    const std::int64_t minutes = seconds / 60;
    const std::int64_t within = ((seconds % 60) + 60) % 60;
    return QString::number(minutes) + QLatin1Char(':') +
           QString::number(within).rightJustified(2, QLatin1Char('0'));
}

}  // namespace montaro
