#include "host/sound_probe.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "host/media_input.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace montaro::host {

namespace {

class ProbeMemo {
  public:
    std::optional<SourceSound> find(const SourceFile& source) {
        std::lock_guard guard(_lock);
        const auto found = _known.find(source.path);
        if (found == _known.end() || !(found->second.first == source.identity)) return {};
        return found->second.second;
    }
    void keep(const SourceFile& source, SourceSound sound) {
        std::lock_guard guard(_lock);
        _known[source.path] = {source.identity, sound};
    }

  private:
    std::mutex _lock;
    std::map<QString, std::pair<FileIdentity, SourceSound>> _known;
};

// Never destroyed: a mix's worker may still be probing while the program ends.
ProbeMemo& probeMemo() {
    static auto* memo = new ProbeMemo;
    return *memo;
}

// The channels of the first sound stream, the one the mix takes.
std::optional<int> firstSoundChannels(const AVFormatContext* format) {
    for (unsigned k = 0; k < format->nb_streams; ++k) {
        const AVCodecParameters* stream = format->streams[k]->codecpar;
        if (stream->codec_type == AVMEDIA_TYPE_AUDIO) return stream->ch_layout.nb_channels;
    }
    return std::nullopt;
}

SourceSound probeSound(const SourceFile& source, const std::atomic<bool>& stop) {
    const auto input = MediaInput::open(source, kSoundFormats, stop);
    if (!input) return {};
    AVFormatContext* format = input->format();
    // The container's header tells most sources' channels; the others are read a little.
    auto count = firstSoundChannels(format);
    if (!count || *count <= 0) {
        if (avformat_find_stream_info(format, nullptr) < 0) return {};
        count = firstSoundChannels(format);
    }
    return {true, count.has_value(), count.has_value() && *count == 1};
}

}  // namespace

bool probeSounds(const std::vector<SourceFile>& sources, SourceSounds& sounds,
                 const std::atomic<bool>& stop) {
    for (const SourceFile& source : sources) {
        if (stop) return false;
        if (!source.valid()) {
            sounds[source.path] = SourceSound{};
            continue;
        }
        if (const auto known = probeMemo().find(source)) {
            sounds[source.path] = *known;
            continue;
        }
        const SourceSound sound = probeSound(source, stop);
        // A probe cut short says nothing about the file.
        if (stop) return false;
        sounds[source.path] = sound;
        probeMemo().keep(source, sound);
    }
    return true;
}

}  // namespace montaro::host
