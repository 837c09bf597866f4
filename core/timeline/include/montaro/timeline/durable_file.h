#pragma once
// Crash-safe file publishing: temporary files created exclusively next to their destination,
// flushed to the storage device, then published without replacing (or, for the journal, by
// replacing). Every platform-specific call of the engine's file handling lives behind these.
//
// Functions answer 0 on success or an errno value; callers map that to their own message.
// Descriptors are owned by `montaro::Fd`; functions that only use one take it as an int.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "montaro/base/fd.h"

namespace montaro_timeline::durable {

struct TempFile {
    montaro::Fd fd;    // open for reading and writing, close-on-exec
    std::string path;  // folder joined with the drawn name
};

// Creates "<folder>/<prefix><six random A-Z a-z 0-9><suffix>" with O_CREAT|O_EXCL and mode
// 0600, drawing a fresh name while the drawn one is taken.
int create_temp(const std::string& folder, std::string_view prefix, std::string_view suffix,
                TempFile& out);

// Writes every byte, retrying short writes and EINTR.
int write_all(int fd, const void* data, size_t size);

// Flushes a file to the storage device.
int full_flush(int fd);

// Opens the folder and flushes it, so a rename inside it is durable.
int flush_folder(const std::string& folder);

// Renames from -> to, failing with EEXIST when `to` exists; never replaces a file. Falls back
// to link + unlink where the file system or kernel cannot rename exclusively.
int publish_exclusive(const std::string& from, const std::string& to);

// Renames from -> to, replacing `to` atomically.
int publish_replacing(const std::string& from, const std::string& to);

// Closes the descriptor and removes the temporary file; for failure paths.
void discard(TempFile& file);

// A temporary file that is removed on every way out that did not publish it.
struct PendingTemp {
    TempFile file;
    bool published = false;  // set once the file is under its final name
    PendingTemp() = default;
    // The moved-from guard holds no file, so only the new owner removes it.
    PendingTemp(PendingTemp&& other) noexcept
        : file{std::move(other.file.fd), std::exchange(other.file.path, {})},
          published(other.published) {}
    PendingTemp& operator=(PendingTemp&&) = delete;
    ~PendingTemp() {
        if (!published) discard(file);
    }
};

// Opens a file for reading (close-on-exec), following symbolic links.
int open_read(const std::string& path, montaro::Fd& fd);

// Reads until end of file or until `limit` bytes are in `out`, retrying EINTR. `slack` more
// bytes of capacity are kept past the end, for readers that look a little beyond the text.
int read_up_to(int fd, size_t limit, std::string& out, size_t slack = 0);

// Creates the folder and its missing parents with mode 0777 before the umask.
int make_folders(const std::string& folder);

namespace testing {
// Skips the exclusive rename so tests can exercise the link-and-unlink path.
void force_link_fallback(bool on);

// Draws the random part of temporary names from `next` instead of the generator (nullptr
// restores the generator), so a test can make a drawn name collide with a planted file.
void draw_names_with(std::string (*next)());

// The steps of publishing, each recorded once it succeeded.
enum class Step { create, write, flush_file, rename, flush_folder };
struct Recorded {
    Step step;
    int fd = -1;         // create, write, flush_file
    std::string path;    // create: the file; rename: its old name; flush_folder: the folder
    std::string target;  // rename: the new name
    bool operator==(const Recorded&) const = default;
};
// Appends every step of this process to `into` until called with nullptr; single-threaded
// tests only.
void record_steps(std::vector<Recorded>* into);

// Records the steps taken while it lives.
struct StepRecorder {
    std::vector<Recorded> steps;
    StepRecorder() { record_steps(&steps); }
    ~StepRecorder() { record_steps(nullptr); }
    StepRecorder(const StepRecorder&) = delete;
    StepRecorder& operator=(const StepRecorder&) = delete;
};
}  // namespace testing

}  // namespace montaro_timeline::durable
