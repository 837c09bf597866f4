#pragma once

#include <QTranslator>

namespace montaro {

// Qt's own texts in Vietnamese, from kToolkitVietnamese: installed into the application while
// the app speaks Vietnamese, it answers the texts of that table and leaves every other one to
// Qt. Destroying it takes it out of the application again.
class ToolkitStrings : public QTranslator {
    Q_OBJECT

  public:
    explicit ToolkitStrings(QObject* parent = nullptr);

    QString translate(const char* context, const char* sourceText,
                      const char* disambiguation = nullptr, int n = -1) const override;
    // Qt sends the language change that re-translates open widgets only for a translator
    // that is not empty.
    bool isEmpty() const override { return false; }
};

}  // namespace montaro
