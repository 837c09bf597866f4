#pragma once

#include <QLoggingCategory>

namespace montaro::host {

// What the preview host could say about a failure beyond "failed". Off unless asked for (the
// program writes nothing to the terminal); a test turns it on with a filter rule for
// "montaro.preview" and reads it with a message handler.
inline const QLoggingCategory& previewLog() {
    static const QLoggingCategory category("montaro.preview", QtCriticalMsg);
    return category;
}

}  // namespace montaro::host
