// The context menus of the timeline (clips, audio, markers, overlay chips), the transition
// menu, the trim flow and attaching audio to a clip.

#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPromise>
#include <QTimer>
#include <QWidgetAction>
#include <algorithm>

#include <QCoro/QCoroFuture>

#include "presentation/dialogs/audio_volume_dialog.h"
#include "presentation/dialogs/trim_clip_dialog.h"
#include "presentation/editor/editor_menus.h"
#include "presentation/preview/transition_example.h"
#include "presentation/timeline/timeline_lanes.h"
#include "presentation/widgets/editor_strings.h"
#include "presentation/widgets/editor_theme.h"

namespace montaro {

namespace {

constexpr int kMenuItemHeight = 38;
constexpr int kTransitionItemHeight = 54;
constexpr int kMenuSideMargin = 12;
constexpr int kMenuIconSize = 17;
// With the side margin and the icon, an item's text starts 12 + 17 + 10 = 39 pixels from the row's
// left edge.
constexpr int kMenuIconGap = 10;
// A split must leave at least this much of the clip on either side.
constexpr std::int64_t kSplitMarginMs = 34;

using TrimFrames = std::vector<std::optional<QByteArray>>;
using FramePair = EditorMenus::FramePair;

// One row of a popup menu. The row takes the click itself, so a chosen row always triggers
// its action, hover or not; a disabled row cannot be chosen.
class MenuRow : public QWidget {
  public:
    // The row is a child of the menu and keeps plain pointers to the menu and the action. Both
    // must live as long as the row does.
    MenuRow(QMenu* menu, QAction* action, int height, QColor hover)
        : QWidget(menu), _menu(menu), _action(action), _hover(std::move(hover)) {
        setFixedHeight(height);
        // Makes Qt send the hover events on which event() repaints the row.
        setAttribute(Qt::WA_Hover);
        setAccessibleName(action->text());
    }

    // Keeps the row highlighted without the pointer over it; transitionMenu uses this for the
    // transition in force.
    void setCurrent(bool current) {
        _current = current;
        update();
    }

  protected:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) update();
        return QWidget::event(event);
    }
    void paintEvent(QPaintEvent*) override {
        // The current row is highlighted even when the pointer is elsewhere; a disabled row gets
        // no hover highlight.
        if (!(_current || (underMouse() && isEnabled()))) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(_hover);
        // The highlight is inset by 4 pixels at the sides and 1 above and below: a row of 200 by
        // 38 gets a box of 192 by 36.
        painter.drawRoundedRect(QRectF(rect()).adjusted(4, 1, -4, -1), 6, 6);
    }
    // Accepting the press keeps it from passing on to the menu and makes this row the receiver of
    // the matching release.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    // The choice is made on release, so a press can still be taken back by dragging off the row
    // before letting go.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton || !isEnabled() || !_action->isEnabled() ||
            !rect().contains(event->position().toPoint())) {
            return;
        }
        // Triggered before hiding, so that the row's number is already recorded when the menu
        // reports that it is closing.
        _action->trigger();
        _menu->hide();
    }

  private:
    QMenu* _menu;
    QAction* _action;
    QColor _hover;
    bool _current = false;
};

// A popup menu in the editor's colours: 160 to 280 wide (or as wide as asked), rounded.
QMenu* makeMenu(QWidget* parent, int minimumWidth, int maximumWidth) {
    const ColorScheme& scheme = colorScheme(parent);
    // The parent owns the menu, but it would otherwise pile up there with each opening, so the
    // functions that show one schedule its deletion after it closes.
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("timeline-menu"));
    // Without a transparent window the corners outside the rounded border would be filled in.
    menu->setAttribute(Qt::WA_TranslucentBackground);
    menu->setWindowFlag(Qt::FramelessWindowHint);
    menu->setMinimumWidth(minimumWidth);
    menu->setMaximumWidth(maximumWidth);
    menu->setStyleSheet(QStringLiteral("QMenu { background: %1; border: 1px solid %2;"
                                       " border-radius: 10px; padding: 4px 0px; }"
                                       "QMenu::separator { height: 1px; background: %2;"
                                       " margin: 7px 12px 8px 12px; }")
                            .arg(scheme.surfaceContainer.name(), scheme.outlineVariant.name()));
    return menu;
}

// Adds a row holding `content` and returns its action; the chosen row records its number.
QWidgetAction* addRow(QMenu* menu, QWidget* content, const QString& text, int height, bool enabled,
                      int number, std::shared_ptr<int> chosen) {
    // The text is not drawn by the row, which shows `content`. It names the action, and MenuRow
    // takes its accessible name from it, so it must be set before the row is made.
    auto* action = new QWidgetAction(menu);
    action->setText(text);
    const QColor hover = colorScheme(menu->parentWidget()).surfaceContainerHighest;
    auto* row = new MenuRow(menu, action, height, hover);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(kMenuSideMargin, 0, kMenuSideMargin, 0);
    layout->setSpacing(0);
    content->setParent(row);
    // The labels and the example inside the row let the mouse through, so press and release reach
    // MenuRow itself.
    content->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(content);
    // The action takes ownership of the row from here on.
    action->setDefaultWidget(row);
    action->setEnabled(enabled);
    // Both are switched: the action so that the menu cannot trigger it, the row so that it ignores
    // clicks and hover.
    row->setEnabled(enabled);
    // The number lives in a shared cell, so it can be written and read whichever of the menu and
    // the waiting coroutine goes first.
    QObject::connect(action, &QAction::triggered, menu, [chosen, number] { *chosen = number; });
    menu->addAction(action);
    return action;
}

// Shows `menu` at `globalPos` and completes once it has closed, with the number of the row
// chosen (none when it was dismissed).
QCoro::Task<std::optional<int>> popUp(QMenu* menu, QPoint globalPos, std::shared_ptr<int> chosen) {
    // Shared because the finishing lambda is copied into two connections, and a QPromise itself
    // cannot be copied.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    auto finished = std::make_shared<bool>(false);
    auto finish = [promise, finished] {
        // Both hiding and destroying the menu lead here, and the caller deletes the menu after it
        // closes, so the second call must do nothing.
        if (*finished) return;
        *finished = true;
        promise->finish();
    };
    // A row's action is triggered after the menu starts hiding: decide one turn later.
    QObject::connect(menu, &QMenu::aboutToHide, menu, [menu, finish] {
        QMetaObject::invokeMethod(menu, finish, Qt::QueuedConnection);
    });
    // A queued call to a destroyed menu is dropped. This connection ends the wait in that case,
    // such as when the screen closes under an open menu.
    QObject::connect(menu, &QObject::destroyed, finish);
    QFuture<void> closed = promise->future();
    menu->popup(globalPos);
    co_await closed;
    // The cell starts at -1, so a negative value means dismissed, while 0 is a real choice, the
    // first row.
    co_return *chosen >= 0 ? std::optional<int>(*chosen) : std::nullopt;
}

// The two frames of a boundary's pair as futures of their own. A QFuture runs one continuation
// only (a second `then` replaces the first, and the pair is shared with the preview), so a
// watcher owned by `owner` hands both frames on; a pair that failed leaves both missing.
std::pair<PendingFrame, PendingFrame> splitPair(QFuture<FramePair> pair, QObject* owner) {
    auto outgoing = std::make_shared<QPromise<std::optional<QImage>>>();
    auto incoming = std::make_shared<QPromise<std::optional<QImage>>>();
    outgoing->start();
    incoming->start();
    // Both futures are taken before the pair is looked at, so the rows can be built at once and
    // filled when the frames arrive.
    std::pair<PendingFrame, PendingFrame> frames{outgoing->future(), incoming->future()};
    auto deliver = [outgoing, incoming](const QFuture<FramePair>& done) {
        try {
            // A pair that was cancelled or failed holds no result. Both promises then finish
            // without a value, which the receiver must allow for.
            if (done.resultCount() > 0) {
                const FramePair both = done.result();
                outgoing->addResult(both.first);
                incoming->addResult(both.second);
            }
        } catch (...) {
            // Both cells show the film symbol.
        }
        // Finished on the failing path too; otherwise whoever waits for the frames would go on
        // waiting.
        outgoing->finish();
        incoming->finish();
    };
    // With the frames already there, they are delivered before returning and no watcher is needed.
    if (pair.isFinished()) {
        deliver(pair);
        return frames;
    }
    // Owned by `owner`, so closing the menu early also ends the watch. The promises go with the
    // lambda that holds them, and a QPromise destroyed unfinished cancels its future.
    auto* watcher = new QFutureWatcher<FramePair>(owner);
    QObject::connect(watcher, &QFutureWatcherBase::finished, owner, [watcher, deliver] {
        deliver(watcher->future());
        watcher->deleteLater();
    });
    // Set after the connection is made, so that the finished signal cannot be missed.
    watcher->setFuture(std::move(pair));
    return frames;
}

// Where clip `index` starts on the timeline: the trimmed lengths of the clips before it, added up.
// With clips of 4000 and 2500 ms, index 0 starts at 0 and index 2 at 6500. The caller must keep
// `index` within the list.
std::int64_t clipStartMs(const std::vector<TimelineClip>& clips, int index) {
    std::int64_t start = 0;
    for (int i = 0; i < index; ++i) {
        start += clips[std::size_t(i)].outMs() - clips[std::size_t(i)].inMs();
    }
    return start;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The menus' items.

EditorMenus::EditorMenus(EditorHost& host, EditorCommands& commands,
                         std::shared_ptr<PreviewHost> previewHost, Hooks hooks)
    : _host(host),
      _commands(commands),
      _previewHost(std::move(previewHost)),
      _hooks(std::move(hooks)) {}

EditorMenus::~EditorMenus() = default;

// Fills in one choosable item. A default MenuItem has an empty key instead, which showContextMenu
// draws as a separator.
EditorMenus::MenuItem EditorMenus::menuAction(EditorIcon icon, QString key,
                                              std::function<QCoro::Task<>()> action,
                                              bool destructive, bool enabled) {
    return MenuItem{icon, std::move(key), std::move(action), destructive, enabled};
}

// Checks that the element exists, selects it where it is a clip or a track, and builds its items.
// An empty list means that no menu opens. The index is checked before playback or the selection is
// touched, so a stale request changes nothing.
std::vector<EditorMenus::MenuItem> EditorMenus::prepareMenu(MenuElement element, int index) {
    if (_host.busy() || !_host.snapshot() || index < 0) return {};
    const auto clips = _host.snapshot()->clips();
    const auto tracks = _host.snapshot()->audioTracks();
    switch (element) {
        case MenuElement::clip:
        case MenuElement::clipAudio: {
            if (index >= int(clips.size())) return {};
            const auto audio = clips[std::size_t(index)].audio();
            if (element == MenuElement::clipAudio && !audio) return {};
            _hooks.stopPlayback();
            EditorSelection selection = _host.selection();
            selection.clip = index;
            // A clip and a track are not left selected together here: choosing the clip or its
            // audio drops the track.
            selection.track.reset();
            _host.select(selection);
            // select alone does not redraw; the refresh shows the new selection before the menu
            // opens over it.
            _host.refresh();
            if (element == MenuElement::clip) return clipMenuItems(index);
            // A clip's own audio has no loop of its own.
            return audioMenuItems(index, true, false, int(audio->volume()));
        }
        case MenuElement::track: {
            if (index >= int(tracks.size())) return {};
            _hooks.stopPlayback();
            EditorSelection selection = _host.selection();
            // The selected clip is left as it was, since it is a plain index with no empty state.
            selection.track = index;
            _host.select(selection);
            _host.refresh();
            const TimelineAudioTrack& track = tracks[std::size_t(index)];
            return audioMenuItems(index, false, track.looped(), int(track.volume()));
        }
        // Markers and overlays get their menu without stopping playback or changing the selection.
        case MenuElement::marker:
            if (index >= int(_host.snapshot()->markers().size())) return {};
            return markerMenuItems(index);
        case MenuElement::overlay:
            if (index >= int(_host.snapshot()->overlays().size())) return {};
            return overlayMenuItems(index);
    }
    return {};
}

// The states below are read once and copied into the actions, so the labels and the commands agree
// for as long as the menu is open. The caller has already checked `index`.
std::vector<EditorMenus::MenuItem> EditorMenus::clipMenuItems(int index) {
    const auto clips = _host.snapshot()->clips();
    const TimelineClip& clip = clips[std::size_t(index)];
    const std::int64_t start = clipStartMs(clips, index);
    const std::int64_t length = clip.outMs() - clip.inMs();
    const std::int64_t cursor = _host.snapshot()->cursorMs();
    const auto audio = clip.audio();
    const bool muted = clip.muted();
    // For a clip from 4000 to 5000 the cursor must lie between 4034 and 4966, both included. A
    // clip shorter than 68 ms cannot be split at all.
    const bool canSplit =
        start + kSplitMarginMs <= cursor && cursor <= start + length - kSplitMarginMs;
    // Once its sound was detached (attached audio without a source of its own), the clip's
    // sound is that audio's: it is muted there, not on the clip.
    const bool canMute = !audio || audio->source().has_value();
    // Shared by the commands that need nothing but the clip. The item for adding audio passes no
    // index: addAudio reads the selected clip, which prepareMenu has just set to this one.
    const Json indexOnly{{"index", index}};
    return {
        menuAction(EditorIcon::trim, QStringLiteral("Trim"), [this, index] { return trim(index); }),
        menuAction(
            EditorIcon::split, QStringLiteral("Split here"),
            [this, indexOnly] { return _host.edit(QStringLiteral("split"), indexOnly, true); },
            false, canSplit),
        menuAction(
            EditorIcon::moveLeft, QStringLiteral("Move left"),
            [this, index] { return _commands.reorderClip(index, index - 1); }, false, index >= 1),
        menuAction(
            EditorIcon::moveRight, QStringLiteral("Move right"),
            [this, index] { return _commands.reorderClip(index, index + 1); }, false,
            index + 1 < int(clips.size())),
        MenuItem{},
        menuAction(
            EditorIcon::volume,
            muted ? QStringLiteral("Unmute video") : QStringLiteral("Mute video"),
            [this, index, muted] {
                return _host.edit(QStringLiteral("mute"), Json{{"index", index}, {"muted", !muted}},
                                  false);
            },
            false, canMute),
        menuAction(
            EditorIcon::link, QStringLiteral("Detach audio"),
            [this, indexOnly] { return _host.edit(QStringLiteral("detach"), indexOnly, false); },
            false, !audio && !muted),
        menuAction(EditorIcon::audioTrack,
                   audio ? QStringLiteral("Replace audio file") : QStringLiteral("Add audio file"),
                   [this] { return addAudio(); }),
        MenuItem{},
        menuAction(EditorIcon::link, QStringLiteral("Relink"),
                   [this, index] { return _commands.add(index); }),
        menuAction(
            EditorIcon::remove, QStringLiteral("Remove clip"),
            [this, indexOnly] { return _host.edit(QStringLiteral("remove"), indexOnly, true); },
            true),
    };
}

// One menu serves a clip's attached audio and a separate track; `clipAudio` decides which commands
// it sends, and `index` counts clips or tracks accordingly.
std::vector<EditorMenus::MenuItem> EditorMenus::audioMenuItems(int index, bool clipAudio,
                                                               bool looped, int volume) {
    // Held by the volume item so that showAudioVolume can tell whether the project changed after
    // the menu was built.
    const TimelineSnapshotPtr snapshot = _host.snapshot();
    const Json indexOnly{{"index", index}};
    // A track is sent the opposite of its present loop state. The command for clip audio carries
    // no state, and since prepareMenu passes false for it, its label stays "Loop for full video".
    auto loop = [this, indexOnly, index, clipAudio, looped]() -> QCoro::Task<> {
        if (clipAudio) return _host.edit(QStringLiteral("loop_clip_audio"), indexOnly, false);
        return _host.edit(QStringLiteral("audio_track_loop"),
                          Json{{"index", index}, {"looped", !looped}}, false);
    };
    // A track goes through removeTrack because the selected track index may have to move; attached
    // audio has no index of its own in the selection.
    auto remove = [this, indexOnly, index, clipAudio]() -> QCoro::Task<> {
        if (clipAudio) return _host.edit(QStringLiteral("remove_audio"), indexOnly, false);
        return removeTrack(index);
    };
    return {
        menuAction(EditorIcon::loop,
                   looped ? QStringLiteral("Disable loop") : QStringLiteral("Loop for full video"),
                   std::move(loop)),
        menuAction(EditorIcon::volume, QStringLiteral("Adjust volume"),
                   [this, snapshot, index, clipAudio, volume] {
                       return showAudioVolume(snapshot, index, clipAudio, volume);
                   }),
        MenuItem{},
        menuAction(EditorIcon::remove, QStringLiteral("Delete audio"), std::move(remove), true),
    };
}

std::vector<EditorMenus::MenuItem> EditorMenus::markerMenuItems(int index) {
    return {
        menuAction(EditorIcon::edit, QStringLiteral("Rename marker"),
                   [this, index] { return _commands.configureMarker(index); }),
        menuAction(
            EditorIcon::remove, QStringLiteral("Remove marker"),
            [this, index] {
                return _host.edit(QStringLiteral("remove_marker"), Json{{"index", index}}, false);
            },
            true),
    };
}

std::vector<EditorMenus::MenuItem> EditorMenus::overlayMenuItems(int index) {
    // The kind is passed along because configureOverlay needs it, though for an existing overlay
    // it opens no picture picker.
    const TimelineOverlayKind kind = _host.snapshot()->overlays()[std::size_t(index)].kind();
    return {
        menuAction(EditorIcon::edit, QStringLiteral("Edit overlay"),
                   [this, kind, index] { return _commands.configureOverlay(kind, index); }),
        menuAction(
            EditorIcon::remove, QStringLiteral("Remove overlay"),
            [this, index] { return _commands.removeOverlay(index); }, true),
    };
}

// ---------------------------------------------------------------------------------------------
// Showing a menu.

void EditorMenus::connectLanes(TimelineLanes* lanes) {
    // Builds one slot per kind of element. The lanes' signals cannot wait for a coroutine, so
    // launchTask lets the menu run on by itself.
    auto show = [this](MenuElement element) {
        return [this, element](int index, QPoint globalPos) {
            launchTask(showMenu(element, index, globalPos));
        };
    };
    connect(lanes, &TimelineLanes::clipMenuRequested, this, show(MenuElement::clip));
    connect(lanes, &TimelineLanes::linkedAudioMenuRequested, this, show(MenuElement::clipAudio));
    connect(lanes, &TimelineLanes::trackMenuRequested, this, show(MenuElement::track));
    connect(lanes, &TimelineLanes::markerMenuRequested, this, show(MenuElement::marker));
    connect(lanes, &TimelineLanes::overlayMenuRequested, this, show(MenuElement::overlay));
    connect(lanes, &TimelineLanes::transitionMenuRequested, this,
            [this](int boundary, QPoint globalPos) {
                launchTask(transitionMenu(boundary, globalPos));
            });
}

QCoro::Task<> EditorMenus::showMenu(MenuElement element, int index, QPoint globalPos) {
    // Kept from before the items are built, so openContextMenu can compare it with the project at
    // the time of the choice.
    const TimelineSnapshotPtr snapshot = _host.snapshot();
    std::vector<MenuItem> items = prepareMenu(element, index);
    if (items.empty()) co_return;
    auto opening = openContextMenu(snapshot, globalPos, std::move(items));
    co_await std::move(opening);
}

// Shows `items` as a menu and gives the position of the chosen one in the list, or nothing when
// dismissed. It runs no action itself; that is left to the caller.
QCoro::Task<std::optional<int>> showContextMenu(QWidget* parent, QPoint globalPos,
                                                std::vector<EditorMenus::MenuItem> items) {
    const ColorScheme& scheme = colorScheme(parent);
    // The menu is a child of `parent` and may be destroyed with it while open, so it is tested
    // again before the cleanup.
    QPointer<QMenu> menu = makeMenu(parent, 160, 280);
    auto chosen = std::make_shared<int>(-1);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const EditorMenus::MenuItem& item = items[i];
        // Separators take up a number too, so the result indexes `items` directly. In the clip
        // menu, Trim is 0, Move right 3, the separator 4 and Mute video 5.
        if (item.key.isEmpty()) {
            menu->addSeparator();
            continue;
        }
        QColor colour = item.destructive ? scheme.error : scheme.onSurface;
        // The row draws its own icon and text, so the faded look of a disabled item has to be set
        // here by hand.
        if (!item.enabled) colour.setAlphaF(0.38);
        auto* content = new QWidget;
        auto* layout = new QHBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(kMenuIconGap);
        auto* icon = new QLabel(content);
        icon->setPixmap(editorIcon(item.icon, colour, kMenuIconSize).pixmap(kMenuIconSize));
        icon->setFixedSize(kMenuIconSize, kMenuIconSize);
        layout->addWidget(icon);
        const QString text = EditorStrings::text(parent, item.key);
        auto* label = new QLabel(text, content);
        label->setTextFormat(Qt::PlainText);
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, colour);
        label->setPalette(palette);
        layout->addWidget(label, 1);
        QWidgetAction* action =
            addRow(menu, content, text, kMenuItemHeight, item.enabled, int(i), chosen);
        // The untranslated key, which identifies the item whatever language the menu is shown in.
        action->setData(item.key);
    }
    auto showing = popUp(menu, globalPos, chosen);
    const std::optional<int> choice = co_await std::move(showing);
    if (menu) menu->deleteLater();
    co_return choice;
}

QCoro::Task<> EditorMenus::openContextMenu(TimelineSnapshotPtr snapshot, QPoint globalPos,
                                           std::vector<MenuItem> items) {
    QPointer<EditorMenus> self(this);
    // Passed as a copy, because the chosen item is looked up in `items` after the menu has closed.
    auto showing = showContextMenu(_host.screen(), globalPos, items);
    const std::optional<int> choice = co_await std::move(showing);
    // Nothing runs for a project that changed while the menu was open.
    if (!choice || !self || _host.snapshot() != snapshot) co_return;
    const MenuItem& item = items[std::size_t(*choice)];
    if (!item.enabled || !item.action) co_return;
    // The item stays in this coroutine's frame until the action ends, so what the action captured
    // lives as long as it runs.
    auto running = item.action();
    co_await std::move(running);
}

// ---------------------------------------------------------------------------------------------
// Audio.

QCoro::Task<> EditorMenus::showAudioVolume(TimelineSnapshotPtr snapshot, int index, bool clipAudio,
                                           int volume) {
    // The dialog opens before the host's run is called, so unlike the marker dialog it does not
    // make the editor busy. The project can change meanwhile, which is why the snapshot is
    // compared afterwards.
    QPointer<EditorMenus> self(this);
    auto asking = AudioVolumeDialog::ask(_host.screen(), volume, AudioVolumeDialog::kMaxVolume);
    const std::optional<int> percent = co_await std::move(asking);
    if (!percent || !self || _host.snapshot() != snapshot) co_return;
    // Read after the dialog has closed, so it is the playhead at the moment the volume is applied.
    const std::int64_t position = _host.playheadMs();
    auto work = [this, self, snapshot, index, clipAudio, percent = *percent,
                 position]() -> QCoro::Task<> {
        Json change = Json::object();
        // The same dialog serves both kinds of audio; `index` is a clip for the first command and
        // a track for the second.
        change["op"] = clipAudio ? "audio_volume" : "audio_track_volume";
        change["index"] = index;
        change["volume"] = percent;
        auto changing = _host.workflow().change(snapshot, std::move(change), position);
        TimelineSnapshotPtr result = co_await std::move(changing);
        if (!self) co_return;
        auto showing = _host.showSnapshot(result, true);
        co_await std::move(showing);
    };
    auto running = _host.run(QStringLiteral("Updating timeline…"), std::move(work));
    co_await std::move(running);
}

// Moves the track selection along with the list, then sends the command.
QCoro::Task<> EditorMenus::removeTrack(int index) {
    EditorSelection selection = _host.selection();
    // With track 2 selected, removing 0 selects 1 and removing 2 clears the selection. An empty
    // selection matches neither test and stays empty.
    if (selection.track == index) {
        selection.track.reset();
    } else if (selection.track && *selection.track > index) {
        --*selection.track;
    }
    _host.select(selection);
    _host.refresh();
    auto editing = _host.edit(QStringLiteral("remove_audio_track"), Json{{"index", index}}, false);
    co_await std::move(editing);
}

QCoro::Task<> EditorMenus::addAudio() {
    auto work = [this, self = QPointer<EditorMenus>(this)]() -> QCoro::Task<> {
        if (!_host.snapshot()) co_return;
        // Works on the selected clip, not on an index of its own, so the clip must be selected
        // before this is called; prepareMenu does that for the clip menu.
        auto adding = _host.workflow().addAudio(_host.snapshot(), _host.selection().clip);
        TimelineSnapshotPtr result = co_await std::move(adding);
        // With no result there is nothing to show and the project stays as it is.
        if (!result || !self) co_return;
        auto showing = _host.showSnapshot(result, false);
        co_await std::move(showing);
    };
    auto running = _host.run(QStringLiteral("Adding audio…"), std::move(work));
    co_await std::move(running);
}

// ---------------------------------------------------------------------------------------------
// Transitions.

QCoro::Task<> EditorMenus::transitionMenu(int boundary, QPoint globalPos) {
    QPointer<EditorMenus> self(this);
    const TimelineSnapshotPtr snapshot = _host.snapshot();
    if (_host.busy() || !snapshot) co_return;
    const auto clips = snapshot->clips();
    // The last clip has no following clip: three clips have the boundaries 0 and 1.
    if (boundary < 0 || boundary + 1 >= int(clips.size())) co_return;
    // A clip without a transition counts as "cut", so that the row of that kind can be marked as
    // current.
    const QString current =
        clips[std::size_t(boundary)].transitionOut().value_or(QStringLiteral("cut"));
    QPointer<QMenu> menu = makeMenu(_host.screen(), 160, 336);
    menu->setAccessibleName(
        EditorStrings::text(_host.screen(), QStringLiteral("Choose transition")));
    // Both frames of the boundary, asked once for all the rows.
    const auto [outgoing, incoming] =
        splitPair(_hooks.transitionFrames(boundary, boundary + 1), menu);
    auto chosen = std::make_shared<int>(-1);
    const auto& kinds = transitionKinds();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const QString kind = QString::fromLatin1(kinds[i].kind);
        const QString label = QString::fromLatin1(kinds[i].label);
        // Made inside the menu, so its label is in the menu's language from the start.
        auto* example = new TransitionExample(kind, label, outgoing, incoming, menu);
        // The row's number is the position in `kinds`, which is how the choice is turned back into
        // a kind below.
        QWidgetAction* action = addRow(menu, example, EditorStrings::text(_host.screen(), label),
                                       kTransitionItemHeight, true, int(i), chosen);
        action->setData(kind);
        // Assistive tools hear which transition is set.
        action->setCheckable(true);
        action->setChecked(kind == current);
        if (kind == current) {
            // The cast holds because addRow puts a MenuRow into the actions it returns.
            static_cast<MenuRow*>(action->defaultWidget())->setCurrent(true);
            // Keyboard movement then starts from the transition in force.
            menu->setActiveAction(action);
        }
    }
    auto showing = popUp(menu, globalPos, chosen);
    const std::optional<int> choice = co_await std::move(showing);
    if (menu) menu->deleteLater();
    // `boundary` was counted in the old snapshot and may mean another cut once the project has
    // changed, so the choice is then dropped.
    if (!choice || !self || _host.snapshot() != snapshot) co_return;
    auto editing = _host.edit(
        QStringLiteral("set_transition"),
        Json{{"index", boundary}, {"transition", kinds[std::size_t(*choice)].kind}}, false);
    co_await std::move(editing);
}

// ---------------------------------------------------------------------------------------------
// The trim flow.

QFuture<TrimFrames> EditorMenus::trimFrames(TimelineClip clip, std::function<bool()> keepGoing) {
    // Decodes the thumbnails one after another in a task of its own and returns at once. The
    // future gets its single result, the whole list, when the loop ends, so the caller can also
    // use it to learn that decoding has stopped.
    auto promise = std::make_shared<QPromise<TrimFrames>>();
    promise->start();
    QFuture<TrimFrames> future = promise->future();
    // What the task needs comes in as parameters, not captures. Parameters passed by value live in
    // the coroutine's frame, while the lambda object itself is gone after this statement.
    launchTask([](TimelineWorkflow workflow, TimelineClip clip, std::function<bool()> keepGoing,
                  std::shared_ptr<QPromise<TrimFrames>> promise) -> QCoro::Task<> {
        // Created at full size with empty slots, so a failed or skipped frame leaves a gap and the
        // others keep their positions.
        TrimFrames frames(TrimClipDialog::kThumbnailCount);
        for (int i = 0; i < TrimClipDialog::kThumbnailCount; ++i) {
            // Asked before each decode. A decode that has begun is not interrupted, so after the
            // dialog closes at most that one is still to finish.
            if (!keepGoing()) break;
            try {
                // Spread over the whole source, so the ruler shows what can be trimmed back in.
                const std::int64_t t = TrimClipDialog::thumbnailTimeMs(clip.lengthMs(), i);
                auto decoding = workflow.previewClipFrame(clip, t);
                frames[std::size_t(i)] = co_await std::move(decoding);
            } catch (...) {
                // The slot stays empty; the dialog draws a plain cell there.
            }
        }
        // Also reached after an early stop, with the frames decoded so far; trim waits for this
        // and would otherwise hang.
        promise->addResult(std::move(frames));
        promise->finish();
    }(_host.workflow(), std::move(clip), std::move(keepGoing), promise));
    return future;
}

// The order matters: quiet the other media work, run the dialog, wait for its decodes to end, let
// the media work resume, and then report a failure or send the trim.
QCoro::Task<> EditorMenus::trim(int index) {
    // `_trimming` covers the stretch in which quietMedia is awaited and no dialog is open yet, so
    // a second request cannot start another flow.
    if (_trimming || _host.busy() || !_host.snapshot()) co_return;
    const auto clips = _host.snapshot()->clips();
    if (index < 0 || index >= int(clips.size())) co_return;
    QPointer<EditorMenus> self(this);
    const TimelineSnapshotPtr snapshot = _host.snapshot();
    const TimelineClip clip = clips[std::size_t(index)];
    // Shared with the thumbnail task, which stops at its next check once this turns false.
    auto open = std::make_shared<bool>(true);
    _trimming = true;
    // The dialog's own decodes must not meet a scrub or thumbnail decode.
    auto quieting = _hooks.quietMedia();
    co_await std::move(quieting);
    std::optional<TrimClipDialog::Selection> range;
    std::optional<QFuture<TrimFrames>> frames;
    std::optional<QString> failure;
    try {
        // Quieting the media was a wait, so the object and the project are tested again before the
        // dialog opens. If either is gone, `range` and `frames` stay empty and the cleanup still
        // runs.
        if (self && _host.snapshot() == snapshot) {
            frames = trimFrames(clip, [open, self] { return *open && self; });
            auto asking = TrimClipDialog::ask(_host.screen(), clip, *frames, _previewHost);
            range = co_await std::move(asking);
        }
    } catch (...) {
        range.reset();
        // The message has to be made inside the catch block, since failureMessage rethrows the
        // current exception to find out its type. Showing it waits until the flow has tidied up.
        failure = failureMessage(timelineFault());
    }
    *open = false;
    // The last decode may still be running after the dialog has closed. It must end before
    // resumeMedia, or it would meet the decodes that start again there.
    if (frames) {
        QFuture<TrimFrames> pending = *frames;
        co_await pending;
    }
    if (!self) co_return;
    _trimming = false;
    _hooks.resumeMedia();
    // The flow has tidied up; a failure of the dialog is said like any action's.
    if (failure) {
        _host.showError(*failure);
        co_return;
    }
    if (!range || _host.snapshot() != snapshot) co_return;
    // Confirming the old range would change nothing, so no edit is sent: a clip from 500 to 3000
    // that comes back as 500 to 3000 ends here.
    if (range->first == clip.inMs() && range->second == clip.outMs()) co_return;
    auto editing = _host.edit(
        QStringLiteral("trim"),
        Json{{"index", index}, {"in_ms", range->first}, {"out_ms", range->second}}, true);
    co_await std::move(editing);
}

}  // namespace montaro
