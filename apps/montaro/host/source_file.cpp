/*
 * Opens a path, checks the open descriptor for a regular file, and only then hands it out together
 * with the identity read from it.
 */
#include "host/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QFile>
#include <cerrno>

namespace montaro::host {

SourceFile openSourceFile(const QString& path) {
    SourceFile source{path, {}, {}};
    const QByteArray name = QFile::encodeName(path);
    int fd;
    do {
        fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    Descriptor file(fd);
    struct stat st {};
    // Asked of the descriptor, not the path: the file checked is then the one read, even if the
    // path is replaced meanwhile.
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return source;
    source.identity = {st.st_dev, st.st_ino, st.st_size,
                       std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    source.file = std::move(file);
    return source;
}

Descriptor duplicate(const Descriptor& file) {
    if (!file.valid()) return {};
    return Descriptor(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
}

}  // namespace montaro::host
