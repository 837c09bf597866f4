#pragma once
// The timeline's context menus (clips, linked audio, audio tracks, markers, overlay chips), the
// transition menu, the trim flow and attaching audio to a clip.

#include <QFuture>
#include <QObject>
#include <QPoint>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>

#include "infrastructure/preview_host.h"
#include "presentation/editor/editor_commands.h"
#include "presentation/editor/editor_host.h"
#include "presentation/editor/playback_controller.h"
#include "presentation/widgets/editor_icons.h"

class QWidget;

namespace montaro {

class TimelineLanes;

class EditorMenus : public QObject {
    Q_OBJECT

  public:
    using FramePair = PlaybackController::FramePair;

    // One entry of a context menu; an entry without a key is a divider.
    struct MenuItem {
        EditorIcon icon = EditorIcon::plus;
        QString key;
        std::function<QCoro::Task<>()> action;
        bool destructive = false;
        bool enabled = true;
    };
    enum class MenuElement { clip, clipAudio, track, marker, overlay };

    struct Hooks {
        // Stops playback, if it runs.
        std::function<void()> stopPlayback;
        // The two frames of a boundary, for the transition menu's examples.
        std::function<QFuture<FramePair>(int outgoing, int incoming)> transitionFrames;
        // Holds the background decodes and waits for those in flight; `resumeMedia` lets them
        // go on.
        std::function<QCoro::Task<>()> quietMedia;
        std::function<void()> resumeMedia;
    };

    EditorMenus(EditorHost& host, EditorCommands& commands,
                std::shared_ptr<PreviewHost> previewHost, Hooks hooks);
    ~EditorMenus() override;

    // Opens the menus the lanes ask for.
    void connectLanes(TimelineLanes* lanes);
    // Selects the element as its right click does and returns its menu; empty while busy or
    // when the element is not on screen.
    std::vector<MenuItem> prepareMenu(MenuElement element, int index);
    // True while the trim dialog is open.
    bool trimming() const { return _trimming; }

  private:
    static MenuItem menuAction(EditorIcon icon, QString key, std::function<QCoro::Task<>()> action,
                               bool destructive = false, bool enabled = true);
    std::vector<MenuItem> clipMenuItems(int index);
    std::vector<MenuItem> audioMenuItems(int index, bool clipAudio, bool looped, int volume);
    std::vector<MenuItem> markerMenuItems(int index);
    std::vector<MenuItem> overlayMenuItems(int index);
    QCoro::Task<> showMenu(MenuElement element, int index, QPoint globalPos);
    QCoro::Task<> openContextMenu(TimelineSnapshotPtr snapshot, QPoint globalPos,
                                  std::vector<MenuItem> items);
    QCoro::Task<> showAudioVolume(TimelineSnapshotPtr snapshot, int index, bool clipAudio,
                                  int volume);
    QCoro::Task<> removeTrack(int index);
    QCoro::Task<> transitionMenu(int boundary, QPoint globalPos);
    QCoro::Task<> trim(int index);
    QFuture<std::vector<std::optional<QByteArray>>> trimFrames(TimelineClip clip,
                                                               std::function<bool()> keepGoing);
    QCoro::Task<> addAudio();

    EditorHost& _host;
    EditorCommands& _commands;
    std::shared_ptr<PreviewHost> _previewHost;
    Hooks _hooks;
    bool _trimming = false;
};

// Pops up a context menu of `items` in the editor's look at `globalPos` and completes, once it
// has closed, with the index of the chosen item (none when dismissed); no item's action runs.
QCoro::Task<std::optional<int>> showContextMenu(QWidget* parent, QPoint globalPos,
                                                std::vector<EditorMenus::MenuItem> items);

}  // namespace montaro
