#pragma once

#include <QFont>
#include <QHash>
#include <QLabel>
#include <QString>
#include <cstdint>
#include <optional>

#include "presentation/widgets/editor_strings_tables.h"

class QObject;
class QWidget;

namespace montaro {

// The language part of a locale name ("vi_VN", "vi-VN", "en"), lower case, with the old ISO
// codes replaced by their current ones ("iw" -> "he", "in" -> "id", ...).
QString canonicalLanguageCode(const QString& locale);

// The localisation lookup for one locale. Screens reach it through their widget tree: the
// root window carries the active language, and every widget below it finds it by walking up.
class EditorStrings {
  public:
    explicit EditorStrings(const QString& locale);

    const QString& languageCode() const { return _language; }

    QString text(const QString& key) const;
    QString error(const QString& message) const;
    bool isVietnamese() const { return _language == QLatin1String("vi"); }

    // Only English and Vietnamese are offered.
    static bool isSupported(const QString& locale);

    // Makes `locale` the language of `root` and everything below it, and re-renders the
    // texts that are shown (editor state is kept).
    static void provide(QWidget* root, const QString& locale);
    static std::optional<EditorStrings> of(const QObject* context);

    static QString text(const QObject* context, const QString& key);
    static QString error(const QObject* context, const QString& message);
    static bool isVietnamese(const QObject* context);

    static const QHash<QString, QString>& englishToVietnamese();
    static const QHash<QString, QString>& vietnameseToEnglish();

  private:
    QString _language;
};

// A label that shows its key through EditorStrings and follows language switches.
class EditorText : public QLabel {
    Q_OBJECT

  public:
    explicit EditorText(QString key, QWidget* parent = nullptr,
                        std::optional<QFont> style = std::nullopt,
                        std::optional<Qt::Alignment> alignment = std::nullopt, bool error = false);

    const QString& key() const { return _key; }
    void setKey(QString key);
    // A failure's message, kept so that it shows again in a new language or theme: a sentence
    // of the tables in the UI's language, anything else as the generic failure.
    void setMessage(QString message);
    bool isError() const { return _error; }
    // One line cut with "…" to the width the label has, again whenever it is resized; the
    // whole text is its tooltip and what assistive tools read.
    void setElided(bool elided);

  protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void _render();

    QString _key;
    bool _error;
    bool _message = false;
    bool _elided = false;
};

// `text` as a tooltip that shows it as it is: Qt takes a tooltip that looks like markup for
// rich text, so such a one is escaped into a paragraph that keeps its spaces.
QString plainToolTip(const QString& text);

// Milliseconds as minutes, a colon and two-digit seconds ("1:05"), rounded to the nearest
// second.
QString formatMediaTime(std::int64_t ms);

// The error line's text for clip number `number` (counted from 1, as the lanes name clips),
// showing `name`, that could not be played. It is kept in English, like every error, and
// EditorStrings::error shows it in the language of the moment.
QString clipPlaybackFailure(int number, const QString& name);

}  // namespace montaro
