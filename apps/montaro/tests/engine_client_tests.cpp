/*
 * Checks the client side of the engine library, from loading it at a facade's first call, through
 * the bytes of arguments and replies, to whole operations run by the real engine. The library is
 * loaded once per process and shared through EngineLibrary::instance(), so runEngineClientTests()
 * runs EngineLoadTests first, while nothing is loaded yet. EngineClientTests then uses that loaded
 * engine, or has loadEngine() load it, and reaches it through client(). The encoding and decoding
 * tests work on plain byte vectors, while the job tests also read the engine's own reference
 * counts and states. Tests that need real video are skipped when ffmpeg is not available.
 */
#include <dlfcn.h>

#include <QDir>
#include <QFile>
#include <QTest>
#include <limits>

#include "domain/timeline.h"
#include "engine_fixture.h"
#include "infrastructure/bridge/engine_library.h"
#include "infrastructure/engine_facade.h"
#include "presentation/widgets/editor_strings_tables.h"
#include "tests/test_groups.h"

using namespace montaro;
using namespace montaro::testing;

// The macro specialises a Qt template, so it stands at global scope, outside the namespaces, and
// names the type in full.
Q_DECLARE_METATYPE(montaro::EngineClientError::Kind)

namespace {

// The cheapest edit there is: applied to no project it gives an empty timeline. The tests use it
// as a harmless call that makes the engine load.
const Json kSeekStart = Json::parse(R"({"op":"seek","position_ms":0})");

// Throws an EngineClientError of kind state until the library is initialised, so tests may call it
// only after loadEngine() or a facade call has succeeded.
EngineApi& client() {
    return EngineLibrary::instance().api();
}

// Builds the JSON text of an "add" edit, with the file's base name as its display name. The tests
// pass paths such as /videos/a.mp4 that they do not create, so the length has to be given here and
// is not read from a file.
QString addEdit(const QString& path, std::uint64_t lengthMs) {
    Json edit = Json::object();
    edit["op"] = "add";
    edit["source"] = sourceFields(MediaSource{path, QFileInfo(path).fileName(), std::nullopt});
    edit["length_ms"] = lengthMs;
    edit["proxy_required"] = false;
    return QString::fromStdString(edit.dump());
}

// Turns a row's hex text into bytes, two digits each: "2f61" becomes 0x2f, 0x61. An empty text
// gives an empty vector.
std::vector<std::uint8_t> hexBytes(const QString& hex) {
    const QByteArray raw = QByteArray::fromHex(hex.toLatin1());
    return std::vector<std::uint8_t>(raw.begin(), raw.end());
}

// What decoding a reply whose success payload is one text gives: "ok:<text>", "error:<text>",
// "fault:<text>" or the client failure's kind.
QString decodeTextReply(const std::vector<std::uint8_t>& bytes, bool hasErrorDecoder) {
    // Folding each outcome into one string lets a single table column hold the expected result,
    // whether the decoder returns or throws.
    try {
        return QStringLiteral("ok:") +
               decodeEngineReply(bytes.data(), bytes.size(), hasErrorDecoder,
                                 [](EngineReplyReader& r) { return r.text(); });
    } catch (const EngineError& error) {
        return QStringLiteral("error:") + error.text();
    } catch (const EngineFault& fault) {
        return QStringLiteral("fault:") + fault.message();
    } catch (const EngineClientError& failure) {
        // Only the two kinds a reply can rightly cause get a name of their own. Any other kind
        // gives a text that no row expects, so the test fails and shows it.
        switch (failure.kind()) {
            case EngineClientError::Kind::closedStream:
                return QStringLiteral("closed");
            case EngineClientError::Kind::protocol:
                return QStringLiteral("protocol");
            default:
                return QStringLiteral("other client failure");
        }
    }
}

// The cast is made to a reference, so a job of another type throws std::bad_cast instead of giving
// a null pointer to read from.
std::uint64_t handleOf(const std::shared_ptr<ProxyJob>& job) {
    return dynamic_cast<const ProxyJobImpl&>(*job).handleId();
}

// Loads the engine through a facade, as the App does, and points it at the helpers.
bool loadEngine() {
    installEngine();
    // A second initialisation is refused, so the load is left out when EngineLoadTests has already
    // done it.
    if (!EngineLibrary::instance().isInitialized()) {
        const NativeVideoEngine engine(WorkspaceAccess(std::make_shared<FakeChannel>()),
                                       enginePath());
        try {
            // The result is thrown away; the call is made because the facade loads the library at
            // its first call. A failure derived from QException becomes false here, and
            // initTestCase() reports it.
            runTask(engine.edit(nullptr, kSeekStart));
        } catch (const QException&) {
            return false;
        }
    }
    if (MediaClips::get().ok()) MediaClips::get().useHelpers();
    return true;
}

}  // namespace

// Runs first in the program: the engine must not be loaded yet.
class EngineLoadTests : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void loadsAtFirstCallRetriesAfterFailureAndSharesOneLoad() {
        // An initialised library stays so for the rest of the process, so the state this test
        // starts from cannot be made again and skipping is all that is left.
        if (EngineLibrary::instance().isInitialized()) {
            QSKIP("the engine was loaded earlier in this run");
        }
        QFile::remove(enginePath());
        QVERIFY(!isLoaded(enginePath()));
        try {
            // api() does not load anything by itself: before initialisation it throws, and only a
            // facade call starts a load.
            EngineLibrary::instance().api();
            QFAIL("the client answered before its initialisation");
        } catch (const EngineClientError& failure) {
            QCOMPARE(failure.kind(), EngineClientError::Kind::state);
        }

        const NativeVideoEngine engine(WorkspaceAccess(std::make_shared<FakeChannel>()),
                                       enginePath());
        const QString loadFailure = QString::fromUtf8(kEngineLoadFailure);
        // Kept as a lambda because the same call is tried against no file and then against the
        // stub. A failed load must not be remembered, or the right library would not be tried
        // later.
        const auto firstCall = [&] { runTask(engine.edit(nullptr, kSeekStart)); };

        // No library at the path.
        QCOMPARE(mediaFailureOf(firstCall), std::optional<QString>(loadFailure));
        QVERIFY(!EngineLibrary::instance().isInitialized());

        // A library from another build: refused, and closed again so that a fixed file at the
        // same path is really opened next time.
        QVERIFY(installFile(buildPath("MONTARO_ENGINE_STUB_LIBRARY"), enginePath()));
        QCOMPARE(mediaFailureOf(firstCall), std::optional<QString>(loadFailure));
        QVERIFY(!EngineLibrary::instance().isInitialized());
        QVERIFY(!isLoaded(enginePath()));

        // The right library: three calls made before the load is done share that one load
        // (a second load would fail its initialisation).
        QVERIFY(installFile(buildPath("MONTARO_FFI_TESTING_LIBRARY"), enginePath()));
        // QCoro tasks start running when they are created, so all three calls are under way before
        // the first one is waited for.
        auto first = engine.edit(nullptr, kSeekStart);
        auto second = engine.edit(nullptr, kSeekStart);
        auto third = engine.edit(nullptr, kSeekStart);
        // Tasks can be moved but not copied, so the loop goes over pointers and moves each task
        // out when it is waited for.
        for (auto* task : {&first, &second, &third}) {
            const TimelineSnapshotPtr snapshot = runTask(std::move(*task));
            QVERIFY(snapshot->clips().empty());
            QCOMPARE(snapshot->cursorMs(), 0);
            QCOMPARE(snapshot->durationMs(), 0);
        }
        QVERIFY(EngineLibrary::instance().isInitialized());
        QVERIFY(isLoaded(enginePath()));

        // Initialising again is refused and changes nothing.
        void* handle =
            ::dlopen(QFile::encodeName(enginePath()).constData(), RTLD_NOW | RTLD_NOLOAD);
        // RTLD_NOLOAD gives a handle only for a library that is already in the process, so a
        // non-null one refers to the loaded engine. It also adds a reference, which the dlclose()
        // below gives back.
        QVERIFY(handle != nullptr);
        try {
            EngineLibrary::instance().initialize(handle);
            QFAIL("a second initialisation was accepted");
        } catch (const EngineClientError& failure) {
            QCOMPARE(failure.kind(), EngineClientError::Kind::state);
        }
        ::dlclose(handle);
        // The engine still answers after the refused attempt, so the first initialisation was left
        // as it was.
        QVERIFY(runTask(engine.edit(nullptr, kSeekStart))->clips().empty());
    }
};

class EngineClientTests : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // Qt Test calls this before the other slots and runs none of them if it fails, so the tests
    // below can rely on a loaded engine.
    void initTestCase() { QVERIFY2(loadEngine(), "the engine library did not load"); }

    // A text is its byte count as four little-endian bytes, then its UTF-8: "abc" is 03000000 and
    // 616263. An optional text has one byte in front, 00 for absent or 01 for present. A u64 takes
    // eight little-endian bytes, so 1500, or 0x05dc, begins with dc05; a job id is laid out in the
    // same way.
    void argumentEncoding_data() {
        QTest::addColumn<int>("kind");  // 0 text, 1 optional text, 2 u64, 3 job
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("hex");
        QTest::newRow("text abc") << 0 << "abc"
                                  << "03000000616263";
        QTest::newRow("empty text") << 0 << ""
                                    << "00000000";
        // The single letter takes three bytes in UTF-8, e1 ba af, so its length is 3: the prefix
        // counts bytes, not letters.
        QTest::newRow("text of two-byte letters")
            << 0 << QString::fromUtf8("ắ") << "03000000e1baaf";
        QTest::newRow("absent optional text") << 1 << QString() << "00";
        QTest::newRow("present optional text") << 1 << "/a"
                                               << "01020000002f61";
        QTest::newRow("u64 1500") << 2 << "1500"
                                  << "dc05000000000000";
        QTest::newRow("job id 7") << 3 << "7"
                                  << "0700000000000000";
    }

    void argumentEncoding() {
        QFETCH(int, kind);
        QFETCH(QString, value);
        QFETCH(QString, hex);
        EngineArguments arguments;
        switch (kind) {
            case 0:
                arguments.text(value);
                break;
            case 1:
                // A null QString stands for the absent value in the table. An empty but non-null
                // one would count as present.
                arguments.optionalText(value.isNull() ? std::nullopt
                                                      : std::optional<QString>(value));
                break;
            case 2:
                arguments.u64(value.toULongLong());
                break;
            default:
                arguments.job(value.toULongLong());
                // A job id is written into the bytes and also noted in jobs(), so the arguments
                // know which jobs they carry.
                QCOMPARE(arguments.jobs(), std::vector<std::uint64_t>{value.toULongLong()});
                break;
        }
        QCOMPARE(arguments.bytes(), hexBytes(hex));
    }

    // The first byte says what kind of reply it is: 00 success, 01 error, 02 closed stream, 03
    // internal fault. Texts follow as a four-byte little-endian length and UTF-8, so 00 03000000
    // 616263 is a success with "abc". The rows after the faults hold malformed replies, which must
    // end as protocol failures and not as a read past the buffer.
    void replyDecoding_data() {
        QTest::addColumn<QString>("hex");
        QTest::addColumn<bool>("hasErrorDecoder");
        QTest::addColumn<QString>("expected");
        QTest::newRow("success") << "0003000000616263" << true << "ok:abc";
        QTest::newRow("error sentence")
            << "0109000000546f6f206c6f6e672e" << true << "error:Too long.";
        QTest::newRow("error to a call without errors")
            << "0109000000546f6f206c6f6e672e" << false << "protocol";
        QTest::newRow("closed stream") << "02" << true << "closed";
        QTest::newRow("internal fault") << "0304000000426f6f6d" << true << "fault:Boom";
        QTest::newRow("internal fault of a synchronous call")
            << "0304000000426f6f6d" << false << "fault:Boom";
        QTest::newRow("unknown action 4") << "04" << true << "protocol";
        QTest::newRow("empty reply") << "" << true << "protocol";
        // The length promises five bytes and only one follows.
        QTest::newRow("text shorter than its length") << "000500000061" << true << "protocol";
        // Read as a signed number, ffffffff is -1. It must be refused and not taken for a huge
        // size.
        QTest::newRow("negative length") << "00ffffffff" << true << "protocol";
        // The byte c3 opens a two-byte character and needs one from 80 to bf after it; 28 is not
        // one.
        QTest::newRow("malformed UTF-8") << "0002000000c328" << true << "protocol";
        QTest::newRow("malformed UTF-8 in a fault") << "0301000000ff" << true << "protocol";
        // The length of 4 covers the three bytes of the mark and the letter A, and the decoder
        // must not strip the mark. The expected literal is split in two because the A would
        // otherwise be read as another hex digit of \xBF.
        QTest::newRow("leading byte-order mark kept") << "0004000000efbbbf41" << true
                                                      << QString::fromUtf8(
                                                             "ok:\xEF\xBB\xBF"
                                                             "A");
    }

    void replyDecoding() {
        QFETCH(QString, hex);
        QFETCH(bool, hasErrorDecoder);
        QFETCH(QString, expected);
        QCOMPARE(decodeTextReply(hexBytes(hex), hasErrorDecoder), expected);
    }

    void timelineOperations() {
        const api::TimelineView empty =
            runTask(client().editTimeline(std::nullopt, QString::fromStdString(kSeekStart.dump())));
        QCOMPARE(empty.durationMs, 0u);
        QVERIFY(TimelineSnapshot(empty.projectJson, 0).clips().empty());

        // No project means that a new one is started. The next edit is given the JSON this one
        // returns, so the project travels with each call.
        const api::TimelineView one =
            runTask(client().editTimeline(std::nullopt, addEdit("/videos/a.mp4", 2000)));
        QCOMPARE(one.durationMs, 2000u);
        const api::TimelineView two =
            runTask(client().editTimeline(one.projectJson, addEdit("/videos/b.mp4", 1000)));
        QCOMPARE(two.durationMs, 3000u);
        QCOMPARE(TimelineSnapshot(two.projectJson, 3000).clips().size(), 2u);

        using Hit = std::optional<api::TimelineHit>;
        // The first clip covers the first 2000 ms, so 2500 is 500 ms into clip 1.
        QCOMPARE(runTask(client().timelinePosition(two.projectJson, 2500)),
                 Hit(api::TimelineHit{1, 500}));
        QCOMPARE(runTask(client().timelinePosition(two.projectJson, 0)),
                 Hit(api::TimelineHit{0, 0}));
        // The timeline is 3000 ms long. A position beyond its end gives no hit, which is not an
        // error.
        QCOMPARE(runTask(client().timelinePosition(two.projectJson, 5000)), Hit());

        QTemporaryDir folder;
        const QString saved =
            runTask(client().saveTimeline(two.projectJson, folder.path(), QStringLiteral("Trip")));
        QCOMPARE(saved, folder.filePath(QStringLiteral("Trip.montaro.json")));
        // Opening the saved file must give back both the project JSON and the duration of `two`.
        QCOMPARE(runTask(client().openTimeline(saved)), two);

        QTemporaryDir journal;
        // An empty journal folder is the normal state at a first start, so it gives an empty
        // result and not a failure.
        QCOMPARE(runTask(client().recoverTimeline(journal.path())),
                 std::optional<api::TimelineView>());
        QCOMPARE(runTask(client().loadWorkspace(journal.path())),
                 std::optional<api::WorkspaceRecord>());
        const api::TimelineView sought = runTask(client().editTimeline(
            two.projectJson, QStringLiteral(R"({"op":"seek","position_ms":1200})")));
        runTask(client().journalTimeline(sought.projectJson, journal.path()));
        QCOMPARE(runTask(client().recoverTimeline(journal.path())),
                 std::optional<api::TimelineView>(sought));
        const auto record = runTask(client().loadWorkspace(journal.path()));
        QVERIFY(record.has_value());
        // The record's timestamp is the position of the seek above, 1200.
        QCOMPARE(record->timestampMs, 1200u);
        QCOMPARE(record->bookmark, std::optional<QString>());
    }

    // Replies come back in whatever order the engine finishes; each reaches its own call.
    void manyCallsInFlight() {
        std::vector<QCoro::Task<api::TimelineView>> calls;
        // The clip is 100000 ms long, so that the positions used below, 0 to 39000, all lie inside
        // it.
        const api::TimelineView base =
            runTask(client().editTimeline(std::nullopt, addEdit("/videos/a.mp4", 100000)));
        for (int i = 0; i < 40; ++i) {
            calls.push_back(client().editTimeline(
                base.projectJson,
                QStringLiteral(R"({"op":"seek","position_ms":%1})").arg(i * 1000)));
        }
        // The calls are waited for in the reverse of the order they were made in, and each has its
        // own position. A reply handed to the wrong call would show a cursor other than i * 1000.
        for (int i = 39; i >= 0; --i) {
            const api::TimelineView view = runTask(std::move(calls[static_cast<size_t>(i)]));
            QCOMPARE(TimelineSnapshot(view.projectJson, 0).cursorMs(), i * 1000);
        }
    }

    void mediaOperations() {
        if (!MediaClips::get().ok()) QSKIP("ffmpeg is not available");
        QCOMPARE(runTask(client().inspectVideo(MediaClips::get().small())),
                 (api::VideoMetadata{320, 240, QStringLiteral("mpeg4"), 2000, false}));
        // The larger clip is one that needs a proxy, unlike the small one, whose last field above
        // is false.
        QVERIFY(runTask(client().inspectVideo(MediaClips::get().uhd())).proxyRequired);
        const QByteArray png = runTask(client().decodePreview(MediaClips::get().small(), 500));
        // These eight bytes are the PNG signature, so the preview is a whole image file and not
        // raw pixels.
        QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));

        QTemporaryDir proxies;
        // Asked before and after the proxy is made: first there is none, and at the end the lookup
        // must find the very path that generateProxy() returned.
        QCOMPARE(runTask(client().existingProxy(proxies.path(), MediaClips::get().uhd())),
                 std::optional<QString>());
        const auto job = client().newProxyJob();
        const auto proxy =
            runTask(client().generateProxy(job, proxies.path(), MediaClips::get().uhd()));
        QVERIFY(proxy.has_value());
        QVERIFY(proxy->startsWith(proxies.path() + QStringLiteral("/proxy-v2-")));
        QCOMPARE(runTask(client().existingProxy(proxies.path(), MediaClips::get().uhd())), proxy);
    }

    void proxyJobsCountTheirReferences() {
        if (!MediaClips::get().ok()) QSKIP("ffmpeg is not available");
        auto job = client().newProxyJob();
        const std::uint64_t id = handleOf(job);
        QCOMPARE(dynamic_cast<const ProxyJobImpl&>(*job).sizeHint(), 64);
        QCOMPARE(jobReferences(id), 1);
        QCOMPARE(client().mediaJobProgress(job), 0);
        // The number given is a command and not the resulting state: 0 pauses and leads to state
        // 1, 1 resumes and leads to state 0, and 2 ends the run and leads to state 2.
        client().changeProxyJob(job, 0);
        QCOMPARE(jobState(id), 1);
        QCOMPARE(jobReferences(id), 1);

        // A paused proxy run keeps the reference its call carries until it ends.
        QTemporaryDir proxies;
        auto generating = client().generateProxy(job, proxies.path(), MediaClips::get().uhd());
        // One reference belongs to the job object and one to the running call. The job was paused
        // first, so the run cannot end before the counts are read.
        QCOMPARE(jobReferences(id), 2);
        QCOMPARE(client().mediaJobProgress(job), 0);
        client().changeProxyJob(job, 1);
        QCOMPARE(jobState(id), 0);
        client().changeProxyJob(job, 2);
        QCOMPARE(jobState(id), 2);
        QCOMPARE(jobReferences(id), 2);
        // A run ended by command 2 gives an empty result and does not throw.
        QCOMPARE(runTask(std::move(generating)), std::optional<QString>());
        QCOMPARE(jobReferences(id), 1);

        // Dropping the job object gives the App's reference back, once.
        auto other = client().newProxyJob();
        // A second job is kept alive while the first is dropped, so that a release of the wrong
        // handle would show in its count.
        const std::uint64_t otherId = handleOf(other);
        job.reset();
        QCOMPARE(jobReferences(id), 0);
        // The engine reports -1 for a handle it no longer holds.
        QCOMPARE(jobState(id), -1);
        QCOMPARE(jobReferences(otherId), 1);
        other.reset();
        QCOMPARE(jobReferences(otherId), 0);
    }

    void engineErrorsAreTheirSentences_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("edit without a clip") << "edit"
                                             << R"({"op":"remove","index":9})"
                                             << "Select a clip on the timeline.";
        QTest::newRow("unknown edit") << "edit"
                                      << R"({"op":"fly"})"
                                      << "Invalid timeline edit.";
        QTest::newRow("missing project file") << "open"
                                              << "/nonexistent/Trip.montaro.json"
                                              << "Could not open the project file.";
        QTest::newRow("missing video") << "inspect"
                                       << "/nonexistent/clip.mp4"
                                       << "Could not open the selected video.";
        // The argument is empty because this operation does not use it; the test makes an empty
        // project itself.
        QTest::newRow("export without clips") << "render"
                                              << ""
                                              << "Add a clip before exporting.";
    }

    void engineErrorsAreTheirSentences() {
        QFETCH(QString, operation);
        QFETCH(QString, argument);
        QFETCH(QString, sentence);
        if (operation == "inspect" && !MediaClips::get().ok()) QSKIP("ffmpeg is not available");
        QTemporaryDir folder;
        try {
            if (operation == "edit") {
                runTask(client().editTimeline(std::nullopt, argument));
            } else if (operation == "open") {
                runTask(client().openTimeline(argument));
            } else if (operation == "inspect") {
                runTask(client().inspectVideo(argument));
            } else {
                const api::TimelineView empty = runTask(
                    client().editTimeline(std::nullopt, QString::fromStdString(kSeekStart.dump())));
                runTask(client().renderTimeline(client().newProxyJob(), empty.projectJson,
                                                folder.path(), folder.path()));
            }
            // Reached only if nothing was thrown. Only EngineError is caught below, so an engine
            // fault in its place would also fail the test.
            QFAIL("the call succeeded");
        } catch (const EngineError& error) {
            QCOMPARE(error.text(), sentence);
        }
    }

    // A call the engine cannot decode comes back as an internal fault, never as an error
    // sentence: here a job whose handle the engine no longer knows, and an unknown operation.
    void internalFaultsAreEngineFaults() {
        auto job = client().newProxyJob();
        auto release = engineHook<void (*)(uintptr_t)>("job_handle_release");
        QVERIFY(release != nullptr);
        // Releases the engine's job behind the client's back, so that `job` still carries a handle
        // the engine has already dropped.
        release(static_cast<uintptr_t>(handleOf(job)));
        QCOMPARE(jobReferences(handleOf(job)), 0);

        QVERIFY_THROWS_EXCEPTION(EngineFault, client().mediaJobProgress(job));
        QVERIFY_THROWS_EXCEPTION(EngineFault, client().changeProxyJob(job, 2));
        QVERIFY_THROWS_EXCEPTION(EngineFault,
                                 runTask(client().generateProxy(job, QStringLiteral("/tmp"),
                                                                QStringLiteral("/tmp/x.mp4"))));

        auto& platform = dynamic_cast<EngineApiImplPlatform&>(client());
        // callAsync() gives back the raw reply, so an unknown operation does not throw here. The
        // fault appears only when the bytes are decoded.
        const QByteArray reply = runTask(platform.callAsync(99, EngineArguments()));
        QVERIFY_THROWS_EXCEPTION(
            EngineFault, decodeEngineReply(reinterpret_cast<const std::uint8_t*>(reply.data()),
                                           static_cast<std::size_t>(reply.size()), true,
                                           [](EngineReplyReader&) {}));
    }

    // An argument buffer that the engine cannot grow is never handed over, so it goes back to
    // the engine: the call fails and no buffer stays out. The stub library's buffers never
    // grow and it counts those not freed.
    void anUngrownArgumentBufferIsFreed() {
        void* stub =
            ::dlopen(QFile::encodeName(buildPath("MONTARO_ENGINE_STUB_LIBRARY")).constData(),
                     RTLD_NOW | RTLD_LOCAL);
        QVERIFY(stub != nullptr);
        // The stub exports a function that counts the buffers it has handed out and not got back.
        auto buffersOut =
            reinterpret_cast<int32_t (*)()>(::dlsym(stub, "montaro_stub_buffers_out"));
        QVERIFY(buffersOut != nullptr);
        // Gives the kind of a client failure, or nothing when the call succeeds, so that one
        // comparison covers both. Other exceptions pass through.
        const auto kindOf = [](auto call) -> std::optional<EngineClientError::Kind> {
            try {
                call();
            } catch (const EngineClientError& failure) {
                return failure.kind();
            }
            return std::nullopt;
        };
        {
            // The block ends before dlclose() because these objects work with code inside the
            // stub. They are destroyed in reverse order, the platform before the binding and the
            // runner it was built with.
            EngineTaskRunner runner;
            EngineBinding binding(stub);
            EngineApiImplPlatform platform(runner, EngineWire(stub), binding);
            EngineArguments longer;
            // The text is 31 bytes, 35 with its length prefix, so the arguments need more than
            // eight bytes and the buffer has to grow.
            longer.text(QStringLiteral("more than the first eight bytes"));
            using Kind = std::optional<EngineClientError::Kind>;
            QCOMPARE(kindOf([&] { platform.callSync(12, longer, [](EngineReplyReader&) {}); }),
                     Kind(EngineClientError::Kind::state));
            QCOMPARE(buffersOut(), 0);
            // The same failure on the asynchronous path, which must give its buffer back as well.
            QCOMPARE(kindOf([&] { runTask(platform.callAsync(5, longer)); }),
                     Kind(EngineClientError::Kind::state));
            QCOMPARE(buffersOut(), 0);
        }
        ::dlclose(stub);
    }
};

// Runs the two groups in a fixed order, since the load tests need a process in which the engine is
// not yet loaded. The results are added up, so zero means that both groups passed, and a failure
// in the first does not keep the second from running.
int runEngineClientTests(int argc, char** argv) {
    int failures = 0;
    EngineLoadTests load;
    failures += montaro::testing::runTestGroup([&] { return QTest::qExec(&load, argc, argv); });
    EngineClientTests client;
    failures +=
        montaro::testing::runTestGroup([&] { return QTest::qExec(&client, argc, argv); });
    return failures;
}

#include "engine_client_tests.moc"
