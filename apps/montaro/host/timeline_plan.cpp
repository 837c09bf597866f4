/*
 * Turns the editor's JSON parameters into a Plan and works out where its clips lie on the
 * timeline. The small readers give nothing for a missing or wrongly typed value, and readClip and
 * readTrack decide whether that takes a default or refuses the item. A refused clip voids the
 * plan, while a refused track is only dropped. Clip starts are not stored: the Plan methods add up
 * the clip lengths anew at each call, so they follow the order of `clips`.
 */
#include "host/timeline_plan.h"

#include <algorithm>

namespace montaro::host {

namespace {

using Json = nlohmann::ordered_json;

// A number written as a float counts as absent even when whole: an "in" of 1500.0 voids its clip.
std::optional<std::int64_t> integerAt(const Json& map, const char* key) {
    const auto found = map.find(key);
    if (found == map.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<std::int64_t>();
}

std::optional<double> realAt(const Json& map, const char* key) {
    const auto found = map.find(key);
    if (found == map.end() || !found->is_number()) return std::nullopt;
    // Out-of-range levels are pulled in, not refused: -0.5 becomes 0.
    return std::clamp(found->get<double>(), 0.0, 1.0e6);
}

std::optional<QString> pathAt(const Json& map, const char* key) {
    const auto found = map.find(key);
    if (found == map.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return QString::fromStdString(found->get<std::string>());
}

bool flagAt(const Json& map, const char* key) {
    const auto found = map.find(key);
    return found != map.end() && found->is_boolean() && found->get<bool>();
}

std::optional<PlanClip> readClip(const Json& map) {
    if (!map.is_object()) return std::nullopt;
    const auto path = pathAt(map, "path");
    const auto in = integerAt(map, "in");
    const auto out = integerAt(map, "out");
    // Keeps each accepted clip at least 1 ms long, so no two clips share a start.
    if (!path || !in || !out || *in < 0 || *out <= *in) return std::nullopt;
    PlanClip clip{*path,
                  pathAt(map, "proxy").value_or(QString()),
                  *in,
                  *out,
                  flagAt(map, "muted"),
                  realAt(map, "detachedVolume"),
                  {},
                  0,
                  0};
    if (const auto audio = pathAt(map, "audioPath")) {
        clip.audioPath = audio;
        clip.audioVolume = realAt(map, "audioVolume").value_or(1.0);
        clip.audioOffset = std::max<std::int64_t>(0, integerAt(map, "audioOffset").value_or(0));
    }
    return clip;
}

std::optional<PlanTrack> readTrack(const Json& map) {
    if (!map.is_object()) return std::nullopt;
    const auto path = pathAt(map, "path");
    if (!path) return std::nullopt;
    PlanTrack track{*path,
                    realAt(map, "volume").value_or(1.0),
                    flagAt(map, "loop"),
                    std::max<std::int64_t>(0, integerAt(map, "start").value_or(0)),
                    std::max<std::int64_t>(0, integerAt(map, "sourceStart").value_or(0)),
                    integerAt(map, "sourceDuration")};
    // Without a usable integer the duration stays unset and the track is kept; only a given zero
    // or negative one drops it.
    if (track.sourceDuration && *track.sourceDuration <= 0) return std::nullopt;
    return track;
}

}  // namespace

std::vector<std::int64_t> Plan::starts() const {
    std::vector<std::int64_t> result;
    std::int64_t at = 0;
    for (const PlanClip& clip : clips) {
        result.push_back(at);
        at += clip.length();
    }
    return result;
}

std::int64_t Plan::duration() const {
    std::int64_t total = 0;
    for (const PlanClip& clip : clips) total += clip.length();
    return total;
}

// An end belongs to the next clip: with lengths 1000 and 500, 999 gives 0, 1000 gives 1, and so
// does 1500. Without clips the result is -1, which readPlan rules out by refusing an empty list.
int Plan::clipAt(std::int64_t ms) const {
    std::int64_t end = 0;
    for (std::size_t k = 0; k < clips.size(); ++k) {
        end += clips[k].length();
        if (ms < end) return static_cast<int>(k);
    }
    return static_cast<int>(clips.size()) - 1;
}

std::optional<Plan> readPlan(const Json& parameters) {
    if (!parameters.is_object()) return std::nullopt;
    Plan plan;
    // Not capped at the end, so the position may lie past duration().
    plan.position = std::max<std::int64_t>(0, integerAt(parameters, "position").value_or(0));
    const auto clips = parameters.find("clips");
    if (clips == parameters.end() || !clips->is_array() || clips->empty()) return std::nullopt;
    for (const Json& item : *clips) {
        auto clip = readClip(item);
        // Skipping the clip instead would move all later ones earlier and shift their indexes.
        if (!clip) return std::nullopt;
        plan.clips.push_back(std::move(*clip));
    }
    const auto tracks = parameters.find("audioTracks");
    if (tracks != parameters.end() && tracks->is_array()) {
        for (const Json& item : *tracks) {
            if (auto track = readTrack(item)) plan.tracks.push_back(std::move(*track));
        }
    }
    return plan;
}

}  // namespace montaro::host
