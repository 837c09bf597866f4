// The commands of the editor screen's own buttons: adding videos and audio tracks, markers,
// overlays and the preview aspect.

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include <QCoro/QCoroSignal>

#include "presentation/dialogs/overlay_images.h"
#include "presentation/dialogs/timeline_overlay_dialog.h"
#include "presentation/editor/editor_commands.h"
#include "presentation/timeline/timeline_lanes.h"
#include "presentation/widgets/dialog_frame.h"
#include "presentation/widgets/editor_strings.h"

namespace montaro {

namespace {

// The marker's name: one field, never blank, at most 48 characters.
class MarkerDialog : public QDialog {
  public:
    // A longer starting label is cut to this length, and the field takes no more than this while
    // typing.
    static constexpr int kNameMaxLength = 48;

    // `parent` supplies the language as well as the window the dialog opens over. `positionMs` is
    // shown but not handed back: the dialog yields a name, and configureMarker keeps the position
    // itself.
    MarkerDialog(const QString& label, std::int64_t positionMs, QWidget* parent) : QDialog(parent) {
        setObjectName(QStringLiteral("marker-dialog"));
        setWindowTitle(EditorStrings::text(parent, QStringLiteral("Marker")));
        setModal(true);
        setFixedWidth(350);
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        auto* caption = new QLabel(EditorStrings::text(parent, QStringLiteral("Name")), content);
        caption->setTextFormat(Qt::PlainText);
        layout->addWidget(caption);
        _field = new QLineEdit(label.left(kNameMaxLength), content);
        _field->setObjectName(QStringLiteral("marker-name"));
        _field->setMaxLength(kNameMaxLength);
        _field->setAccessibleName(caption->text());
        caption->setBuddy(_field);
        layout->addWidget(_field);
        // This line starts as the marker's time and gives way to the error text once apply finds
        // the name blank.
        _helper = new QLabel(formatMediaTime(positionMs), content);
        _helper->setTextFormat(Qt::PlainText);
        _helper->setObjectName(QStringLiteral("marker-helper"));
        layout->addWidget(_helper);
        const DialogButtons buttons = frameDialog(this, content);
        buttons.cancel->setText(EditorStrings::text(parent, QStringLiteral("Cancel")));
        buttons.confirm->setText(EditorStrings::text(parent, QStringLiteral("Apply")));
        buttons.confirm->setObjectName(QStringLiteral("marker-apply"));
        connect(buttons.cancel, &QPushButton::clicked, this, &QDialog::reject);
        // The button and the Return key both end in apply, so neither can accept a blank name.
        connect(buttons.confirm, &QPushButton::clicked, this, &MarkerDialog::apply);
        connect(_field, &QLineEdit::returnPressed, this, &MarkerDialog::apply);
        _field->setFocus();
        _positionText = _helper->text();
    }

    // Trimmed here so that the blank test in apply and the name configureMarker stores agree: "
    // Intro " gives "Intro", and a field of spaces counts as empty.
    QString label() const { return _field->text().trimmed(); }

    // Accepts the dialog when there is a name. Otherwise the dialog stays open and the helper line
    // carries the error, so the user can correct the field.
    void apply() {
        if (label().isEmpty()) {
            _helper->setText(EditorStrings::text(this, QStringLiteral("Enter a marker name.")));
            QPalette palette = _helper->palette();
            // The window colour tells a dark theme from a light one. Lightness runs from 0 to 255,
            // so a background of 30 gets the lighter text colour and one of 240 the darker.
            const bool dark = palette.color(QPalette::Window).lightness() < 128;
            palette.setColor(QPalette::WindowText,
                             dark ? QColor(0xFF, 0xAE, 0x6F) : QColor(0xA3, 0x48, 0x0A));
            _helper->setPalette(palette);
            return;
        }
        accept();
    }

  private:
    QLineEdit* _field;
    QLabel* _helper;
    QString _positionText;
};

}  // namespace

// The host is kept by reference and must outlive this object; the hooks are moved in and owned
// here.
EditorCommands::EditorCommands(EditorHost& host, Hooks hooks)
    : _host(host), _hooks(std::move(hooks)) {}

EditorCommands::~EditorCommands() = default;

// `relink` goes to the workflow unchanged. The work is passed to the host's run, so a call made
// while another action runs is ignored.
QCoro::Task<> EditorCommands::add(std::optional<std::int64_t> relink) {
    auto work = [this, self = QPointer<EditorCommands>(this), relink]() -> QCoro::Task<> {
        auto adding = _host.workflow().add(_host.snapshot(), relink);
        TimelineSnapshotPtr result = co_await std::move(adding);
        // A null result means there is nothing to install, so the project on screen stays. `self`
        // is tested because this object may have been destroyed during the wait, and `_host` is
        // reached through it.
        if (!result || !self) co_return;
        auto showing = _host.showSnapshot(result, true);
        co_await std::move(showing);
    };
    auto running = _host.run(QStringLiteral("Reading video…"), std::move(work));
    co_await std::move(running);
}

QCoro::Task<> EditorCommands::addAudioTrack() {
    auto work = [this, self = QPointer<EditorCommands>(this)]() -> QCoro::Task<> {
        // The snapshot is read when the action starts, not when the command was called. Without a
        // project there is nothing to add a track to.
        if (!_host.snapshot()) co_return;
        auto adding = _host.workflow().addAudioTrack(_host.snapshot());
        TimelineSnapshotPtr result = co_await std::move(adding);
        if (!result || !self) co_return;
        auto showing = _host.showSnapshot(result, false);
        co_await std::move(showing);
    };
    auto running = _host.run(QStringLiteral("Adding audio track…"), std::move(work));
    co_await std::move(running);
}

// The dialog opens inside the action, so the editor counts as busy until it closes. Cancelling
// ends the action without sending a command.
QCoro::Task<> EditorCommands::configureMarker(std::optional<int> index) {
    auto work = [this, index]() -> QCoro::Task<> {
        QPointer<EditorCommands> self(this);
        const TimelineSnapshotPtr snapshot = _host.snapshot();
        // An empty project has no moment to mark, and the clamp below needs an upper bound that is
        // not below 0: a duration of 0 would make it -1.
        if (!snapshot || snapshot->durationMs() <= 0) co_return;
        const auto& markers = snapshot->markers();
        // An index outside the list is not an error: with two markers, index 5 is treated as a
        // request for a new one.
        const bool editing = index && *index >= 0 && *index < int(markers.size());
        // Renaming keeps the marker's time. A new marker is held inside the project: with a
        // duration of 5000 and the playhead at 5000 it lands on 4999.
        const std::int64_t position =
            editing ? markers[std::size_t(*index)].positionMs()
                    : std::clamp<std::int64_t>(_host.playheadMs(), 0, snapshot->durationMs() - 1);
        // The proposed name is numbered from the marker count: with two markers present it ends in
        // 3.
        const QString label = editing
                                  ? markers[std::size_t(*index)].label()
                                  : EditorStrings::text(_host.screen(), QStringLiteral("Marker")) +
                                        QStringLiteral(" ") + QString::number(markers.size() + 1);
        // The dialog is a child of the screen, so it can be destroyed with it during the wait. The
        // QPointer then turns null, which the steps after the wait test for.
        QPointer<MarkerDialog> dialog = new MarkerDialog(label, position, _host.screen());
        dialog->open();
        const auto finished = co_await qCoro(dialog.data(), &QDialog::finished);
        // The name is read before the dialog is scheduled for deletion. A cancelled or vanished
        // dialog gives no name.
        const std::optional<QString> named =
            dialog && finished == QDialog::Accepted ? std::optional(dialog->label()) : std::nullopt;
        if (dialog) dialog->deleteLater();
        if (!self || !named) co_return;
        Json edit = Json::object();
        edit["op"] = "set_marker";
        // The index is what makes this a change to an existing marker; a new marker is sent
        // without one.
        if (editing) edit["index"] = *index;
        edit["marker"] = Json{{"label", named->toStdString()}, {"position_ms", position}};
        auto changing = _host.workflow().change(snapshot, std::move(edit));
        TimelineSnapshotPtr result = co_await std::move(changing);
        if (!self) co_return;
        auto showing = _host.showSnapshot(result, false);
        co_await std::move(showing);
    };
    auto running = _host.run(std::nullopt, std::move(work));
    co_await std::move(running);
}

QCoro::Task<> EditorCommands::configureOverlay(TimelineOverlayKind kind, std::optional<int> index) {
    auto work = [this, kind, index]() -> QCoro::Task<> {
        QPointer<EditorCommands> self(this);
        const TimelineSnapshotPtr snapshot = _host.snapshot();
        if (!snapshot || snapshot->durationMs() <= 0) co_return;
        const auto& overlays = snapshot->overlays();
        // Stays empty for a missing or out-of-range index, and the rest of the flow then creates a
        // new overlay. It is a copy, which the dialog options copy in turn.
        std::optional<TimelineOverlay> existing;
        if (index && *index >= 0 && *index < int(overlays.size())) {
            existing = overlays[std::size_t(*index)];
        }
        std::optional<OverlayPicture> picked;
        // A picture is asked for when a new overlay is not a title. When editing, `picked` stays
        // empty and the dialog works from the existing overlay.
        if (kind != TimelineOverlayKind::title && !existing) {
            const auto& selectImage = _host.workflow().files().selectImage;
            // The picker is an optional callback of the workflow; without one no picture overlay
            // can be made.
            if (!selectImage) co_return;
            auto picking = selectImage();
            std::optional<PickedImage> image = co_await std::move(picking);
            if (!image) co_return;
            auto preparing = prepareOverlayImageAsync(image->bytes);
            picked = OverlayPicture{image->name, co_await std::move(preparing)};
        }
        // Up to two waits lie behind this point, one for the picker and one for preparing the
        // image, so the object is tested before its members are used again.
        if (!self) co_return;
        TimelineOverlayDialog::Options options;
        options.kind = kind;
        options.durationMs = snapshot->durationMs();
        options.playheadMs = _host.playheadMs();
        options.overlay = existing;
        options.picked = picked;
        options.frame = _host.frame();
        // The ratios are 16:9 and 9:16 as width over height; an aspect other than landscape gets
        // the second.
        options.aspectRatio =
            _host.previewAspect() == ExportAspect::landscape ? 1.7777777777777777 : 0.5625;
        auto asking = TimelineOverlayDialog::showModal(std::move(options), _host.screen());
        std::optional<Json> map = co_await std::move(asking);
        if (!map || !self) co_return;
        EditorSelection selection = _host.selection();
        // A new overlay is taken to land at the end of the list: with two overlays present it is
        // selected as index 2. An edited one keeps its index.
        selection.overlay = existing ? *index : int(overlays.size());
        _host.select(selection);
        Json edit = Json::object();
        edit["op"] = "set_overlay";
        if (existing) edit["index"] = *index;
        edit["overlay"] = *map;
        auto changing = _host.workflow().change(snapshot, std::move(edit));
        TimelineSnapshotPtr result = co_await std::move(changing);
        if (!self) co_return;
        auto showing = _host.showSnapshot(result, false);
        co_await std::move(showing);
    };
    auto running = _host.run(std::nullopt, std::move(work));
    co_await std::move(running);
}

QCoro::Task<> EditorCommands::removeOverlay(int index) {
    auto work = [this, index]() -> QCoro::Task<> {
        QPointer<EditorCommands> self(this);
        const TimelineSnapshotPtr snapshot = _host.snapshot();
        if (!snapshot || index < 0 || index >= int(snapshot->overlays().size())) co_return;
        auto changing =
            _host.workflow().change(snapshot, Json{{"op", "remove_overlay"}, {"index", index}});
        TimelineSnapshotPtr result = co_await std::move(changing);
        if (!self) co_return;
        EditorSelection selection = _host.selection();
        // Indices above the removed overlay move down by one, and the selection follows. With
        // overlay 3 selected, removing 1 selects 2, removing 3 clears the selection, and removing
        // 4 leaves it alone.
        if (selection.overlay == index) {
            selection.overlay.reset();
        } else if (selection.overlay && *selection.overlay > index) {
            --*selection.overlay;
        }
        _host.select(selection);
        auto showing = _host.showSnapshot(result, false);
        co_await std::move(showing);
    };
    auto running = _host.run(std::nullopt, std::move(work));
    co_await std::move(running);
}

// Runs the move and the slide that goes with it. The offsets must come from the snapshot before
// the move, and the lanes must hold them before the new snapshot shows.
QCoro::Task<> EditorCommands::reorderClip(int from, int to) {
    auto work = [this, from, to]() -> QCoro::Task<> {
        QPointer<EditorCommands> self(this);
        const TimelineSnapshotPtr snapshot = _host.snapshot();
        if (!snapshot) co_return;
        // Each clip starts where it stood and slides to its new place.
        const std::vector<double> offsets =
            reorderSlideOffsets(*snapshot, _hooks.laneWidth(), from, to);
        auto changing = _host.workflow().change(
            snapshot, Json{{"op", "move"}, {"index", from}, {"target", to}});
        TimelineSnapshotPtr result = co_await std::move(changing);
        if (!self) co_return;
        EditorSelection selection = _host.selection();
        selection.track.reset();
        _host.select(selection);
        // Handed over before showSnapshot, because the lanes play the slide when the next snapshot
        // shows. Later, it would wait for an unrelated one.
        _hooks.slideClips(offsets);
        try {
            auto showing = _host.showSnapshot(result, true);
            co_await std::move(showing);
        } catch (...) {
            // Maybe never shown: the slide must not play on whatever the screen shows next.
            if (self && _hooks.dropSlide) _hooks.dropSlide();
            throw;
        }
    };
    auto running = _host.run(QStringLiteral("Moving clip…"), std::move(work));
    co_await std::move(running);
}

// Switches landscape to portrait, and whatever else is set to landscape. Playhead and playing
// state are read before the change, so they describe the moment of the click.
QCoro::Task<> EditorCommands::togglePreviewAspect() {
    QPointer<EditorCommands> self(this);
    const ExportAspect next = _host.previewAspect() == ExportAspect::landscape
                                  ? ExportAspect::portrait
                                  : ExportAspect::landscape;
    const std::int64_t position = _host.playheadMs();
    const bool wasPlaying = _hooks.playing();
    // Set after the new snapshot has been shown. It stays false when the action was ignored, ended
    // early or failed, and playback is then left alone. The reference captured below stays valid
    // because this coroutine waits for the action.
    bool done = false;
    auto work = [this, self, next, position, wasPlaying, &done]() -> QCoro::Task<> {
        if (!_host.snapshot()) co_return;
        auto changing = _host.workflow().change(
            _host.snapshot(), Json{{"op", "set_export_aspect"},
                                   {"aspect", std::string(exportAspectName(next))},
                                   {"position_ms", position}});
        TimelineSnapshotPtr result = co_await std::move(changing);
        if (!self) co_return;
        auto showing = _host.showSnapshot(result, wasPlaying);
        co_await std::move(showing);
        done = true;
    };
    auto running = _host.run(std::nullopt, std::move(work));
    co_await std::move(running);
    // Playback restarts at the playhead with the new aspect.
    if (self && done && wasPlaying) _hooks.togglePlayback();
}

QCoro::Task<> EditorCommands::changeOverlay(TimelineSnapshotPtr snapshot, int index, Json change) {
    // `index` counts within the snapshot the preview was showing, so a change that arrives after
    // the project moved on is dropped.
    if (_host.snapshot() != snapshot) co_return;
    const Json& overlays = snapshot->document().at("overlays");
    if (index < 0 || std::size_t(index) >= overlays.size()) co_return;
    Json map = overlays.at(std::size_t(index));
    // The merge is shallow: a key in `change` replaces the whole old value and the other keys
    // stay. An overlay {a: 1, b: 2} with the change {b: 5} is sent as {a: 1, b: 5}.
    for (auto it = change.begin(); it != change.end(); ++it) map[it.key()] = it.value();
    auto editing =
        _host.edit(QStringLiteral("set_overlay"), Json{{"index", index}, {"overlay", map}}, false);
    co_await std::move(editing);
}

}  // namespace montaro
