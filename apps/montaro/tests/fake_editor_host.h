#pragma once
// A stand-in for the editor as its collaborators see it (EditorHost): the project, selection
// and playhead are plain fields, every request is recorded, and the workflow runs against the
// scripted engine. A collaborator is tested with it alone, without the editor screen.

#include <QWidget>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "presentation/editor/editor_host.h"
#include "tests/fake_engine.h"

namespace montaro::testing {

class FakeEditorHost : public EditorHost {
  public:
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<FakePicks> picks = std::make_shared<FakePicks>();
    std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
    TimelineWorkflow flow{makeAutosave(engine, timers),
                          {},
                          fakeFiles(picks),
                          TimelineWorkflow::Engine{engine, engine, engine}};
    QWidget window;

    TimelineSnapshotPtr current;
    bool isBusy = false;
    bool isStopped = false;
    std::int64_t playhead = 0;
    EditorSelection chosen;
    std::optional<QImage> shown;
    ExportAspect aspect = ExportAspect::landscape;
    // The status of each action asked for, and each edit sent ("op" first).
    std::vector<std::optional<QString>> actions;
    std::vector<Json> edits;
    QStringList errors;
    QStringList notices;
    int refreshes = 0;
    // Thrown by showSnapshot while set.
    std::exception_ptr showFailure;

    QWidget* screen() override { return &window; }
    const TimelineWorkflow& workflow() const override { return flow; }
    const TimelineSnapshotPtr& snapshot() const override { return current; }
    void adoptSnapshot(TimelineSnapshotPtr snapshot) override { current = std::move(snapshot); }
    bool busy() const override { return isBusy; }
    bool stopped() const override { return isStopped; }
    std::int64_t playheadMs() const override { return playhead; }
    void movePlayhead(std::int64_t ms) override { playhead = ms; }
    const EditorSelection& selection() const override { return chosen; }
    void select(EditorSelection selection) override { chosen = selection; }
    ExportAspect previewAspect() const override { return aspect; }
    const std::optional<QImage>& frame() const override { return shown; }
    void showFrame(std::optional<QByteArray> png) override {
        shown = png ? std::optional<QImage>(QImage::fromData(*png, "PNG")) : std::nullopt;
    }

    // Like the editor's: one action at a time, its failures shown as the error line.
    QCoro::Task<> run(std::optional<QString> status,
                      std::function<QCoro::Task<>()> action) override {
        actions.push_back(status);
        if (isBusy) co_return;
        isBusy = true;
        try {
            auto running = action();
            co_await std::move(running);
        } catch (const MediaFailure& failure) {
            errors << failure.message();
        }
        isBusy = false;
    }
    QCoro::Task<> edit(QString op, Json args, bool) override {
        Json map = Json::object();
        map["op"] = op.toStdString();
        for (auto it = args.begin(); it != args.end(); ++it) map[it.key()] = it.value();
        edits.push_back(std::move(map));
        co_return;
    }
    QCoro::Task<> showSnapshot(TimelineSnapshotPtr snapshot, bool) override {
        // Like a snapshot whose titles cannot be prepared: it never reaches the screen.
        if (showFailure) std::rethrow_exception(showFailure);
        current = std::move(snapshot);
        co_return;
    }
    void showError(QString message) override { errors << message; }
    void showNotice(QString message) override { notices << message; }
    void refresh() override { ++refreshes; }
};

}  // namespace montaro::testing
