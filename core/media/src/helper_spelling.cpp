// Spellings for the bundled ffmpeg 5.1; each function replaces one newer spelling.

#include "montaro/media/helper_spelling.h"

#include <array>

namespace montaro_media::spelling {

// Supplies the pieces of ffmpeg argument lists and filter chains that callers splice into their
// own commands. The functions keep no state, so their order of calls is free, but the position of
// each piece in the command matters. Filter prefixes end in a comma, so the caller's chain can
// follow directly. Probe tags pass through the lookup helpers before they reach a filter string,
// which keeps unlisted text out of the chain.
StdinInput stdin_input() {
    return {"file", "file:/dev/stdin"};
}

void add_stdout_output(std::vector<std::string>& args, std::string_view format) {
    args.emplace_back("-y");
    // ffmpeg applies options to the next file named, so the format must precede the output name
    // and other output options must already be in the list.
    args.emplace_back("-f");
    args.emplace_back(format);
    args.emplace_back("file:/dev/stdout");
}

std::string_view square_pixels_prefix() {
    // For example, 1440x1080 with a 4:3 sample aspect becomes 1920x1080.
    return "scale=w='iw*sar':h=ih,setsar=1,";
}

namespace {

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    for (auto n : names) {
        if (n == name) return true;
    }
    return false;
}

// ffmpeg's tag names that zscale also understands; anything else is read as BT.709.
std::string_view zscale_primaries(std::string_view tag) {
    static constexpr std::array<std::string_view, 12> known = {
        "bt709",  "bt470m",   "bt470bg",  "smpte170m", "smpte240m", "film",
        "bt2020", "smpte428", "smpte431", "smpte432",  "jedec-p22", "ebu3213"};
    return listed(known, tag) ? tag : "bt709";
}

std::string_view zscale_transfer(std::string_view tag) {
    // Translated before the lookup because the list lacks these names: gamma28 becomes bt470bg,
    // which the list lacks too.
    if (tag == "gamma22") return "bt470m";
    if (tag == "gamma28") return "bt470bg";
    static constexpr std::array<std::string_view, 12> known = {
        "bt709",     "smpte170m", "linear",       "log100",       "log316",       "bt2020-10",
        "bt2020-12", "smpte2084", "iec61966-2-4", "iec61966-2-1", "arib-std-b67", "bt470m"};
    return listed(known, tag) ? tag : "bt709";
}

std::string_view zscale_matrix(std::string_view tag) {
    static constexpr std::array<std::string_view, 11> known = {
        "gbr",      "bt709",   "fcc",   "bt470bg",           "smpte170m",       "ycgco",
        "bt2020nc", "bt2020c", "ictcp", "chroma-derived-nc", "chroma-derived-c"};
    return listed(known, tag) ? tag : "bt709";
}

}  // namespace

std::string colour_conversion_prefix(std::string_view primaries, std::string_view transfer,
                                     std::string_view matrix, bool hdr) {
    std::string in = "zscale=pin=";
    in += zscale_primaries(primaries);
    in += ":tin=";
    in += zscale_transfer(transfer);
    in += ":min=";
    in += zscale_matrix(matrix);
    if (hdr) {
        // Order matters: tonemap needs linear light in floating point, so the BT.709 transfer
        // curve and 8-bit format come only after it.
        return in +
               ":t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
               "zscale=t=bt709:m=bt709:r=tv,format=yuv420p,";
    }
    return in + ":t=bt709:p=bt709:m=bt709,";
}

std::string_view colorspace_tag(std::string_view probed) {
    // Apart from the gbr case, the result views the caller's text and must not outlive it.
    return probed == "gbr" ? std::string_view("rgb") : probed;
}

std::vector<std::string> h264_encoder() {
    return {"-c:v", "libx264", "-preset", "veryfast", "-bf", "0"};
}

std::vector<std::string> hevc_encoder(bool hdr) {
    // The list ends with "-pix_fmt", so both branches below must append its value first.
    std::vector<std::string> args = {"-c:v",   "libx265", "-preset",      "fast",
                                     "-bf",    "0",       "-x265-params", "log-level=error",
                                     "-tag:v", "hvc1",    "-pix_fmt"};
    if (hdr) {
        args.emplace_back(hdr_pixel_format());
        args.emplace_back("-profile:v");
        args.emplace_back("main10");
    } else {
        args.emplace_back("yuv420p");
    }
    return args;
}

std::string_view hdr_pixel_format() {
    return "yuv420p10le";
}

}  // namespace montaro_media::spelling
