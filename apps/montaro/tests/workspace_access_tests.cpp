/*
 * Exercises WorkspaceAccess, NativeMediaFiles and QtFilePanels with Qt Test, from a single
 * host-channel call up to the file dialog. The channel tests script a FakeChannel handler by
 * method name, run the returned task with runTask, then check the value, the exception or the
 * recorded calls. Picker tests put FakePanels in front of such a channel, so they see both the
 * panel request and whether the host was asked. The last tests work on a real QFileDialog, so the
 * caller of runWorkspaceAccessTests must already have a QApplication. Each test builds its own
 * fakes, so the tests share no state through the class.
 */
#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <utility>

#include "fakes.h"
#include "infrastructure/native_media_files.h"
#include "infrastructure/workspace_access.h"

using namespace montaro;
using namespace montaro::testing;

// QTest::addColumn and QFETCH carry values in a QVariant, which needs the enum registered as a
// metatype. The macro has to stay at global scope, outside any namespace.
Q_DECLARE_METATYPE(montaro::FilePanelRequest::Kind)

namespace {

// The failure texts below are compared whole with the thrown message, so a change of wording in
// the code under test has to be made here too.
const QString kStorage = QStringLiteral("Workspace storage is unavailable.");
const QString kRecovered =
    QStringLiteral("The recovered source is unavailable. Import the source video again.");
const QString kGeneric = QStringLiteral("The media operation could not be completed.");

// The message of the MediaFailure that `run` throws, or "" when it throws none.
template <typename Run>
QString failureOf(Run run) {
    // Only MediaFailure becomes text. An exception of an unrelated type leaves this helper and
    // fails the test, and a MediaFailure with an empty message would look like success.
    try {
        run();
    } catch (const MediaFailure& failure) {
        return failure.message();
    }
    return {};
}

// Builds a channel handler that ignores its arguments and gives the same value on every call. The
// value is captured by copy, so the handler may outlive the caller's Json.
std::function<Json(const Json&)> answer(Json value) {
    return [value](const Json&) { return value; };
}

// The explicit return type is needed: a lambda that only throws would be deduced as returning
// void, which does not convert to a function returning Json.
std::function<Json(const Json&)> platformFailure() {
    return [](const Json&) -> Json { throw ChannelPlatformFailure(QStringLiteral("error")); };
}

}  // namespace

// qExec runs the private slots as tests, and a slot named like another plus "_data" fills that
// test's table first. QFETCH finds a column by variable name and type, so both must match
// addColumn. A Q_OBJECT class defined in a .cpp also needs the .moc include at the end to link.
class WorkspaceAccessTests : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void folders_data() {
        QTest::addColumn<QString>("answer");  // JSON
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("failure");
        // The inner quotes are part of the JSON text, so this row parses to a string, while the
        // "none" row parses to a JSON null.
        QTest::newRow("path") << R"("/var/montaro/journal")"
                              << "/var/montaro/journal"
                              << "";
        QTest::newRow("none") << "null"
                              << "" << kStorage;
        QTest::newRow("empty text") << R"("")"
                                    << "" << kStorage;
        // Text alone is not enough for a folder: the path must also be absolute, so "journal"
        // fails just as a null does.
        QTest::newRow("relative path") << R"("journal")"
                                       << "" << kStorage;
        QTest::newRow("a number") << "42"
                                  << "" << kStorage;
        QTest::newRow("a map") << R"({"path": "/x"})"
                               << "" << kStorage;
    }

    void folders() {
        QFETCH(QString, answer);
        QFETCH(QString, expected);
        QFETCH(QString, failure);
        // Each row runs against all three folder methods, so the six rows make 18 exchanges and
        // the methods must treat an answer alike.
        for (const char* method : {"journalFolder", "proxyFolder", "renderFolder"}) {
            auto channel = std::make_shared<FakeChannel>();
            // The leading :: reaches the helper function, because QFETCH has declared a local
            // QString named answer that hides it.
            channel->handlers[method] = ::answer(Json::parse(answer.toStdString()));
            const WorkspaceAccess workspace(channel);
            QString folder;
            const QString message = failureOf([&] {
                const QString name = QString::fromLatin1(method);
                folder = runTask(name == "journalFolder" ? workspace.journalFolder()
                                 : name == "proxyFolder" ? workspace.proxyFolder()
                                                         : workspace.renderFolder());
            });
            // The folder is assigned only when the task returns, so in the failure rows it stays a
            // null QString, which compares equal to the expected "".
            QCOMPARE(message, failure);
            QCOMPARE(folder, expected);
            // Exactly one call is allowed even after an unusable answer, so a retry or a fallback
            // to another method would fail here.
            QCOMPARE(channel->calls.size(), std::size_t{1});
            QCOMPARE(channel->calls[0].method, QString::fromLatin1(method));
        }
    }

    // An error from the channel itself keeps its own type and is not turned into the storage
    // message, unlike an unusable answer. The proxyFolder call has no handler, which the fake
    // reports as ChannelNotImplemented.
    void folderChannelFailuresPass() {
        auto channel = std::make_shared<FakeChannel>();
        channel->handlers["journalFolder"] = platformFailure();
        const WorkspaceAccess workspace(channel);
        QVERIFY_THROWS_EXCEPTION(ChannelPlatformFailure, runTask(workspace.journalFolder()));
        QVERIFY_THROWS_EXCEPTION(ChannelNotImplemented, runTask(workspace.proxyFolder()));
    }

    // A bookmark is optional: a null, a value that is not text and a platform failure all give
    // none. Only a host without the method still throws. Handlers are swapped on the same channel,
    // as it is asked afresh on each call.
    void bookmark() {
        auto channel = std::make_shared<FakeChannel>();
        const WorkspaceAccess workspace(channel);
        channel->handlers["bookmark"] = answer("token-1");
        QCOMPARE(runTask(workspace.bookmark("/m/a.mp4")), QStringLiteral("token-1"));
        COMPARE_JSON(channel->calls.back().arguments, Json("/m/a.mp4"));
        channel->handlers["bookmark"] = answer(nullptr);
        QVERIFY(!runTask(workspace.bookmark("/m/a.mp4")));
        channel->handlers["bookmark"] = answer(17);
        QVERIFY(!runTask(workspace.bookmark("/m/a.mp4")));
        channel->handlers["bookmark"] = platformFailure();
        QVERIFY(!runTask(workspace.bookmark("/m/a.mp4")));
        channel->handlers.remove("bookmark");
        QVERIFY_THROWS_EXCEPTION(ChannelNotImplemented, runTask(workspace.bookmark("/m/a.mp4")));
    }

    void reopen_data() {
        QTest::addColumn<QString>("answer");  // JSON, or "platform failure"
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("bookmark");  // "" for none
        QTest::addColumn<QString>("failure");
        QTest::newRow("moved with a new bookmark")
            << R"({"path": "/new/a.mp4", "bookmark": "token-2"})"
            << "/new/a.mp4"
            << "token-2"
            << "";
        // A null bookmark is a valid answer as long as the path is usable. The result then has no
        // bookmark, so the old "token-1" must not be carried over.
        QTest::newRow("moved without bookmark") << R"({"path": "/new/a.mp4", "bookmark": null})"
                                                << "/new/a.mp4"
                                                << ""
                                                << "";
        // The path is the required part of the answer: a new bookmark alone does not rescue the
        // source.
        QTest::newRow("map without path") << R"({"bookmark": "token-2"})"
                                          << ""
                                          << "" << kRecovered;
        QTest::newRow("none") << "null"
                              << ""
                              << "" << kRecovered;
        QTest::newRow("path of another type") << R"({"path": 5})"
                                              << ""
                                              << "" << kRecovered;
        QTest::newRow("relative path") << R"({"path": "a.mp4"})"
                                       << ""
                                       << "" << kRecovered;
        QTest::newRow("text answer") << R"("/new/a.mp4")"
                                     << ""
                                     << "" << kRecovered;
        QTest::newRow("platform failure") << "platform failure"
                                          << ""
                                          << "" << kRecovered;
    }

    void reopen() {
        QFETCH(QString, answer);
        QFETCH(QString, path);
        QFETCH(QString, bookmark);
        QFETCH(QString, failure);
        auto channel = std::make_shared<FakeChannel>();
        // The words "platform failure" are a marker and not valid JSON, so they must be recognised
        // before the parse. The conditional operator keeps Json::parse from running on them.
        channel->handlers["resolveBookmark"] = answer == "platform failure"
                                                   ? platformFailure()
                                                   : ::answer(Json::parse(answer.toStdString()));
        const WorkspaceAccess workspace(channel);
        const MediaSource old{"/old/a.mp4", "My clip.mp4", QStringLiteral("token-1")};
        MediaSource reopened;
        // A platform failure is translated here into the recovered-source message, whereas the
        // folder methods let the same exception pass.
        QCOMPARE(failureOf([&] { reopened = runTask(workspace.reopen(old)); }), failure);
        // The host is given the stored bookmark and not the old path, which may no longer lead to
        // the file.
        COMPARE_JSON(channel->calls.at(0).arguments, Json("token-1"));
        if (!failure.isEmpty()) return;
        QCOMPARE(reopened.path, path);
        // The name stays "My clip.mp4" although the file is now /new/a.mp4: reopening changes
        // where the source is, not what it is called.
        QCOMPARE(reopened.name, old.name);
        // value_or maps a missing bookmark to "", the table's form for none, so this check cannot
        // tell a missing bookmark from an empty one.
        QCOMPARE(reopened.bookmark.value_or(QString()), bookmark);
    }

    void reopenWithoutBookmarkAsksNothing() {
        auto channel = std::make_shared<FakeChannel>();
        const MediaSource source{"/m/a.mp4", "a.mp4", std::nullopt};
        // The temporary WorkspaceAccess lives to the end of the full expression and so through
        // runTask. Keeping the task and running it in a later statement would end that lifetime
        // first.
        QCOMPARE(runTask(WorkspaceAccess(channel).reopen(source)), source);
        QVERIFY(channel->calls.empty());
        // A host without the method is not a vanished file: that failure passes.
        QVERIFY_THROWS_EXCEPTION(
            ChannelNotImplemented,
            runTask(WorkspaceAccess(channel).reopen({"/a", "a", QStringLiteral("t")})));
    }

    // Three outcomes are told apart: an overview, none without a failure, and a malformed answer
    // that fails with the generic message.
    void audioOverview_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("failure");
        QTest::newRow("overview") << R"({"durationMs": 2000, "peaks": [0.5, 0.25, 1]})" << true
                                  << "";
        // Null is a legitimate "no overview" here, while the folder methods treat the same answer
        // as a failure.
        QTest::newRow("none") << "null" << false << "";
        QTest::newRow("not a map") << "[0.5]" << false << kGeneric;
        // Numbers sent as text are refused and not converted, for the duration here and for single
        // peaks in the last row.
        QTest::newRow("duration as text")
            << R"({"durationMs": "2000", "peaks": []})" << false << kGeneric;
        QTest::newRow("negative duration")
            << R"({"durationMs": -1, "peaks": []})" << false << kGeneric;
        QTest::newRow("peaks missing") << R"({"durationMs": 2000})" << false << kGeneric;
        QTest::newRow("peak as text")
            << R"({"durationMs": 2000, "peaks": ["x"]})" << false << kGeneric;
    }

    void audioOverview() {
        QFETCH(QString, answer);
        QFETCH(bool, present);
        QFETCH(QString, failure);
        auto channel = std::make_shared<FakeChannel>();
        channel->handlers["audioOverview"] = ::answer(Json::parse(answer.toStdString()));
        std::optional<AudioOverview> overview;
        QCOMPARE(failureOf(
                     [&] { overview = runTask(WorkspaceAccess(channel).audioOverview("/a.wav")); }),
                 failure);
        // In the failure rows the assignment never happens, so the optional is still empty and
        // present must be false.
        QCOMPARE(overview.has_value(), present);
        // The peak written as integer 1 must be read as 1.0. Exact comparison works because 0.5,
        // 0.25 and 1 have exact binary forms; a peak such as 0.1 could differ if precision were
        // lost on the way.
        if (present) QCOMPARE(*overview, (AudioOverview{2000, {0.5, 0.25, 1.0}}));
    }

    // A null answer counts as success, since there is no result to read. A platform failure
    // reaches the caller, unlike in bookmark, where it only means none.
    void revealFile() {
        auto channel = std::make_shared<FakeChannel>();
        channel->handlers["revealFile"] = answer(nullptr);
        runTask(WorkspaceAccess(channel).revealFile("/out/film.mp4"));
        COMPARE_JSON(channel->calls.at(0).arguments, Json("/out/film.mp4"));
        channel->handlers["revealFile"] = platformFailure();
        QVERIFY_THROWS_EXCEPTION(ChannelPlatformFailure,
                                 runTask(WorkspaceAccess(channel).revealFile("/x")));
    }

    // --- pickers

    void pickerRequests_data() {
        // This table also feeds qtDialogUsesTheRequest, which ignores the "picker" column. A row
        // added here therefore runs in both tests and must suit both.
        QTest::addColumn<QString>("picker");
        QTest::addColumn<FilePanelRequest::Kind>("kind");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QStringList>("extensions");
        QTest::addColumn<QString>("confirm");
        using Kind = FilePanelRequest::Kind;
        QTest::newRow("selectVideo") << "selectVideo" << Kind::openFile << "Video"
                                     << QStringList{"mp4", "mov", "m4v", "mkv", "webm"} << "Mở";
        QTest::newRow("selectVideos") << "selectVideos" << Kind::openFiles << "Video"
                                      << QStringList{"mp4", "mov", "m4v", "mkv", "webm"} << "Mở";
        QTest::newRow("selectAudio")
            << "selectAudio" << Kind::openFile << "Audio"
            << QStringList{"wav", "mp3", "m4a", "aac", "opus", "webm"} << "Mở";
        QTest::newRow("selectImage") << "selectImage" << Kind::openFile << "Image"
                                     << QStringList{"png", "jpg", "jpeg", "webp"} << "Mở";
        QTest::newRow("selectProject") << "selectProject" << Kind::openFile << "Montaro project"
                                       << QStringList{"json"} << "Mở";
        // An empty label stands for "no type filter": the request must then carry no types at all,
        // not a group with an empty list.
        QTest::newRow("chooseFolder")
            << "chooseFolder" << Kind::chooseFolder << "" << QStringList{} << "Chọn thư mục";
    }

    void pickerRequests() {
        QFETCH(QString, picker);
        QFETCH(FilePanelRequest::Kind, kind);
        QFETCH(QString, label);
        QFETCH(QStringList, extensions);
        QFETCH(QString, confirm);
        // No picks are set, so the fake panel answers as if the user had cancelled.
        auto panels = std::make_shared<FakePanels>();
        auto channel = std::make_shared<FakeChannel>();
        // The third argument is the confirm text for file panels and the fourth the one for the
        // folder panel, as the "confirm" column expects.
        const NativeMediaFiles files(panels, WorkspaceAccess(channel), QStringLiteral("Mở"),
                                     QStringLiteral("Chọn thư mục"));
        // Going through timelineFiles checks that each of its entries leads to the matching
        // picker; the tests below call NativeMediaFiles directly.
        const TimelineFiles timeline = files.timelineFiles();
        // Cancelled panels give none (or nothing), never a failure, and ask the host nothing.
        if (picker == "selectVideo") QVERIFY(!runTask(timeline.selectVideo()));
        // The multiple picker reports a cancel as an empty list, where the single pickers give an
        // empty optional.
        if (picker == "selectVideos") QVERIFY(runTask(timeline.selectVideos()).empty());
        if (picker == "selectAudio") QVERIFY(!runTask(timeline.selectAudio()));
        if (picker == "selectImage") QVERIFY(!runTask(timeline.selectImage()));
        if (picker == "selectProject") QVERIFY(!runTask(timeline.selectProject()));
        if (picker == "chooseFolder") QVERIFY(!runTask(timeline.chooseFolder()));
        QVERIFY(channel->calls.empty());
        // One picker call opens one panel. A misspelt picker name in the table matches no branch
        // above, leaves the list empty and fails here.
        QCOMPARE(panels->requests.size(), std::size_t{1});
        const FilePanelRequest& request = panels->requests[0];
        QCOMPARE(request.kind, kind);
        QCOMPARE(request.confirmText, confirm);
        QCOMPARE(request.types.has_value(), !label.isEmpty());
        if (request.types) {
            QCOMPARE(request.types->label, label);
            QCOMPARE(request.types->extensions, extensions);
        }
    }

    void pickedVideosAreBookmarkedInOrder() {
        auto panels = std::make_shared<FakePanels>();
        // The outer list holds one answer per panel, the inner list the paths picked in it: this
        // is one panel with three files.
        panels->picks = {{"/m/c.mov", "/m/a.mp4", "/m/dir/b.mkv"}};
        auto channel = std::make_shared<FakeChannel>();
        // The handler builds the bookmark from the path, so a bookmark attached to the wrong
        // source would show in the comparison.
        channel->handlers["bookmark"] = [](const Json& path) -> Json {
            if (path == "/m/a.mp4") throw ChannelPlatformFailure(QStringLiteral("refused"));
            return "bm:" + path.get<std::string>();
        };
        const NativeMediaFiles files(panels, WorkspaceAccess(channel), "Open", "Choose folder");
        const auto sources = runTask(files.selectVideos());
        QCOMPARE(sources.size(), std::size_t{3});
        QCOMPARE(sources[0], (MediaSource{"/m/c.mov", "c.mov", QStringLiteral("bm:/m/c.mov")}));
        // A refused bookmark leaves the source without one; the import goes on.
        QCOMPARE(sources[1], (MediaSource{"/m/a.mp4", "a.mp4", std::nullopt}));
        // The name is the last part of the path only: /m/dir/b.mkv gives b.mkv, without the
        // folder.
        QCOMPARE(sources[2].name, QStringLiteral("b.mkv"));
        // The refused second call is counted too, so three calls show that the third video was
        // still asked for. The loop then checks that the calls follow the order of the picks.
        QCOMPARE(channel->calls.size(), std::size_t{3});
        for (std::size_t i = 0; i < 3; ++i) {
            QCOMPARE(channel->calls[i].method, QStringLiteral("bookmark"));
            QCOMPARE(QString::fromStdString(channel->calls[i].arguments.get<std::string>()),
                     sources[i].path);
        }

        // The three answers are used up in order by the three calls below. Audio comes back as a
        // bookmarked source, while a project and a folder are returned as bare paths.
        panels->picks = {{"/m/song.opus"}, {"/m/p.montaro.json"}, {"/out"}};
        QCOMPARE(runTask(files.selectAudio()).value(),
                 (MediaSource{"/m/song.opus", "song.opus", QStringLiteral("bm:/m/song.opus")}));
        QCOMPARE(runTask(files.selectProject()).value(), QStringLiteral("/m/p.montaro.json"));
        QCOMPARE(runTask(files.chooseFolder()).value(), QStringLiteral("/out"));
    }

    void imageSizeLimit_data() {
        QTest::addColumn<qint64>("size");  // -1: the file is missing
        QTest::addColumn<QString>("failure");
        // The LL suffixes matter: the column type is qint64, and Qt Test refuses a row value of
        // another type, such as a plain int.
        QTest::newRow("small") << 3LL << "";
        // The limit is inclusive: 20 * 1024 * 1024 = 20971520 bytes pass, and one more byte fails.
        QTest::newRow("exactly 20 MiB") << 20971520LL << "";
        QTest::newRow("one byte more") << 20971521LL << "Choose an image smaller than 20 MB.";
        // This is 4294967296 bytes, or 2^32. Cut to 32 bits it would become 0 and pass as a small
        // file, so the row guards the width of the size check. Starting with 4LL keeps the product
        // itself in 64 bits.
        QTest::newRow("huge") << 4LL * 1024 * 1024 * 1024 << "Choose an image smaller than 20 MB.";
        QTest::newRow("missing") << -1LL << "Could not open this overlay image.";
    }

    void imageSizeLimit() {
        QFETCH(qint64, size);
        QFETCH(QString, failure);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("logo.png"));
        // For -1 no file is created, so the picked path names a missing file inside an existing
        // folder.
        if (size >= 0) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(size));  // sparse: no real disk use
        }
        auto panels = std::make_shared<FakePanels>();
        panels->picks = {{path}};
        auto channel = std::make_shared<FakeChannel>();
        const NativeMediaFiles files(panels, WorkspaceAccess(channel), "Open", "Choose folder");
        std::optional<PickedImage> image;
        QCOMPARE(failureOf([&] { image = runTask(files.selectImage()); }), failure);
        QVERIFY(channel->calls.empty());  // images are never bookmarked
        if (!failure.isEmpty()) return;
        QCOMPARE(image->name, QStringLiteral("logo.png"));
        // The bytes must come back in full length. The "small" row has only three, too few for a
        // real image, so the picker is expected to read the file without decoding it.
        QCOMPARE(image->bytes.size(), size);
    }

    void qtDialogUsesTheRequest_data() { pickerRequests_data(); }

    void qtDialogUsesTheRequest() {
        QFETCH(FilePanelRequest::Kind, kind);
        QFETCH(QString, label);
        QFETCH(QStringList, extensions);
        QFETCH(QString, confirm);
        // Each text is distinct, so a word put on the wrong label or button cannot pass unnoticed.
        FilePanelTexts texts;
        texts.lookIn = QStringLiteral("Tìm trong:");
        texts.fileName = QStringLiteral("Tên tệp:");
        texts.folderName = QStringLiteral("Thư mục:");
        texts.fileType = QStringLiteral("Loại tệp:");
        texts.cancel = QStringLiteral("Huỷ");
        texts.back = QStringLiteral("Quay lại");
        texts.forward = QStringLiteral("Tiến tới");
        texts.parentFolder = QStringLiteral("Thư mục cha");
        texts.newFolder = QStringLiteral("Tạo thư mục mới");
        texts.listView = QStringLiteral("Xem dạng danh sách");
        texts.detailView = QStringLiteral("Xem dạng chi tiết");
        FilePanelRequest request{kind, std::nullopt, confirm, texts};
        if (!label.isEmpty()) request.types = FileTypeGroup{label, extensions};
        QFileDialog dialog;
        // The dialog is configured but never shown, so its widgets can be inspected without an
        // event loop.
        QtFilePanels::configure(dialog, request);
        QCOMPARE(dialog.labelText(QFileDialog::Accept), confirm);
        // Every word of the panel is the app's, as the user reads it on the panel.
        const bool folder = kind == FilePanelRequest::Kind::chooseFolder;
        // The labels are found by the object names Qt gives them inside its own, non-native
        // dialog. A missing one yields "(missing)", so the comparison fails with a readable text
        // and no null pointer is followed.
        const auto shown = [&dialog](const char* name) {
            auto* widget = dialog.findChild<QLabel*>(QLatin1String(name));
            return widget ? widget->text() : QStringLiteral("(missing)");
        };
        QCOMPARE(shown("lookInLabel"), texts.lookIn);
        // The same label serves both modes, so its text has to follow the kind of panel.
        QCOMPARE(shown("fileNameLabel"), folder ? texts.folderName : texts.fileName);
        QCOMPARE(shown("fileTypeLabel"), texts.fileType);
        auto* box = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        QVERIFY(box != nullptr);
        QCOMPARE(box->button(QDialogButtonBox::Cancel)->text(), texts.cancel);
        // The accepting button is the standard Open button in folder mode too, and it must show
        // the request's confirm text in place of Qt's.
        QCOMPARE(box->button(QDialogButtonBox::Open)->text(), confirm);
        const std::pair<const char*, QString> buttons[] = {
            {"backButton", texts.back},
            {"forwardButton", texts.forward},
            {"toParentButton", texts.parentFolder},
            {"newFolderButton", texts.newFolder},
            {"listModeButton", texts.listView},
            {"detailModeButton", texts.detailView},
        };
        for (const auto& [name, text] : buttons) {
            auto* button = dialog.findChild<QToolButton*>(QLatin1String(name));
            // The name is passed as the message, so a failure inside the loop says which button
            // was not found.
            QVERIFY2(button != nullptr, name);
            QCOMPARE(button->toolTip(), text);
            QCOMPARE(button->accessibleName(), text);
        }
        // Titled in the app's language, not with Qt's own "Find Directory" or "Open".
        QCOMPARE(dialog.windowTitle(), confirm);
        QVERIFY(dialog.testOption(QFileDialog::DontUseNativeDialog));
        QCOMPARE(dialog.fileMode(),
                 kind == FilePanelRequest::Kind::openFiles  ? QFileDialog::ExistingFiles
                 : kind == FilePanelRequest::Kind::openFile ? QFileDialog::ExistingFile
                                                            : QFileDialog::Directory);
        // The filter is the label followed by the patterns, for example "Image (*.png *.jpg *.jpeg
        // *.webp)". The folder row has no label and so no filter to check.
        if (!label.isEmpty()) {
            QStringList patterns;
            for (const QString& extension : extensions) patterns << "*." + extension;
            QCOMPARE(dialog.nameFilters(), QStringList{label + " (" + patterns.join(' ') + ")"});
        }
    }

    void qtDialogAnswersPicksAndCancel() {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("clip.mp4"));
        // Creates an empty file; the temporary QFile closes it at the end of the statement.
        QFile(path).open(QIODevice::WriteOnly);
        QtFilePanels panels;
        {
            // The answer must be in place before show is called, because runTask returns only once
            // the dialog is done. A failed QCOMPARE in the lambda leaves only the lambda, before
            // "accept" is reached.
            DialogAnswer<QFileDialog> answer([&](QFileDialog* dialog) {
                dialog->setDirectory(folder.path());
                dialog->selectFile(path);
                // A file the dialog does not see would stop "accept" with a message box.
                QCOMPARE(dialog->selectedFiles(), QStringList{path});
                // accept is protected in QFileDialog, so it is invoked by name through the
                // meta-object.
                QMetaObject::invokeMethod(dialog, "accept");
            });
            const QStringList picked = runTask(panels.show(
                {FilePanelRequest::Kind::openFile, NativeMediaFiles::videoTypes(), "Open"}));
            // Checked before the picked paths, so trouble while answering the dialog is reported
            // as such and not as a wrong pick.
            QVERIFY2(answer.failure().isEmpty(), qPrintable(answer.failure()));
            QCOMPARE(picked, QStringList{path});
        }
        {
            // Rejecting the dialog must give an empty list and no exception, which is how the
            // pickers above recognise a cancel.
            DialogAnswer<QFileDialog> answer([](QFileDialog* dialog) { dialog->reject(); });
            const QStringList picked = runTask(
                panels.show({FilePanelRequest::Kind::chooseFolder, std::nullopt, "Choose folder"}));
            QVERIFY2(answer.failure().isEmpty(), qPrintable(answer.failure()));
            QVERIFY(picked.isEmpty());
        }
    }

    // The first panel opens in the user's Videos folder; later ones where the last pick was.
    void qtDialogStartsInVideosThenTheLastFolder() {
        const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
        // The folder may not exist yet for a fresh user, and a dialog cannot start in a missing
        // one. mkpath also succeeds when it is already there.
        QVERIFY(QDir().mkpath(videos));
        QTemporaryDir elsewhere;
        const QString path = elsewhere.filePath(QStringLiteral("clip.mp4"));
        QFile(path).open(QIODevice::WriteOnly);
        // The same object serves all three panels below, so the folder of the first pick can carry
        // over to the later ones.
        QtFilePanels panels;
        QString started;
        {
            DialogAnswer<QFileDialog> answer([&](QFileDialog* dialog) {
                // Read before setDirectory, which would replace the starting folder with the one
                // the test moves to.
                started = dialog->directory().absolutePath();
                dialog->setDirectory(elsewhere.path());
                dialog->selectFile(path);
                QMetaObject::invokeMethod(dialog, "accept");
            });
            const QStringList picked = runTask(panels.show(
                {FilePanelRequest::Kind::openFile, NativeMediaFiles::videoTypes(), "Open"}));
            QVERIFY2(answer.failure().isEmpty(), qPrintable(answer.failure()));
            QCOMPARE(picked, QStringList{path});
        }
        // Both sides go through QDir::absolutePath, so they are compared in the same form.
        QCOMPARE(started, QDir(videos).absolutePath());
        // Both kinds differ from the first panel's, so the last folder is shared between kinds.
        // The openFiles panel is cancelled, and chooseFolder must still start in the same place.
        for (const auto kind :
             {FilePanelRequest::Kind::openFiles, FilePanelRequest::Kind::chooseFolder}) {
            DialogAnswer<QFileDialog> answer([&](QFileDialog* dialog) {
                started = dialog->directory().absolutePath();
                dialog->reject();
            });
            runTask(panels.show({kind, std::nullopt, "Open"}));
            QVERIFY2(answer.failure().isEmpty(), qPrintable(answer.failure()));
            QCOMPARE(started, QDir(elsewhere.path()).absolutePath());
        }
    }
};

// The result is qExec's: 0 when all tests pass, otherwise non-zero. The arguments go to Qt Test,
// so a caller can name single tests to run.
int runWorkspaceAccessTests(int argc, char** argv) {
    WorkspaceAccessTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "workspace_access_tests.moc"
