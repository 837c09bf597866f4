#include "montaro/recovery/journal.h"

#include <array>
#include <cerrno>
#include <concepts>
#include <system_error>

#include "montaro/base/path.h"
#include "montaro/timeline/durable_file.h"
#include "montaro/timeline/json_read.h"
#include "montaro/timeline/json_write.h"

namespace montaro_recovery {

namespace durable = montaro_timeline::durable;
namespace json = montaro_timeline::json;

constinit WriterLock WRITER;

namespace {

montaro::Error system_error(int err) {
    return montaro::fail(std::system_category().message(err));
}

std::string journal_path(const std::string& folder) {
    return montaro::join_path(folder, kJournalFileName);
}

}  // namespace

// A workspace read in place: the same rules as Workspace, its texts borrowed from the parsed
// line. Checking a journal this way skips copying every line's project text.
struct WorkspaceView {
    std::string_view path;
    std::string_view name;
    std::optional<std::string_view> bookmark;
    uint64_t timestamp_ms = 0;
    std::optional<std::string_view> timeline;
};

// Found by argument-dependent lookup from the field helpers, like the project's own readers.
template <typename W>
requires std::same_as<W, Workspace> || std::same_as<W, WorkspaceView>
static bool read(json::Element v, W& out) {
    static constexpr std::array<std::string_view, 5> kKeys = {"path", "name", "bookmark",
                                                              "timestamp_ms", "timeline"};
    json::Fields<5> f;
    return f.collect(v, kKeys) && f.required(0, out.path) && f.required(1, out.name) &&
           f.optional(2, out.bookmark) && f.required(3, out.timestamp_ms) &&
           f.optional(4, out.timeline);
}

namespace {

// Reads one line as a transaction; `out` borrows from `doc` when W is the view. `padded`: the
// line's buffer holds json::kPadding more bytes past its end.
template <typename W>
bool read_transaction(json::Document& doc, std::string_view line, bool padded, uint32_t& version,
                      uint64_t& sequence, W& workspace) {
    static constexpr std::array<std::string_view, 3> kKeys = {"version", "sequence", "workspace"};
    if (!(padded ? doc.parse_padded(line) : doc.parse(line))) return false;
    json::Fields<3> f;
    return f.collect(doc.root(), kKeys) && f.required(0, version) && f.required(1, sequence) &&
           f.required(2, workspace);
}

// Where the newest complete line lies, after every line was checked.
struct Scan {
    std::optional<uint64_t> sequence;
    std::string_view line;
};

montaro::Result<Scan> scan(std::string_view bytes, bool padded) {
    Scan newest;
    size_t start = 0;
    for (;;) {
        size_t end = bytes.find('\n', start);
        // A piece without its line feed was cut off mid-write; it never counted as committed.
        if (end == std::string_view::npos) break;
        const std::string_view line = bytes.substr(start, end - start);
        json::Document doc;
        uint32_t version = 0;
        uint64_t sequence = 0;
        WorkspaceView workspace;
        if (!read_transaction(doc, line, padded, version, sequence, workspace)) {
            return montaro::fail(kUnreadable);
        }
        if (version != kJournalVersion || sequence == 0 ||
            (newest.sequence && sequence <= *newest.sequence)) {
            return montaro::fail(kUnsupported);
        }
        newest.sequence = sequence;
        newest.line = line;
        start = end + 1;
    }
    return newest;
}

// Writes one line's JSON text (no line feed) into `text`, replacing its content.
void encode_line(std::string& text, uint32_t version, uint64_t sequence, const Workspace& ws) {
    text.clear();
    // The timeline is the bulk of a line; reserve for it plus some escaping up front.
    text.reserve(256 + ws.path.size() + ws.name.size() + (ws.bookmark ? ws.bookmark->size() : 0) +
                 (ws.timeline ? ws.timeline->size() + ws.timeline->size() / 8 : 0));
    json::JsonWriter w(text);
    w.begin_object();
    w.key("version");
    w.integer(version);
    w.key("sequence");
    w.integer(sequence);
    w.key("workspace");
    w.begin_object();
    w.key("path");
    w.string(ws.path);
    w.key("name");
    w.string(ws.name);
    w.key("bookmark");
    if (ws.bookmark) {
        w.string(*ws.bookmark);
    } else {
        w.null();
    }
    w.key("timestamp_ms");
    w.integer(ws.timestamp_ms);
    if (ws.timeline) {
        w.key("timeline");
        w.string(*ws.timeline);
    }
    w.end_object();
    w.end_object();
}

// Reads the folder's journal into `bytes`; a missing journal reads as empty. The buffer keeps
// room for the parser's padding past the end, so a scan reads it in place.
montaro::Status read_into(const std::string& folder, std::string& bytes) {
    montaro::Fd fd;
    int err = durable::open_read(journal_path(folder), fd);
    if (err == ENOENT) {
        bytes.clear();
        return montaro::ok();
    }
    if (err != 0) return system_error(err);
    err = durable::read_up_to(fd.get(), kJournalLimit + 1, bytes, json::kPadding);
    if (err != 0) return system_error(err);
    if (bytes.size() > kJournalLimit) return montaro::fail(kTooLong);
    return montaro::ok();
}

}  // namespace

std::string encode(const Transaction& t) {
    std::string text;
    encode_line(text, t.version, t.sequence, t.workspace);
    return text;
}

montaro::Result<std::string> read(const std::string& folder) {
    std::string bytes;
    MONTARO_TRY(read_into(folder, bytes));
    return bytes;
}

montaro::Result<std::optional<Transaction>> replay(std::string_view bytes) {
    MONTARO_TRY_ASSIGN(const Scan newest, scan(bytes, false));
    if (!newest.sequence) return std::optional<Transaction>();
    // Only the newest line is copied out; it was checked above, so this read cannot fail.
    json::Document doc;
    Transaction t;
    if (!read_transaction(doc, newest.line, false, t.version, t.sequence, t.workspace)) {
        return montaro::fail(kUnreadable);
    }
    return std::optional<Transaction>(std::move(t));
}

namespace {

// The journal's old lines to keep ahead of `line`: every complete one, or none when the new
// line would not fit beside them.
std::string_view kept_lines(std::string_view old, std::string_view line) {
    const size_t last_feed = old.rfind('\n');
    if (last_feed == std::string_view::npos) return {};
    const std::string_view kept = old.substr(0, last_feed + 1);
    return kept.size() + line.size() > kJournalLimit ? std::string_view() : kept;
}

// Replaces the journal with `kept` and `line` through a flushed temporary file, then makes the
// rename itself durable.
montaro::Status publish(const std::string& folder, std::string_view kept, std::string_view line) {
    durable::PendingTemp temp;
    if (int err = durable::create_temp(folder, ".tmp", "", temp.file); err != 0) {
        return system_error(err);
    }
    const int fd = temp.file.fd.get();
    int err = durable::write_all(fd, kept.data(), kept.size());
    if (err == 0) err = durable::write_all(fd, line.data(), line.size());
    if (err == 0) err = durable::full_flush(fd);
    if (err == 0) err = durable::publish_replacing(temp.file.path, journal_path(folder));
    if (err != 0) return system_error(err);
    // The temporary name is now the journal itself: close it, never unlink it.
    temp.published = true;
    temp.file.fd.reset();
    if (err = durable::flush_folder(folder); err != 0) return system_error(err);
    return montaro::ok();
}

montaro::Status commit_locked(const std::string& folder, const Workspace& workspace) {
    if (int err = durable::make_folders(folder); err != 0) return system_error(err);
    // Both buffers live on between commits, which WRITER serialises: a journal of megabytes
    // would otherwise cost fresh pages, and their faults, on every autosave.
    static std::string old;
    static std::string line;
    MONTARO_TRY(read_into(folder, old));
    MONTARO_TRY_ASSIGN(const Scan state, scan(old, true));

    const uint64_t sequence = state.sequence ? *state.sequence + 1 : 1;
    encode_line(line, kJournalVersion, sequence, workspace);
    if (line.size() >= kJournalLimit) return montaro::fail(kTransactionTooLarge);
    line.push_back('\n');
    return publish(folder, kept_lines(old, line), line);
}

montaro::Result<std::optional<Workspace>> recover_locked(const std::string& folder) {
    MONTARO_TRY_ASSIGN(const std::string bytes, read(folder));
    MONTARO_TRY_ASSIGN(auto state, replay(bytes));
    if (!state) return std::optional<Workspace>();
    return std::optional<Workspace>(std::move(state->workspace));
}

}  // namespace

montaro::Status commit(const std::string& folder, const Workspace& workspace) {
    return WRITER.hold<montaro::Status>([&] { return commit_locked(folder, workspace); });
}

montaro::Result<std::optional<Workspace>> recover(const std::string& folder) {
    return WRITER.hold<montaro::Result<std::optional<Workspace>>>(
        [&] { return recover_locked(folder); });
}

}  // namespace montaro_recovery
