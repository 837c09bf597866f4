#include "montaro/media/timeline/progress.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <thread>

#include "montaro/timeline/text.h"

namespace montaro_media::timeline {
namespace {

constexpr std::string_view kPositionKey = "out_time_us=";

// Reads the helper's progress output line by line until it closes its end (it exited or was
// killed) or a line is not UTF-8, and raises the job's byte with every reported position.
void read_progress(Fd pipe, ProgressSpan span, proxy::Job& job, pid_t pid) {
    char buffer[8192];
    std::string line;
    auto handle = [&]() {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!montaro_timeline::text::valid_utf8(line)) return false;
        if (auto position = progress_position(line)) {
            job.raise_progress(progress_percent(span, *position));
        }
        line.clear();
        return true;
    };
    bool first = true;
    for (;;) {
        ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) notify_run(RunEvent::output_closed, pid);
        if (n <= 0) break;
        if (first) notify_run(RunEvent::first_output, pid);
        first = false;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                line.push_back(buffer[i]);
            } else if (!handle()) {
                return;  // the pipe closes with `pipe`
            }
        }
    }
    if (!line.empty()) handle();
}

}  // namespace

std::optional<uint64_t> progress_position(std::string_view line) {
    if (!line.starts_with(kPositionKey) || line.size() == kPositionKey.size()) return std::nullopt;
    std::string_view value = line.substr(kPositionKey.size());
    if (value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint64_t position = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), position);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return position;
}

uint8_t progress_percent(const ProgressSpan& span, uint64_t position_us) {
    const unsigned __int128 micros = static_cast<unsigned __int128>(span.duration_ms) * 1000;
    const unsigned __int128 d = micros == 0 ? 1 : micros;
    const unsigned __int128 v = position_us < d ? position_us : d;
    const unsigned share = span.end > span.start ? span.end - span.start : 0;
    return static_cast<uint8_t>(span.start + v * share / d);
}

Result<bool> run(Command command, const ProgressSpan& span, proxy::Job& job) {
    if (job.state() == proxy::Job::kCancelled) return false;
    Fd progress_read;
    if (span.enabled) {
        job.raise_progress(span.start);
        command.add({"-progress", "pipe:2"});
        Fd progress_write;
        if (make_pipe(progress_read, progress_write) == 0) {
            command.error = std::move(progress_write);
        }
    }
    auto started = start(std::move(command), kRenderStartFailed);
    // Our copy of the child's end must be closed, or the reader never sees the end of stream.
    command.error.reset();
    command.input.reset();
    command.output.reset();
    MONTARO_TRY_ASSIGN(Child child, std::move(started));

    std::thread reader;
    if (progress_read.valid()) {
        try {
            reader = std::thread(read_progress, std::move(progress_read), span, std::ref(job),
                                 child.pid());
        } catch (const std::system_error&) {
            // No reader: the run goes on without progress reports.
            progress_read.reset();
        }
    }
    Result<bool> answer = proxy::wait(child, job);
    // Every way out of the wait has ended the child, so its end of the pipe is closed.
    if (reader.joinable()) reader.join();
    if (span.enabled && answer.ok() && *answer) job.raise_progress(span.end);
    return answer;
}

}  // namespace montaro_media::timeline
