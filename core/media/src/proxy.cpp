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
#include <filesystem>
#include <memory>
#include <thread>

#include "montaro/base/number_text.h"
#include "montaro/base/path.h"
#include "montaro/media/helper_spelling.h"
#include "montaro/media/work_file.h"
#include "montaro/timeline/durable_file.h"

namespace montaro_media::proxy {

namespace durable = montaro_timeline::durable;

// Held by both generate and remove, so two jobs never run together and a proxy is not deleted
// during a job. It also makes the clean-up in scan_cache possible, as no other job can own a work
// file then.
TryLock PROXY_WORKER;

namespace {

constexpr std::string_view kGenerateBusy = "Another proxy job is running.";
constexpr std::string_view kRemoveBusy = "Cancel the active proxy job before deleting it.";
constexpr std::string_view kUnavailable = "The source video is unavailable.";
constexpr std::string_view kSourceChanged = "The source changed while generating its proxy.";
// Must not begin with "proxy-v", or scan_cache would have to tell unfinished files from cached
// ones by other means.
constexpr std::string_view kWorkPrefix = ".proxy-work-";

template <typename T>
void put_le(std::string& out, T value) {
    // Shifting instead of copying memory gives the same bytes on any host. Negative values become
    // two's complement, so an int64_t of -1 adds eight 0xff bytes.
    auto v = static_cast<uint64_t>(value);
    for (size_t i = 0; i < sizeof(T); ++i) {
        out += static_cast<char>(v & 0xff);
        v >>= 8;
    }
}

// b must be 1 to 63, since a shift by 64 is undefined.
uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

}  // namespace

// SipHash with one round per 8-byte word and three at the end. Cache file names are built from the
// result, so any change to the constants, rotations or round counts makes existing proxies
// impossible to find.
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
        // Reads from the highest byte down, which builds a little-endian word on any host without
        // an unaligned load.
        for (int k = 7; k >= 0; --k) m = (m << 8) | p[i + static_cast<size_t>(k)];
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The last word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes
    // below it. Inputs that differ only in trailing zero bytes therefore still hash differently.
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

// Spellings that differ only in repeated slashes or inner "." parts give the same bytes:
// "/a//b/./c" equals "/a/b/c". A ".." is kept as it is, and links are not resolved.
std::string cache_key_bytes(std::string_view source_path, const SourceIdentity& id) {
    std::string out;
    uint64_t counter = 0;
    size_t begin = 0;
    bool after_slash = false;
    // Components as the path names them: empty ones and "." after a separator feed nothing.
    for (size_t i = 0; i <= source_path.size(); ++i) {
        // The loop runs one step past the end so that the last component is closed without a
        // trailing slash.
        if (i < source_path.size() && source_path[i] != '/') continue;
        const std::string_view component = source_path.substr(begin, i - begin);
        if (!component.empty() && !(after_slash && component == ".")) {
            out += component;
            // Joining drops the separators, so "/ab/c" and "/a/bc" both append "abc". The counter
            // keeps them apart by adding each length and rotating right by two: the lengths 2, 1
            // and 1, 2 end in different values.
            counter = counter + component.size();
            counter = (counter >> 2) | (counter << 62);
        }
        begin = i + 1;
        after_slash = true;
    }
    // The order and width of these fields are part of the hash input, so changing either renames
    // every proxy.
    put_le(out, counter);
    put_le(out, id.size);
    put_le(out, id.mtime_sec);
    put_le(out, id.mtime_nsec);
    put_le(out, id.device);
    put_le(out, id.inode);
    return out;
}

// Writes the hash as 16 hex digits, highest first and with leading zeros, so names have a fixed
// length. The name must keep starting with "proxy-v", which is how scan_cache finds the files to
// count.
std::string cache_name(std::string_view source_path, const SourceIdentity& id) {
    static constexpr char hex[] = "0123456789abcdef";
    uint64_t h = siphash13(cache_key_bytes(source_path, id));
    std::string name = "proxy-v2-";
    for (int shift = 60; shift >= 0; shift -= 4) name += hex[(h >> shift) & 0xf];
    name += ".mp4";
    return name;
}

// Returns a box to fit the picture into, not its final size. 3840x2160 gets 1280x720, 7680x4320
// gets 1920x1080, and upright 2160x3840 gets 720x1280. A square picture gets the landscape box.
PictureSize picture_size(uint32_t width, uint32_t height) {
    const bool big = std::max(width, height) >= 7680;
    const uint32_t long_side = big ? 1920 : 1280;
    const uint32_t short_side = big ? 1080 : 720;
    if (height > width) return {short_side, long_side};
    return {long_side, short_side};
}

Result<std::string> cache_path(const std::string& folder, const std::string& source,
                               const struct stat& metadata) {
    // Checked before the cast below, which would turn a negative value into a large valid-looking
    // one.
    if (metadata.st_mtim.tv_nsec < 0 || metadata.st_mtim.tv_nsec >= 1000000000) {
        return montaro::fail("Could not read the source modification time.");
    }
    SourceIdentity id;
    id.size = static_cast<uint64_t>(metadata.st_size);
    id.mtime_sec = static_cast<int64_t>(metadata.st_mtim.tv_sec);
    id.mtime_nsec = static_cast<uint32_t>(metadata.st_mtim.tv_nsec);
    id.device = static_cast<int64_t>(metadata.st_dev);
    id.inode = static_cast<uint64_t>(metadata.st_ino);
    return montaro::join_path(folder, cache_name(source, id));
}

// A missing source is an error, while a missing proxy is an empty answer. A directory or other
// non-regular file under the proxy's name counts as missing.
Result<std::optional<std::string>> existing(const std::string& folder, const std::string& source) {
    struct stat st;
    if (::stat(source.c_str(), &st) != 0) return montaro::fail(std::string(kUnavailable));
    MONTARO_TRY_ASSIGN(std::string path, cache_path(folder, source, st));
    struct stat target;
    if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
        return std::optional<std::string>(std::move(path));
    }
    return std::optional<std::string>();
}

// The name comes from the source's current stat, so the source must still exist and be unchanged
// for its proxy to be found. Having nothing to delete counts as success.
Status remove(const std::string& folder, const std::string& source) {
    MONTARO_TRY_ASSIGN(const auto guard, take(PROXY_WORKER, kRemoveBusy));
    MONTARO_TRY_ASSIGN(const auto found, existing(folder, source));
    if (!found) return montaro::ok();
    if (::unlink(found->c_str()) != 0)
        return montaro::fail("Could not delete the cached proxy.");
    return montaro::ok();
}

// Polls the child and the job in turn. True means the child succeeded, false means the job was
// cancelled, and anything else is an error.
Result<bool> wait(Child& child, const Job& job) {
    bool told_paused = false;
    for (;;) {
        const uint8_t state = job.state();
        // Tested before the poll, so a cancel wins even when the child has just finished.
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
        // Signals are sent only when the wish changes. A pause that is lifted again between two
        // rounds sends nothing.
        if (want_paused != told_paused) {
            // kill() treats zero and negative ids as process groups, so such an id must never
            // reach it.
            if (child.pid() < 1) {
                child.kill_and_reap();
                return montaro::fail("Could not identify the media worker.");
            }
            // ESRCH means the process has already gone; a later poll reports how it ended.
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

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Sums the cache's entries and removes work files left by interrupted runs.
Result<uint64_t> scan_cache(const std::string& folder) {
    std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
    if (!dir) return montaro::fail("Could not read the proxy cache.");
    uint64_t used = 0;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is reset each round because the calls below may set it.
        errno = 0;
        struct dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return montaro::fail("Could not read a proxy cache entry.");
            break;
        }
        const std::string_view name = entry->d_name;
        // Deleting these is right only while the caller holds PROXY_WORKER and has not yet created
        // its own work file.
        if (name.starts_with(kWorkPrefix)) {
            (void)::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
        } else if (name.starts_with("proxy-v")) {
            struct stat st;
            // A link is measured as itself, not as the file it points to.
            if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return montaro::fail("Could not inspect the proxy cache.");
            }
            const auto size = static_cast<uint64_t>(st.st_size);
            // The sum stops at the maximum instead of wrapping, since a wrapped total would make a
            // full cache look empty.
            used = size > UINT64_MAX - used ? UINT64_MAX : used + size;
        }
    }
    return used;
}

// The cache folder, made when missing, and the room its budget leaves for one more proxy.
Result<uint64_t> cache_room(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    struct stat folder_stat;
    if (ec || ::stat(folder.c_str(), &folder_stat) != 0 || !S_ISDIR(folder_stat.st_mode)) {
        return montaro::fail("Could not create the proxy cache.");
    }
    MONTARO_TRY_ASSIGN(const uint64_t used, scan_cache(folder));
    // The comparison comes first because the unsigned subtraction would wrap once the cache is
    // over budget.
    const uint64_t left = used >= kCacheBudget ? 0 : kCacheBudget - used;
    if (left < kMinimumLeft) {
        return montaro::fail("The proxy cache is full. Delete an unused proxy first.");
    }
    return left;
}

// The helper run that writes the proxy of `source` to `work`, at most `left` bytes.
Result<Command> proxy_command(const std::string& helpers, const Fd& source, const Metadata& meta,
                              uint64_t left, const WorkFile& work) {
    const PictureSize size = picture_size(meta.width, meta.height);
    // These codecs are copied into the MP4 unchanged. Others, and audio with no codec name, are
    // re-encoded to AAC.
    const bool copy_audio =
        meta.audio_codec == "aac" || meta.audio_codec == "mp3" || meta.audio_codec == "alac";
    Fd dup = duplicate(source.get());
    if (!dup.valid()) return montaro::fail("Could not reopen the source video.");
    MONTARO_TRY_ASSIGN(Command command, decoder(helpers, std::move(dup), 0));
    // Fitting a picture into the box can give odd sides, but yuv420p halves its colour planes both
    // ways, hence the rounding to multiples of two.
    std::string filter = "scale=" + montaro::decimal(size.width) + ":" +
                         montaro::decimal(size.height) +
                         ":force_original_aspect_ratio=decrease:force_divisible_by=2,"
                         "format=yuv420p";
    // The "?" makes audio optional, so a silent video does not fail the run.
    command.add({"-map", "0:V:0", "-map", "0:a:0?", "-sn", "-dn", "-vf"});
    command.add(filter);
    // Passthrough keeps the source's frame timing instead of forcing a constant rate. A key frame
    // at least every 12 frames keeps seeking in the proxy quick.
    command.add({"-fps_mode", "passthrough", "-enc_time_base", "1:60000", "-c:v", "mpeg4", "-q:v",
                 "5", "-threads", "1", "-g", "12"});
    if (copy_audio) {
        command.add({"-c:a", "copy"});
    } else {
        command.add({"-c:a", "aac", "-b:a", "128k"});
    }
    // At the -fs limit ffmpeg stops writing but does not report a failure, so a cut-off file has
    // to be caught by check_proxy.
    command.add({"-map_metadata", "-1", "-map_chapters", "-1", "-fs"});
    command.add(montaro::decimal(left));
    spelling::add_stdout_output(command.args, "mp4");

    command.output = work.reopen(O_RDWR);
    if (!command.output.valid()) return montaro::fail("Could not open the temporary proxy.");
    return command;
}

// The written proxy fits the room it had and keeps the source's duration.
Status check_proxy(const std::string& helpers, const WorkFile& work, const Metadata& source,
                   uint64_t left) {
    const Fd check = work.reopen(O_RDONLY);
    if (!check.valid()) return montaro::fail("Could not check the generated proxy.");
    MONTARO_TRY_ASSIGN(const Metadata proxy_meta, probe(helpers, check));
    struct stat proxy_stat;
    if (::fstat(check.get(), &proxy_stat) != 0) {
        return montaro::fail("Could not check the proxy size.");
    }
    const auto proxy_size = static_cast<uint64_t>(proxy_stat.st_size);
    const uint64_t a = proxy_meta.duration_ms;
    const uint64_t b = source.duration_ms;
    // The larger duration is always the one subtracted from, as the values are unsigned. For a
    // 60000 ms source, 59900 passes and 59899 fails, which is how a file cut short by -fs is
    // noticed.
    if (proxy_size > left || (a > b ? a - b : b - a) > 100) {
        return montaro::fail(
            "The proxy exceeded the cache budget or did not preserve the source duration.");
    }
    return montaro::ok();
}

// The source still has the identity that named `target`.
Status source_unchanged(const std::string& folder, const std::string& source,
                        const std::string& target) {
    // Looks the path up afresh instead of using the open descriptor. A file swapped in under the
    // same path has another inode, and an edited one another size or time, so either gives a
    // different name.
    struct stat again;
    if (::stat(source.c_str(), &again) != 0) return montaro::fail(std::string(kSourceChanged));
    MONTARO_TRY_ASSIGN(const std::string again_path, cache_path(folder, source, again));
    if (again_path != target) return montaro::fail(std::string(kSourceChanged));
    return montaro::ok();
}

}  // namespace

// An empty answer means that no proxy was made, either because the longer side is under 3840 or
// because the job was cancelled. An existing proxy is returned without encoding.
Result<std::optional<std::string>> generate(const std::string& helpers, const std::string& folder,
                                            const std::string& source, const Job& job) {
    using Answer = std::optional<std::string>;
    MONTARO_TRY_ASSIGN(const auto guard, take(PROXY_WORKER, kGenerateBusy));
    MONTARO_TRY_ASSIGN(const Fd file, open_source(source));
    MONTARO_TRY_ASSIGN(const Metadata meta, probe(helpers, file));
    if (std::max(meta.width, meta.height) < 3840) return Answer();

    struct stat source_stat;
    // Taken from the open descriptor, so the name belongs to the file that is actually read.
    if (::fstat(file.get(), &source_stat) != 0) {
        return montaro::fail("Could not inspect the source file.");
    }
    MONTARO_TRY_ASSIGN(std::string target, cache_path(folder, source, source_stat));
    struct stat target_stat;
    if (::stat(target.c_str(), &target_stat) == 0 && S_ISREG(target_stat.st_mode)) {
        return Answer(std::move(target));
    }
    // Must run before the work file is created, because its scan deletes every file with the work
    // prefix.
    MONTARO_TRY_ASSIGN(const uint64_t left, cache_room(folder));
    if (job.state() == Job::kCancelled) return Answer();

    auto work = WorkFile::create(folder, kWorkPrefix);
    if (!work) return montaro::fail("Could not create a temporary proxy.");
    MONTARO_TRY_ASSIGN(Command command, proxy_command(helpers, file, meta, left, *work));
    MONTARO_TRY_ASSIGN(Child child, start(std::move(command), "Could not start the proxy worker."));
    MONTARO_TRY_ASSIGN(const bool completed, wait(child, job));
    if (!completed) return Answer();

    // Both checks come before publishing, so the final name appears only on a proxy that passed
    // them.
    MONTARO_TRY(check_proxy(helpers, *work, meta, left));
    MONTARO_TRY(source_unchanged(folder, source, target));
    // The last point at which a cancel is honoured; a later one still yields the finished proxy.
    if (job.state() == Job::kCancelled) return Answer();
    // The data is flushed before it gets its final name, since existing() accepts any regular file
    // found there and would not notice lost contents after a crash.
    if (durable::full_flush(work->fd()) != 0) {
        return montaro::fail("Could not flush the generated proxy.");
    }
    if (work->publish(target) != 0) return montaro::fail("Could not publish the generated proxy.");
    return Answer(std::move(target));
}

}  // namespace montaro_media::proxy
