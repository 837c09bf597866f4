#include "presentation/widgets/toolkit_strings.h"

#include <QHash>
#include <utility>

#include "presentation/widgets/editor_strings_tables.h"

namespace montaro {

namespace {

using Key = std::pair<QString, QString>;  // context, source text

const QHash<Key, QString>& vietnamese() {
    static const QHash<Key, QString> table = [] {
        QHash<Key, QString> built;
        built.reserve(kToolkitVietnamese.size());
        for (const ToolkitEntry& entry : kToolkitVietnamese) {
            built.insert({QString::fromLatin1(entry.context), QString::fromUtf8(entry.source)},
                         QString::fromUtf8(entry.text));
        }
        return built;
    }();
    return table;
}

}  // namespace

ToolkitStrings::ToolkitStrings(QObject* parent) : QTranslator(parent) {}

QString ToolkitStrings::translate(const char* context, const char* sourceText,
                                  const char* /*disambiguation*/, int /*n*/) const {
    // Qt's "Type" column and "Folder" carry a note for translators; the table needs no second
    // wording for any of its texts, so the note is not part of the key.
    if (context == nullptr || sourceText == nullptr) return {};
    return vietnamese().value({QString::fromLatin1(context), QString::fromUtf8(sourceText)});
}

}  // namespace montaro
