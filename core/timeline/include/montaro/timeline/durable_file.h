#pragma once
// Crash-safe file publishing: temporary files created exclusively next to their destination,
// flushed to the storage device, then published without replacing (or, for the journal, by
// replacing). Every platform-specific call of the engine's file handling lives behind these.
//
// Functions answer 0 on success or an errno value; callers map that to their own message.

#include <cstddef>
#include <string>
#include <string_view>

namespace montaro_timeline::durable {

struct TempFile {
    int fd = -1;       // open for reading and writing, close-on-exec
    std::string path;  // folder joined with the drawn name
};

// Creates "<folder>/<prefix><six random A-Z a-z 0-9><suffix>" with O_CREAT|O_EXCL and mode
// 0600, drawing a fresh name while the drawn one is taken.
int create_temp(const std::string& folder, std::string_view prefix, std::string_view suffix,
                TempFile& out);

// Writes every byte, retrying short writes and EINTR.
int write_all(int fd, const void* data, size_t size);

// Flushes a file to the storage device (the full flush where the platform has one).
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

// Opens a file for reading (close-on-exec), following symbolic links.
int open_read(const std::string& path, int& fd);

// Reads until end of file or until `limit` bytes are in `out`, retrying EINTR.
int read_up_to(int fd, size_t limit, std::string& out);

// Closes the descriptor once (never retried) and sets it to -1.
void close_file(int& fd);

// Creates the folder and its missing parents with mode 0777 before the umask.
int make_folders(const std::string& folder);

namespace testing {
// Skips the exclusive rename so tests can exercise the link-and-unlink path.
void force_link_fallback(bool on);
}  // namespace testing

}  // namespace montaro_timeline::durable
