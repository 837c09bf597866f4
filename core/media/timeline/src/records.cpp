/*
 * Classifies a video as HDR or SDR by the name of its colour transfer, and writes microsecond
 * counts as seconds with six decimals.
 */
#include "montaro/media/timeline/records.h"

#include <string>

#include "montaro/base/number_text.h"

namespace montaro_media::timeline {

bool is_hdr_transfer(std::string_view transfer) {
    return transfer == "smpte2084" || transfer == "arib-std-b67";
}

bool VideoOutput::hdr() const {
    return color.color_transfer && is_hdr_transfer(*color.color_transfer);
}

namespace {

// The transfer class: the HDR transfer itself, or empty for every SDR video.
std::string_view transfer_class(const VideoColor& c) {
    if (c.color_transfer && is_hdr_transfer(*c.color_transfer)) return *c.color_transfer;
    return {};
}

}  // namespace

bool same_transfer_class(const VideoColor& a, const VideoColor& b) {
    return transfer_class(a) == transfer_class(b);
}

std::string duration_text(uint64_t microseconds) {
    std::string fraction = montaro::decimal(microseconds % 1'000'000);
    // The remainder has at most six digits, so the padding count cannot wrap. 1,050,000 gives "1"
    // and "50000"; one zero in front makes "1.050000", where the bare digits would read as 1.5.
    return montaro::decimal(microseconds / 1'000'000) + "." + std::string(6 - fraction.size(), '0') +
           fraction;
}

}  // namespace montaro_media::timeline
