#pragma once

#include <QString>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace montaro::host {

// What the editor asks a preview view to play: its clips in order and its audio tracks, with
// the levels as fractions (1.0 is 100 %).
struct PlanClip {
    QString path;
    // A smaller copy of the source to show the pictures from; empty when there is none. Its
    // times are the source's.
    QString proxy;
    std::int64_t in = 0;
    std::int64_t out = 0;
    bool muted = false;
    std::optional<double> detachedVolume;
    std::optional<QString> audioPath;
    double audioVolume = 0;
    std::int64_t audioOffset = 0;

    std::int64_t length() const { return out - in; }
};

struct PlanTrack {
    QString path;
    double volume = 0;
    bool loop = false;
    std::int64_t start = 0;
    std::int64_t sourceStart = 0;
    std::optional<std::int64_t> sourceDuration;
};

struct Plan {
    std::int64_t position = 0;
    std::vector<PlanClip> clips;
    std::vector<PlanTrack> tracks;

    // Where each clip starts on the timeline, and where the timeline ends.
    std::vector<std::int64_t> starts() const;
    std::int64_t duration() const;
    // The clip that plays at `ms` (the last one at or past the end).
    int clipAt(std::int64_t ms) const;
};

// None when the parameters name no playable clip; tracks that cannot be read are left out.
std::optional<Plan> readPlan(const nlohmann::ordered_json& parameters);

}  // namespace montaro::host
