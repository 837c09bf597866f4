#include "host/clip_decoder.h"

#include "host/player_probe.h"

#include <QImage>
#include <QVideoFrameFormat>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "host/media_input.h"
#include "host/source_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace montaro::host {

namespace {

constexpr int kCodecThreads = 4;
// How much is kept decoded ahead of the time last asked for, and never more pictures than this.
constexpr std::int64_t kLeadUs = 300000;
constexpr std::size_t kMostQueued = 12;
// Pictures ahead that are always wanted, however far apart they lie (a frozen picture).
constexpr std::size_t kFewestAhead = 2;
// A decoder behind the clock jumps to a keyframe no further ahead of the clock than this: the
// picture before it stays up until the clock gets there.
constexpr std::int64_t kNearKeyframeUs = 1000000;
// A decoder behind the clock shows a late picture this often, so that the picture moves on
// while it catches up.
constexpr std::int64_t kLatePictureEveryUs = 150000;
// Without a shown size, pictures keep the source's size up to this.
constexpr QSize kLargest(1920, 1080);

// Packed 32-bit pixels as the raster painter draws them without conversion (0xffRRGGBB in a
// native-endian word), and the same layout as swscale and Qt Multimedia name it.
constexpr QImage::Format kImageFormat = QImage::Format_RGB32;
constexpr AVPixelFormat kScaledFormat = AV_PIX_FMT_RGB32;

// How a stored picture is turned to stand upright: ffmpeg's own reading of the display matrix
// (its helper turns the still frame and the export the same way), quarter and half turns only.
enum class Turn { none, clockwise, counterclockwise, half };

bool quarter(Turn turn) {
    return turn == Turn::clockwise || turn == Turn::counterclockwise;
}

Turn turnOf(const AVStream* stream) {
    const auto* matrix = reinterpret_cast<const std::int32_t*>(
        av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (matrix == nullptr) return Turn::none;
    double theta = -std::round(av_display_rotation_get(matrix));
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    if (std::fabs(theta - 90) < 1.0) return Turn::clockwise;
    if (std::fabs(theta - 180) < 1.0) return Turn::half;
    if (std::fabs(theta - 270) < 1.0) return Turn::counterclockwise;
    return Turn::none;
}

// Copies `source` (w x h words) into `target` turned upright.
void turnInto(Turn turn, const std::uint32_t* source, int w, int h, uchar* target, int stride) {
    const int tw = quarter(turn) ? h : w;
    const int th = quarter(turn) ? w : h;
    for (int y = 0; y < th; ++y) {
        auto* row =
            reinterpret_cast<std::uint32_t*>(target + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < tw; ++x) {
            int sx = x;
            int sy = y;
            if (turn == Turn::clockwise) {
                sx = y;
                sy = h - 1 - x;
            } else if (turn == Turn::counterclockwise) {
                sx = w - 1 - y;
                sy = x;
            } else if (turn == Turn::half) {
                sx = w - 1 - x;
                sy = h - 1 - y;
            }
            row[x] = source[static_cast<std::ptrdiff_t>(sy) * w + sx];
        }
    }
}

// The YUV matrix of a frame as ffmpeg's scale filter reads it (for the still frame and the
// export alike): the frame's own for every matrix swscale knows, BT.601 for the rest.
int matrixOf(const AVFrame* frame) {
    switch (frame->colorspace) {
        case AVCOL_SPC_BT709:
            return SWS_CS_ITU709;
        case AVCOL_SPC_FCC:
            return SWS_CS_FCC;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            return SWS_CS_ITU601;
        case AVCOL_SPC_SMPTE240M:
            return SWS_CS_SMPTE240M;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return SWS_CS_BT2020;
        default:
            return SWS_CS_DEFAULT;
    }
}

std::int64_t steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

struct ClipDecoder::Work {
    Clip clip;
    std::shared_ptr<std::atomic<int>> threads;
    std::shared_ptr<PlayerProbe> probe;

    // Shared with the owner, under `lock`.
    mutable std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<bool> stopFlag{false};
    Status status = Status::opening;
    std::deque<ClipPicture> queue;
    std::int64_t askedUs = 0;
    std::int64_t decodedUs = -1;
    std::optional<std::int64_t> skip;
    bool skipping = false;
    bool finished = false;
    QSize shownSize;
    bool resized = false;  // pictures already queued are to be made again at a new shown size
    std::atomic<bool> playing{false};  // following a running clock

    // The thread's own.
    std::unique_ptr<MediaInput> input;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwsContext* scaler = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* decoded = nullptr;
    AVFrame* held = nullptr;  // decoded, not yet converted: queued once its successor is known
    bool heldValid = false;
    bool pushNext = false;  // after a jump ahead: its first picture is shown, late or not
    bool catchingUp = false;      // behind the clock with no keyframe near ahead: decoding on
    std::int64_t pushedAtUs = 0;  // steady time of the last picture queued, 0: none since a seek
    int stream = -1;
    AVRational timeBase{1, 1};
    std::int64_t originUs = 0;  // the source's start
    Turn turn = Turn::none;
    bool draining = false;
    std::vector<std::uint32_t> scratch;
    // The decoded pictures behind those queued before the clock ran (a decoder readied before
    // its view), kept to make them again at the view's size once it is known.
    std::deque<std::pair<std::int64_t, AVFrame*>> sources;

    ~Work() { close(); }

    void run(std::int64_t fromUs);
    bool open(const QString& path);
    void close();
    bool seek(std::int64_t timeUs, bool backwards);
    std::optional<std::int64_t> keyframeFrom(std::int64_t timeUs) const;
    void catchUp(std::int64_t timeUs);
    void setCatchingUp(bool on);
    int next();
    void keep(std::int64_t timeUs);
    void push(AVFrame* frame, std::int64_t timeUs);
    QVideoFrame convert(AVFrame* frame);
    void refitQueue();
    bool wanted() const;
    bool stopped() const { return stopFlag.load(); }
    void finish();
    void forget(AVFrame*& kept) {
        av_frame_free(&kept);
        if (probe) --probe->framesKept;
    }
    // A test's stand-in for a slow machine: the picture decoded since `began` costs at least
    // the probe's price.
    void pay(std::int64_t began) const {
        const int costMs = probe ? probe->pictureCostMs.load() : 0;
        if (costMs <= 0) return;
        std::this_thread::sleep_for(
            std::chrono::microseconds(costMs * 1000 - (steadyUs() - began)));
    }
    std::int64_t timeOf(const AVFrame* frame) const {
        const std::int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE
                                     ? frame->best_effort_timestamp
                                     : frame->pts;
        if (pts == AV_NOPTS_VALUE) return 0;
        return av_rescale_q(pts, timeBase, AV_TIME_BASE_Q) - originUs;
    }
};

void ClipDecoder::Work::close() {
    av_frame_free(&held);
    av_frame_free(&decoded);
    av_packet_free(&packet);
    sws_freeContext(scaler);
    scaler = nullptr;
    for (auto& [time, frame] : sources) forget(frame);
    sources.clear();
    avcodec_free_context(&codec);
    format = nullptr;
    input.reset();
    stream = -1;
}

bool ClipDecoder::Work::open(const QString& path) {
    close();
    if (probe && probe->beforeOpen) probe->beforeOpen(path);
    input = MediaInput::open(openSourceFile(path), kPictureFormats, stopFlag);
    if (!input) return false;
    format = input->format();
    if (avformat_find_stream_info(format, nullptr) < 0) return false;
    for (unsigned k = 0; k < format->nb_streams; ++k) {
        AVStream* s = format->streams[k];
        const bool video = s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                           (s->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
        if (video && stream < 0) {
            stream = static_cast<int>(k);
        } else {
            s->discard = AVDISCARD_ALL;
        }
    }
    if (stream < 0) return false;
    AVStream* s = format->streams[stream];
    const AVCodec* decoder = avcodec_find_decoder(s->codecpar->codec_id);
    codec = decoder == nullptr ? nullptr : avcodec_alloc_context3(decoder);
    if (codec == nullptr || avcodec_parameters_to_context(codec, s->codecpar) < 0) return false;
    codec->thread_count = kCodecThreads;
    codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    codec->pkt_timebase = s->time_base;
    if (avcodec_open2(codec, decoder, nullptr) < 0) return false;
    packet = av_packet_alloc();
    decoded = av_frame_alloc();
    held = av_frame_alloc();
    if (packet == nullptr || decoded == nullptr || held == nullptr) return false;
    timeBase = s->time_base;
    originUs = format->start_time != AV_NOPTS_VALUE ? format->start_time : 0;
    turn = turnOf(s);
    return true;
}

// Backwards: to the keyframe at or before `timeUs`, so that every picture from there can be
// decoded. Forwards: to the keyframe at or after it.
bool ClipDecoder::Work::seek(std::int64_t timeUs, bool backwards) {
    const std::int64_t at = av_rescale_q(timeUs + originUs, AV_TIME_BASE_Q, timeBase);
    const int done = backwards ? avformat_seek_file(format, stream, INT64_MIN, at, at, 0)
                               : avformat_seek_file(format, stream, at, at, INT64_MAX, 0);
    if (done < 0) return false;
    avcodec_flush_buffers(codec);
    av_frame_unref(held);
    heldValid = false;
    draining = false;
    pushedAtUs = 0;
    setCatchingUp(false);
    return true;
}

// The time of the first keyframe at or after `timeUs` that the demuxer's index knows of.
std::optional<std::int64_t> ClipDecoder::Work::keyframeFrom(std::int64_t timeUs) const {
    AVStream* s = format->streams[stream];
    const std::int64_t at = av_rescale_q(timeUs + originUs, AV_TIME_BASE_Q, timeBase);
    const AVIndexEntry* entry = avformat_index_get_entry_from_timestamp(s, at, 0);
    if (entry == nullptr) return std::nullopt;
    return av_rescale_q(entry->timestamp, timeBase, AV_TIME_BASE_Q) - originUs;
}

// Behind the clock at `timeUs`. With a keyframe just ahead in the clip, the decoder jumps to
// it. Otherwise it decodes on from where it is, leaving out the pictures nothing refers to and
// converting only a late picture now and then, until it is level with the clock: going back to
// the keyframe before the clock would decode again what is decoded already (all of it from the
// start on a clip with one keyframe), and a seek with no keyframe ahead leaves the reader at the
// end of the file.
void ClipDecoder::Work::catchUp(std::int64_t timeUs) {
    const auto keyframe = keyframeFrom(timeUs);
    if (keyframe && *keyframe - timeUs <= kNearKeyframeUs && *keyframe < clip.outMs * 1000 &&
        seek(timeUs, false)) {
        pushNext = true;
        std::lock_guard guard(lock);
        finished = false;
        return;
    }
    setCatchingUp(true);
}

void ClipDecoder::Work::setCatchingUp(bool on) {
    if (catchingUp == on) return;
    catchingUp = on;
    codec->skip_frame = on ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
}

// The next decoded picture into `decoded`: 0, AVERROR_EOF at the end, or another error.
int ClipDecoder::Work::next() {
    for (;;) {
        if (stopped()) return AVERROR_EXIT;
        const int received = avcodec_receive_frame(codec, decoded);
        if (received != AVERROR(EAGAIN)) return received;
        if (draining) return AVERROR_EOF;
        const int read = av_read_frame(format, packet);
        if (read < 0) {
            if (read == AVERROR_EXIT) return read;
            // The end, or what cannot be read past: the pictures decoded so far are the clip's.
            draining = true;
            avcodec_send_packet(codec, nullptr);
            continue;
        }
        if (packet->stream_index == stream) {
            // A damaged packet is skipped; the decoder goes on with the next.
            avcodec_send_packet(codec, packet);
        }
        av_packet_unref(packet);
    }
}

bool ClipDecoder::Work::wanted() const {
    std::size_t ahead = 0;
    for (const ClipPicture& picture : queue) {
        if (picture.timeUs > askedUs) ++ahead;
    }
    if (ahead < kFewestAhead) return true;
    return queue.size() < kMostQueued && queue.back().timeUs - askedUs < kLeadUs;
}

QVideoFrame ClipDecoder::Work::convert(AVFrame* frame) {
    AVRational sar = av_guess_sample_aspect_ratio(format, format->streams[stream], frame);
    const double pixel = sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0;
    QSize upright(std::max(1, static_cast<int>(std::lround(frame->width * pixel))), frame->height);
    if (quarter(turn)) upright.transpose();
    QSize size;
    {
        std::lock_guard guard(lock);
        size = shownSize;
    }
    QSize out = upright;
    if (!size.isEmpty()) {
        out.scale(size, Qt::KeepAspectRatio);
    } else if (out.width() > kLargest.width() || out.height() > kLargest.height()) {
        out.scale(kLargest, Qt::KeepAspectRatio);
    }
    out = out.expandedTo(QSize(1, 1));
    const QSize stored = quarter(turn) ? out.transposed() : out;
    scaler = sws_getCachedContext(
        scaler, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
        stored.width(), stored.height(), kScaledFormat, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (scaler == nullptr) return {};
    const bool full = frame->color_range == AVCOL_RANGE_JPEG;
    sws_setColorspaceDetails(scaler, sws_getCoefficients(matrixOf(frame)), full ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    QVideoFrame result(
        QVideoFrameFormat(out, QVideoFrameFormat::pixelFormatFromImageFormat(kImageFormat)));
    if (!result.map(QVideoFrame::WriteOnly)) return {};
    if (turn == Turn::none) {
        std::uint8_t* planes[4] = {result.bits(0), nullptr, nullptr, nullptr};
        int strides[4] = {result.bytesPerLine(0), 0, 0, 0};
        sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
    } else {
        scratch.resize(static_cast<std::size_t>(stored.width()) * stored.height());
        std::uint8_t* planes[4] = {reinterpret_cast<std::uint8_t*>(scratch.data()), nullptr,
                                   nullptr, nullptr};
        int strides[4] = {stored.width() * 4, 0, 0, 0};
        sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
        turnInto(turn, scratch.data(), stored.width(), stored.height(), result.bits(0),
                 result.bytesPerLine(0));
    }
    result.unmap();
    return result;
}

// The view's size changed after pictures were queued: those decoded while readied are made
// again from their decoded pictures, in their order, rather than scaled a second time on their
// way to the screen (a 1080p picture costs the view about 30 ms that way). Pictures queued while
// playing are left as they are: they are shown within a few hundred milliseconds anyway.
void ClipDecoder::Work::refitQueue() {
    std::vector<std::int64_t> times;
    {
        std::lock_guard guard(lock);
        for (const ClipPicture& picture : queue) {
            if (picture.timeUs >= askedUs) times.push_back(picture.timeUs);
        }
    }
    for (const std::int64_t timeUs : times) {
        if (stopped()) return;
        const auto found = std::find_if(sources.begin(), sources.end(), [timeUs](const auto& kept) {
            return kept.first == timeUs;
        });
        if (found == sources.end()) continue;
        QVideoFrame picture = convert(found->second);
        if (!picture.isValid()) continue;
        picture.setStartTime(timeUs);
        std::lock_guard guard(lock);
        if (resized) return;  // another size: made again from the start
        for (ClipPicture& queued : queue) {
            if (queued.timeUs == timeUs) {
                queued.frame = picture;
                break;
            }
        }
    }
    // Fitted: pictures from here on are made at the size, and these frames have served.
    for (auto& [time, frame] : sources) forget(frame);
    sources.clear();
}

void ClipDecoder::Work::push(AVFrame* frame, std::int64_t timeUs) {
    QVideoFrame picture = convert(frame);
    if (!picture.isValid()) return;
    bool sized;
    {
        std::lock_guard guard(lock);
        sized = !shownSize.isEmpty();
    }
    // Only a decoder readied before its view's size is known will make its pictures again; a
    // full-size frame kept anywhere else is memory for nothing (ten of them for a 4K source).
    if (!playing && !sized) {
        if (AVFrame* kept = av_frame_clone(frame)) {
            sources.emplace_back(timeUs, kept);
            if (probe) ++probe->framesKept;
        }
    }
    picture.setStartTime(timeUs);
    pushedAtUs = steadyUs();
    std::lock_guard guard(lock);
    queue.push_back({std::move(picture), timeUs});
}

// `decoded` has just come: the picture held before it is queued unless it is already late
// (its successor is due too), which is how a seek lands exactly and a late decoder catches up
// without converting pictures no one will see. While behind, a late one is queued every
// `kLatePictureEveryUs` all the same.
void ClipDecoder::Work::keep(std::int64_t timeUs) {
    std::int64_t asked;
    {
        std::lock_guard guard(lock);
        asked = askedUs;
        decodedUs = timeUs;
    }
    if (pushNext) {
        pushNext = false;
        push(decoded, timeUs);
        av_frame_unref(decoded);
        return;
    }
    const bool due = timeUs > asked;
    if (due) setCatchingUp(false);
    // Behind the clock after pictures have been shown (not while a seek lands): the picture
    // must not stand still meanwhile.
    const bool moveOn = pushedAtUs != 0 && steadyUs() - pushedAtUs >= kLatePictureEveryUs;
    if (heldValid && (due || moveOn)) push(held, timeOf(held));
    av_frame_unref(held);
    av_frame_move_ref(held, decoded);
    heldValid = true;
}

void ClipDecoder::Work::finish() {
    if (heldValid) push(held, timeOf(held));
    av_frame_unref(held);
    heldValid = false;
    std::lock_guard guard(lock);
    finished = true;
    // A clip with no picture at all cannot be shown.
    if (queue.empty()) status = Status::failed;
}

void ClipDecoder::Work::run(std::int64_t fromUs) {
    const bool opened = (!clip.proxy.isEmpty() && open(clip.proxy)) || open(clip.path);
    {
        std::lock_guard guard(lock);
        status = opened ? Status::ready : Status::failed;
        askedUs = fromUs;
    }
    if (!opened) {
        close();
        return;
    }
    // A source that cannot seek is decoded from its start.
    if (!seek(fromUs, true)) seek(0, true);
    const std::int64_t outUs = clip.outMs * 1000;
    for (;;) {
        std::optional<std::int64_t> jump;
        {
            std::unique_lock guard(lock);
            wake.wait(guard,
                      [this] { return stopping || skip || resized || (!finished && wanted()); });
            if (stopping) break;
            if (std::exchange(resized, false)) {
                guard.unlock();
                refitQueue();
                continue;
            }
            while (!sources.empty() && (sources.front().first < askedUs || queue.empty() ||
                                        sources.front().first < queue.front().timeUs)) {
                forget(sources.front().second);
                sources.pop_front();
            }
            jump = std::exchange(skip, std::nullopt);
            skipping = jump.has_value();
        }
        if (jump) {
            catchUp(*jump);
            continue;
        }
        const std::int64_t began = steadyUs();
        const int got = next();
        if (got == AVERROR_EXIT) break;
        if (got == 0) pay(began);
        const std::int64_t timeUs = got == 0 ? timeOf(decoded) : outUs;
        if (got != 0 || timeUs >= outUs) {
            av_frame_unref(decoded);
            finish();
            continue;
        }
        keep(timeUs);
        std::lock_guard guard(lock);
        skipping = false;
    }
    close();
}

ClipDecoder::ClipDecoder(Clip clip, std::int64_t fromMs, QSize shownSize,
                         std::shared_ptr<std::atomic<int>> threads,
                         std::shared_ptr<PlayerProbe> probe)
    : _clip(std::move(clip)), _fromMs(fromMs), _work(std::make_shared<Work>()) {
    _work->clip = _clip;
    _work->threads = std::move(threads);
    _work->probe = std::move(probe);
    _work->shownSize = shownSize;
    if (_work->threads) ++*_work->threads;
    if (_work->probe) ++_work->probe->decodersLive;
    std::thread([work = _work, fromUs = fromMs * 1000] {
        work->run(fromUs);
        // The last owner: everything is freed before the counts drop.
        const auto threads = work->threads;
        const auto probe = work->probe;
        {
            std::lock_guard guard(work->lock);
            work->queue.clear();
        }
        work->close();
        if (probe) --probe->decodersLive;
        if (threads) --*threads;
    }).detach();
}

ClipDecoder::~ClipDecoder() {
    setPlaying(false);
    {
        std::lock_guard guard(_work->lock);
        _work->stopping = true;
    }
    _work->stopFlag = true;
    _work->wake.notify_all();
}

ClipDecoder::Status ClipDecoder::status() const {
    std::lock_guard guard(_work->lock);
    return _work->status;
}

std::optional<ClipPicture> ClipDecoder::pictureAt(std::int64_t timeUs) {
    std::lock_guard guard(_work->lock);
    auto& queue = _work->queue;
    _work->askedUs = timeUs;
    while (queue.size() >= 2 && queue[1].timeUs <= timeUs) queue.pop_front();
    if (!_work->finished && _work->wanted()) _work->wake.notify_one();
    if (queue.empty() || queue.front().timeUs > timeUs) return std::nullopt;
    return queue.front();
}

std::optional<ClipPicture> ClipDecoder::firstPicture() const {
    std::lock_guard guard(_work->lock);
    if (_work->queue.empty()) return std::nullopt;
    return _work->queue.front();
}

bool ClipDecoder::holds(std::int64_t timeUs) const {
    std::lock_guard guard(_work->lock);
    return _work->finished || _work->status == Status::failed || _work->decodedUs > timeUs;
}

std::int64_t ClipDecoder::lagUs(std::int64_t timeUs) const {
    std::lock_guard guard(_work->lock);
    if (_work->finished || _work->skip || _work->skipping || _work->queue.empty()) return 0;
    return std::max<std::int64_t>(0, timeUs - _work->decodedUs);
}

void ClipDecoder::skipTo(std::int64_t timeUs) {
    {
        std::lock_guard guard(_work->lock);
        _work->skip = timeUs;
        _work->askedUs = std::max(_work->askedUs, timeUs);
    }
    _work->wake.notify_one();
}

void ClipDecoder::setShownSize(QSize size) {
    {
        std::lock_guard guard(_work->lock);
        if (_work->shownSize == size) return;
        _work->shownSize = size;
        _work->resized = !_work->queue.empty();
    }
    _work->wake.notify_one();
}

void ClipDecoder::setPlaying(bool playing) {
    if (_work->playing.exchange(playing) == playing) return;
    if (_work->probe) _work->probe->decodersPlaying += playing ? 1 : -1;
}

}  // namespace montaro::host
