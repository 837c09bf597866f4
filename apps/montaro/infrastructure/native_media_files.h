#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>

#include "domain/video_media.h"
#include "infrastructure/workspace_access.h"

class QFileDialog;
class QWidget;

namespace montaro {

struct FileTypeGroup {
    QString label;
    QStringList extensions;

    bool operator==(const FileTypeGroup&) const = default;
};

// The words of a file panel beside its confirm button, in the app's language; an empty one
// keeps Qt's own (English) text.
struct FilePanelTexts {
    QString lookIn;
    QString fileName;
    QString folderName;  // the name field of a folder panel
    QString fileType;
    QString cancel;
    QString back;
    QString forward;
    QString parentFolder;
    QString newFolder;
    QString listView;
    QString detailView;

    bool operator==(const FilePanelTexts&) const = default;
};

// One request to the platform's file panels.
struct FilePanelRequest {
    enum class Kind { openFile, openFiles, chooseFolder };

    Kind kind = Kind::openFile;
    std::optional<FileTypeGroup> types;
    QString confirmText;
    FilePanelTexts texts = {};
};

// The file and folder panels, behind an interface so that tests can answer picks without a
// window. An empty list means the panel was cancelled.
class FilePanels {
  public:
    virtual ~FilePanels() = default;
    virtual QCoro::Task<QStringList> show(FilePanelRequest request) = 0;
};

// Qt's own dialog (not the desktop's), so the confirm texts and type filters always apply.
// The first panel opens in the user's Videos folder, every later one in the folder of the last
// pick (for the rest of the session).
class QtFilePanels : public FilePanels {
  public:
    explicit QtFilePanels(std::function<QWidget*()> parent = {}) : _parent(std::move(parent)) {}

    QCoro::Task<QStringList> show(FilePanelRequest request) override;

    static QString nameFilter(const FileTypeGroup& types);
    // Titles the panel with its confirm text and words every label and button of it, in the
    // app's language.
    static void configure(QFileDialog& dialog, const FilePanelRequest& request);

    // Where the next panel opens.
    QString startFolder() const;

  private:
    std::function<QWidget*()> _parent;
    QString _lastFolder;
};

struct PickedImage {
    QByteArray bytes;
    QString name;
};

// The six pickers as the workflow uses them.
struct TimelineFiles {
    std::function<QCoro::Task<std::optional<MediaSource>>()> selectVideo;
    std::function<QCoro::Task<std::vector<MediaSource>>()> selectVideos;
    std::function<QCoro::Task<std::optional<MediaSource>>()> selectAudio;
    std::function<QCoro::Task<std::optional<PickedImage>>()> selectImage;
    std::function<QCoro::Task<std::optional<QString>>()> selectProject;
    std::function<QCoro::Task<std::optional<QString>>()> chooseFolder;
};

// Shows the file panels and turns picked files into media sources, each video or audio file
// with a bookmark from the host.
class NativeMediaFiles {
  public:
    // Images above this size are refused before they are read.
    static constexpr qint64 kImageLimitBytes = 20 * 1024 * 1024;

    NativeMediaFiles(std::shared_ptr<FilePanels> panels, WorkspaceAccess workspace,
                     QString openText, QString chooseFolderText, FilePanelTexts texts = {});

    QCoro::Task<std::optional<MediaSource>> selectVideo() const;
    QCoro::Task<std::vector<MediaSource>> selectVideos() const;
    QCoro::Task<std::optional<MediaSource>> selectAudio() const;
    QCoro::Task<std::optional<PickedImage>> selectImage() const;
    QCoro::Task<std::optional<QString>> selectProject() const;
    QCoro::Task<std::optional<QString>> chooseFolder() const;

    TimelineFiles timelineFiles() const;

    static const FileTypeGroup& videoTypes();
    static const FileTypeGroup& audioTypes();
    static const FileTypeGroup& imageTypes();
    static const FileTypeGroup& projectTypes();

    struct State {
        std::shared_ptr<FilePanels> panels;
        WorkspaceAccess workspace;
        QString openText;
        QString chooseFolderText;
        FilePanelTexts texts;
    };

  private:
    std::shared_ptr<const State> _state;
};

}  // namespace montaro
