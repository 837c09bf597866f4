/*
 * Holds a temporary file that can be opened again by its path and is later published under a final
 * name.
 */
#include "montaro/media/work_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "montaro/timeline/durable_file.h"

namespace montaro_media {

namespace durable = montaro_timeline::durable;

std::optional<WorkFile> WorkFile::create(const std::string& folder, std::string_view prefix) {
    durable::PendingTemp made;
    if (durable::create_temp(folder, prefix, "", made.file) != 0) return std::nullopt;
    return WorkFile(std::move(made));
}

montaro::Fd WorkFile::reopen(int flags) const {
    return montaro::Fd(::open(path().c_str(), flags | O_CLOEXEC));
}

int WorkFile::publish(const std::string& destination) {
    const int failed = durable::publish_exclusive(path(), destination);
    // Set only on success; after a failure the file still counts as an unpublished temporary.
    if (failed == 0) temp_.published = true;
    return failed;
}

}  // namespace montaro_media
