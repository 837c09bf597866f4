/*
 * Asks the user for media, images, projects or folders through a file dialog and turns the chosen
 * paths into the values the app works with. A select call hands its shared, read-only state to a
 * coroutine, which sends a request to the panels, waits for the paths and then builds a source
 * with its bookmark, the image's bytes or a bare path. An empty path list means nothing was picked
 * and comes back as no value or an empty list, while an image that cannot be used throws
 * MediaFailure. The Qt panels build a new dialog for each request and remember the last folder
 * between requests.
 */
#include "infrastructure/native_media_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>
#include <QToolButton>
#include <utility>

#include <QCoro/QCoroSignal>

namespace montaro {

namespace {

using State = NativeMediaFiles::State;
using StatePtr = std::shared_ptr<const State>;
using Kind = FilePanelRequest::Kind;

// The number in this text is not derived from kImageLimitBytes, so a change to the limit has to be
// made here too.
const QString kImageTooLarge = QStringLiteral("Choose an image smaller than 20 MB.");
const QString kImageUnreadable = QStringLiteral("Could not open this overlay image.");

// The type column names a file by the desktop's description of its MIME type, which Qt does
// not translate: it goes through the application's translators like Qt's own texts. A child
// of its panel, so it outlives the panel's file list, whose worker thread asks it.
class MediaFileTypes : public QObject, public QFileIconProvider {
  public:
    explicit MediaFileTypes(QObject* panel) : QObject(panel) {}

    // A description without a translation is returned unchanged by translate, so the column still
    // shows text for it. Whatever is not a file, such as a folder, keeps the text of the base
    // class.
    QString type(const QFileInfo& info) const override {
        const QString described = QFileIconProvider::type(info);
        if (!info.isFile()) return described;
        return QCoreApplication::translate("QMimeType", described.toUtf8().constData());
    }
};

// The coroutine frame holds `state`, which owns the panels, so they stay alive while the dialog is
// open.
QCoro::Task<QStringList> pick(StatePtr state, Kind kind, std::optional<FileTypeGroup> types) {
    const QString confirm = kind == Kind::chooseFolder ? state->chooseFolderText : state->openText;
    FilePanelRequest request{kind, std::move(types), confirm, state->texts};
    auto shown = state->panels->show(std::move(request));
    co_return co_await std::move(shown);
}

QCoro::Task<MediaSource> sourceOf(StatePtr state, QString path) {
    // `path` is copied here, not moved, because the bookmark call still needs it.
    MediaSource source{path, QFileInfo(path).fileName(), std::nullopt};
    auto bookmark = state->workspace.bookmark(path);
    source.bookmark = co_await std::move(bookmark);
    co_return source;
}

QCoro::Task<std::optional<MediaSource>> selectOne(StatePtr state, FileTypeGroup types) {
    auto picking = pick(state, Kind::openFile, std::move(types));
    const QStringList paths = co_await std::move(picking);
    if (paths.isEmpty()) co_return std::nullopt;
    auto making = sourceOf(state, paths.first());
    co_return co_await std::move(making);
}

QCoro::Task<std::vector<MediaSource>> selectMany(StatePtr state) {
    auto picking = pick(state, Kind::openFiles, NativeMediaFiles::videoTypes());
    const QStringList paths = co_await std::move(picking);
    std::vector<MediaSource> sources;
    sources.reserve(paths.size());
    // Bookmarks are awaited one after another, which keeps the sources in the order of the picked
    // paths. If one throws, the whole selection fails and no partial list is returned.
    for (const QString& path : paths) {
        auto making = sourceOf(state, path);
        sources.push_back(co_await std::move(making));
    }
    co_return sources;
}

QCoro::Task<std::optional<PickedImage>> selectImageOf(StatePtr state) {
    auto picking = pick(state, Kind::openFile, NativeMediaFiles::imageTypes());
    const QStringList paths = co_await std::move(picking);
    if (paths.isEmpty()) co_return std::nullopt;
    QFile file(paths.first());
    if (!file.open(QIODevice::ReadOnly)) throw MediaFailure(kImageUnreadable);
    // This check spares reading a file that is already too large. The limit is inclusive: exactly
    // kImageLimitBytes passes, one byte more fails.
    if (file.size() > NativeMediaFiles::kImageLimitBytes) throw MediaFailure(kImageTooLarge);
    // Read at most one byte past the limit: the file may grow after its size was read.
    QByteArray bytes = file.read(NativeMediaFiles::kImageLimitBytes + 1);
    if (bytes.size() > NativeMediaFiles::kImageLimitBytes) throw MediaFailure(kImageTooLarge);
    // A failed read gives a short or empty array, not an exception, so without this check a
    // truncated image would be returned as a good one.
    if (file.error() != QFileDevice::NoError) throw MediaFailure(kImageUnreadable);
    co_return PickedImage{std::move(bytes), QFileInfo(paths.first()).fileName()};
}

QCoro::Task<std::optional<QString>> pickPath(StatePtr state, Kind kind,
                                             std::optional<FileTypeGroup> types) {
    auto picking = pick(state, kind, std::move(types));
    const QStringList paths = co_await std::move(picking);
    if (paths.isEmpty()) co_return std::nullopt;
    co_return paths.first();
}

}  // namespace

// --- QtFilePanels

QString QtFilePanels::nameFilter(const FileTypeGroup& types) {
    // For the image types this gives "Image (*.png *.jpg *.jpeg *.webp)", the form in which
    // QFileDialog expects a label and its patterns.
    QStringList patterns;
    for (const QString& extension : types.extensions) patterns << QStringLiteral("*.") + extension;
    return types.label + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

void QtFilePanels::configure(QFileDialog& dialog, const FilePanelRequest& request) {
    // The button lookup below depends on Qt's own widgets, which a native dialog does not have.
    // The option comes first because Qt wants it set before the dialog's other properties.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, request.confirmText);
    // Qt's own titles ("Find Directory", "Open") are English whatever the app speaks.
    dialog.setWindowTitle(request.confirmText);
    switch (request.kind) {
        case FilePanelRequest::Kind::openFile:
            dialog.setFileMode(QFileDialog::ExistingFile);
            break;
        case FilePanelRequest::Kind::openFiles:
            dialog.setFileMode(QFileDialog::ExistingFiles);
            break;
        case FilePanelRequest::Kind::chooseFolder:
            dialog.setFileMode(QFileDialog::Directory);
            dialog.setOption(QFileDialog::ShowDirsOnly, true);
            break;
    }
    if (request.types) dialog.setNameFilter(nameFilter(*request.types));
    // The dialog does not take ownership through setIconProvider; the parent passed to the
    // constructor is what frees the provider.
    dialog.setIconProvider(new MediaFileTypes(&dialog));

    // The app's own words for the labels and buttons ("Folder:" where Qt says "Directory:"),
    // also where no translator gives Qt's texts in the app's language.
    const FilePanelTexts& texts = request.texts;
    // An empty text leaves Qt's own label in place.
    const auto label = [&dialog](QFileDialog::DialogLabel which, const QString& text) {
        if (!text.isEmpty()) dialog.setLabelText(which, text);
    };
    label(QFileDialog::LookIn, texts.lookIn);
    label(QFileDialog::FileName,
          request.kind == FilePanelRequest::Kind::chooseFolder ? texts.folderName : texts.fileName);
    label(QFileDialog::FileType, texts.fileType);
    label(QFileDialog::Reject, texts.cancel);
    const std::pair<const char*, const QString*> buttons[] = {
        {"backButton", &texts.back},
        {"forwardButton", &texts.forward},
        {"toParentButton", &texts.parentFolder},
        {"newFolderButton", &texts.newFolder},
        {"listModeButton", &texts.listView},
        {"detailModeButton", &texts.detailView},
    };
    // The buttons are found by the object names Qt gives them internally. A name that is not found
    // is skipped, so that button just keeps Qt's text.
    for (const auto& [name, text] : buttons) {
        auto* button = dialog.findChild<QToolButton*>(QLatin1String(name));
        if (button == nullptr || text->isEmpty()) continue;
        button->setToolTip(*text);
        button->setAccessibleName(*text);
    }
}

// `_lastFolder` is written after the wait, so this object must outlive the open dialog.
QCoro::Task<QStringList> QtFilePanels::show(FilePanelRequest request) {
    QPointer<QFileDialog> dialog = new QFileDialog(_parent ? _parent() : nullptr);
    // The dialog has to survive its closing, since the selected files are read from it afterwards.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setWindowModality(Qt::ApplicationModal);
    configure(*dialog, request);
    dialog->setDirectory(startFolder());
    dialog->open();
    // open() returns at once, so the signal can still be awaited after it.
    auto finished = qCoro(dialog.data(), &QDialog::finished);
    const int result = co_await std::move(finished);
    // The QPointer is null if the dialog was deleted meanwhile, for example with its parent; that
    // counts as a cancel.
    if (!dialog) co_return QStringList{};
    QStringList paths = result == QDialog::Accepted ? dialog->selectedFiles() : QStringList{};
    // Deletion is deferred because this code may be running inside the dialog's own finished
    // signal.
    dialog->deleteLater();
    if (!paths.isEmpty()) {
        const QFileInfo picked(paths.first());
        // Picking /a/b/clip.mp4 stores /a/b, while choosing the folder /a/b stores /a/b itself.
        // With several files the first decides, and a cancel keeps the earlier folder.
        _lastFolder = request.kind == FilePanelRequest::Kind::chooseFolder
                          ? picked.absoluteFilePath()
                          : picked.absolutePath();
    }
    co_return paths;
}

// The remembered folder is checked again because it may have been removed since. The videos folder
// comes next, then the home folder.
QString QtFilePanels::startFolder() const {
    if (!_lastFolder.isEmpty() && QFileInfo(_lastFolder).isDir()) return _lastFolder;
    const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    if (!videos.isEmpty() && QFileInfo(videos).isDir()) return videos;
    return QDir::homePath();
}

// --- NativeMediaFiles

NativeMediaFiles::NativeMediaFiles(std::shared_ptr<FilePanels> panels, WorkspaceAccess workspace,
                                   QString openText, QString chooseFolderText, FilePanelTexts texts)
    : _state(std::make_shared<const State>(State{std::move(panels), std::move(workspace),
                                                 std::move(openText), std::move(chooseFolderText),
                                                 std::move(texts)})) {}

// Built once at the first call and kept until the program ends, so the returned reference stays
// valid.
const FileTypeGroup& NativeMediaFiles::videoTypes() {
    static const FileTypeGroup types{
        QStringLiteral("Video"),
        {QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("m4v"), QStringLiteral("mkv"),
         QStringLiteral("webm")}};
    return types;
}

const FileTypeGroup& NativeMediaFiles::audioTypes() {
    static const FileTypeGroup types{
        QStringLiteral("Audio"),
        {QStringLiteral("wav"), QStringLiteral("mp3"), QStringLiteral("m4a"), QStringLiteral("aac"),
         QStringLiteral("opus"), QStringLiteral("webm")}};
    return types;
}

const FileTypeGroup& NativeMediaFiles::imageTypes() {
    static const FileTypeGroup types{QStringLiteral("Image"),
                                     {QStringLiteral("png"), QStringLiteral("jpg"),
                                      QStringLiteral("jpeg"), QStringLiteral("webp")}};
    return types;
}

const FileTypeGroup& NativeMediaFiles::projectTypes() {
    static const FileTypeGroup types{QStringLiteral("Montaro project"), {QStringLiteral("json")}};
    return types;
}

// The task holds its own reference to the state, so this object may be destroyed before the user
// has picked.
QCoro::Task<std::optional<MediaSource>> NativeMediaFiles::selectVideo() const {
    return selectOne(_state, videoTypes());
}

QCoro::Task<std::vector<MediaSource>> NativeMediaFiles::selectVideos() const {
    return selectMany(_state);
}

QCoro::Task<std::optional<MediaSource>> NativeMediaFiles::selectAudio() const {
    return selectOne(_state, audioTypes());
}

QCoro::Task<std::optional<PickedImage>> NativeMediaFiles::selectImage() const {
    return selectImageOf(_state);
}

QCoro::Task<std::optional<QString>> NativeMediaFiles::selectProject() const {
    return pickPath(_state, Kind::openFile, projectTypes());
}

// Without file types the dialog gets no name filter.
QCoro::Task<std::optional<QString>> NativeMediaFiles::chooseFolder() const {
    return pickPath(_state, Kind::chooseFolder, std::nullopt);
}

// The callbacks hold a copy that shares the same state, so they may outlive this object and still
// use the same panels. They are matched to the fields by position, so their order must follow the
// declaration of TimelineFiles.
TimelineFiles NativeMediaFiles::timelineFiles() const {
    const NativeMediaFiles self = *this;
    return TimelineFiles{
        [self] { return self.selectVideo(); },   [self] { return self.selectVideos(); },
        [self] { return self.selectAudio(); },   [self] { return self.selectImage(); },
        [self] { return self.selectProject(); }, [self] { return self.chooseFolder(); },
    };
}

}  // namespace montaro
