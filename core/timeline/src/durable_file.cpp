#include "montaro/timeline/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

#include "montaro/base/path.h"

namespace montaro_timeline::durable {

namespace {

constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kRandomChars = 6;
// 62^6 names: only a folder flooded with our own leftovers could exhaust this, and then an
// error beats spinning forever.
constexpr int kMaxDraws = 10'000;

std::atomic<std::string (*)()> g_name_source{nullptr};
std::atomic<std::vector<testing::Recorded>*> g_recorded{nullptr};

void record(testing::Recorded step) {
    if (auto* into = g_recorded.load(std::memory_order_relaxed)) into->push_back(std::move(step));
}

std::string random_part() {
    if (auto next = g_name_source.load(std::memory_order_relaxed)) return next();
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

// Set once the kernel has said it has no exclusive rename at all; the link fallback is then
// used directly for the rest of the process.
std::atomic<bool> g_exclusive_rename_missing{false};
std::atomic<bool> g_force_link_fallback{false};

int rename_exclusive(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int open_retrying(const char* path, int flags, mode_t mode, montaro::Fd& fd) {
    int raw;
    do {
        raw = ::open(path, flags, mode);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return errno;
    fd.reset(raw);
    return 0;
}

int fsync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

int create_temp(const std::string& folder, std::string_view prefix, std::string_view suffix,
                TempFile& out) {
    if (folder.empty()) return ENOENT;  // never fall back to the working directory
    for (int attempt = 0; attempt < kMaxDraws; ++attempt) {
        std::string name(prefix);
        name += random_part();
        name += suffix;
        std::string path = montaro::join_path(folder, name);
        montaro::Fd fd;
        const int err =
            open_retrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600, fd);
        if (err == EEXIST) continue;
        if (err != 0) return err;
        record({testing::Step::create, fd.get(), path, {}});
        out.fd = std::move(fd);
        out.path = std::move(path);
        return 0;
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
    record({testing::Step::write, fd, {}, {}});
    return 0;
}

int read_up_to(int fd, size_t limit, std::string& out, size_t slack) {
    // `out` is not cleared first: resizing a reused buffer then zero-fills only its growth.
    // Size the buffer from the file's length (plus one byte to notice growth) so a small file
    // does not pay for zeroing a limit-sized buffer.
    size_t capacity = limit;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
        static_cast<uint64_t>(st.st_size) < limit) {
        capacity = static_cast<size_t>(st.st_size) + 1;
    }
    out.reserve(capacity + slack);
    out.resize(capacity);
    size_t got = 0;
    for (;;) {
        if (got == out.size()) {
            if (got >= limit) break;
            const size_t grown = std::min(limit, std::max<size_t>(out.size() * 2, 4096));
            out.reserve(grown + slack);
            out.resize(grown);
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

int open_read(const std::string& path, montaro::Fd& fd) {
    return open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC, 0, fd);
}

int full_flush(int fd) {
    if (const int err = fsync_retrying(fd); err != 0) return err;
    record({testing::Step::flush_file, fd, {}, {}});
    return 0;
}

int flush_folder(const std::string& folder) {
    montaro::Fd fd;
    if (const int err = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, fd);
        err != 0) {
        return err;
    }
    if (const int err = fsync_retrying(fd.get()); err != 0) return err;
    record({testing::Step::flush_folder, -1, folder, {}});
    return 0;
}

int publish_exclusive(const std::string& from, const std::string& to) {
    if (!g_exclusive_rename_missing.load(std::memory_order_relaxed) &&
        !g_force_link_fallback.load(std::memory_order_relaxed)) {
        int err = rename_exclusive(from.c_str(), to.c_str());
        if (err == 0) {
            record({testing::Step::rename, -1, from, to});
            return 0;
        }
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
    record({testing::Step::rename, -1, from, to});
    return 0;
}

int publish_replacing(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno;
    record({testing::Step::rename, -1, from, to});
    return 0;
}

void discard(TempFile& file) {
    file.fd.reset();
    if (!file.path.empty()) {
        ::unlink(file.path.c_str());
        file.path.clear();
    }
}

int make_folders(const std::string& folder) {
    if (folder.empty()) return ENOENT;
    struct stat st;
    // The folder is there on every call but the first: one look instead of a walk.
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    // Walk the path one component at a time, creating what is missing (like mkdir -p).
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = folder.find('/', pos + 1);
        std::string part = folder.substr(0, pos);
        if (part.empty() || (part.size() == 1 && part[0] == '/')) continue;
        if (::mkdir(part.c_str(), 0777) != 0) {
            int err = errno;
            // An existing folder is fine whatever mkdir said (EEXIST, or EACCES on a parent
            // the process may not write to).
            if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                return err == EEXIST ? ENOTDIR : err;
            }
        }
    }
    if (::stat(folder.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return 0;
}

namespace testing {
void force_link_fallback(bool on) {
    g_force_link_fallback.store(on);
}
void draw_names_with(std::string (*next)()) {
    g_name_source.store(next);
}
void record_steps(std::vector<Recorded>* into) {
    g_recorded.store(into);
}
}  // namespace testing

}  // namespace montaro_timeline::durable
