/*
 * Exercises a host workspace channel from the outside: JSON method calls go in, and JSON answers,
 * exceptions, files on disk and recorded desktop requests are checked. Most tests build a new
 * channel through _host() and drive it to completion with call(); several repeat the request
 * through WorkspaceAccess to see how a null or a thrown failure reaches application code. Audio
 * tests run the real ffmpeg, while the desktop is a fake shared by the whole class. Tests also
 * share the temporary home, so folders and settings written by one are visible to later ones, and
 * their order matters.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

#include "fakes.h"
#include "host/audio_overview.h"
#include "host/bookmarks.h"
#include "host/host_workspace_channel.h"
#include "infrastructure/workspace_access.h"

using namespace montaro;
using namespace montaro::testing;

namespace {

// The checks return from this helper only: on a failure QtTest marks the running test as failed,
// but the caller carries on with its next line. Existing content is replaced.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Blocks until the coroutine ends, so a failure inside the channel is thrown here and can be
// checked with QVERIFY_THROWS_EXCEPTION. Without arguments the channel receives JSON null.
Json call(host::HostWorkspaceChannel& channel, const char* method, Json arguments = nullptr) {
    return runTask(channel.invoke(QString::fromLatin1(method), std::move(arguments)));
}

}  // namespace

// QtTest runs the slots in the order they are declared, and some rely on it:
// badArgumentsAreRefused expects the appearance that settingsPersistAcrossInstances stored. Keep
// that order when adding or moving tests.
class HostChannelTests : public QObject {
    Q_OBJECT

  private:
    // Helper folder handed to each channel made by _host(). It holds a link to ffmpeg once
    // initTestCase has run and is deleted with the test object.
    QTemporaryDir _helpers;
    // Shared with every channel made here, so tests can script its answer and read what it
    // recorded. Nothing resets it between tests or data rows; a test that cares clears the lists
    // and sets the answer itself.
    std::shared_ptr<FakeDesktop> _desktop = std::make_shared<FakeDesktop>();

    // Builds a separate channel on each call, so a value that one instance stores and another
    // reads back must have gone through something outside the object, such as the settings file.
    host::HostWorkspaceChannel _host() {
        return host::HostWorkspaceChannel({_helpers.path(), {}, _desktop});
    }

  private Q_SLOTS:
    void initTestCase() {
        // Must come before the first path lookup, since it changes what QStandardPaths returns
        // from then on.
        QStandardPaths::setTestModeEnabled(true);
        // The home is a temporary folder (see main); nothing may land anywhere else.
        QVERIFY(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                    .startsWith(QDir::homePath() + "/"));
        // Creating a symbolic link does not need its target to exist, so without an installed
        // ffmpeg this still passes and the tone tests fail later.
        QVERIFY(QFile::link("/usr/bin/ffmpeg", _helpers.filePath("ffmpeg")));
    }

    void foldersAreMadeOnDemand() {
        auto host = _host();
        QStringList folders;
        // The order counts: folders[0] is compared with WorkspaceAccess's journal folder at the
        // end.
        for (const char* method : {"journalFolder", "proxyFolder", "renderFolder"}) {
            const Json answer = call(host, method);
            QVERIFY2(answer.is_string(), method);
            const QString folder = QString::fromStdString(answer.get<std::string>());
            const QFileInfo info(folder);
            QVERIFY(info.isDir());
            QVERIFY(folder.startsWith(QDir::homePath() + "/"));
            // Masks out everything but group and other read and write bits, which must all be
            // clear. Mode 0700 leaves nothing and passes; 0750 leaves ReadGroup and fails. Execute
            // bits are not looked at, so 0711 would pass as well.
            QCOMPARE(info.permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther |
                                           QFileDevice::ReadGroup | QFileDevice::WriteGroup),
                     QFileDevice::Permissions());
            COMPARE_JSON(call(host, method), answer);  // stable
            folders << folder;
        }
        // The set drops duplicates, so a size of 3 means that no two methods share a folder.
        QCOMPARE(QSet<QString>(folders.begin(), folders.end()).size(), 3);
        auto channel = std::make_shared<host::HostWorkspaceChannel>(_host());
        QCOMPARE(runTask(WorkspaceAccess(channel).journalFolder()), folders[0]);
    }

    void unusableFolderIsStorageUnavailable() {
        // A file where the proxy folder belongs: the folder cannot be made.
        const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        // The previous test has already asked for the proxy folder. Left in place, a directory of
        // that name would keep writeFile from creating the blocking file.
        QDir(cache).removeRecursively();
        QVERIFY(QDir().mkpath(cache));
        writeFile(cache + "/Proxies", "not a folder");
        auto host = std::make_shared<host::HostWorkspaceChannel>(_host());
        // The same condition shows differently at each level: the channel answers null, and
        // WorkspaceAccess turns that null into a MediaFailure with a message for the user.
        QVERIFY(call(*host, "proxyFolder").is_null());
        try {
            runTask(WorkspaceAccess(host).proxyFolder());
            QFAIL("no failure");
        } catch (const MediaFailure& failure) {
            QCOMPARE(failure.message(), QStringLiteral("Workspace storage is unavailable."));
        }
        QVERIFY(QFile::remove(cache + "/Proxies"));
        // Asked of the same channel instance, so an earlier failure must not be remembered: once
        // the obstacle is gone, the folder is made.
        QVERIFY(call(*host, "proxyFolder").is_string());
    }

    void bookmarkFollowsRenamesAndRefusesReplacements() {
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkpath("Footage/Day 1"));
        const QString original = root.filePath("Footage/Day 1/clip.mp4");
        writeFile(original, "video");
        auto host = std::make_shared<host::HostWorkspaceChannel>(_host());
        const WorkspaceAccess workspace(host);
        const auto token = runTask(workspace.bookmark(original));
        QVERIFY(token);
        // Keeps the path and name from before the renames, so only the token can lead reopen() to
        // the file.
        const MediaSource source{original, "clip.mp4", token};

        // Unchanged: same path.
        QCOMPARE(runTask(workspace.reopen(source)).path, QFileInfo(original).canonicalFilePath());

        // The parent folder and then the file itself are renamed.
        QVERIFY(QDir(root.path()).rename("Footage/Day 1", "Footage/Day one"));
        QVERIFY(QFile::rename(root.filePath("Footage/Day one/clip.mp4"),
                              root.filePath("Footage/Day one/renamed.mp4")));
        const MediaSource moved = runTask(workspace.reopen(source));
        // Compared in canonical form, because the temporary folder's own path may contain symbolic
        // links.
        const QString movedPath =
            QFileInfo(root.filePath("Footage/Day one/renamed.mp4")).canonicalFilePath();
        QCOMPARE(moved.path, movedPath);
        // The name stays the one given at import although the file is now called renamed.mp4; only
        // path and bookmark are refreshed.
        QCOMPARE(moved.name, QStringLiteral("clip.mp4"));
        // A new token comes back with the new location, and the next check proves that it resolves
        // by itself.
        QVERIFY(moved.bookmark && moved.bookmark != token);
        QCOMPARE(runTask(workspace.reopen(moved)).path, movedPath);

        // Another file takes its place (written aside, then renamed over it).
        writeFile(movedPath + ".new", "other video");
        // The POSIX call replaces an existing target, which QFile::rename refuses to do. Writing
        // the new file beside the old one also guarantees a different inode; deleting first could
        // let the file system hand out the same number again.
        QVERIFY(::rename(QFile::encodeName(movedPath + ".new").constData(),
                         QFile::encodeName(movedPath).constData()) == 0);
        QVERIFY(call(*host, "resolveBookmark", moved.bookmark->toStdString()).is_null());
        try {
            runTask(workspace.reopen(moved));
            QFAIL("a replaced file resolved");
        } catch (const MediaFailure& failure) {
            QCOMPARE(failure.message(),
                     QStringLiteral(
                         "The recovered source is unavailable. Import the source video again."));
        }

        // Gone altogether.
        const auto fresh = runTask(workspace.bookmark(movedPath));
        // The bookmark was taken from the file now at this path, so the null below comes from the
        // deletion and not from the earlier replacement.
        QVERIFY(QFile::remove(movedPath));
        QVERIFY(call(*host, "resolveBookmark", fresh->toStdString()).is_null());
    }

    void bookmarkRefusals_data() {
        QTest::addColumn<QString>("path");
        QTest::newRow("missing file") << "/nonexistent/montaro/clip.mp4";
        QTest::newRow("a folder") << "/tmp";
        QTest::newRow("relative path") << "clip.mp4";
        QTest::newRow("empty") << "";
    }

    // The channel throws for each of these paths, while WorkspaceAccess swallows that and returns
    // an empty optional, so callers of bookmark() can go on without a token.
    void bookmarkRefusals() {
        QFETCH(QString, path);
        auto host = std::make_shared<host::HostWorkspaceChannel>(_host());
        QVERIFY_THROWS_EXCEPTION(ChannelPlatformFailure,
                                 call(*host, "bookmark", path.toStdString()));
        QVERIFY(!runTask(WorkspaceAccess(host).bookmark(path)));
    }

    void malformedBookmarks_data() {
        QTest::addColumn<QString>("token");
        // Gives the JSON a valid prefix and unpadded base64url coding, so that these rows get past
        // the outer format and test the content checks. For example, [1,2] becomes WzEsMl0 after
        // the prefix.
        const auto wrapped = [](const QByteArray& json) {
            return "montaro-bookmark-1." +
                   QString::fromLatin1(json.toBase64(QByteArray::Base64UrlEncoding |
                                                     QByteArray::OmitTrailingEquals));
        };
        QTest::newRow("empty") << "";
        QTest::newRow("foreign text") << "file:///etc/passwd";
        QTest::newRow("bad base64") << "montaro-bookmark-1.!!!";
        QTest::newRow("not a map") << wrapped("[1,2]");
        QTest::newRow("empty chain") << wrapped(R"({"chain":[]})");
        QTest::newRow("dot-dot step") << wrapped(R"({"chain":[["..",1,2,0,0]]})");
        QTest::newRow("slash in a step") << wrapped(R"({"chain":[["etc/passwd",1,2,0,0]]})");
        // The first number is a JSON string here; otherwise the step has the same shape as in the
        // next row.
        QTest::newRow("wrong types") << wrapped(R"({"chain":[["etc","1",2,0,0]]})");
        // Well formed in every field, so it has to be refused by comparing the numbers with the
        // real folder.
        QTest::newRow("unknown inode") << wrapped(R"({"chain":[["etc",1,2,0,0]]})");
        // The letters are valid base64, 70000 of them decoding to 52500 zero bytes, so this row
        // differs from the bad base64 one in more than length.
        QTest::newRow("huge") << "montaro-bookmark-1." + QString(70000, 'A');
    }

    void malformedBookmarks() {
        QFETCH(QString, token);
        auto host = _host();
        QVERIFY(call(host, "resolveBookmark", token.toStdString()).is_null());
        // The free function is checked as well, since the channel's null alone would not show that
        // it returns empty instead of throwing.
        QVERIFY(!host::resolveBookmark(token));
    }

    void settingsPersistAcrossInstances() {
        {
            auto first = _host();
            // Null means never set, so no earlier test may store a language or an appearance.
            QVERIFY(call(first, "getLanguage").is_null());
            QVERIFY(call(first, "getAppearance").is_null());
            COMPARE_JSON(call(first, "hasSeenEditorTutorial"), Json(false));
            QVERIFY(call(first, "setLanguage", "vi").is_null());
            QVERIFY(call(first, "setAppearance", "dark").is_null());
            QVERIFY(call(first, "markEditorTutorialSeen").is_null());
        }
        // The first channel has been destroyed at the end of its scope, so these values can only
        // come from what was saved.
        auto second = _host();
        COMPARE_JSON(call(second, "getLanguage"), Json("vi"));
        COMPARE_JSON(call(second, "getAppearance"), Json("dark"));
        COMPARE_JSON(call(second, "hasSeenEditorTutorial"), Json(true));
        const QString settings =
            QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
        QVERIFY(settings.startsWith(QDir::homePath() + "/"));
        QVERIFY(QFileInfo::exists(settings + "/settings.conf"));
    }

    void badArgumentsAreRefused_data() {
        QTest::addColumn<QString>("method");
        // Holds JSON text that the test parses, so quotes decide the type: "neon" in quotes is a
        // string, a bare 1 is a number.
        QTest::addColumn<QString>("arguments");
        QTest::newRow("appearance unknown") << "setAppearance"
                                            << R"("neon")";
        QTest::newRow("appearance number") << "setAppearance"
                                           << "1";
        QTest::newRow("language number") << "setLanguage"
                                         << "5";
        // The raw string keeps the backslash, and JSON parsing turns it into a real line break.
        // The value would then look like a second settings line, which the appearance check in the
        // test would notice.
        QTest::newRow("language with extra text") << "setLanguage"
                                                  << R"("en\nappearance=x")";
        QTest::newRow("reveal relative") << "revealFile"
                                         << R"("out.mp4")";
        QTest::newRow("reveal missing") << "revealFile"
                                        << R"("/nonexistent/out.mp4")";
        QTest::newRow("overview not text") << "audioOverview"
                                           << "[]";
        QTest::newRow("bookmark not text") << "bookmark"
                                           << "{}";
        QTest::newRow("resolve not text") << "resolveBookmark"
                                          << "null";
    }

    void badArgumentsAreRefused() {
        QFETCH(QString, method);
        QFETCH(QString, arguments);
        auto host = _host();
        QVERIFY_THROWS_EXCEPTION(
            ChannelPlatformFailure,
            runTask(host.invoke(method, Json::parse(arguments.toStdString()))));
        // Dark was stored by settingsPersistAcrossInstances, so this row needs that test to have
        // run earlier in the same home.
        COMPARE_JSON(call(host, "getAppearance"), Json("dark"));  // untouched
    }

    void unknownMethodIsNotImplemented() {
        auto host = _host();
        // A different exception type from refused arguments, so callers can tell a method the host
        // lacks from one that failed.
        QVERIFY_THROWS_EXCEPTION(ChannelNotImplemented, call(host, "pickPhoto"));
    }

    void revealFile() {
        QTemporaryDir folder;
        const QString path = folder.filePath("film.mp4");
        writeFile(path, "mp4");
        auto host = _host();
        _desktop->answer = true;
        _desktop->shown.clear();
        QVERIFY(call(host, "revealFile", path.toStdString()).is_null());
        QCOMPARE(_desktop->shown, QStringList{path});
        // The desktop now reports failure for the same valid file, so the exception comes from
        // that answer and not from the path check.
        _desktop->answer = false;
        QVERIFY_THROWS_EXCEPTION(ChannelPlatformFailure,
                                 call(host, "revealFile", path.toStdString()));
        // supportActions uses the same fake without setting its answer and expects true for valid
        // numbers.
        _desktop->answer = true;
    }

    // Numbers no one can have: an unassigned country code and local numbers starting 000.
    void supportActions_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("url");  // "" when nothing may be opened
        // Separators are dropped and a leading plus is kept: "+999 123 4567" opens
        // tel:+9991234567, and "0001-234.567" below opens tel:0001234567.
        QTest::newRow("call international") << "callSupport"
                                            << R"("+999 123 4567")" << true << "tel:+9991234567";
        QTest::newRow("call local") << "callSupport"
                                    << R"("0001-234.567")" << true << "tel:0001234567";
        QTest::newRow("call injected") << "callSupport"
                                       << R"("0001;xdg-open x")" << false << "";
        QTest::newRow("call url") << "callSupport"
                                  << R"("https://evil.example")" << false << "";
        // Unlike the methods in badArgumentsAreRefused, these answer false for a value that is not
        // text and do not throw.
        QTest::newRow("call not text") << "callSupport"
                                       << "12345" << false << "";
        QTest::newRow("zalo") << "openSupportZalo"
                              << R"("0001 234 567")" << true << "https://zalo.me/0001234567";
        QTest::newRow("zalo path") << "openSupportZalo"
                                   << R"("../../evil")" << false << "";
        QTest::newRow("zalo too short") << "openSupportZalo"
                                        << R"("12")" << false << "";
    }

    void supportActions() {
        QFETCH(QString, method);
        QFETCH(QString, arguments);
        QFETCH(QString, url);
        // The list is shared by all rows, and the count below must cover this row's call alone.
        _desktop->opened.clear();
        auto host = _host();
        QFETCH(bool, answer);
        const Json reply = runTask(host.invoke(method, Json::parse(arguments.toStdString())));
        COMPARE_JSON(reply, Json(answer));
        // A refused number must open nothing at all; an accepted one opens exactly one address.
        QCOMPARE(_desktop->opened.size(), url.isEmpty() ? std::size_t{0} : std::size_t{1});
        if (!url.isEmpty()) QCOMPARE(_desktop->opened[0].toString(), url);
    }

    void audioOverviewOfATone_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("volume");
        QTest::addColumn<double>("level");
        // lavfi's sine has amplitude 1/8.
        QTest::newRow("sine") << "tone.wav"
                              << "1" << 0.125;
        // Volume 3 gives 3 × 0.125 = 0.375. The name begins with a dash and contains a space and a
        // semicolon, so it must reach ffmpeg as one path, not as an option or shell text.
        QTest::newRow("louder, odd name") << "-i tone; rm.m4a"
                                          << "3" << 0.375;
    }

    void audioOverviewOfATone() {
        QFETCH(QString, name);
        QFETCH(QString, volume);
        QFETCH(double, level);
        QTemporaryDir folder;
        const QString path = folder.filePath(name);
        QProcess ffmpeg;
        ffmpeg.start("/usr/bin/ffmpeg",
                     {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=48000:duration=2", "-af", "volume=" + volume,
                      "-y", "file:" + path});
        QVERIFY(ffmpeg.waitForFinished(60000));
        QCOMPARE(ffmpeg.exitCode(), 0);

        auto host = std::make_shared<host::HostWorkspaceChannel>(_host());
        const auto overview = runTask(WorkspaceAccess(host).audioOverview(path));
        QVERIFY(overview);
        // The margin allows for the padding that a compressed format such as the m4a row adds
        // around the sound.
        QVERIFY2(std::abs(overview->durationMs - 2000) <= 60,
                 qPrintable(QString::number(overview->durationMs)));
        // A peak covers 400 samples at 8000 per second, which is 50 ms, so 2000 ms gives about 40
        // peaks; the range leaves room for padding and a partial last window.
        QVERIFY(overview->peaks.size() >= 39 && overview->peaks.size() <= 42);
        // Every full window of a steady tone peaks at the tone's level (the last one may be
        // a partial or faded window).
        for (std::size_t i = 1; i + 1 < overview->peaks.size(); ++i) {
            QVERIFY2(std::abs(overview->peaks[i] - level) < 0.02,
                     qPrintable(QString::number(overview->peaks[i])));
        }
    }

    // A text file with an audio extension, a missing file and a folder all end as an empty
    // optional from WorkspaceAccess, with no exception for the caller.
    void audioOverviewWithoutAudio() {
        QTemporaryDir folder;
        const QString text = folder.filePath("notes.wav");
        writeFile(text, "this is no audio at all");
        auto host = std::make_shared<host::HostWorkspaceChannel>(_host());
        const WorkspaceAccess workspace(host);
        QVERIFY(!runTask(workspace.audioOverview(text)));
        QVERIFY(!runTask(workspace.audioOverview(folder.filePath("missing.wav"))));
        QVERIFY(!runTask(workspace.audioOverview(folder.path())));
    }

    void audioOverviewWithoutHelper() {
        QTemporaryDir empty;
        // Built by hand, not through _host(), so that its helper folder contains no ffmpeg.
        auto host = host::HostWorkspaceChannel({empty.path(), {}, _desktop});
        QVERIFY_THROWS_EXCEPTION(ChannelPlatformFailure, call(host, "audioOverview", "/tmp/a.wav"));
        // The bundle rule: <bin>/../Helpers.
        QDir expected(QCoreApplication::applicationDirPath());
        expected.cdUp();
        QCOMPARE(host::HostWorkspaceChannel::bundledHelpersFolder(),
                 expected.absoluteFilePath("Helpers"));
    }

    void peaksIgnoreHowPcmIsSplit() {
        QByteArray pcm;
        for (int i = 0; i < 1000; ++i) {
            // Even samples rise to 998 × 16 = 15968 and odd ones fall to -999 × 8 = -7992, so all
            // fit in 16 bits. The two appends below store each sample low byte first.
            const auto sample = static_cast<std::int16_t>(i % 2 == 0 ? i * 16 : -i * 8);
            pcm.append(static_cast<char>(sample & 0xff));
            pcm.append(static_cast<char>((sample >> 8) & 0xff));
        }
        host::PeakReducer whole;
        whole.add(pcm);
        host::PeakReducer bytewise;
        // Cuts every sample between two calls, so the reducer has to keep the odd byte until its
        // other half arrives.
        for (char byte : pcm) bytewise.add(QByteArray(1, byte));
        QCOMPARE(bytewise.durationMs(), whole.durationMs());
        // 1000 samples at 8000 per second last 125 ms. The duration is read before finish() closes
        // the last, partial window.
        QCOMPARE(whole.durationMs(), 125);
        const auto peaks = whole.finish();
        QCOMPARE(bytewise.finish(), peaks);
        QCOMPARE(peaks.size(), std::size_t{3});  // 400 + 400 + 200 samples
        // The first window holds samples 0 to 399. Its loudest is number 398 with 6368, ahead of
        // 399 with 3192 in magnitude, and dividing by 32768 scales it to about 0.194.
        QCOMPARE(peaks[0], 398 * 16 / 32768.0);

        host::PeakReducer longAudio;
        // Two bytes per sample and ten windows more than the limit, so finish() has to return
        // fewer peaks than there are full windows.
        longAudio.add(QByteArray(
            static_cast<qsizetype>(host::kSamplesPerPeak) * 2 * (host::kMaxPeaks + 10), '\x01'));
        QVERIFY(longAudio.finish().size() <= host::kMaxPeaks);
    }
};

// Returns QtTest's result, 0 when everything passed. An application object must already exist,
// because runTask may run an event loop and the helper folder test asks for the program's
// directory.
int runHostChannelTests(int argc, char** argv) {
    HostChannelTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "host_channel_tests.moc"
