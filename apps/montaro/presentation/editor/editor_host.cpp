#include "presentation/editor/editor_host.h"

#include <exception>
#include <utility>

#include "domain/video_media.h"

namespace montaro {

void launchTask(QCoro::Task<> task) {
    [](QCoro::Task<> running) -> QCoro::Task<> {
        try {
            co_await std::move(running);
        } catch (...) {
            // Every flow handles its own failures; nothing may reach the event loop.
        }
    }(std::move(task));
}

QString failureMessage(const QString& otherwise) {
    try {
        throw;
    } catch (const MediaFailure& failure) {
        return failure.message();
    } catch (...) {
        return otherwise;
    }
}

QString timelineFault() {
    return QStringLiteral("The timeline operation could not be completed.");
}

}  // namespace montaro
