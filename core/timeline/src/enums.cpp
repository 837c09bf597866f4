/*
 * Translates three enums to the names used in project texts and back. A single table per enum
 * serves both directions: to_string uses the enum's numeric value as an index, and the parse
 * functions search the same table and turn the found index into the enum.
 */
#include <array>

#include "montaro/timeline/project.h"

namespace montaro_timeline {
namespace {

// Entry order must follow the numeric values of Transition. A list shorter than kTransitionCount
// still compiles and leaves empty names at its end.
constexpr std::array<std::string_view, kTransitionCount> kTransitionNames = {
    "cut",       "fade_black", "fade_white",   "fade_amber",    "flash_white", "spin_left",
    "spin_right", "page_turn", "zoom_spin_in", "zoom_spin_out", "iris_open",
};
constexpr std::array<std::string_view, 2> kAspectNames = {"landscape", "portrait"};
constexpr std::array<std::string_view, 3> kOverlayKindNames = {"title", "logo", "image"};

// Matches the exact text, case included: "portrait" is found at index 1 and becomes the enum of
// value 1, while "Portrait" gives nullopt.
template <typename E, size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& names, std::string_view s) {
    for (size_t i = 0; i < N; ++i) {
        if (names[i] == s) return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace

std::string_view to_string(Transition t) { return kTransitionNames[static_cast<size_t>(t)]; }
std::string_view to_string(ExportAspect a) { return kAspectNames[static_cast<size_t>(a)]; }
std::string_view to_string(OverlayKind k) { return kOverlayKindNames[static_cast<size_t>(k)]; }

std::optional<Transition> parse_transition(std::string_view s) {
    return lookup<Transition>(kTransitionNames, s);
}
std::optional<ExportAspect> parse_export_aspect(std::string_view s) {
    return lookup<ExportAspect>(kAspectNames, s);
}
std::optional<OverlayKind> parse_overlay_kind(std::string_view s) {
    return lookup<OverlayKind>(kOverlayKindNames, s);
}

}  // namespace montaro_timeline
