// The proxy cache: names derived from the source's identity, a 2 GiB budget, and generation
// under PROXY_WORKER through a job that can be paused, resumed and cancelled.

#include "montaro/media/proxy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <thread>

#include "montaro/media/helper_spelling.h"
#include "montaro/timeline/durable_file.h"

namespace montaro_media::proxy {

namespace durable = montaro_timeline::durable;

TryLock PROXY_WORKER;

namespace {

constexpr std::string_view kGenerateBusy = "Another proxy job is running.";
constexpr std::string_view kRemoveBusy = "Cancel the active proxy job before deleting it.";
constexpr std::string_view kUnavailable = "The source video is unavailable.";
constexpr std::string_view kSourceChanged = "The source changed while generating its proxy.";
constexpr std::string_view kWorkPrefix = ".proxy-work-";

template <typename T>
void put_le(std::string& out, T value) {
    auto v = static_cast<uint64_t>(value);
    for (size_t i = 0; i < sizeof(T); ++i) {
        out += static_cast<char>(v & 0xff);
        v >>= 8;
    }
}

uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

std::string join(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

std::string decimal(uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Removes the temporary proxy on every path that does not publish it.
struct WorkFile {
    durable::TempFile file;
    bool published = false;
    ~WorkFile() {
        if (file.fd < 0 && file.path.empty()) return;
        if (published) {
            ::close(file.fd);
        } else {
            durable::discard(file);
        }
    }
};

}  // namespace

uint64_t siphash13(std::string_view bytes) {
    uint64_t v0 = 0x736f6d6570736575ull;
    uint64_t v1 = 0x646f72616e646f6dull;
    uint64_t v2 = 0x6c7967656e657261ull;
    uint64_t v3 = 0x7465646279746573ull;
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    const size_t n = bytes.size();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t m = 0;
        for (int k = 7; k >= 0; --k) m = (m << 8) | p[i + static_cast<size_t>(k)];
        v3 ^= m;
        round();
        v0 ^= m;
    }
    uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
    for (size_t k = 0; i + k < n; ++k) last |= static_cast<uint64_t>(p[i + k]) << (8 * k);
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

std::string cache_key_bytes(std::string_view source_path, const SourceIdentity& id) {
    std::string out;
    uint64_t counter = 0;
    size_t begin = 0;
    bool after_slash = false;
    // Components as the path names them: empty ones and "." after a separator feed nothing.
    for (size_t i = 0; i <= source_path.size(); ++i) {
        if (i < source_path.size() && source_path[i] != '/') continue;
        const std::string_view component = source_path.substr(begin, i - begin);
        if (!component.empty() && !(after_slash && component == ".")) {
            out += component;
            counter = counter + component.size();
            counter = (counter >> 2) | (counter << 62);
        }
        begin = i + 1;
        after_slash = true;
    }
    put_le(out, counter);
    put_le(out, id.size);
    put_le(out, id.mtime_sec);
    put_le(out, id.mtime_nsec);
    put_le(out, id.device);
    put_le(out, id.inode);
    return out;
}

std::string cache_name(std::string_view source_path, const SourceIdentity& id) {
    static constexpr char hex[] = "0123456789abcdef";
    uint64_t h = siphash13(cache_key_bytes(source_path, id));
    std::string name = "proxy-v2-";
    for (int shift = 60; shift >= 0; shift -= 4) name += hex[(h >> shift) & 0xf];
    name += ".mp4";
    return name;
}

PictureSize picture_size(uint32_t width, uint32_t height) {
    const bool big = std::max(width, height) >= 7680;
    const uint32_t long_side = big ? 1920 : 1280;
    const uint32_t short_side = big ? 1080 : 720;
    if (height > width) return {short_side, long_side};
    return {long_side, short_side};
}

Result<std::string> cache_path(const std::string& folder, const std::string& source,
                               const struct stat& metadata) {
    if (metadata.st_mtim.tv_nsec < 0 || metadata.st_mtim.tv_nsec >= 1000000000) {
        return montaro::fail("Could not read the source modification time.");
    }
    SourceIdentity id;
    id.size = static_cast<uint64_t>(metadata.st_size);
    id.mtime_sec = static_cast<int64_t>(metadata.st_mtim.tv_sec);
    id.mtime_nsec = static_cast<uint32_t>(metadata.st_mtim.tv_nsec);
    id.device = static_cast<int64_t>(metadata.st_dev);
    id.inode = static_cast<uint64_t>(metadata.st_ino);
    return join(folder, cache_name(source, id));
}

Result<std::optional<std::string>> existing(const std::string& folder, const std::string& source) {
    struct stat st;
    if (::stat(source.c_str(), &st) != 0) return montaro::fail(std::string(kUnavailable));
    auto path = cache_path(folder, source, st);
    if (!path) return montaro::fail(path.error());
    struct stat target;
    if (::stat(path->c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
        return std::optional<std::string>(std::move(*path));
    }
    return std::optional<std::string>();
}

Status remove(const std::string& folder, const std::string& source) {
    auto guard = take(PROXY_WORKER, kRemoveBusy);
    if (!guard) return montaro::fail(guard.error());
    auto found = existing(folder, source);
    if (!found) return montaro::fail(found.error());
    if (!*found) return montaro::ok();
    if (::unlink((*found)->c_str()) != 0)
        return montaro::fail("Could not delete the cached proxy.");
    return montaro::ok();
}

Result<bool> wait(Child& child, const Job& job) {
    bool told_paused = false;
    for (;;) {
        const uint8_t state = job.state();
        if (state == Job::kCancelled) {
            child.kill_and_reap();
            return false;
        }
        switch (child.poll()) {
            case Child::State::unknown:
                child.kill_and_reap();
                return montaro::fail("Could not wait for the media worker.");
            case Child::State::succeeded:
                return true;
            case Child::State::failed:
                return montaro::fail("The media worker could not encode this file.");
            case Child::State::running:
                break;
        }
        const bool want_paused = state == Job::kPaused;
        if (want_paused != told_paused) {
            if (child.pid() < 1) {
                child.kill_and_reap();
                return montaro::fail("Could not identify the media worker.");
            }
            if (::kill(child.pid(), want_paused ? SIGSTOP : SIGCONT) != 0 && errno != ESRCH) {
                child.kill_and_reap();
                return montaro::fail("Could not change the media worker state.");
            }
            told_paused = want_paused;
        }
        child.pause(std::chrono::milliseconds(40));
    }
}

namespace {

// Sums the cache's entries and removes work files left by interrupted runs.
Result<uint64_t> scan_cache(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return montaro::fail("Could not read the proxy cache.");
    uint64_t used = 0;
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                ::closedir(dir);
                return montaro::fail("Could not read a proxy cache entry.");
            }
            break;
        }
        const std::string_view name = entry->d_name;
        if (starts_with(name, kWorkPrefix)) {
            (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
        } else if (starts_with(name, "proxy-v")) {
            struct stat st;
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                ::closedir(dir);
                return montaro::fail("Could not inspect the proxy cache.");
            }
            const auto size = static_cast<uint64_t>(st.st_size);
            used = size > UINT64_MAX - used ? UINT64_MAX : used + size;
        }
    }
    ::closedir(dir);
    return used;
}

}  // namespace

Result<std::optional<std::string>> generate(const std::string& helpers, const std::string& folder,
                                            const std::string& source, const Job& job) {
    using Answer = std::optional<std::string>;
    auto guard = take(PROXY_WORKER, kGenerateBusy);
    if (!guard) return montaro::fail(guard.error());
    auto file = open_source(source);
    if (!file) return montaro::fail(file.error());
    auto meta = probe(helpers, *file);
    if (!meta) return montaro::fail(meta.error());
    if (std::max(meta->width, meta->height) < 3840) return Answer();

    struct stat source_stat;
    if (::fstat(file->get(), &source_stat) != 0) {
        return montaro::fail("Could not inspect the source file.");
    }
    auto target = cache_path(folder, source, source_stat);
    if (!target) return montaro::fail(target.error());
    struct stat target_stat;
    if (::stat(target->c_str(), &target_stat) == 0 && S_ISREG(target_stat.st_mode)) {
        return Answer(*target);
    }

    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    struct stat folder_stat;
    if (ec || ::stat(folder.c_str(), &folder_stat) != 0 || !S_ISDIR(folder_stat.st_mode)) {
        return montaro::fail("Could not create the proxy cache.");
    }
    auto used = scan_cache(folder);
    if (!used) return montaro::fail(used.error());
    const uint64_t left = *used >= kCacheBudget ? 0 : kCacheBudget - *used;
    if (left < kMinimumLeft) {
        return montaro::fail("The proxy cache is full. Delete an unused proxy first.");
    }
    if (job.state() == Job::kCancelled) return Answer();

    const PictureSize size = picture_size(meta->width, meta->height);
    WorkFile work;
    if (durable::create_temp(folder, kWorkPrefix, "", work.file) != 0) {
        work.file = {};
        return montaro::fail("Could not create a temporary proxy.");
    }
    const bool copy_audio =
        meta->audio_codec == "aac" || meta->audio_codec == "mp3" || meta->audio_codec == "alac";
    Fd dup = duplicate(file->get());
    if (!dup.valid()) return montaro::fail("Could not reopen the source video.");
    auto command = decoder(helpers, std::move(dup), 0);
    if (!command) return montaro::fail(command.error());
    std::string filter = "scale=" + decimal(size.width) + ":" + decimal(size.height) +
                         ":force_original_aspect_ratio=decrease:force_divisible_by=2,"
                         "format=yuv420p";
    command->add({"-map", "0:V:0", "-map", "0:a:0?", "-sn", "-dn", "-vf"});
    command->add(filter);
    command->add({"-fps_mode", "passthrough", "-enc_time_base", "1:60000", "-c:v", "mpeg4", "-q:v",
                  "5", "-threads", "1", "-g", "12"});
    if (copy_audio) {
        command->add({"-c:a", "copy"});
    } else {
        command->add({"-c:a", "aac", "-b:a", "128k"});
    }
    command->add({"-map_metadata", "-1", "-map_chapters", "-1", "-fs"});
    command->add(decimal(left));
    spelling::add_stdout_output(command->args, "mp4");

    Fd out(::open(work.file.path.c_str(), O_RDWR | O_CLOEXEC));
    if (!out.valid()) return montaro::fail("Could not open the temporary proxy.");
    command->output = std::move(out);
    auto child = start(std::move(*command), "Could not start the proxy worker.");
    if (!child) return montaro::fail(child.error());
    auto completed = wait(*child, job);
    if (!completed) return montaro::fail(completed.error());
    if (!*completed) return Answer();

    Fd check(::open(work.file.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!check.valid()) return montaro::fail("Could not check the generated proxy.");
    auto proxy_meta = probe(helpers, check);
    if (!proxy_meta) return montaro::fail(proxy_meta.error());
    struct stat proxy_stat;
    if (::fstat(check.get(), &proxy_stat) != 0) {
        return montaro::fail("Could not check the proxy size.");
    }
    const auto proxy_size = static_cast<uint64_t>(proxy_stat.st_size);
    const uint64_t a = proxy_meta->duration_ms;
    const uint64_t b = meta->duration_ms;
    if (proxy_size > left || (a > b ? a - b : b - a) > 100) {
        return montaro::fail(
            "The proxy exceeded the cache budget or did not preserve the source duration.");
    }
    struct stat again;
    if (::stat(source.c_str(), &again) != 0) return montaro::fail(std::string(kSourceChanged));
    auto again_path = cache_path(folder, source, again);
    if (!again_path) return montaro::fail(again_path.error());
    if (*again_path != *target) return montaro::fail(std::string(kSourceChanged));
    if (job.state() == Job::kCancelled) return Answer();
    if (durable::full_flush(work.file.fd) != 0) {
        return montaro::fail("Could not flush the generated proxy.");
    }
    if (durable::publish_exclusive(work.file.path, *target) != 0) {
        return montaro::fail("Could not publish the generated proxy.");
    }
    work.published = true;
    return Answer(*target);
}

}  // namespace montaro_media::proxy
