#include "presentation/editor/editor_host.h"

#include <utility>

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

}  // namespace montaro
