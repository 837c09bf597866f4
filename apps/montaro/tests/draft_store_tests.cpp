#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QPromise>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "application/timeline_autosave.h"
#include "domain/timeline.h"
#include "engine_fixture.h"
#include "infrastructure/engine_facade.h"
#include "infrastructure/timeline_draft_store.h"

using namespace montaro;
using namespace montaro::testing;

namespace {

const QString kListFailed = QString::fromUtf8("Không đọc được danh sách bản nháp.");
const QString kInvalidName = QString::fromUtf8("Nhập tên nháp hợp lệ.");
const QString kNameTooLong = QString::fromUtf8("Tên nháp quá dài.");
const QString kSaveFailed = QString::fromUtf8("Không lưu được bản nháp.");
const QString kInvalidDraft = QString::fromUtf8("Bản nháp không hợp lệ.");
const QString kHistoryFailed = QString::fromUtf8("Không đọc được lịch sử bản nháp.");
const QString kStorage = QStringLiteral("Workspace storage is unavailable.");

using Message = std::optional<QString>;

// A host whose journal folder is "<folder>/journal" (or none at all).
std::shared_ptr<FakeChannel> channelFor(const QString& folder, bool storage = true) {
    auto channel = std::make_shared<FakeChannel>();
    channel->handlers["journalFolder"] = [folder, storage](const Json&) {
        return storage ? Json((folder + "/journal").toStdString()) : Json(nullptr);
    };
    return channel;
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

void setModified(const QString& path, const QDateTime& time) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(time, QFileDevice::FileModificationTime));
}

// Every ".save-" folder left anywhere under `root`.
QStringList leftoverSaveFolders(const QString& root) {
    QStringList found;
    QDirIterator it(root, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).fileName().startsWith(QStringLiteral(".save-"))) found << path;
    }
    return found;
}

// Keeps a file from being deleted until it is let go: its folder made read-only for a user,
// the immutable flag for root (whom a read-only folder does not stop).
class UndeletableFile {
  public:
    explicit UndeletableFile(const QString& path) : _path(path) {
        if (::geteuid() != 0) {
            _held = ::chmod(QFile::encodeName(folder()).constData(), 0500) == 0;
        } else {
            _held = setImmutable(true);
        }
    }
    ~UndeletableFile() { letGo(); }
    UndeletableFile(const UndeletableFile&) = delete;
    UndeletableFile& operator=(const UndeletableFile&) = delete;

    // False where this system gives no way to hold the file (root without the right to set
    // the immutable flag, or a file system without it).
    bool held() const { return _held; }
    void letGo() {
        if (!_held) return;
        _held = false;
        if (::geteuid() != 0) {
            ::chmod(QFile::encodeName(folder()).constData(), 0700);
        } else {
            setImmutable(false);
        }
    }

  private:
    QString folder() const { return QFileInfo(_path).path(); }
    bool setImmutable(bool on) const {
        const int fd = ::open(QFile::encodeName(_path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    QString _path;
    bool _held = false;
};

QStringList namesOf(const std::vector<TimelineDraft>& drafts) {
    QStringList names;
    for (const TimelineDraft& draft : drafts) names << draft.name;
    return names;
}

// A snapshot the engine made, with its export name set to `name`.
TimelineSnapshotPtr namedProject(const TimelineSnapshotPtr& base, const std::string& name) {
    Json document = base->document();
    document["export_name"] = name;
    return std::make_shared<const TimelineSnapshot>(QString::fromStdString(document.dump()),
                                                    base->durationMs());
}

// ---------------------------------------------------------------------------------------------
// Autosave fakes: timers the test fires by hand and a journal that records, holds or fails.

class ManualTimers {
  public:
    struct Timer : AutosaveTimer {
        std::chrono::milliseconds delay{0};
        std::function<void()> fire;
        bool cancelled = false;
        void cancel() override { cancelled = true; }
    };

    std::vector<std::shared_ptr<Timer>> started;

    AutosaveTimerStart start() {
        return [this](std::chrono::milliseconds delay, std::function<void()> fire) {
            auto timer = std::make_shared<Timer>();
            timer->delay = delay;
            timer->fire = std::move(fire);
            started.push_back(timer);
            return timer;
        };
    }
    // Fires the newest timer unless it was cancelled; whether it fired.
    bool fireLast() {
        const auto timer = started.back();
        if (timer->cancelled) return false;
        timer->fire();
        return true;
    }
};

class FakeJournal {
  public:
    std::vector<TimelineSnapshotPtr> written;
    int failNext = 0;       // that many next writes fail
    bool holdNext = false;  // the next write waits for `release`
    int inFlight = 0;
    int mostInFlight = 0;
    std::shared_ptr<QPromise<void>> gate;

    TimelineAutosave::JournalFunction function() {
        return [this](TimelineSnapshotPtr snapshot) { return write(std::move(snapshot)); };
    }
    void release() { gate->finish(); }

  private:
    QCoro::Task<void> write(TimelineSnapshotPtr snapshot) {
        written.push_back(snapshot);
        ++inFlight;
        mostInFlight = std::max(mostInFlight, inFlight);
        const bool fail = failNext > 0;
        if (fail) --failNext;
        if (holdNext) {
            holdNext = false;
            gate = std::make_shared<QPromise<void>>();
            gate->start();
            QFuture<void> waiting = gate->future();
            co_await waiting;
        }
        --inFlight;
        if (fail) throw MediaFailure(QStringLiteral("The journal could not be written."));
    }
};

TimelineSnapshotPtr state(int cursorMs) {
    return std::make_shared<const TimelineSnapshot>(
        QStringLiteral(R"({"version":1,"clips":[],"cursor_ms":%1})").arg(cursorMs), 0);
}

}  // namespace

class DraftStoreTests : public QObject {
    Q_OBJECT

    QTemporaryDir _folder;
    std::unique_ptr<NativeVideoEngine> _engine;
    TimelineSnapshotPtr _empty;

    QString drafts() const { return _folder.filePath(QStringLiteral("journal/Drafts")); }

    void clearDrafts() { QDir(drafts()).removeRecursively(); }

    TimelineDraft saveAndFind(const QString& name) {
        const QStringList before = QDir(drafts()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        runTask(_engine->saveTimelineDraft(_empty, name));
        for (const TimelineDraft& draft : runTask(_engine->listTimelineDrafts())) {
            const QString folder = QFileInfo(QFileInfo(draft.path).path()).fileName();
            if (!before.contains(folder)) return draft;
        }
        return {};
    }

    // A store over the real engine's save, with `verify` and `save` replaceable.
    TimelineDraftStore storeWith(TimelineDraftStore::Verify verify,
                                 TimelineDraftStore::SaveTimeline save = {}) {
        const QString journal = _folder.filePath(QStringLiteral("journal"));
        NativeVideoEngine* engine = _engine.get();
        if (!save) {
            save = [engine](TimelineSnapshotPtr snapshot, QString folder, QString name) {
                return engine->saveTimeline(std::move(snapshot), std::move(folder),
                                            std::move(name));
            };
        }
        return TimelineDraftStore([journal]() -> QCoro::Task<QString> { co_return journal; },
                                  std::move(save), std::move(verify));
    }

  private Q_SLOTS:
    void initTestCase() {
        installEngine();
        QVERIFY(_folder.isValid());
        _engine = std::make_unique<NativeVideoEngine>(WorkspaceAccess(channelFor(_folder.path())),
                                                      enginePath());
        _empty = runTask(_engine->edit(nullptr, Json::parse(R"({"op":"seek","position_ms":0})")));
    }
    void init() { clearDrafts(); }

    void validateName_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("none");
        QTest::addColumn<QString>("message");  // empty: valid
        const auto row = [](const char* tag, const QString& name, const QString& message) {
            QTest::newRow(tag) << name << false << message;
        };
        QTest::newRow("no name") << QString() << true << kInvalidName;
        row("plain", QStringLiteral("Trip"), {});
        row("spaces around", QStringLiteral("  Trip 2  "), {});
        row("empty", QString(), kInvalidName);
        row("spaces only", QStringLiteral(" \t "), kInvalidName);
        row("dot", QStringLiteral("."), kInvalidName);
        row("dot dot", QStringLiteral(" .. "), kInvalidName);
        row("slash", QStringLiteral("a/b"), kInvalidName);
        row("backslash", QStringLiteral("a\\b"), kInvalidName);
        row("colon", QStringLiteral("a:b"), kInvalidName);
        row("tab inside", QStringLiteral("a\tb"), kInvalidName);
        row("control character", QStringLiteral("a") + QChar(0x01) + QStringLiteral("b"),
            kInvalidName);
        row("150 ASCII letters", QString(150, QLatin1Char('a')), {});
        row("151 ASCII letters", QString(151, QLatin1Char('a')), kNameTooLong);
        row("50 three-byte letters", QString(50, QChar(0x1EA1)), {});
        row("51 three-byte letters", QString(51, QChar(0x1EA1)), kNameTooLong);
        row("150 letters and spaces around", QStringLiteral("  ") + QString(150, 'b') + "  ", {});
    }

    void validateName() {
        QFETCH(QString, name);
        QFETCH(bool, none);
        QFETCH(QString, message);
        const Message expected = message.isEmpty() ? Message() : Message(message);
        QCOMPARE(TimelineDraft::validateName(none ? Message() : Message(name)), expected);
    }

    // Saving puts one project file into a new "draft-" folder, under the trimmed name.
    void saveWritesOneFileInANewFolder() {
        QVERIFY(runTask(_engine->listTimelineDrafts()).empty());  // no drafts folder yet

        const TimelineDraft trip = saveAndFind(QStringLiteral("  Trip  "));
        QCOMPARE(trip.name, QStringLiteral("Trip"));
        const QFileInfo file(trip.path);
        QCOMPARE(file.fileName(), QStringLiteral("Trip.montaro.json"));
        QVERIFY(file.dir().dirName().startsWith(QStringLiteral("draft-")));
        QCOMPARE(int(file.dir().dirName().size()), 12);  // "draft-" and a unique suffix
        QCOMPARE(QFileInfo(file.path()).path(), drafts());
        QCOMPARE(file.dir().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("Trip.montaro.json")});
        QCOMPARE(runTask(_engine->openTimeline(trip.path))->json(), _empty->json());

        // The same name again is a second draft in a folder of its own.
        const TimelineDraft again = saveAndFind(QStringLiteral("Trip"));
        QVERIFY(!again.path.isEmpty());
        QVERIFY(again.path != trip.path);
        QCOMPARE(namesOf(runTask(_engine->listTimelineDrafts())),
                 (QStringList{QStringLiteral("Trip"), QStringLiteral("Trip")}));

        // A rejected name writes nothing.
        for (const auto& [name, message] :
             {std::pair{QStringLiteral("a/b"), kInvalidName},
              std::pair{QString(151, QLatin1Char('x')), kNameTooLong}}) {
            QCOMPARE(mediaFailureOf([&] { runTask(_engine->saveTimelineDraft(_empty, name)); }),
                     Message(message));
        }
        QCOMPARE(int(QDir(drafts()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()), 2);
    }

    // Failures of the host, the file system and the engine while saving.
    void saveFailures() {
        const TimelineDraftStore failingEngine =
            storeWith([](QString) -> QCoro::Task<void> { co_return; },
                      [](TimelineSnapshotPtr, QString, QString) -> QCoro::Task<QString> {
                          throw MediaFailure(QStringLiteral("A project with this name exists."));
                          co_return QString();
                      });
        QCOMPARE(mediaFailureOf([&] {
                     runTask(failingEngine.saveTimelineDraft(_empty, QStringLiteral("Trip")));
                 }),
                 Message(QStringLiteral("A project with this name exists.")));
        // The folder of the failed write stays empty and lists as nothing.
        QVERIFY(runTask(_engine->listTimelineDrafts()).empty());

        // The drafts folder cannot be made: a file stands in its place.
        clearDrafts();
        QVERIFY(writeFile(drafts(), "not a folder"));
        QCOMPARE(mediaFailureOf(
                     [&] { runTask(_engine->saveTimelineDraft(_empty, QStringLiteral("Trip"))); }),
                 Message(kSaveFailed));
        QCOMPARE(mediaFailureOf([&] { runTask(_engine->listTimelineDrafts()); }),
                 Message(kListFailed));
        QFile::remove(drafts());

        // Without a journal folder nothing works.
        QTemporaryDir other;
        const NativeVideoEngine noStorage(WorkspaceAccess(channelFor(other.path(), false)),
                                          enginePath());
        TimelineDraft draft{other.path() + "/journal/Drafts/draft-a/A.montaro.json", "A", {}};
        const std::vector<std::function<void()>> operations{
            [&] { runTask(noStorage.listTimelineDrafts()); },
            [&] { runTask(noStorage.saveTimelineDraft(_empty, QStringLiteral("A"))); },
            [&] { runTask(noStorage.replaceTimelineDraft(_empty, draft)); },
            [&] { runTask(noStorage.deleteTimelineDraft(draft)); },
            [&] { runTask(noStorage.timelineDraftHistory(draft)); },
        };
        for (const auto& operation : operations) {
            QCOMPARE(mediaFailureOf(operation), Message(kStorage));
        }
    }

    // Listing: every project file one folder deep, whatever the folder's name, newest first.
    void listOrderAndJunk() {
        const TimelineDraft older = saveAndFind(QStringLiteral("Older"));
        const TimelineDraft newer = saveAndFind(QStringLiteral("Newer"));
        const QDateTime base = QDateTime(QDate(2024, 3, 1), QTime(10, 0), Qt::UTC);
        setModified(older.path, base);
        setModified(newer.path, base.addSecs(60));
        // Another folder's project file is listed; anything else is not.
        const QString loose = drafts() + "/loose/Loose.montaro.json";
        QVERIFY(writeFile(loose, readAll(older.path)));
        setModified(loose, base.addSecs(30));
        QVERIFY(writeFile(drafts() + "/Top.montaro.json", "{}"));                // not in a folder
        QVERIFY(writeFile(drafts() + "/loose/notes.txt", "x"));                  // other suffix
        QVERIFY(writeFile(drafts() + "/loose/deeper/Deep.montaro.json", "{}"));  // too deep
        QVERIFY(QDir().mkpath(drafts() + "/loose/Dir.montaro.json"));            // a folder
        QVERIFY(QDir().mkpath(drafts() + "/empty"));

        const std::vector<TimelineDraft> listed = runTask(_engine->listTimelineDrafts());
        QCOMPARE(namesOf(listed), (QStringList{QStringLiteral("Newer"), QStringLiteral("Loose"),
                                               QStringLiteral("Older")}));
        QCOMPARE(listed[0].path, newer.path);
        QCOMPARE(listed[0].modified, base.addSecs(60));
        QCOMPARE(listed[1].path, loose);
        QCOMPARE(listed[2].modified, base);

        // A listed file outside a "draft-" folder is not the store's to change.
        QCOMPARE(mediaFailureOf([&] { runTask(_engine->replaceTimelineDraft(_empty, listed[1])); }),
                 Message(kInvalidDraft));
        QCOMPARE(mediaFailureOf([&] { runTask(_engine->deleteTimelineDraft(listed[1])); }),
                 Message(kInvalidDraft));
        QVERIFY(QFile::exists(loose));

        // An unreadable draft folder fails the listing.
        if (::geteuid() != 0) {
            QFile::setPermissions(drafts() + "/loose", QFileDevice::WriteOwner);
            QCOMPARE(mediaFailureOf([&] { runTask(_engine->listTimelineDrafts()); }),
                     Message(kListFailed));
            QFile::setPermissions(drafts() + "/loose", QFileDevice::ReadOwner |
                                                           QFileDevice::WriteOwner |
                                                           QFileDevice::ExeOwner);
        }
    }

    // Drafts that are not the store's are refused before anything is touched.
    void foreignDraftsAreRefused_data() {
        QTest::addColumn<QString>("path");
        const QString d = QStringLiteral("<drafts>");
        QTest::newRow("outside the drafts folder") << "<root>/draft-a/A.montaro.json";
        QTest::newRow("folder without the prefix") << d + "/junk/A.montaro.json";
        QTest::newRow("file directly in the drafts folder") << d + "/A.montaro.json";
        QTest::newRow("one level too deep") << d + "/draft-a/sub/A.montaro.json";
        QTest::newRow("other suffix") << d + "/draft-a/A.json";
        QTest::newRow("climbing out") << d + "/draft-a/../../draft-b/A.montaro.json";
        QTest::newRow("climbing within") << d + "/draft-a/../draft-b/A.montaro.json";
        QTest::newRow("relative") << "draft-a/A.montaro.json";
    }

    void foreignDraftsAreRefused() {
        QFETCH(QString, path);
        path.replace(QStringLiteral("<drafts>"), drafts());
        path.replace(QStringLiteral("<root>"), _folder.path());
        // Real files wherever the path points, so only the check refuses them.
        const QString target =
            QDir::cleanPath(QFileInfo(path).isAbsolute() ? path : drafts() + "/" + path);
        QVERIFY(writeFile(target, readAll(saveAndFind(QStringLiteral("A")).path)));
        const QByteArray before = readAll(target);
        const TimelineDraft draft{path, QStringLiteral("A"), {}};
        QCOMPARE(mediaFailureOf([&] { runTask(_engine->replaceTimelineDraft(_empty, draft)); }),
                 Message(kInvalidDraft));
        QCOMPARE(mediaFailureOf([&] { runTask(_engine->deleteTimelineDraft(draft)); }),
                 Message(kInvalidDraft));
        QCOMPARE(mediaFailureOf([&] { runTask(_engine->timelineDraftHistory(draft)); }),
                 Message(kInvalidDraft));
        QCOMPARE(readAll(target), before);
        QVERIFY(leftoverSaveFolders(_folder.path()).isEmpty());
        QFile::remove(_folder.path() + "/draft-a/A.montaro.json");
    }

    // A slow disk never stalls the screen: while a draft's bytes are still on their way, the
    // event loop keeps turning. The draft file is a pipe here, whose bytes come only when the
    // test writes them.
    void draftReadsLeaveTheScreenFree() {
        const TimelineDraft draft = saveAndFind(QStringLiteral("Slow disk"));
        const QByteArray path = QFile::encodeName(draft.path);
        QVERIFY(QFile::remove(draft.path));
        QCOMPARE(::mkfifo(path.constData(), 0600), 0);

        std::atomic<bool> turned{false};
        bool turnedWhileReading = false;
        std::thread disk([&] {
            using namespace std::chrono;
            const auto deadline = steady_clock::now() + seconds(10);
            int fd = -1;
            // A writer opens only once the store has opened the pipe to read it.
            while (fd < 0 && steady_clock::now() < deadline) {
                fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK);
                if (fd < 0) std::this_thread::sleep_for(milliseconds(5));
            }
            if (fd < 0) return;
            QMetaObject::invokeMethod(
                qApp, [&turned] { turned = true; }, Qt::QueuedConnection);
            const auto patience = steady_clock::now() + seconds(5);
            while (!turned && steady_clock::now() < patience)
                std::this_thread::sleep_for(milliseconds(5));
            turnedWhileReading = turned;
            const QByteArray document = R"({"draft_saved_at":["2024-01-02T03:04:05.678Z"]})";
            const bool written = ::write(fd, document.constData(), document.size()) ==
                                 static_cast<ssize_t>(document.size());
            ::close(fd);
            (void)written;
        });
        const std::vector<QDateTime> history = runTask(_engine->timelineDraftHistory(draft));
        disk.join();
        QVERIFY(turnedWhileReading);
        QCOMPARE(history, std::vector<QDateTime>{
                              QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 678), Qt::UTC)});
        QFile::remove(draft.path);
    }

    // Listing never stalls the screen either: it waits for a worker thread, never for the UI
    // thread. Every worker is held busy here, so the list can only come once the test lets them
    // go, and the event loop turns meanwhile.
    void draftListingLeavesTheScreenFree() {
        saveAndFind(QStringLiteral("Listed"));
        QThreadPool* pool = QThreadPool::globalInstance();
        const int workers = pool->maxThreadCount();
        // Shared with the workers: one let go may wake after this test has returned.
        struct Hold {
            QSemaphore started;
            QSemaphore letGo;
        };
        const auto hold = std::make_shared<Hold>();
        for (int i = 0; i < workers; ++i) {
            pool->start([hold] {
                hold->started.release();
                hold->letGo.acquire();
            });
        }
        auto stuck = qScopeGuard([hold, workers] { hold->letGo.release(workers); });
        QVERIFY(hold->started.tryAcquire(workers, 10000));

        auto listing = _engine->listTimelineDrafts();
        bool turned = false;
        QTimer::singleShot(0, [&turned] { turned = true; });
        QTRY_VERIFY_WITH_TIMEOUT(turned, 10000);
        const bool listedMeanwhile = listing.isReady();
        stuck.dismiss();
        hold->letGo.release(workers);
        QVERIFY2(!listedMeanwhile, "the drafts were listed on the UI thread");
        QCOMPARE(namesOf(runTask(std::move(listing))), QStringList{QStringLiteral("Listed")});
    }

    // Replacing writes the new state with its save times, newest first, and the file's time
    // is the newest save.
    void replaceKeepsHistory() {
        const TimelineDraft draft = saveAndFind(QStringLiteral("Trip"));
        const QDateTime saved = QDateTime(QDate(2024, 3, 1), QTime(10, 0, 0, 250), Qt::UTC);
        setModified(draft.path, saved);
        QCOMPARE(runTask(_engine->timelineDraftHistory(draft)), std::vector<QDateTime>{saved});

        const QDateTime start = QDateTime::currentDateTimeUtc();
        runTask(_engine->replaceTimelineDraft(namedProject(_empty, "First"), draft));
        const std::vector<QDateTime> once = runTask(_engine->timelineDraftHistory(draft));
        QCOMPARE(once.size(), std::size_t(2));
        QVERIFY(once[0] >= start.addMSecs(-1));
        QCOMPARE(once[1], saved);

        runTask(_engine->replaceTimelineDraft(namedProject(_empty, "Second"), draft));
        const std::vector<QDateTime> twice = runTask(_engine->timelineDraftHistory(draft));
        QCOMPARE(twice.size(), std::size_t(3));
        QVERIFY(twice[0] >= twice[1]);
        QCOMPARE(twice[1], once[0]);
        QCOMPARE(twice[2], saved);

        const std::vector<TimelineDraft> listed = runTask(_engine->listTimelineDrafts());
        QCOMPARE(listed.size(), std::size_t(1));
        QCOMPARE(listed[0].path, draft.path);
        QCOMPARE(listed[0].modified, twice[0]);
        QVERIFY(leftoverSaveFolders(_folder.path()).isEmpty());
        QCOMPARE(QFileInfo(draft.path)
                     .dir()
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("Trip.montaro.json")});

        // The file is the project document with the history as its last key, and it opens.
        const Json document = Json::parse(readAll(draft.path).toStdString());
        QCOMPARE(QString::fromStdString(document.items().begin().key()),
                 QString::fromStdString(_empty->document().items().begin().key()));
        QCOMPARE(QString::fromStdString((--document.end()).key()),
                 QStringLiteral("draft_saved_at"));
        const Json& times = document.at("draft_saved_at");
        QCOMPARE(times.size(), std::size_t(3));
        QCOMPARE(QString::fromStdString(times[2].get<std::string>()),
                 QStringLiteral("2024-03-01T10:00:00.250Z"));
        QCOMPARE(runTask(_engine->openTimeline(draft.path))->exportName(),
                 QStringLiteral("Second"));
    }

    // The history as stored: strings that are date-times, in their order; otherwise the
    // file's time.
    void historyAsStored() {
        const TimelineDraft draft = saveAndFind(QStringLiteral("Kept"));
        Json document = _empty->document();
        document["draft_saved_at"] =
            Json::parse(R"(["2024-01-02T03:04:05.678Z", "junk", 5, null, "2024-01-01T00:00:00"])");
        QVERIFY(writeFile(draft.path, QByteArray::fromStdString(document.dump())));
        QCOMPARE(
            runTask(_engine->timelineDraftHistory(draft)),
            (std::vector<QDateTime>{QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 678), Qt::UTC),
                                    QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::LocalTime)}));

        // Nothing usable: the file's time.
        const QDateTime time = QDateTime(QDate(2023, 5, 6), QTime(7, 8, 9), Qt::UTC);
        document["draft_saved_at"] = Json::parse(R"(["junk", 1])");
        QVERIFY(writeFile(draft.path, QByteArray::fromStdString(document.dump())));
        setModified(draft.path, time);
        QCOMPARE(runTask(_engine->timelineDraftHistory(draft)), std::vector<QDateTime>{time});

        // Not an object, or no file at all.
        for (const QByteArray& bytes : {QByteArray("[1,2]"), QByteArray("{broken")}) {
            QVERIFY(writeFile(draft.path, bytes));
            QCOMPARE(mediaFailureOf([&] { runTask(_engine->timelineDraftHistory(draft)); }),
                     Message(kHistoryFailed));
            QCOMPARE(mediaFailureOf([&] { runTask(_engine->replaceTimelineDraft(_empty, draft)); }),
                     Message(kSaveFailed));
        }
        QFile::remove(draft.path);
        QCOMPARE(mediaFailureOf([&] { runTask(_engine->timelineDraftHistory(draft)); }),
                 Message(kHistoryFailed));
    }

    // A replace that fails anywhere leaves the old file as it was and no temporary folder.
    void failedReplaceKeepsTheOldFile() {
        const TimelineDraft draft = saveAndFind(QStringLiteral("Trip"));
        const QByteArray before = readAll(draft.path);
        const auto checkUntouched = [&] {
            QCOMPARE(readAll(draft.path), before);
            QVERIFY(leftoverSaveFolders(_folder.path()).isEmpty());
        };

        // The engine cannot open the new file.
        const TimelineDraftStore unreadable = storeWith([](QString) -> QCoro::Task<void> {
            throw MediaFailure(QStringLiteral("The project file could not be opened."));
            co_return;
        });
        QCOMPARE(mediaFailureOf([&] {
                     runTask(unreadable.replaceTimelineDraft(namedProject(_empty, "New"), draft));
                 }),
                 Message(QStringLiteral("The project file could not be opened.")));
        checkUntouched();

        // The engine refuses the name: its message passes, and nothing is written elsewhere.
        TimelineDraft climbing = draft;
        climbing.name = QStringLiteral("../../escaped");
        const QString engineMessage = mediaFailureOf([&] {
                                          runTask(_engine->replaceTimelineDraft(_empty, climbing));
                                      }).value_or(QString());
        QVERIFY(!engineMessage.isEmpty());
        QVERIFY(engineMessage != kSaveFailed);
        QVERIFY(!QFile::exists(drafts() + "/escaped.montaro.json"));
        checkUntouched();

        // The engine wrote something that is not a project document.
        const TimelineDraftStore garbage = storeWith(
            [](QString) -> QCoro::Task<void> { co_return; },
            [](TimelineSnapshotPtr, QString folder, QString name) -> QCoro::Task<QString> {
                const QString path = folder + "/" + name + ".montaro.json";
                writeFile(path, "[]");
                co_return path;
            });
        QCOMPARE(mediaFailureOf([&] { runTask(garbage.replaceTimelineDraft(_empty, draft)); }),
                 Message(kSaveFailed));
        checkUntouched();

        // The draft's folder or file is of the wrong kind, or gone.
        const QString other = QFileInfo(saveAndFind(QStringLiteral("Other")).path).path();
        const TimelineDraft folderAsFile{other + "/Dir.montaro.json", "Dir", {}};
        QVERIFY(QDir().mkpath(folderAsFile.path));
        const TimelineDraft gone{other + "/Gone.montaro.json", "Gone", {}};
        for (const TimelineDraft& wrong : {folderAsFile, gone}) {
            QCOMPARE(mediaFailureOf([&] { runTask(_engine->replaceTimelineDraft(_empty, wrong)); }),
                     Message(kInvalidDraft));
        }
        QCOMPARE(mediaFailureOf([&] { runTask(_engine->deleteTimelineDraft(folderAsFile)); }),
                 Message(kInvalidDraft));
        checkUntouched();
    }

    // The new file is in place, but its temporary folder cannot be removed: the replace is
    // done all the same, and the folder goes at the next listing.
    void aReplaceThatCannotTidyUpIsDone() {
        const TimelineDraft draft = saveAndFind(QStringLiteral("Trip"));
        {
            const QString probe = _folder.filePath(QStringLiteral("probe/file"));
            QVERIFY(writeFile(probe, "x"));
            const UndeletableFile held(probe);
            if (!held.held()) QSKIP("no way to make a file undeletable here");
        }
        std::unique_ptr<UndeletableFile> held;
        const TimelineDraftStore stuck = storeWith([&held](QString written) -> QCoro::Task<void> {
            // Something beside the new file that will not go.
            const QString file = QFileInfo(written).path() + QStringLiteral("/held/file");
            writeFile(file, "x");
            held = std::make_unique<UndeletableFile>(file);
            co_return;
        });
        QCOMPARE(mediaFailureOf([&] {
                     runTask(stuck.replaceTimelineDraft(namedProject(_empty, "New"), draft));
                 }),
                 Message());
        QVERIFY(held && held->held());
        QCOMPARE(runTask(_engine->openTimeline(draft.path))->exportName(), QStringLiteral("New"));
        QCOMPARE(runTask(_engine->timelineDraftHistory(draft)).size(), std::size_t(2));
        QCOMPARE(int(leftoverSaveFolders(_folder.path()).size()), 1);

        // While it cannot go, listing works; once it can, the listing takes it.
        const QStringList trip{QStringLiteral("Trip")};
        QCOMPARE(namesOf(runTask(_engine->listTimelineDrafts())), trip);
        QCOMPARE(int(leftoverSaveFolders(_folder.path()).size()), 1);
        held->letGo();
        QCOMPARE(namesOf(runTask(_engine->listTimelineDrafts())), trip);
        QVERIFY(leftoverSaveFolders(_folder.path()).isEmpty());
        QCOMPARE(QFileInfo(draft.path)
                     .dir()
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("Trip.montaro.json")});
    }

    // Left-over ".save-" folders in a draft's folder go at the next listing or replace; a
    // replace still running keeps its own, and nothing that could be a draft is touched.
    void leftoverSaveFoldersAreTidied() {
        const TimelineDraft draft = saveAndFind(QStringLiteral("Trip"));
        const QString folder = QFileInfo(draft.path).path();
        const QByteArray project = readAll(draft.path);
        QVERIFY(writeFile(folder + "/.save-old/Trip.montaro.json", project));
        QVERIFY(writeFile(folder + "/.save-note", "a file, not a replace's folder"));
        QVERIFY(writeFile(drafts() + "/.save-top/Top.montaro.json", project));  // listed
        QVERIFY(writeFile(drafts() + "/loose/.save-x/Loose.montaro.json", project));
        QVERIFY(writeFile(_folder.filePath("outside/Kept.montaro.json"), project));
        QVERIFY(QFile::link(_folder.filePath("outside"), folder + "/.save-link"));

        // A replace waits for the engine while the drafts are listed.
        auto gate = std::make_shared<QPromise<void>>();
        gate->start();
        QString running;
        const TimelineDraftStore held = storeWith([gate, &running](QString written) {
            running = QFileInfo(written).path();
            return [](QFuture<void> waiting) -> QCoro::Task<void> {
                co_await waiting;
            }(gate->future());
        });
        auto replacing = held.replaceTimelineDraft(namedProject(_empty, "Held"), draft);
        QTRY_VERIFY_WITH_TIMEOUT(!running.isEmpty(), 10000);
        QVERIFY(!QFileInfo::exists(folder + "/.save-old"));  // the replace tidied first
        QVERIFY(writeFile(folder + "/.save-old/Trip.montaro.json", project));

        QStringList listed = namesOf(runTask(_engine->listTimelineDrafts()));
        listed.sort();
        QCOMPARE(listed, (QStringList{QStringLiteral("Top"), QStringLiteral("Trip")}));
        QVERIFY(!QFileInfo::exists(folder + "/.save-old"));
        QVERIFY(QFileInfo(running).isDir());
        QVERIFY(QFileInfo(folder + "/.save-note").isFile());
        QVERIFY(QFile::exists(drafts() + "/.save-top/Top.montaro.json"));
        QVERIFY(QFile::exists(drafts() + "/loose/.save-x/Loose.montaro.json"));
        QVERIFY(QFileInfo(folder + "/.save-link").isSymLink());
        QVERIFY(QFile::exists(_folder.filePath("outside/Kept.montaro.json")));

        gate->finish();
        runTask(std::move(replacing));
        QCOMPARE(runTask(_engine->openTimeline(draft.path))->exportName(), QStringLiteral("Held"));
        QVERIFY(!QFileInfo::exists(running));
    }

    void deleteDrafts() {
        const TimelineDraft alone = saveAndFind(QStringLiteral("Alone"));
        const TimelineDraft shared = saveAndFind(QStringLiteral("Shared"));
        const QString sharedFolder = QFileInfo(shared.path).path();
        QVERIFY(writeFile(sharedFolder + "/notes.txt", "keep"));

        runTask(_engine->deleteTimelineDraft(alone));
        QVERIFY(!QFileInfo::exists(QFileInfo(alone.path).path()));
        runTask(_engine->deleteTimelineDraft(alone));  // already gone: nothing to do

        runTask(_engine->deleteTimelineDraft(shared));
        QVERIFY(!QFile::exists(shared.path));
        QVERIFY(QFile::exists(sharedFolder + "/notes.txt"));
        runTask(_engine->deleteTimelineDraft(shared));  // the file is gone: nothing to do
        QVERIFY(runTask(_engine->listTimelineDrafts()).empty());
    }

    // ---------------------------------------------------------------------------------------
    // The autosave.

    // Many changes before the delay ends are one write, of the newest state, from one timer
    // started by the first change.
    void autosaveWritesTheNewestStateOnce() {
        ManualTimers timers;
        FakeJournal journal;
        TimelineAutosave autosave(journal.function(), timers.start());
        std::vector<TimelineSnapshotPtr> states;
        for (int i = 0; i < 10; ++i) {
            states.push_back(state(i));
            autosave.schedule(states.back());
        }
        QCOMPARE(timers.started.size(), std::size_t(1));
        QCOMPARE(timers.started[0]->delay, std::chrono::milliseconds(250));
        QVERIFY(journal.written.empty());
        QVERIFY(timers.fireLast());
        QCOMPARE(journal.written, std::vector<TimelineSnapshotPtr>{states.back()});

        // Nothing pending: a flush writes nothing and completes at once.
        auto flushing = autosave.flush();
        QVERIFY(flushing.isReady());
        runTask(std::move(flushing));
        QCOMPARE(journal.written.size(), std::size_t(1));

        // The next change starts a new timer.
        autosave.schedule(state(20));
        QCOMPARE(timers.started.size(), std::size_t(2));
    }

    // A change during a write is written after it; flushes never write at the same time.
    void autosaveWritesOneAtATime() {
        ManualTimers timers;
        FakeJournal journal;
        TimelineAutosave autosave(journal.function(), timers.start());
        const TimelineSnapshotPtr first = state(1);
        const TimelineSnapshotPtr third = state(3);
        journal.holdNext = true;
        autosave.schedule(first);
        QVERIFY(timers.fireLast());
        QCOMPARE(journal.written, std::vector<TimelineSnapshotPtr>{first});

        autosave.schedule(state(2));
        autosave.schedule(third);
        QCOMPARE(timers.started.size(), std::size_t(2));
        auto exiting = autosave.flush();  // the exit: waits for the running write first
        QVERIFY(timers.started[1]->cancelled);
        auto second = autosave.flush();
        QVERIFY(!exiting.isReady());
        QCOMPARE(journal.written.size(), std::size_t(1));

        journal.release();
        runTask(std::move(exiting));
        runTask(std::move(second));
        QCOMPARE(journal.written, (std::vector<TimelineSnapshotPtr>{first, third}));
        QCOMPARE(journal.mostInFlight, 1);
    }

    // A failed write keeps its state pending for the next flush, unless a newer one came.
    void autosaveKeepsAFailedState() {
        ManualTimers timers;
        FakeJournal journal;
        TimelineAutosave autosave(journal.function(), timers.start());
        const TimelineSnapshotPtr first = state(1);
        const TimelineSnapshotPtr second = state(2);

        // On the timer the failure is not reported; the state stays.
        journal.failNext = 1;
        autosave.schedule(first);
        QVERIFY(timers.fireLast());
        QCOMPARE(journal.written.size(), std::size_t(1));
        runTask(autosave.flush());
        QCOMPARE(journal.written, (std::vector<TimelineSnapshotPtr>{first, first}));

        // A flush reports it; a newer schedule in between replaces the failed state.
        journal.failNext = 1;
        autosave.schedule(first);
        QCOMPARE(mediaFailureOf([&] { runTask(autosave.flush()); }),
                 Message(QStringLiteral("The journal could not be written.")));
        autosave.schedule(second);
        runTask(autosave.flush());
        QCOMPARE(journal.written.size(), std::size_t(4));
        QCOMPARE(journal.written.back(), second);

        // A state scheduled while the failing write runs is the one kept.
        const TimelineSnapshotPtr third = state(3);
        journal.failNext = 1;
        journal.holdNext = true;
        autosave.schedule(first);
        auto flushing = autosave.flush();
        autosave.schedule(third);
        journal.release();
        QVERIFY(mediaFailureOf([&] { runTask(std::move(flushing)); }).has_value());
        runTask(autosave.flush());
        QCOMPARE(journal.written.back(), third);
        QCOMPARE(journal.written.size(), std::size_t(6));
        QCOMPARE(journal.mostInFlight, 1);
    }

    // A timer that fires after its autosave is gone does nothing.
    void autosaveGoneBeforeItsTimer() {
        ManualTimers timers;
        FakeJournal journal;
        {
            TimelineAutosave autosave(journal.function(), timers.start());
            autosave.schedule(state(1));
        }
        QVERIFY(timers.started[0]->cancelled);
        timers.started[0]->fire();
        QVERIFY(journal.written.empty());
    }

    // With the real engine and Qt's timer: the exit flush journals the newest state and the
    // next start recovers it.
    void autosaveIntoTheRealJournal() {
        const NativeVideoEngine* engine = _engine.get();
        TimelineAutosave autosave(
            [engine](TimelineSnapshotPtr snapshot) { return engine->journalTimeline(snapshot); });
        autosave.schedule(_empty);
        const TimelineSnapshotPtr named = namedProject(_empty, "Journalled");
        autosave.schedule(named);
        runTask(autosave.flush());
        const TimelineSnapshotPtr recovered = runTask(_engine->recoverTimeline());
        QVERIFY(recovered != nullptr);
        QCOMPARE(recovered->exportName(), QStringLiteral("Journalled"));
    }
};

int runDraftStoreTests(int argc, char** argv) {
    DraftStoreTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "draft_store_tests.moc"
