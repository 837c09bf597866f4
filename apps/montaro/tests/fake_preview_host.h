#pragma once

#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QSet>
#include <QStringList>
#include <QVideoSink>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include "infrastructure/preview_host.h"

namespace montaro::testing {

// One view's channel: records the editor's calls in order and lets the test call the editor.
class FakePreviewChannel : public PreviewChannel {
  public:
    QStringList calls;
    // Methods that fail with ChannelPlatformFailure (they are still recorded).
    QSet<QString> failing;
    // What clockPosition() answers; the test moves it as a running clock would.
    std::optional<std::int64_t> clock;

    QCoro::Task<void> invoke(QString method) override {
        calls << method;
        if (failing.contains(method)) {
            throw ChannelPlatformFailure(QStringLiteral("preview-failed"), method);
        }
        co_return;
    }

    void setHandler(std::function<void(QString, nlohmann::ordered_json)> handler) override {
        _handler = std::move(handler);
    }

    std::optional<std::int64_t> clockPosition() const override { return clock; }

    bool hasHandler() const { return static_cast<bool>(_handler); }

    // A call from the host, as "position" (ms), "ended" or "failed"; dropped without a handler.
    void send(const QString& method, nlohmann::ordered_json argument = nullptr) {
        const auto handler = _handler;
        if (handler) handler(method, std::move(argument));
    }

  private:
    std::function<void(QString, nlohmann::ordered_json)> _handler;
};

// Records the views asked for. Ids are answered at once, or, with `holdIds`, only when the test
// calls reportCreated().
class FakePreviewHost : public PreviewHost {
  public:
    struct View {
        int id;
        nlohmann::ordered_json parameters;
        QPointer<QVideoSink> sink;
        std::shared_ptr<FakePreviewChannel> channel;
        std::shared_ptr<QPromise<int>> pending;
    };

    bool holdIds = false;
    // Copied into the channel of every view made from now on.
    QSet<QString> failingMethods;
    // Makes createView fail with ChannelPlatformFailure.
    bool failCreation = false;
    std::vector<View> views;
    // The arguments of prepare(), in order (null for "drop what was readied").
    std::vector<nlohmann::ordered_json> prepared;
    // Held creations that have resumed after reportCreated().
    std::shared_ptr<int> resumed = std::make_shared<int>(0);

    ~FakePreviewHost() override {
        // Resumes waiting creators; they find their view outdated.
        for (View& view : views) reportCreated(view);
    }

    QCoro::Task<int> createView(nlohmann::ordered_json parameters, QVideoSink* sink) override {
        if (failCreation) throw ChannelPlatformFailure(QStringLiteral("no-view"));
        const int id = static_cast<int>(views.size()) + 1;
        auto channel = std::make_shared<FakePreviewChannel>();
        channel->failing = failingMethods;
        views.push_back({id, std::move(parameters), sink, channel, nullptr});
        if (!holdIds) co_return id;
        auto promise = std::make_shared<QPromise<int>>();
        promise->start();
        views.back().pending = promise;
        QFuture<int> future = promise->future();
        const auto counter = resumed;  // the host may be gone when the creation resumes
        const int answered = co_await future;
        ++*counter;
        co_return answered;
    }

    void prepare(nlohmann::ordered_json parameters) override {
        prepared.push_back(std::move(parameters));
    }

    std::shared_ptr<PreviewChannel> channel(int viewId) override {
        return views.at(static_cast<std::size_t>(viewId - 1)).channel;
    }

    // Answers a held view's id.
    void reportCreated(View& view) {
        if (!view.pending) return;
        const auto promise = std::move(view.pending);
        promise->addResult(view.id);
        promise->finish();
    }

    View& last() { return views.back(); }
    FakePreviewChannel& lastChannel() { return *views.back().channel; }
};

}  // namespace montaro::testing
