#pragma once
// Every helper run of a timeline export goes through `run`: it starts the prepared ffmpeg
// command, lets the job's pause and cancel act on the process, and turns the helper's progress
// reports into the job's progress byte.

#include <cstdint>
#include <optional>
#include <string_view>

#include "montaro/media/proxy.h"
#include "montaro/media/runner.h"

namespace montaro_media::timeline {

// The share of the job's progress byte that one run fills.
struct ProgressSpan {
    bool enabled = false;      // false: the run reports no progress at all
    uint64_t duration_ms = 0;  // length of media the run produces
    uint8_t start = 0;         // percent where this run's share begins
    uint8_t end = 0;           // percent where it ends (not below start)
};

inline constexpr std::string_view kRenderStartFailed =
    "Could not start the timeline render worker.";

// Runs `command` for the job. Answers true when the helper finished successfully, false when
// the job was cancelled (before the start, or during the run: the helper is killed), or one
// English sentence. With an enabled span the helper gets "-progress" "pipe:2" appended and
// one reader thread turns its "out_time_us=" reports into the progress byte; the thread is
// joined before `run` returns. The progress byte is only ever raised: to `start` before the
// run, in proportion to the reported position during it, to `end` after a successful exit.
Result<bool> run(Command command, const ProgressSpan& span, proxy::Job& job);

// The position of one progress line "out_time_us=<digits>" (an optional "+" allowed), in
// microseconds; nullopt for every other line, "N/A", negative or overflowing values.
std::optional<uint64_t> progress_position(std::string_view line);

// The percent that a reported position stands for within the span.
uint8_t progress_percent(const ProgressSpan& span, uint64_t position_us);

}  // namespace montaro_media::timeline
