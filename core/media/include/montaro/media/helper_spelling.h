#pragma once
// The argument spellings that the bundled ffmpeg/ffprobe (5.1) needs in place of newer ones.
// Every such spelling is decided here, one function per difference; all other arguments are
// built in their intended order by the callers.

#include <string>
#include <string_view>
#include <vector>

namespace montaro_media::spelling {

// A user file handed over on standard input. 5.1 has no "fd:" protocol; reopening the same
// descriptor through /dev/stdin keeps it seekable (MP4s with the index at the end work).
// Callers write "-protocol_whitelist", protocol_whitelist ... "-i", url (ffprobe: url alone).
struct StdinInput {
    std::string_view protocol_whitelist;
    std::string_view url;
};
StdinInput stdin_input();

// Output into the file on standard output (the temporary file): appends the muxer and the
// output name. "-y" because the file exists; pipe:1 would not do, the mp4 muxer seeks back.
void add_stdout_output(std::vector<std::string>& args, std::string_view format);

// The scale filter of 5.1 has no reset_sar: drop ":reset_sar=1" from the chain and put this
// in front of it, which makes the pixels square first.
std::string_view square_pixels_prefix();

// Colour conversion when clips differ (the scale filter of 5.1 has no in_/out_ colour options):
// a zscale chain, put in front of the scale. `hdr` tone-maps a PQ/HLG source to SDR BT.709.
// Tags are ffmpeg's names from the probe; names zscale lacks are translated or become bt709.
std::string colour_conversion_prefix(std::string_view primaries, std::string_view transfer,
                                     std::string_view matrix, bool hdr);

// "-colorspace" value copied from a probe tag ("gbr" is spelled "rgb" there).
std::string_view colorspace_tag(std::string_view probed);

// In place of "-c:v", "h264_videotoolbox" (and its "-allow_sw", "1"): software H.264. The
// bitrate arguments that follow stay as they are. No B-frames: one- or two-frame segments
// otherwise break the concat-copy mux.
std::vector<std::string> h264_encoder();

// In place of the "hevc_videotoolbox" arguments up to and including "-pix_fmt" (and
// "-profile:v", "main10" for HDR).
std::vector<std::string> hevc_encoder(bool hdr);

// Pixel format of HDR output, also in the chain's format= (libx265 here refuses p010le).
std::string_view hdr_pixel_format();

}  // namespace montaro_media::spelling
