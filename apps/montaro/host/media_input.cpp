#include "host/media_input.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "host/source_file.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace montaro::host {

namespace {

constexpr int kReadBuffer = 64 * 1024;
// How much of a file is read, and how much of its time, to learn its streams: the engine's
// helpers read as much.
constexpr auto kProbeSize = "5000000";
constexpr auto kAnalyzeDuration = "5000000";

// Both hold for the whole process and are set before the first file is opened here: the
// allocation limit, and silence, since the app writes nothing to the terminal and what FFmpeg
// says of a user's file (a refused playlist, an unreadable stream) reaches the user as a failure.
void limitAllocations() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_max_alloc(kLargestAllocation);
        av_log_set_level(AV_LOG_QUIET);
    });
}

int refuseOtherFiles(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

int interrupted(void* stop) {
    return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

}  // namespace

std::unique_ptr<MediaInput> MediaInput::open(const SourceFile& source, const char* formats,
                                             const std::atomic<bool>& stop) {
    limitAllocations();
    std::unique_ptr<MediaInput> input(new MediaInput);
    // A descriptor of its own, read at offsets of its own: the caller's stays where it was.
    input->_reader = {duplicate(source.file), source.identity.size, 0, &stop};
    if (!input->_reader.file.valid() || stop) return nullptr;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBuffer));
    if (buffer == nullptr) return nullptr;
    input->_io = avio_alloc_context(buffer, kReadBuffer, 0, &input->_reader, &MediaInput::_read,
                                    nullptr, &MediaInput::_seek);
    if (input->_io == nullptr) {
        av_free(buffer);
        return nullptr;
    }
    AVFormatContext* format = avformat_alloc_context();
    if (format == nullptr) return nullptr;
    format->pb = input->_io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->io_open = &refuseOtherFiles;
    format->format_whitelist = av_strdup(formats);
    format->interrupt_callback.callback = &interrupted;
    format->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(&stop);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "probesize", kProbeSize, 0);
    av_dict_set(&options, "analyzeduration", kAnalyzeDuration, 0);
    // A failed open frees the context (not our reader).
    const int opened = avformat_open_input(&format, nullptr, nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) return nullptr;
    input->_format = format;
    return input;
}

MediaInput::~MediaInput() {
    avformat_close_input(&_format);
    if (_io != nullptr) av_freep(&_io->buffer);
    avio_context_free(&_io);
}

int MediaInput::_read(void* opaque, std::uint8_t* buffer, int length) {
    auto* reader = static_cast<Reader*>(opaque);
    if (*reader->stop) return AVERROR_EXIT;
    ssize_t got;
    do {
        got = ::pread(reader->file.get(), buffer, static_cast<std::size_t>(length), reader->at);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return AVERROR(EIO);
    if (got == 0) return AVERROR_EOF;
    reader->at += got;
    return static_cast<int>(got);
}

std::int64_t MediaInput::_seek(void* opaque, std::int64_t offset, int whence) {
    auto* reader = static_cast<Reader*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return reader->size;
        case SEEK_SET:
            reader->at = offset;
            break;
        case SEEK_CUR:
            reader->at += offset;
            break;
        case SEEK_END:
            reader->at = reader->size + offset;
            break;
        default:
            return AVERROR(EINVAL);
    }
    return reader->at;
}

}  // namespace montaro::host
