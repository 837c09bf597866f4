/*
 * Asks the host, through a shared WorkspaceChannel, for working folders, file bookmarks and audio
 * overviews, and checks the JSON answers it uses before they become Qt or domain values. The
 * WorkspaceAccess methods only pick the call and pass the channel on; the free coroutines send it,
 * await the answer and judge it. An unusable folder, reopened source or audio overview ends in
 * MediaFailure, while an unusable bookmark is just an empty result. ChannelPlatformFailure is
 * handled only around the two bookmark calls and otherwise reaches the caller.
 */
#include "infrastructure/workspace_access.h"

#include <QDir>
#include <cmath>

namespace montaro {

namespace {

using Json = nlohmann::ordered_json;

const QString kStorageUnavailable = QStringLiteral("Workspace storage is unavailable.");
const QString kSourceUnavailable =
    QStringLiteral("The recovered source is unavailable. Import the source video again.");
const QString kGenericFailure = QStringLiteral("The media operation could not be completed.");

// The type is tested first because get_ref throws on a JSON value of another type. "/media/a"
// passes, "media/a" and "" give none; whether the path exists is not checked.
std::optional<QString> absolutePath(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const QString path = QString::fromStdString(value.get_ref<const std::string&>());
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) return std::nullopt;
    return path;
}

// The operations are free coroutines that own a reference to the channel, so a task stays
// valid even when the WorkspaceAccess value it came from is gone.
using Channel = std::shared_ptr<WorkspaceChannel>;

QCoro::Task<QString> folderOf(Channel channel, QString method) {
    auto asking = channel->invoke(std::move(method), nullptr);
    const Json answer = co_await std::move(asking);
    // An answer that is no absolute folder path is as unusable as none: the engine would
    // otherwise write relative to wherever the App was started.
    const auto folder = absolutePath(answer);
    if (!folder) throw MediaFailure(kStorageUnavailable);
    co_return *folder;
}

// A refusal by the host, a non-string answer and an empty string all come back as none, so callers
// have one case to handle. Other exceptions still pass through.
QCoro::Task<std::optional<QString>> bookmarkOf(Channel channel, QString path) {
    Json answer;
    try {
        auto asking = channel->invoke(QStringLiteral("bookmark"), path.toStdString());
        answer = co_await std::move(asking);
    } catch (const ChannelPlatformFailure&) {
        co_return std::nullopt;
    }
    if (!answer.is_string() || answer.get_ref<const std::string&>().empty()) {
        co_return std::nullopt;
    }
    co_return QString::fromStdString(answer.get_ref<const std::string&>());
}

QCoro::Task<MediaSource> reopenOf(Channel channel, MediaSource source) {
    // Without a bookmark there is nothing to resolve: the source goes back unchanged, and its path
    // is not checked here.
    if (!source.bookmark) co_return source;
    Json answer;
    try {
        auto asking =
            channel->invoke(QStringLiteral("resolveBookmark"), source.bookmark->toStdString());
        answer = co_await std::move(asking);
    } catch (const ChannelPlatformFailure&) {
        throw MediaFailure(kSourceUnavailable);
    }
    if (!answer.is_object()) throw MediaFailure(kSourceUnavailable);
    const auto path = answer.contains("path") ? absolutePath(answer["path"]) : std::nullopt;
    if (!path) throw MediaFailure(kSourceUnavailable);
    // The old bookmark is not carried over: if the answer holds no string here, the new source has
    // none, and a later reopen returns it as it stands.
    std::optional<QString> fresh;
    if (const auto it = answer.find("bookmark"); it != answer.end() && it->is_string()) {
        fresh = QString::fromStdString(it->get_ref<const std::string&>());
    }
    co_return MediaSource{*path, source.name, fresh};
}

// The answer's content is ignored; awaiting it only lets a failure reach the caller.
QCoro::Task<void> revealOf(Channel channel, QString path) {
    auto asking = channel->invoke(QStringLiteral("revealFile"), path.toStdString());
    co_await std::move(asking);
}

QCoro::Task<std::optional<AudioOverview>> audioOverviewOf(Channel channel, QString path) {
    auto asking = channel->invoke(QStringLiteral("audioOverview"), path.toStdString());
    const Json answer = co_await std::move(asking);
    // Null is a valid answer meaning no overview, unlike a malformed one, which throws.
    if (answer.is_null()) co_return std::nullopt;
    const auto bad = [] { return MediaFailure(kGenericFailure); };
    if (!answer.is_object()) throw bad();
    const auto duration = answer.find("durationMs");
    const auto peaks = answer.find("peaks");
    // A duration of 1500 passes, but 1500.0 is a floating-point JSON number and is refused.
    if (duration == answer.end() || !duration->is_number_integer() || peaks == answer.end() ||
        !peaks->is_array()) {
        throw bad();
    }
    AudioOverview overview;
    overview.durationMs = duration->get<std::int64_t>();
    if (overview.durationMs < 0) throw bad();
    overview.peaks.reserve(peaks->size());
    for (const Json& peak : *peaks) {
        if (!peak.is_number()) throw bad();
        const double value = peak.get<double>();
        // JSON text cannot express NaN or infinity, but a JSON value built in memory can. One bad
        // peak rejects the whole overview.
        if (!std::isfinite(value)) throw bad();
        overview.peaks.push_back(value);
    }
    co_return overview;
}

}  // namespace

QCoro::Task<QString> WorkspaceAccess::journalFolder() const {
    return folderOf(_channel, QStringLiteral("journalFolder"));
}

QCoro::Task<QString> WorkspaceAccess::proxyFolder() const {
    return folderOf(_channel, QStringLiteral("proxyFolder"));
}

QCoro::Task<QString> WorkspaceAccess::renderFolder() const {
    return folderOf(_channel, QStringLiteral("renderFolder"));
}

QCoro::Task<std::optional<QString>> WorkspaceAccess::bookmark(QString path) const {
    return bookmarkOf(_channel, std::move(path));
}

QCoro::Task<MediaSource> WorkspaceAccess::reopen(MediaSource source) const {
    return reopenOf(_channel, std::move(source));
}

QCoro::Task<void> WorkspaceAccess::revealFile(QString path) const {
    return revealOf(_channel, std::move(path));
}

QCoro::Task<std::optional<AudioOverview>> WorkspaceAccess::audioOverview(QString path) const {
    return audioOverviewOf(_channel, std::move(path));
}

}  // namespace montaro
