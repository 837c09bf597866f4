#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/descriptor.h"

struct AVFormatContext;
struct AVIOContext;

namespace montaro::host {

struct SourceFile;

// The containers the engine reads: pictures from the first list, sound from the second.
inline constexpr auto kPictureFormats = "mov,matroska,webm";
inline constexpr auto kSoundFormats = "wav,mp3,aac,mov,matroska,webm,ogg";
// The largest single allocation FFmpeg's libraries may make, as the engine's helpers are run.
inline constexpr std::size_t kLargestAllocation = 134217728;

// A user's file opened by FFmpeg's libraries in this process; the one way that is done. The
// file is read through its own descriptor by a reader of ours, so FFmpeg is never given a name:
// no protocol is reached, and a demuxer that asks for another file or address (a playlist, a
// reference) is refused. Only `formats` are taken. Every read and every step of the open looks
// at `stop`, so an owner that lets go is never kept waiting by a slow file.
class MediaInput {
  public:
    // The container of `source` opened and its header read; null when `source` is not an open
    // regular file, its container is not one of `formats` or cannot be read, or `stop` was set.
    // `stop` must outlive the input.
    static std::unique_ptr<MediaInput> open(const SourceFile& source, const char* formats,
                                            const std::atomic<bool>& stop);
    ~MediaInput();
    MediaInput(const MediaInput&) = delete;
    MediaInput& operator=(const MediaInput&) = delete;

    AVFormatContext* format() const { return _format; }

  private:
    struct Reader {
        Descriptor file;
        std::int64_t size = 0;
        std::int64_t at = 0;
        const std::atomic<bool>* stop = nullptr;
    };

    MediaInput() = default;
    static int _read(void* opaque, std::uint8_t* buffer, int length);
    static std::int64_t _seek(void* opaque, std::int64_t offset, int whence);

    Reader _reader;
    AVIOContext* _io = nullptr;
    AVFormatContext* _format = nullptr;
};

}  // namespace montaro::host
