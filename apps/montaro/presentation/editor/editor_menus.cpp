// The context menus of the timeline (clips, audio, markers, overlay chips), the transition
// menu, the trim flow and attaching audio to a clip.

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
#include "presentation/editor/timeline_editor.h"
#include "presentation/preview/transition_example.h"
#include "presentation/timeline/timeline_lanes.h"
#include "presentation/widgets/editor_strings.h"

namespace montaro {

namespace {

constexpr int kMenuItemHeight = 38;
constexpr int kTransitionItemHeight = 54;
constexpr int kMenuSideMargin = 12;
constexpr int kMenuIconSize = 17;
constexpr int kMenuIconGap = 10;
// A split must leave at least this much of the clip on either side.
constexpr std::int64_t kSplitMarginMs = 34;

using TrimFrames = std::vector<std::optional<QByteArray>>;

// One row of a popup menu. The row takes the click itself, so a chosen row always triggers
// its action, hover or not; a disabled row cannot be chosen.
class MenuRow : public QWidget {
  public:
    MenuRow(QMenu* menu, QAction* action, int height, QColor hover)
        : QWidget(menu), _menu(menu), _action(action), _hover(std::move(hover)) {
        setFixedHeight(height);
        setAttribute(Qt::WA_Hover);
        setAccessibleName(action->text());
    }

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
        if (!(_current || (underMouse() && isEnabled()))) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(_hover);
        painter.drawRoundedRect(QRectF(rect()).adjusted(4, 1, -4, -1), 6, 6);
    }
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton || !isEnabled() || !_action->isEnabled() ||
            !rect().contains(event->position().toPoint())) {
            return;
        }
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
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("timeline-menu"));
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
    auto* action = new QWidgetAction(menu);
    action->setText(text);
    const QColor hover = colorScheme(menu->parentWidget()).surfaceContainerHighest;
    auto* row = new MenuRow(menu, action, height, hover);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(kMenuSideMargin, 0, kMenuSideMargin, 0);
    layout->setSpacing(0);
    content->setParent(row);
    content->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(content);
    action->setDefaultWidget(row);
    action->setEnabled(enabled);
    row->setEnabled(enabled);
    QObject::connect(action, &QAction::triggered, menu, [chosen, number] { *chosen = number; });
    menu->addAction(action);
    return action;
}

// Shows `menu` at `globalPos` and completes once it has closed, with the number of the row
// chosen (none when it was dismissed).
QCoro::Task<std::optional<int>> popUp(QMenu* menu, QPoint globalPos, std::shared_ptr<int> chosen) {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    auto finished = std::make_shared<bool>(false);
    auto finish = [promise, finished] {
        if (*finished) return;
        *finished = true;
        promise->finish();
    };
    // A row's action is triggered after the menu starts hiding: decide one turn later.
    QObject::connect(menu, &QMenu::aboutToHide, menu, [menu, finish] {
        QMetaObject::invokeMethod(menu, finish, Qt::QueuedConnection);
    });
    QObject::connect(menu, &QObject::destroyed, finish);
    QFuture<void> closed = promise->future();
    menu->popup(globalPos);
    co_await closed;
    co_return *chosen >= 0 ? std::optional<int>(*chosen) : std::nullopt;
}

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

TimelineEditor::MenuItem TimelineEditor::_menuAction(EditorIcon icon, QString key,
                                                     std::function<QCoro::Task<>()> action,
                                                     bool destructive, bool enabled) {
    return MenuItem{icon, std::move(key), std::move(action), destructive, enabled};
}

std::vector<TimelineEditor::MenuItem> TimelineEditor::prepareMenu(MenuElement element, int index) {
    if (_busy || !_snapshot || index < 0) return {};
    const auto clips = _snapshot->clips();
    const auto tracks = _snapshot->audioTracks();
    switch (element) {
        case MenuElement::clip:
        case MenuElement::clipAudio: {
            if (index >= int(clips.size())) return {};
            const auto audio = clips[std::size_t(index)].audio();
            if (element == MenuElement::clipAudio && !audio) return {};
            if (_playback->playing()) _playback->stopPlayback();
            _selection.clip = index;
            _selection.track.reset();
            _refresh();
            if (element == MenuElement::clip) return _clipMenuItems(index);
            // A clip's own audio has no loop of its own.
            return _audioMenuItems(index, true, false, int(audio->volume()));
        }
        case MenuElement::track: {
            if (index >= int(tracks.size())) return {};
            if (_playback->playing()) _playback->stopPlayback();
            _selection.track = index;
            _refresh();
            const TimelineAudioTrack& track = tracks[std::size_t(index)];
            return _audioMenuItems(index, false, track.looped(), int(track.volume()));
        }
        case MenuElement::marker:
            if (index >= int(_snapshot->markers().size())) return {};
            return _markerMenuItems(index);
        case MenuElement::overlay:
            if (index >= int(_snapshot->overlays().size())) return {};
            return _overlayMenuItems(index);
    }
    return {};
}

std::vector<TimelineEditor::MenuItem> TimelineEditor::_clipMenuItems(int index) {
    const auto clips = _snapshot->clips();
    const TimelineClip& clip = clips[std::size_t(index)];
    const std::int64_t start = clipStartMs(clips, index);
    const std::int64_t length = clip.outMs() - clip.inMs();
    const std::int64_t cursor = _snapshot->cursorMs();
    const auto audio = clip.audio();
    const bool muted = clip.muted();
    const bool canSplit =
        start + kSplitMarginMs <= cursor && cursor <= start + length - kSplitMarginMs;
    // Once its sound was detached (attached audio without a source of its own), the clip's
    // sound is that audio's: it is muted there, not on the clip.
    const bool canMute = !audio || audio->source().has_value();
    const Json indexOnly{{"index", index}};
    return {
        _menuAction(EditorIcon::trim, QStringLiteral("Trim"),
                    [this, index] { return _trim(index); }),
        _menuAction(
            EditorIcon::split, QStringLiteral("Split here"),
            [this, indexOnly] { return edit(QStringLiteral("split"), indexOnly); }, false,
            canSplit),
        _menuAction(
            EditorIcon::moveLeft, QStringLiteral("Move left"),
            [this, index] { return _reorderClip(index, index - 1); }, false, index >= 1),
        _menuAction(
            EditorIcon::moveRight, QStringLiteral("Move right"),
            [this, index] { return _reorderClip(index, index + 1); }, false,
            index + 1 < int(clips.size())),
        MenuItem{},
        _menuAction(
            EditorIcon::volume,
            muted ? QStringLiteral("Unmute video") : QStringLiteral("Mute video"),
            [this, index, muted] {
                return edit(QStringLiteral("mute"), Json{{"index", index}, {"muted", !muted}},
                            false);
            },
            false, canMute),
        _menuAction(
            EditorIcon::link, QStringLiteral("Detach audio"),
            [this, indexOnly] { return edit(QStringLiteral("detach"), indexOnly, false); }, false,
            !audio && !muted),
        _menuAction(EditorIcon::audioTrack,
                    audio ? QStringLiteral("Replace audio file") : QStringLiteral("Add audio file"),
                    [this] { return _addAudio(); }),
        MenuItem{},
        _menuAction(EditorIcon::link, QStringLiteral("Relink"),
                    [this, index] { return _add(index); }),
        _menuAction(
            EditorIcon::remove, QStringLiteral("Remove clip"),
            [this, indexOnly] { return edit(QStringLiteral("remove"), indexOnly); }, true),
    };
}

std::vector<TimelineEditor::MenuItem> TimelineEditor::_audioMenuItems(int index, bool clipAudio,
                                                                      bool looped, int volume) {
    const TimelineSnapshotPtr snapshot = _snapshot;
    const Json indexOnly{{"index", index}};
    auto loop = [this, indexOnly, index, clipAudio, looped]() -> QCoro::Task<> {
        if (clipAudio) return edit(QStringLiteral("loop_clip_audio"), indexOnly, false);
        return edit(QStringLiteral("audio_track_loop"), Json{{"index", index}, {"looped", !looped}},
                    false);
    };
    auto remove = [this, indexOnly, index, clipAudio]() -> QCoro::Task<> {
        if (clipAudio) return edit(QStringLiteral("remove_audio"), indexOnly, false);
        return _removeTrack(index);
    };
    return {
        _menuAction(EditorIcon::loop,
                    looped ? QStringLiteral("Disable loop") : QStringLiteral("Loop for full video"),
                    std::move(loop)),
        _menuAction(EditorIcon::volume, QStringLiteral("Adjust volume"),
                    [this, snapshot, index, clipAudio, volume] {
                        return _showAudioVolume(snapshot, index, clipAudio, volume);
                    }),
        MenuItem{},
        _menuAction(EditorIcon::remove, QStringLiteral("Delete audio"), std::move(remove), true),
    };
}

std::vector<TimelineEditor::MenuItem> TimelineEditor::_markerMenuItems(int index) {
    return {
        _menuAction(EditorIcon::edit, QStringLiteral("Rename marker"),
                    [this, index] { return _configureMarker(index); }),
        _menuAction(
            EditorIcon::remove, QStringLiteral("Remove marker"),
            [this, index] {
                return edit(QStringLiteral("remove_marker"), Json{{"index", index}}, false);
            },
            true),
    };
}

std::vector<TimelineEditor::MenuItem> TimelineEditor::_overlayMenuItems(int index) {
    const TimelineOverlayKind kind = _snapshot->overlays()[std::size_t(index)].kind();
    return {
        _menuAction(EditorIcon::edit, QStringLiteral("Edit overlay"),
                    [this, kind, index] { return _configureOverlay(kind, index); }),
        _menuAction(
            EditorIcon::remove, QStringLiteral("Remove overlay"),
            [this, index] { return _removeOverlay(index); }, true),
    };
}

// ---------------------------------------------------------------------------------------------
// Showing a menu.

void TimelineEditor::_connectMenus() {
    auto show = [this](MenuElement element) {
        return [this, element](int index, QPoint globalPos) {
            launchTask(_showMenu(element, index, globalPos));
        };
    };
    connect(_lanes, &TimelineLanes::clipMenuRequested, this, show(MenuElement::clip));
    connect(_lanes, &TimelineLanes::linkedAudioMenuRequested, this, show(MenuElement::clipAudio));
    connect(_lanes, &TimelineLanes::trackMenuRequested, this, show(MenuElement::track));
    connect(_lanes, &TimelineLanes::markerMenuRequested, this, show(MenuElement::marker));
    connect(_lanes, &TimelineLanes::overlayMenuRequested, this, show(MenuElement::overlay));
    connect(_lanes, &TimelineLanes::transitionMenuRequested, this,
            [this](int boundary, QPoint globalPos) {
                launchTask(_transitionMenu(boundary, globalPos));
            });
}

QCoro::Task<> TimelineEditor::_showMenu(MenuElement element, int index, QPoint globalPos) {
    const TimelineSnapshotPtr snapshot = _snapshot;
    std::vector<MenuItem> items = prepareMenu(element, index);
    if (items.empty()) co_return;
    auto opening = _openContextMenu(snapshot, globalPos, std::move(items));
    co_await std::move(opening);
}

QCoro::Task<> TimelineEditor::_openContextMenu(TimelineSnapshotPtr snapshot, QPoint globalPos,
                                               std::vector<MenuItem> items) {
    QPointer<TimelineEditor> self(this);
    const ColorScheme& scheme = colorScheme(this);
    QPointer<QMenu> menu = makeMenu(this, 160, 280);
    auto chosen = std::make_shared<int>(-1);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const MenuItem& item = items[i];
        if (item.key.isEmpty()) {
            menu->addSeparator();
            continue;
        }
        QColor colour = item.destructive ? scheme.error : scheme.onSurface;
        if (!item.enabled) colour.setAlphaF(0.38);
        auto* content = new QWidget;
        auto* layout = new QHBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(kMenuIconGap);
        auto* icon = new QLabel(content);
        icon->setPixmap(editorIcon(item.icon, colour, kMenuIconSize).pixmap(kMenuIconSize));
        icon->setFixedSize(kMenuIconSize, kMenuIconSize);
        layout->addWidget(icon);
        const QString text = EditorStrings::text(this, item.key);
        auto* label = new QLabel(text, content);
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, colour);
        label->setPalette(palette);
        layout->addWidget(label, 1);
        QWidgetAction* action =
            addRow(menu, content, text, kMenuItemHeight, item.enabled, int(i), chosen);
        action->setData(item.key);
    }
    auto showing = popUp(menu, globalPos, chosen);
    const std::optional<int> choice = co_await std::move(showing);
    if (menu) menu->deleteLater();
    // Nothing runs for a project that changed while the menu was open.
    if (!choice || !self || _snapshot != snapshot) co_return;
    const MenuItem& item = items[std::size_t(*choice)];
    if (!item.enabled || !item.action) co_return;
    auto running = item.action();
    co_await std::move(running);
}

// ---------------------------------------------------------------------------------------------
// Audio.

QCoro::Task<> TimelineEditor::_showAudioVolume(TimelineSnapshotPtr snapshot, int index,
                                               bool clipAudio, int volume) {
    QPointer<TimelineEditor> self(this);
    auto asking = AudioVolumeDialog::ask(this, volume, AudioVolumeDialog::kMaxVolume);
    const std::optional<int> percent = co_await std::move(asking);
    if (!percent || !self || _snapshot != snapshot) co_return;
    const std::int64_t position = _playheadMs;
    auto work = [this, snapshot, index, clipAudio, percent = *percent,
                 position]() -> QCoro::Task<> {
        Json change = Json::object();
        change["op"] = clipAudio ? "audio_volume" : "audio_track_volume";
        change["index"] = index;
        change["volume"] = percent;
        auto changing = _options.workflow.change(snapshot, std::move(change), position);
        TimelineSnapshotPtr result = co_await std::move(changing);
        auto showing = showSnapshot(result);
        co_await std::move(showing);
    };
    auto running = run(QStringLiteral("Updating timeline…"), std::move(work));
    co_await std::move(running);
}

QCoro::Task<> TimelineEditor::_removeTrack(int index) {
    if (_selection.track == index) {
        _selection.track.reset();
    } else if (_selection.track && *_selection.track > index) {
        --*_selection.track;
    }
    _refresh();
    auto editing = edit(QStringLiteral("remove_audio_track"), Json{{"index", index}}, false);
    co_await std::move(editing);
}

QCoro::Task<> TimelineEditor::_addAudio() {
    auto work = [this]() -> QCoro::Task<> {
        if (!_snapshot) co_return;
        auto adding = _options.workflow.addAudio(_snapshot, _selection.clip);
        TimelineSnapshotPtr result = co_await std::move(adding);
        if (!result) co_return;
        auto showing = showSnapshot(result, false);
        co_await std::move(showing);
    };
    auto running = run(QStringLiteral("Adding audio…"), std::move(work));
    co_await std::move(running);
}

// ---------------------------------------------------------------------------------------------
// Transitions.

QCoro::Task<> TimelineEditor::_transitionMenu(int boundary, QPoint globalPos) {
    QPointer<TimelineEditor> self(this);
    const TimelineSnapshotPtr snapshot = _snapshot;
    if (_busy || !snapshot) co_return;
    const auto clips = snapshot->clips();
    if (boundary < 0 || boundary + 1 >= int(clips.size())) co_return;
    const QString current =
        clips[std::size_t(boundary)].transitionOut().value_or(QStringLiteral("cut"));
    // Both frames of the boundary, asked once for all the rows.
    QFuture<FramePair> pair = _playback->transitionFrames(boundary, boundary + 1);
    const PendingFrame outgoing = pair.then([](const FramePair& frames) { return frames.first; });
    const PendingFrame incoming = pair.then([](const FramePair& frames) { return frames.second; });

    QPointer<QMenu> menu = makeMenu(this, 160, 336);
    auto chosen = std::make_shared<int>(-1);
    const auto& kinds = transitionKinds();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const QString kind = QString::fromLatin1(kinds[i].kind);
        const QString label = QString::fromLatin1(kinds[i].label);
        auto* example = new TransitionExample(kind, label, outgoing, incoming);
        QWidgetAction* action = addRow(menu, example, EditorStrings::text(this, label),
                                       kTransitionItemHeight, true, int(i), chosen);
        action->setData(kind);
        if (kind == current) {
            static_cast<MenuRow*>(action->defaultWidget())->setCurrent(true);
            menu->setActiveAction(action);
        }
    }
    auto showing = popUp(menu, globalPos, chosen);
    const std::optional<int> choice = co_await std::move(showing);
    if (menu) menu->deleteLater();
    if (!choice || !self || _snapshot != snapshot) co_return;
    auto editing =
        edit(QStringLiteral("set_transition"),
             Json{{"index", boundary}, {"transition", kinds[std::size_t(*choice)].kind}}, false);
    co_await std::move(editing);
}

// ---------------------------------------------------------------------------------------------
// The trim flow.

QFuture<TrimFrames> TimelineEditor::_trimFrames(TimelineClip clip,
                                                std::function<bool()> keepGoing) {
    auto promise = std::make_shared<QPromise<TrimFrames>>();
    promise->start();
    QFuture<TrimFrames> future = promise->future();
    launchTask([](TimelineWorkflow workflow, TimelineClip clip, std::function<bool()> keepGoing,
                  std::shared_ptr<QPromise<TrimFrames>> promise) -> QCoro::Task<> {
        TrimFrames frames(TrimClipDialog::kThumbnailCount);
        for (int i = 0; i < TrimClipDialog::kThumbnailCount; ++i) {
            if (!keepGoing()) break;
            // Spread over the whole source, so the ruler shows what can be trimmed back in.
            const std::int64_t t = TrimClipDialog::thumbnailTimeMs(clip.lengthMs(), i);
            try {
                auto decoding = workflow.previewClipFrame(clip, t);
                frames[std::size_t(i)] = co_await std::move(decoding);
            } catch (...) {
                // The slot stays empty; the dialog draws a plain cell there.
            }
        }
        promise->addResult(std::move(frames));
        promise->finish();
    }(_options.workflow, std::move(clip), std::move(keepGoing), promise));
    return future;
}

QCoro::Task<> TimelineEditor::_trim(int index) {
    if (_trimming || _busy || !_snapshot) co_return;
    const auto clips = _snapshot->clips();
    if (index < 0 || index >= int(clips.size())) co_return;
    QPointer<TimelineEditor> self(this);
    const TimelineSnapshotPtr snapshot = _snapshot;
    const TimelineClip clip = clips[std::size_t(index)];
    auto open = std::make_shared<bool>(true);
    _trimming = true;
    _thumbnails->pause();
    if (const auto& previewJob = _playback->previewJob()) {
        QFuture<void> job = *previewJob;
        co_await job;
    }
    if (self && _thumbnails->job()) {
        QFuture<void> job = *_thumbnails->job();
        co_await job;
    }
    std::optional<TrimClipDialog::Selection> range;
    std::optional<QFuture<TrimFrames>> frames;
    try {
        if (self && _snapshot == snapshot) {
            frames = _trimFrames(clip, [open, self] { return *open && self; });
            auto asking = TrimClipDialog::ask(this, clip, *frames, _options.previewHost);
            range = co_await std::move(asking);
        }
    } catch (...) {
        range.reset();
    }
    *open = false;
    if (frames) {
        QFuture<TrimFrames> pending = *frames;
        co_await pending;
    }
    if (!self) co_return;
    _trimming = false;
    _thumbnails->schedule();
    if (!range || _snapshot != snapshot) co_return;
    if (range->first == clip.inMs() && range->second == clip.outMs()) co_return;
    auto editing = edit(QStringLiteral("trim"),
                        Json{{"index", index}, {"in_ms", range->first}, {"out_ms", range->second}});
    co_await std::move(editing);
}

}  // namespace montaro
