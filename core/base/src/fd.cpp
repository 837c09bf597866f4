#include "montaro/base/fd.h"

#include <cerrno>
#include <unistd.h>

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

}  // namespace montaro
