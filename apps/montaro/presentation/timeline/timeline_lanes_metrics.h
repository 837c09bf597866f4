/*
 * Fixes in one place the sizes, corner radii and animation times of the timeline lanes, so that
 * the layout and the pictures built from them agree. The values are inline constexpr, so the
 * header can go into several sources and its values into constant expressions. Lengths are doubles
 * and times are whole milliseconds.
 */
#pragma once

// Sizes of the timeline lanes in logical pixels, shared by their geometry and their painting.
namespace montaro::lanes {

inline constexpr double kMinWidth = 80;
inline constexpr double kMaxWidth = 20000;

inline constexpr double kRulerHeight = 27;
inline constexpr double kClipRowHeight = 46;
inline constexpr double kClipGap = 4;
inline constexpr double kOverlayRowHeight = 31;
inline constexpr double kOverlayInset = 2;
inline constexpr double kLinkedRowHeight = 37;
inline constexpr double kTrackRowHeight = 41;
inline constexpr double kTrackInset = 2;
inline constexpr double kStripHeight = 37;

inline constexpr double kPlayheadHitWidth = 26;
inline constexpr double kPlayheadLineTop = 9;
inline constexpr double kPlayheadLineWidth = 2;
inline constexpr double kHandleWidth = 14;
inline constexpr double kHandleHeight = 10;
inline constexpr double kHandleRadius = 3;

inline constexpr double kMarkerWidth = 16;
inline constexpr double kMarkerHeight = 17;
inline constexpr double kMarkerIcon = 15;

inline constexpr double kTransitionSize = 26;
inline constexpr double kTransitionTop = 36;
inline constexpr double kTransitionIcon = 15;

inline constexpr double kTrackMinBox = 14;
inline constexpr double kBeyondWidth = 4;
inline constexpr double kUnknownMaxWidth = 120;

inline constexpr double kClipRadius = 6;
inline constexpr double kAudioRadius = 5;
inline constexpr double kChipRadius = 5;
inline constexpr double kChipMargin = 6;
inline constexpr double kWaveformTop = 13;
// An audio strip narrower than this is painted without its name. At exactly 28, the left and right
// margins of 6 and 5 leave 17 pixels for the elided text.
inline constexpr double kNameMinWidth = 28;
inline constexpr double kNameLeft = 6;
inline constexpr double kNameTop = 2;
inline constexpr double kNameRight = 5;

inline constexpr double kInsertionWidth = 3;
inline constexpr double kInsertionInset = 3;
inline constexpr double kMarkerEdge = 2;

inline constexpr int kLongPressMs = 220;
inline constexpr int kSlideMs = 270;
inline constexpr int kDragFadeMs = 130;
inline constexpr int kFeedbackGrowMs = 140;
// Opacity at which the strip being dragged ends its fade; it is set at once when animations are
// off.
inline constexpr double kDraggedOpacity = 0.38;
inline constexpr double kFeedbackStartScale = 0.94;
inline constexpr double kFeedbackMaxWidth = 220;
inline constexpr double kFeedbackRadius = 8;

}  // namespace montaro::lanes
