#include "montaro/base/fd.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace montaro {

void Fd::reset(int fd) {
    // A close that fails still releases the descriptor on Linux; retrying could close another
    // thread's new descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int Fd::close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(release());
    return rc == 0 ? 0 : errno;
}

bool read_exact_at(int fd, uint64_t offset, std::span<unsigned char> into) {
    while (!into.empty()) {
        const ssize_t got = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        const auto n = static_cast<size_t>(got);
        into = into.subspan(n);
        offset += n;
    }
    return true;
}

}  // namespace montaro
