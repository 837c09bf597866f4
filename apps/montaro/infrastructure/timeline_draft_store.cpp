#include "infrastructure/timeline_draft_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <type_traits>

#include "domain/video_media.h"

namespace montaro {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const QString kSuffix = QStringLiteral(".montaro.json");
const QString kHistoryKey = QStringLiteral("draft_saved_at");
constexpr qsizetype kMaxNameBytes = 150;

QString listFailed() {
    return QString::fromUtf8("Không đọc được danh sách bản nháp.");
}
QString invalidName() {
    return QString::fromUtf8("Nhập tên nháp hợp lệ.");
}
QString nameTooLong() {
    return QString::fromUtf8("Tên nháp quá dài.");
}
QString saveFailed() {
    return QString::fromUtf8("Không lưu được bản nháp.");
}
QString invalidDraft() {
    return QString::fromUtf8("Bản nháp không hợp lệ.");
}
QString deleteFailed() {
    return QString::fromUtf8("Không xoá được bản nháp.");
}
QString historyFailed() {
    return QString::fromUtf8("Không đọc được lịch sử bản nháp.");
}

using Functions = TimelineDraftStore::Functions;
using FunctionsPtr = std::shared_ptr<const Functions>;

// A file or folder operation that did not work. Each operation turns it into its message.
struct FileSystemFailure : std::exception {
    const char* what() const noexcept override { return "file system failure"; }
};

// A draft file that is not a JSON object.
struct FormatFailure : std::exception {
    const char* what() const noexcept override { return "draft format failure"; }
};

fs::path fsPath(const QString& path) {
    return fs::path(QFile::encodeName(path).toStdString());
}

QString qtPath(const fs::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

// The ISO-8601 UTC form of the history: milliseconds and "Z".
QString savedAtText(const QDateTime& time) {
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QDateTime modifiedTime(const QString& path) {
    const QDateTime time = QFileInfo(path).lastModified();
    if (!time.isValid()) throw FileSystemFailure();
    return time;
}

QByteArray readBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw FileSystemFailure();
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) throw FileSystemFailure();
    return bytes;
}

Json readObject(const QString& path) {
    const QByteArray bytes = readBytes(path);
    Json document = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) throw FormatFailure();
    return document;
}

// Writes `bytes` over the file and flushes it to disk.
void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw FileSystemFailure();
    if (file.write(bytes) != bytes.size() || !file.flush() || ::fsync(file.handle()) != 0) {
        throw FileSystemFailure();
    }
    file.close();
    if (file.error() != QFileDevice::NoError) throw FileSystemFailure();
}

void setModifiedTime(const QString& path, const QDateTime& time) {
    const qint64 ms = time.toMSecsSinceEpoch();
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(ms / 1000);
    times[1].tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    if (::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) != 0) {
        throw FileSystemFailure();
    }
}

// A new folder in `parent` named `prefix` plus a unique suffix.
QString makeUniqueFolder(const QString& parent, const QString& prefix) {
    QByteArray pattern = QFile::encodeName(parent + QLatin1Char('/') + prefix) + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw FileSystemFailure();
    return QFile::decodeName(pattern);
}

// The ".save-" folders of the replaces running in this process, by name. A replace folder
// whose removal failed is tidied later, by the next listing or replace; these are left alone.
std::mutex g_savingLock;
std::set<QString> g_saving;

// A running replace's claim on its ".save-" folder (its name); given up when the replace ends.
using SaveClaim = std::shared_ptr<const QString>;

const QString kSavePrefix = QStringLiteral(".save-");

// Removes the ".save-" folders left in one draft's folder by replaces that could not remove
// them. Only real folders whose name says what they are, directly in the draft's folder, and
// never one of a running replace: a draft's own file is never under a ".save-" folder. Best
// effort; the caller holds g_savingLock.
void tidySaveFolders(const fs::path& draftFolder) {
    std::error_code error;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(draftFolder, error), end; !error && it != end;
         it.increment(error)) {
        const QString name = qtPath(it->path().filename());
        if (!name.startsWith(kSavePrefix) || g_saving.count(name) != 0) continue;
        std::error_code kindError;
        if (it->symlink_status(kindError).type() != fs::file_type::directory) continue;
        stale.push_back(it->path());
    }
    for (const fs::path& folder : stale) fs::remove_all(folder, error);
}

// Tidies the draft's folder, then makes the new ".save-" folder of a replace in it and claims
// it, in one step so that no tidying in between takes it.
std::pair<QString, SaveClaim> claimSaveFolder(const QString& draftFolder) {
    const std::lock_guard<std::mutex> lock(g_savingLock);
    tidySaveFolders(fsPath(draftFolder));
    QString folder = makeUniqueFolder(draftFolder, kSavePrefix);
    const QString name = folder.mid(folder.lastIndexOf(QLatin1Char('/')) + 1);
    g_saving.insert(name);
    SaveClaim claim(new QString(name), [](const QString* claimed) {
        {
            const std::lock_guard<std::mutex> released(g_savingLock);
            g_saving.erase(*claimed);
        }
        delete claimed;
    });
    return {std::move(folder), std::move(claim)};
}

QString parentOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

// Runs `work` on a worker thread: folder listings and synced writes must not stall the screen.
// A file failure inside becomes the operation's `message`; a MediaFailure passes as it is.
template <typename Work>
QCoro::Task<std::invoke_result_t<Work>> onWorker(QString message, Work work) {
    using Result = std::invoke_result_t<Work>;
    auto running = QtConcurrent::run([message, work = std::move(work)]() -> Result {
        try {
            return work();
        } catch (const FileSystemFailure&) {
            throw MediaFailure(message);
        } catch (const FormatFailure&) {
            throw MediaFailure(message);
        } catch (const fs::filesystem_error&) {
            throw MediaFailure(message);
        }
    });
    co_return co_await std::move(running);
}

QCoro::Task<QString> _draftFolder(FunctionsPtr functions) {
    auto asking = functions->journalFolder();
    const QString journal = co_await std::move(asking);
    co_return journal + QStringLiteral("/Drafts");
}

// The draft's file, when the draft is one of the store's: "<drafts>/draft-…/….montaro.json".
QString _draftFile(const QString& draftsFolder, const TimelineDraft& draft) {
    const QString& path = draft.path;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0 || !path.endsWith(kSuffix)) throw MediaFailure(invalidDraft());
    QString folder = path.left(slash);
    while (folder.endsWith(QLatin1Char('/'))) folder.chop(1);
    const qsizetype folderSlash = folder.lastIndexOf(QLatin1Char('/'));
    if (folderSlash < 0) throw MediaFailure(invalidDraft());
    const QString folderName = folder.mid(folderSlash + 1);
    if (folder.left(folderSlash) != draftsFolder ||
        !folderName.startsWith(QStringLiteral("draft-")))
        throw MediaFailure(invalidDraft());
    return path;
}

std::vector<QDateTime> _readDraftHistory(const QString& file) {
    const Json document = readObject(file);
    std::vector<QDateTime> history;
    const auto saved = document.find(kHistoryKey.toStdString());
    if (saved != document.end() && saved->is_array()) {
        for (const Json& entry : *saved) {
            if (!entry.is_string()) continue;
            const QDateTime time = QDateTime::fromString(
                QString::fromStdString(entry.get<std::string>()), Qt::ISODateWithMs);
            if (time.isValid()) history.push_back(time);
        }
    }
    if (history.empty()) history.push_back(modifiedTime(file));
    return history;
}

std::vector<TimelineDraft> listDrafts(const QString& drafts) {
    std::vector<TimelineDraft> found;
    const fs::path root = fsPath(drafts);
    if (!fs::exists(root)) return found;
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        if (!entry.is_directory()) continue;
        const QString folderName = qtPath(entry.path().filename());
        const QString folder = drafts + QLatin1Char('/') + folderName;
        std::error_code kindError;
        if (folderName.startsWith(QStringLiteral("draft-")) &&
            entry.symlink_status(kindError).type() == fs::file_type::directory) {
            const std::lock_guard<std::mutex> lock(g_savingLock);
            tidySaveFolders(entry.path());
        }
        for (const fs::directory_entry& item : fs::directory_iterator(entry.path())) {
            const QString fileName = qtPath(item.path().filename());
            if (!item.is_regular_file() || !fileName.endsWith(kSuffix)) continue;
            const QString path = folder + QLatin1Char('/') + fileName;
            found.push_back(
                TimelineDraft{path, fileName.chopped(kSuffix.size()), modifiedTime(path)});
        }
    }
    std::stable_sort(
        found.begin(), found.end(),
        [](const TimelineDraft& a, const TimelineDraft& b) { return a.modified > b.modified; });
    return found;
}

QCoro::Task<std::vector<TimelineDraft>> listOn(FunctionsPtr functions) {
    auto asking = _draftFolder(functions);
    const QString drafts = co_await std::move(asking);
    auto listing = onWorker(listFailed(), [drafts] { return listDrafts(drafts); });
    co_return co_await std::move(listing);
}

QCoro::Task<void> saveOn(FunctionsPtr functions, TimelineSnapshotPtr snapshot, QString name) {
    if (const auto message = TimelineDraft::validateName(name)) throw MediaFailure(*message);
    auto asking = _draftFolder(functions);
    const QString drafts = co_await std::move(asking);
    auto making = onWorker(saveFailed(), [drafts] {
        std::error_code error;
        fs::create_directories(fsPath(drafts), error);
        if (error) throw FileSystemFailure();
        return makeUniqueFolder(drafts, QStringLiteral("draft-"));
    });
    const QString folder = co_await std::move(making);
    auto saving = functions->saveTimeline(std::move(snapshot), folder, name.trimmed());
    co_await std::move(saving);
}

// What a replace holds between its steps: the old file's save times and the folder beside it
// that the new state is written into.
struct ReplaceStart {
    std::vector<QDateTime> history;
    QString temporary;
    SaveClaim claim;
};

ReplaceStart startReplace(const QString& file) {
    std::error_code error;
    if (!fs::is_directory(fsPath(parentOf(file)), error) ||
        !fs::is_regular_file(fsPath(file), error))
        throw MediaFailure(invalidDraft());
    std::vector<QDateTime> history = _readDraftHistory(file);
    auto [temporary, claim] = claimSaveFolder(parentOf(file));
    return {std::move(history), std::move(temporary), std::move(claim)};
}

// Adds the save times to the written file, newest first, and syncs it.
void stampHistory(const QString& written, const QDateTime& now,
                  const std::vector<QDateTime>& history) {
    Json document = readObject(written);
    Json times = Json::array();
    times.push_back(savedAtText(now).toStdString());
    for (const QDateTime& time : history) times.push_back(savedAtText(time).toStdString());
    document[kHistoryKey.toStdString()] = std::move(times);
    writeBytes(written, QByteArray::fromStdString(document.dump()));
}

void publishReplace(const QString& written, const QString& file, const QDateTime& now,
                    const QString& temporary) {
    setModifiedTime(written, now);
    std::error_code error;
    fs::rename(fsPath(written), fsPath(file), error);
    if (error) throw FileSystemFailure();
    // The draft holds the new state now, so the replace is done whatever happens next; a
    // folder that cannot go yet is tidied by a later listing or replace.
    fs::remove_all(fsPath(temporary), error);
}

// Writes the new state beside the old file and swaps it in only once the engine reads it.
QCoro::Task<void> replaceOn(FunctionsPtr functions, TimelineSnapshotPtr snapshot,
                            TimelineDraft draft) {
    auto asking = _draftFolder(functions);
    const QString drafts = co_await std::move(asking);
    const QString file = _draftFile(drafts, draft);
    auto starting = onWorker(saveFailed(), [file] { return startReplace(file); });
    const ReplaceStart start = co_await std::move(starting);
    std::exception_ptr failure;
    try {
        auto saving = functions->saveTimeline(snapshot, start.temporary, draft.name);
        const QString written = co_await std::move(saving);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        auto stamping = onWorker(saveFailed(), [written, now, history = start.history] {
            stampHistory(written, now, history);
        });
        co_await std::move(stamping);
        auto verifying = functions->verify(written);
        co_await std::move(verifying);
        auto publishing = onWorker(saveFailed(), [written, file, now, temporary = start.temporary] {
            publishReplace(written, file, now, temporary);
        });
        co_await std::move(publishing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto cleaning = QtConcurrent::run([temporary = start.temporary] {
            std::error_code ignored;
            fs::remove_all(fsPath(temporary), ignored);
        });
        co_await std::move(cleaning);
        std::rethrow_exception(failure);
    }
}

void deleteDraftFile(const QString& file) {
    const fs::path folder = fsPath(parentOf(file));
    const fs::path path = fsPath(file);
    std::error_code error;
    const fs::file_status folderStatus = fs::status(folder, error);
    if (folderStatus.type() == fs::file_type::not_found) return;
    if (error) throw MediaFailure(deleteFailed());
    if (folderStatus.type() != fs::file_type::directory) throw MediaFailure(invalidDraft());
    const fs::file_status fileStatus = fs::status(path, error);
    if (fileStatus.type() == fs::file_type::not_found) return;
    if (error) throw MediaFailure(deleteFailed());
    if (fileStatus.type() != fs::file_type::regular) throw MediaFailure(invalidDraft());
    if (!fs::remove(path, error) || error) throw MediaFailure(deleteFailed());
    // The folder stays when it holds anything else.
    fs::remove(folder, error);
}

QCoro::Task<void> deleteOn(FunctionsPtr functions, TimelineDraft draft) {
    auto asking = _draftFolder(functions);
    const QString drafts = co_await std::move(asking);
    const QString file = _draftFile(drafts, draft);
    auto deleting = onWorker(deleteFailed(), [file] { deleteDraftFile(file); });
    co_await std::move(deleting);
}

QCoro::Task<std::vector<QDateTime>> historyOn(FunctionsPtr functions, TimelineDraft draft) {
    auto asking = _draftFolder(functions);
    const QString drafts = co_await std::move(asking);
    const QString file = _draftFile(drafts, draft);
    auto reading = onWorker(historyFailed(), [file] { return _readDraftHistory(file); });
    co_return co_await std::move(reading);
}

}  // namespace

std::optional<QString> TimelineDraft::validateName(const std::optional<QString>& name) {
    const QString trimmed = name.value_or(QString()).trimmed();
    if (trimmed.isEmpty() || trimmed == QStringLiteral(".") || trimmed == QStringLiteral(".."))
        return invalidName();
    for (const QChar c : trimmed) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') ||
            c.unicode() < 0x20)
            return invalidName();
    }
    if (trimmed.toUtf8().size() > kMaxNameBytes) return nameTooLong();
    return std::nullopt;
}

TimelineDraftStore::TimelineDraftStore(JournalFolder journalFolder, SaveTimeline saveTimeline,
                                       Verify verify)
    : _functions(std::make_shared<const Functions>(
          Functions{std::move(journalFolder), std::move(saveTimeline), std::move(verify)})) {}

QCoro::Task<std::vector<TimelineDraft>> TimelineDraftStore::listTimelineDrafts() const {
    return listOn(_functions);
}

QCoro::Task<void> TimelineDraftStore::saveTimelineDraft(TimelineSnapshotPtr snapshot,
                                                        QString name) const {
    return saveOn(_functions, std::move(snapshot), std::move(name));
}

QCoro::Task<void> TimelineDraftStore::replaceTimelineDraft(TimelineSnapshotPtr snapshot,
                                                           TimelineDraft draft) const {
    return replaceOn(_functions, std::move(snapshot), std::move(draft));
}

QCoro::Task<void> TimelineDraftStore::deleteTimelineDraft(TimelineDraft draft) const {
    return deleteOn(_functions, std::move(draft));
}

QCoro::Task<std::vector<QDateTime>> TimelineDraftStore::timelineDraftHistory(
    TimelineDraft draft) const {
    return historyOn(_functions, std::move(draft));
}

}  // namespace montaro
