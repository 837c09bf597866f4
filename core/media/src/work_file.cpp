#include "montaro/media/work_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "montaro/timeline/durable_file.h"

namespace montaro_media {

namespace durable = montaro_timeline::durable;

std::optional<WorkFile> WorkFile::create(const std::string& folder, std::string_view prefix) {
    durable::TempFile made;
    if (durable::create_temp(folder, prefix, "", made) != 0) return std::nullopt;
    return WorkFile(std::move(made.fd), std::move(made.path));
}

WorkFile::WorkFile(montaro::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

WorkFile::WorkFile(WorkFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})),
      published_(other.published_) {}

WorkFile::~WorkFile() {
    if (published_ || path_.empty()) return;
    fd_.reset();
    ::unlink(path_.c_str());
}

montaro::Fd WorkFile::reopen(int flags) const {
    return montaro::Fd(::open(path_.c_str(), flags | O_CLOEXEC));
}

int WorkFile::publish(const std::string& destination) {
    const int failed = durable::publish_exclusive(path_, destination);
    if (failed == 0) published_ = true;
    return failed;
}

}  // namespace montaro_media
