/*
 * Compares the exact ffmpeg filter text that `VideoOutput::transition` returns for a kind of
 * transition and a window length in seconds. The expected texts are assembled from small pieces: a
 * sampling position for x and y, an alpha mask, and a shared ending that hides positions outside
 * the frame and limits the filter to the window. The whole set of listed kinds runs on an SDR
 * output; further tests cover the ten-bit numbers and the shortest window. Nothing is rendered, so
 * even a changed bracket or space fails here though the picture might stay the same.
 */
#include <gtest/gtest.h>

#include <string>

#include "montaro/media/timeline/records.h"

namespace montaro_media::timeline {
namespace {

using montaro_timeline::Transition;

// Width and height matter because they appear as plain numbers in the turning and iris formulas.
VideoOutput sdr_output() {
    VideoOutput out;
    out.width = 320;
    out.height = 180;
    out.color.color_transfer = "bt709";
    return out;
}

// Only the transfer differs from the SDR output, so it alone accounts for the ten-bit format and
// values expected below.
VideoOutput hdr_output() {
    VideoOutput out = sdr_output();
    out.color.color_transfer = "smpte2084";
    return out;
}

// Pieces of the expected texts for a window of 0.250 s on a 320 x 180 frame.
const std::string P = "clip(T/0.250,0,1)";
// Falls from 1 to 0 while `P` rises from 0 to 1; at T = 0.125 both are 0.5.
const std::string Q = "(1-clip(T/0.250,0,1))";
// Reads back the sampling position stored by `st(0,...)` and `st(1,...)` and multiplies the alpha
// by 0 when it lies outside the frame, so no stretched edge pixels show. The final quote closes
// the alpha expression.
const std::string kInside = "*gte(ld(0),0)*lt(ld(0),W)*gte(ld(1),0)*lt(ld(1),H)'";
const std::string kEnable = ":enable='lt(t,0.250)'";

// Turns the point about the centre, then divides its distance by the zoom `s`. Offsets are
// fractions of the frame, so 180/320 converts a share of the height into one of the width: half
// the height is 0.5 * 180 / 320 = 0.28125 of 320, or 90 pixels. With no turn and zoom 1 the result
// is X itself.
std::string turned_x(const std::string& r, const std::string& s) {
    return "W*(0.5+((X/W-0.5)*cos(" + r + ")+(Y/H-0.5)*180/320*sin(" + r + "))/" + s + ")";
}
// The inverse ratio and the minus sign complete the same rotation; with equal signs the picture
// would be sheared.
std::string turned_y(const std::string& r, const std::string& s) {
    return "H*(0.5+((Y/H-0.5)*cos(" + r + ")-(X/W-0.5)*320/180*sin(" + r + "))/" + s + ")";
}
std::string untinted(const std::string& x, const std::string& y, const std::string& mask) {
    return "format=yuva420p,geq=lum='lum(" + x + "," + y + ")':cb='cb(" + x + "," + y +
           ")':cr='cr(" + x + "," + y + ")':a='st(0," + x + ");st(1," + y + ");255*" + mask +
           kInside + kEnable;
}

TEST(TransitionText, EveryKindOnAnSdrOutput) {
    // Spelled out without the shared pieces, so a mistake in one of them can't hide in every
    // expectation. At T = 0.125 the tint weighs 0.225, and a luma of 16 becomes 12.4 + 52.875,
    // about 65.
    const std::string fade_white =
        "format=yuva420p,geq=lum='lum(X,Y)*(1-(0.45*(1-clip(T/0.250,0,1))))+235*(0.45*(1-clip("
        "T/0.250,0,1)))':cb='cb(X,Y)*(1-(0.45*(1-clip(T/0.250,0,1))))+128*(0.45*(1-clip(T/"
        "0.250,0,1)))':cr='cr(X,Y)*(1-(0.45*(1-clip(T/0.250,0,1))))+128*(0.45*(1-clip(T/0.250,"
        "0,1)))':a='st(0,X);st(1,Y);255*clip(T/0.250,0,1)*gte(ld(0),0)*lt(ld(0),W)*gte(ld(1),0)*"
        "lt(ld(1),H)':enable='lt(t,0.250)'";
    const std::string g45 = "(0.45*" + Q + ")";
    const std::string g80 = "(0.8*" + Q + ")";
    const std::string fade_amber = "format=yuva420p,geq=lum='lum(X,Y)*(1-" + g45 + ")+167*" + g45 +
                                   "':cb='cb(X,Y)*(1-" + g45 + ")+87*" + g45 + "':cr='cr(X,Y)*(1-" +
                                   g45 + ")+165*" + g45 + "':a='st(0,X);st(1,Y);255*" + P +
                                   kInside + kEnable;
    const std::string flash_white = "format=yuva420p,geq=lum='lum(X,Y)*(1-" + g80 + ")+235*" + g80 +
                                    "':cb='cb(X,Y)*(1-" + g80 + ")+128*" + g80 +
                                    "':cr='cr(X,Y)*(1-" + g80 + ")+128*" + g80 +
                                    "':a='st(0,X);st(1,Y);255*" + P + kInside + kEnable;
    // A plain spin uses the zoom formula with factor 0, so this always equals 1 but still has to
    // be in the text.
    const std::string no_zoom = "(1+(0)*" + Q + ")";
    // Squeezes the picture towards the right edge: halfway, (X - 160) / 0.5 maps column 160 to 0
    // and leaves everything left of it outside. The lower limit of 0.001 avoids a division by zero
    // at T = 0.
    const std::string page_x = "(X-W*" + Q + ")/max(0.001," + P + ")";
    // The radius grows to half the diagonal, about 183.6 pixels, so the circle reaches the corners
    // just as the window ends.
    const std::string iris = "lte(hypot((X/W-0.5)*320,(Y/H-0.5)*180)," + P + "*hypot(320,180)/2)";
    const std::string spin_in_r = "(-0.85*" + Q + ")";

    // The zoom factors start at 1 + 0.85 = 1.85 and 1 - 0.82 = 0.18 and both end at 1. Page turn
    // and zoom out are fully opaque from the first moment after T = 0, where the others fade or
    // open gradually.
    const std::pair<Transition, std::string> cases[] = {
        {Transition::fade_black, untinted("X", "Y", P)},
        {Transition::fade_white, fade_white},
        {Transition::fade_amber, fade_amber},
        {Transition::flash_white, flash_white},
        {Transition::spin_left,
         untinted(turned_x("(0.48*" + Q + ")", no_zoom), turned_y("(0.48*" + Q + ")", no_zoom), P)},
        {Transition::spin_right, untinted(turned_x("(-0.48*" + Q + ")", no_zoom),
                                          turned_y("(-0.48*" + Q + ")", no_zoom), P)},
        {Transition::page_turn, untinted(page_x, "Y", "gt(" + P + ",0)")},
        {Transition::zoom_spin_in, untinted(turned_x(spin_in_r, "(1+(0.85)*" + Q + ")"),
                                            turned_y(spin_in_r, "(1+(0.85)*" + Q + ")"), P)},
        {Transition::zoom_spin_out,
         untinted(turned_x(spin_in_r, "(1+(-0.82)*" + Q + ")"),
                  turned_y(spin_in_r, "(1+(-0.82)*" + Q + ")"), "gt(" + P + ",0)")},
        {Transition::iris_open, untinted("X", "Y", iris)},
    };
    for (const auto& [kind, expected] : cases) {
        EXPECT_EQ(sdr_output().transition(kind, "0.250"), expected)
            << montaro_timeline::to_string(kind);
    }
}

// Tint values are four times the eight-bit ones, 235 to 940 and 128 to 512, but full alpha is 1023
// and not 255 * 4 = 1020.
TEST(TransitionText, HdrOutputUsesTenBitAlphaAndScaledTint) {
    const std::string g = "(0.45*(1-clip(T/0.250,0,1)))";
    EXPECT_EQ(hdr_output().transition(Transition::fade_white, "0.250"),
              "format=yuva420p10le,geq=lum='lum(X,Y)*(1-" + g + ")+940*" + g + "':cb='cb(X,Y)*(1-" +
                  g + ")+512*" + g + "':cr='cr(X,Y)*(1-" + g + ")+512*" + g +
                  "':a='st(0,X);st(1,Y);1023*clip(T/0.250,0,1)" + kInside + kEnable);
    const std::string amber = hdr_output().transition(Transition::fade_amber, "0.250");
    // Amber's 167, 87 and 165 scale the same way; only the numbers are searched for, as the
    // structure is compared above.
    EXPECT_NE(amber.find("+668*"), std::string::npos);
    EXPECT_NE(amber.find("+348*"), std::string::npos);
    EXPECT_NE(amber.find("+660*"), std::string::npos);
}

TEST(TransitionText, OneMillisecondWindowEndsAfterTheFirstFrame) {
    EXPECT_EQ(sdr_output().transition(Transition::fade_black, "0.001"),
              "format=yuva420p,geq=lum='lum(X,Y)':cb='cb(X,Y)':cr='cr(X,Y)':a='st(0,X);st(1,Y);"
              "255*clip(T/0.001,0,1)*gte(ld(0),0)*lt(ld(0),W)*gte(ld(1),0)*lt(ld(1),H)':"
              "enable='lt(t,0.001)'");
}

}  // namespace
}  // namespace montaro_media::timeline
