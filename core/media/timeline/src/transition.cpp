// The incoming picture of a transition: one per-pixel expression filter ("geq") that samples,
// tints and fades the picture as a function of the time since the segment start. All kinds
// share one formula with per-kind constants.

#include <optional>
#include <string>

#include "filter_text.h"
#include "montaro/base/number_text.h"
#include "montaro/media/timeline/records.h"

namespace montaro_media::timeline {
namespace {

using detail::fill;
using montaro::shortest;

enum class Sampling { unchanged, turned, page };
enum class Mask { progress, step, iris };

struct Tint {
    double y, cb, cr;  // on the 8-bit scale
    double strength;   // at the start of the window
};

// Zoom, turn and tint are strongest when the window opens and fade to nothing at its end, so each
// kind finishes on the untouched picture.
struct Kind {
    double k;  // zoom amount
    double a;  // turn angle in radians
    Sampling sampling;
    Mask mask;
    std::optional<Tint> tint;
};

// Kinds that leave the switch by break get the last return: no movement and no tint, just a fade
// in over what lies beneath.
Kind kind_constants(Transition t) {
    switch (t) {
        case Transition::fade_white:
            return {0, 0, Sampling::unchanged, Mask::progress, Tint{235, 128, 128, 0.45}};
        case Transition::fade_amber:
            return {0, 0, Sampling::unchanged, Mask::progress, Tint{167, 87, 165, 0.45}};
        case Transition::flash_white:
            return {0, 0, Sampling::unchanged, Mask::progress, Tint{235, 128, 128, 0.8}};
        case Transition::spin_left:
            return {0, 0.48, Sampling::turned, Mask::progress, std::nullopt};
        case Transition::spin_right:
            return {0, -0.48, Sampling::turned, Mask::progress, std::nullopt};
        case Transition::page_turn:
            return {0, 0, Sampling::page, Mask::step, std::nullopt};
        case Transition::zoom_spin_in:
            return {0.85, -0.85, Sampling::turned, Mask::progress, std::nullopt};
        case Transition::zoom_spin_out:
            return {-0.82, -0.85, Sampling::turned, Mask::step, std::nullopt};
        case Transition::iris_open:
            return {0, 0, Sampling::unchanged, Mask::iris, std::nullopt};
        case Transition::cut:  // never asked for; a plain dissolve is the harmless answer
        case Transition::fade_black:
            break;
    }
    return {0, 0, Sampling::unchanged, Mask::progress, std::nullopt};
}

}  // namespace

// Builds the filter text for the incoming picture. Its alpha decides how much of the previous
// segment's frame shows through when video_graph overlays the two.
std::string VideoOutput::transition(Transition kind_name, std::string_view window) const {
    const Kind kind = kind_constants(kind_name);
    const bool high = hdr();
    const std::string pixel_format = high ? "yuva420p10le" : "yuva420p";
    const std::string full = high ? "1023" : "255";
    const std::string w = montaro::decimal(width);
    const std::string h = montaro::decimal(height);

    // Progress runs from 0 to 1 across the window and q is what remains: with a window of 0.25,
    // time 0.1 gives p=0.4 and q=0.6.
    const std::string p = fill("clip(T/{0},0,1)", {window});
    const std::string q = fill("(1-{0})", {p});
    // Sampling offsets are divided by this scale, so values above 1 enlarge the picture. A zoom of
    // 0.85 starts at 1.85 and -0.82 starts at 0.18; both end at 1.
    const std::string s = fill("(1+({0})*{1})", {shortest(kind.k), q});
    const std::string r = fill("({0}*{1})", {shortest(kind.a), q});

    std::string x = "X";
    std::string y = "Y";
    if (kind.sampling == Sampling::page) {
        // Squeezes the picture against the right edge: at p=0.5 the right half shows its full
        // width, and columns further left sample a negative x, which the alpha hides. The 0.001
        // avoids dividing by zero at the start.
        x = fill("(X-W*{0})/max(0.001,{1})", {q, p});
    } else if (kind.a != 0) {
        // Turns about the centre. The h/w and w/h factors convert between the two relative axes;
        // without them a frame that is not square would be sheared.
        x = fill("W*(0.5+((X/W-0.5)*cos({0})+(Y/H-0.5)*{1}/{2}*sin({0}))/{3})", {r, h, w, s});
        y = fill("H*(0.5+((Y/H-0.5)*cos({0})-(X/W-0.5)*{1}/{2}*sin({0}))/{3})", {r, w, h, s});
    }

    std::string mask;
    switch (kind.mask) {
        case Mask::progress:
            mask = p;
            break;
        case Mask::step:
            // Hidden on the very first instant, fully opaque from then on.
            mask = fill("gt({0},0)", {p});
            break;
        // A circle around the centre whose radius is p times half the diagonal, so it reaches the
        // corners exactly at p=1.
        case Mask::iris:
            mask = fill("lte(hypot((X/W-0.5)*{0},(Y/H-0.5)*{1}),{2}*hypot({0},{1})/2)", {w, h, p});
            break;
    }

    auto plane = [&](std::string_view name, double tint_value) {
        std::string sample = fill("{0}({1},{2})", {name, x, y});
        if (!kind.tint) return sample;
        const std::string g = fill("({0}*{1})", {shortest(kind.tint->strength), q});
        // Mixes the sample with the tint by a share that fades with q. Flash_white starts at 80
        // percent white; in 10 bits its luma of 235 becomes 940.
        return fill("{0}*(1-{1})+{2}*{1}",
                    {sample, g, shortest(high ? tint_value * 4 : tint_value)});
    };
    const Tint tint = kind.tint.value_or(Tint{0, 0, 0, 0});
    const std::string lum = plane("lum", tint.y);
    const std::string cb = plane("cb", tint.cb);
    const std::string cr = plane("cr", tint.cr);

    // The alpha expression stores the sampled position and makes the pixel transparent when it
    // falls outside the frame, so turned or shrunken pictures show no smeared edges. Once the
    // window is over, the filter is disabled and frames pass unchanged.
    return fill(
        "format={0},geq=lum='{1}':cb='{2}':cr='{3}':a='st(0,{4});st(1,{5});{6}*{7}*gte(ld(0),0)*"
        "lt(ld(0),W)*gte(ld(1),0)*lt(ld(1),H)':enable='lt(t,{8})'",
        {pixel_format, lum, cb, cr, x, y, full, mask, window});
}

}  // namespace montaro_media::timeline
