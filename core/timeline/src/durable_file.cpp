#include "montaro/timeline/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

namespace montaro_timeline::durable {

namespace {

constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kRandomChars = 6;
// 62^6 names: only a folder flooded with our own leftovers could exhaust this, and then an
// error beats spinning forever.
constexpr int kMaxDraws = 10'000;

std::string random_part() {
    // One generator per thread keeps concurrent saves from sharing state; a forked child may
    // repeat its parent's draws, which O_EXCL catches and a redraw fixes.
    thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    std::uniform_int_distribution<size_t> pick(0, kNameAlphabet.size() - 1);
    std::string out(kRandomChars, '\0');
    for (char& c : out) c = kNameAlphabet[pick(generator)];
    return out;
}

std::string join(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

// Set once the kernel has said it has no exclusive rename at all; the link fallback is then
// used directly for the rest of the process.
std::atomic<bool> g_exclusive_rename_missing{false};
std::atomic<bool> g_force_link_fallback{false};

int rename_exclusive(const char* from, const char* to) {
#if defined(__APPLE__)
    return renameatx_np(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCL) == 0 ? 0 : errno;
#elif defined(__linux__)
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 28)
#define MONTARO_HAVE_RENAMEAT2 1
#endif
#endif
#if defined(MONTARO_HAVE_RENAMEAT2)
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
#elif defined(SYS_renameat2)
    // Older C libraries lack the wrapper; the kernel call is the same.
    return syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
#else
    (void)from;
    (void)to;
    return ENOSYS;
#endif
#else
    (void)from;
    (void)to;
    return ENOSYS;
#endif
}

}  // namespace

int create_temp(const std::string& folder, std::string_view prefix, std::string_view suffix,
                TempFile& out) {
    if (folder.empty()) return ENOENT;  // never fall back to the working directory
    for (int attempt = 0; attempt < kMaxDraws; ++attempt) {
        std::string name(prefix);
        name += random_part();
        name += suffix;
        std::string path = join(folder, name);
        int fd;
        do {
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            out.fd = fd;
            out.path = std::move(path);
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

int write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int read_up_to(int fd, size_t limit, std::string& out) {
    // `out` is not cleared first: resizing a reused buffer then zero-fills only its growth.
    // Size the buffer from the file's length (plus one byte to notice growth) so a small file
    // does not pay for zeroing a limit-sized buffer.
    size_t capacity = limit;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
        static_cast<uint64_t>(st.st_size) < limit) {
        capacity = static_cast<size_t>(st.st_size) + 1;
    }
    out.resize(capacity);
    size_t got = 0;
    for (;;) {
        if (got == out.size()) {
            if (got >= limit) break;
            out.resize(std::min(limit, std::max<size_t>(out.size() * 2, 4096)));
        }
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.clear();
            return errno;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return 0;
}

int open_read(const std::string& path, int& fd) {
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? errno : 0;
}

void close_file(int& fd) {
    if (fd >= 0) {
        // POSIX leaves the descriptor state unspecified after EINTR here; retrying could close
        // a descriptor another thread just opened, so close exactly once.
        ::close(fd);
        fd = -1;
    }
}

int full_flush(int fd) {
#if defined(F_FULLFSYNC)
    // fsync alone leaves the data in the drive's cache on macOS; only this reaches the medium.
    while (::fcntl(fd, F_FULLFSYNC) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
#else
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
#endif
}

int flush_folder(const std::string& folder) {
    int fd;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    int err = 0;
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    close_file(fd);
    return err;
}

int publish_exclusive(const std::string& from, const std::string& to) {
    if (!g_exclusive_rename_missing.load(std::memory_order_relaxed) &&
        !g_force_link_fallback.load(std::memory_order_relaxed)) {
        int err = rename_exclusive(from.c_str(), to.c_str());
        if (err == 0) return 0;
        if (err == ENOSYS) {
            g_exclusive_rename_missing.store(true, std::memory_order_relaxed);
        } else if (err != EINVAL) {
            return err;
        }
    }
    // link() never replaces an existing name, so it keeps the same no-overwrite promise.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // The file is published under its final name at this point; a leftover temporary name
    // is only clutter, so a failed unlink does not turn the save into a failure.
    ::unlink(from.c_str());
    return 0;
}

int publish_replacing(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void discard(TempFile& file) {
    close_file(file.fd);
    if (!file.path.empty()) {
        ::unlink(file.path.c_str());
        file.path.clear();
    }
}

int make_folders(const std::string& folder) {
    if (folder.empty()) return ENOENT;
    // Walk the path one component at a time, creating what is missing (like mkdir -p).
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = folder.find('/', pos + 1);
        std::string part = folder.substr(0, pos);
        if (part.empty() || (part.size() == 1 && part[0] == '/')) continue;
        if (::mkdir(part.c_str(), 0777) != 0) {
            int err = errno;
            struct stat st;
            // An existing folder is fine whatever mkdir said (EEXIST, or EACCES on a parent
            // the process may not write to).
            if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                return err == EEXIST ? ENOTDIR : err;
            }
        }
    }
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return 0;
}

namespace testing {
void force_link_fallback(bool on) {
    g_force_link_fallback.store(on);
}
}  // namespace testing

}  // namespace montaro_timeline::durable
