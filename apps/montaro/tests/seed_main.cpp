// montaro_seed: lays out a user's state for the real `montaro` program in a folder of its own,
// the way the App itself would have left it: clips made with ffmpeg, imported, titled and
// journalled through the App's own engine facade, and the settings stored through the host.
// Used by the end-to-end test and by tools/screenshot-app; never shipped.
//
//   montaro_seed --root DIR --engine LIBRARY [--helpers DIR] [--clips N] [--title TEXT]
//                [--language CODE] [--appearance MODE] [--show-tutorial]
//
// DIR receives home/, config/, data/, cache/, runtime/ (HOME and the XDG folders to start
// montaro with) and media/ (the clips). LIBRARY is an engine library with the test hooks (its
// helper folder is set to --helpers, /usr/bin by default). On success the path of the journal
// (or nothing, when no clip was asked for) is printed.

#include <dlfcn.h>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "host/host_workspace_channel.h"
#include "infrastructure/engine_facade.h"
#include "infrastructure/workspace_access.h"
#include "presentation/dialogs/overlay_images.h"

namespace {

using montaro::Json;
using montaro::TimelineSnapshotPtr;

struct SeedOptions {
    QString root;
    QString engine;
    QString helpers = QStringLiteral("/usr/bin");
    int clips = 0;
    QString title;
    QString language;
    QString appearance;
    bool tutorialSeen = true;
};

// Solid colours, one per clip: the first one is what the end-to-end test looks for.
constexpr std::array<const char*, 3> kClipColours{"0xFF00FF", "0x00A0FF", "0xFFB000"};
constexpr int kMaxClips = static_cast<int>(kClipColours.size());

[[noreturn]] void fail(const QString& message) {
    std::fprintf(stderr, "montaro_seed: %s\n", qPrintable(message));
    std::exit(1);
}

std::optional<int> parseCount(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 0 || value > kMaxClips) return std::nullopt;
    return value;
}

SeedOptions parse(const QStringList& arguments) {
    SeedOptions options;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& name = arguments[i];
        if (name == QLatin1String("--show-tutorial")) {
            options.tutorialSeen = false;
            continue;
        }
        if (i + 1 >= arguments.size()) fail(name + QStringLiteral(" needs a value"));
        const QString value = arguments[++i];
        if (name == QLatin1String("--root")) {
            options.root = value;
        } else if (name == QLatin1String("--engine")) {
            options.engine = value;
        } else if (name == QLatin1String("--helpers")) {
            options.helpers = value;
        } else if (name == QLatin1String("--clips")) {
            const auto count = parseCount(value);
            if (!count) fail(QStringLiteral("--clips takes 0 to %1").arg(kMaxClips));
            options.clips = *count;
        } else if (name == QLatin1String("--title")) {
            options.title = value;
        } else if (name == QLatin1String("--language")) {
            options.language = value;
        } else if (name == QLatin1String("--appearance")) {
            options.appearance = value;
        } else {
            fail(QStringLiteral("unknown option ") + name);
        }
    }
    if (options.root.isEmpty() || !QDir::isAbsolutePath(options.root)) {
        fail(QStringLiteral("--root takes an absolute folder"));
    }
    if (options.engine.isEmpty()) fail(QStringLiteral("--engine is required"));
    if (!options.title.isEmpty() && options.clips == 0) {
        fail(QStringLiteral("a title needs at least one clip"));
    }
    return options;
}

// HOME and the XDG folders under the root, so nothing of the real user is read or written.
void useRoot(const QString& root) {
    const std::array<std::pair<const char*, const char*>, 5> folders{{
        {"HOME", "home"},
        {"XDG_CONFIG_HOME", "config"},
        {"XDG_DATA_HOME", "data"},
        {"XDG_CACHE_HOME", "cache"},
        {"XDG_RUNTIME_DIR", "runtime"},
    }};
    for (const auto& [variable, name] : folders) {
        const QString path = QDir(root).filePath(QLatin1String(name));
        if (!QDir().mkpath(path)) fail(QStringLiteral("cannot make ") + path);
        QFile::setPermissions(
            path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv(variable, QFile::encodeName(path));
    }
}

// One second of a solid colour with a tone, 320 x 180.
void makeClip(const QString& colour, const QString& output) {
    QProcess ffmpeg;
    ffmpeg.setStandardInputFile(QProcess::nullDevice());
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    ffmpeg.start(QStringLiteral("/usr/bin/ffmpeg"),
                 {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                  QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                  QStringLiteral("-i"),
                  QStringLiteral("color=c=%1:size=320x180:rate=25:duration=1").arg(colour),
                  QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                  QStringLiteral("sine=frequency=440:duration=1"), QStringLiteral("-c:v"),
                  QStringLiteral("libx264"), QStringLiteral("-pix_fmt"),
                  QStringLiteral("yuv420p"), QStringLiteral("-c:a"), QStringLiteral("aac"),
                  QStringLiteral("-shortest"), output});
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitStatus() != QProcess::NormalExit ||
        ffmpeg.exitCode() != 0) {
        fail(QStringLiteral("ffmpeg could not make ") + output + QStringLiteral(": ") +
             QString::fromLocal8Bit(ffmpeg.readAll()));
    }
}

// The edit an import sends, as the workflow builds it.
Json addEdit(const montaro::MediaSource& source, const montaro::VideoMetadata& metadata) {
    Json edit = Json::object();
    edit["op"] = "add";
    edit["source"] = montaro::sourceFields(source);
    edit["length_ms"] = metadata.lengthMs;
    edit["proxy_required"] = metadata.proxyRequired;
    const auto aspect = metadata.width < metadata.height ? montaro::ExportAspect::portrait
                                                          : montaro::ExportAspect::landscape;
    edit["aspect"] = std::string(montaro::exportAspectName(aspect));
    return edit;
}

// A title as the overlay dialog makes it, in the lower middle of the frame.
Json titleEdit(const QString& title, std::int64_t durationMs) {
    const QByteArray png = montaro::titleImage(title);
    Json overlay = Json::object();
    overlay["kind"] = std::string(montaro::overlayKindName(montaro::TimelineOverlayKind::title));
    overlay["label"] = title.toStdString();
    overlay["png"] = png.toBase64().toStdString();
    overlay["start_ms"] = 0;
    overlay["end_ms"] = durationMs;
    overlay["x"] = 50;
    overlay["y"] = 85;
    overlay["width"] = 55;
    Json edit = Json::object();
    edit["op"] = "set_overlay";
    edit["overlay"] = std::move(overlay);
    return edit;
}

QCoro::Task<QString> seed(SeedOptions options) {
    auto channel = std::make_shared<montaro::host::HostWorkspaceChannel>(
        montaro::host::HostOptions{options.helpers, {}, nullptr});
    const montaro::WorkspaceAccess workspace(channel);
    if (!options.language.isEmpty()) {
        auto storing = channel->invoke(QStringLiteral("setLanguage"),
                                       Json(options.language.toStdString()));
        co_await std::move(storing);
    }
    if (!options.appearance.isEmpty()) {
        auto storing = channel->invoke(QStringLiteral("setAppearance"),
                                       Json(options.appearance.toStdString()));
        co_await std::move(storing);
    }
    if (options.tutorialSeen) {
        auto storing = channel->invoke(QStringLiteral("markEditorTutorialSeen"), Json(nullptr));
        co_await std::move(storing);
    }
    if (options.clips == 0) co_return QString();

    const montaro::NativeVideoEngine engine(workspace, options.engine);
    const QString media = QDir(options.root).filePath(QStringLiteral("media"));
    QDir().mkpath(media);
    TimelineSnapshotPtr snapshot;
    for (int i = 0; i < options.clips; ++i) {
        const QString path = QDir(media).filePath(QStringLiteral("clip-%1.mp4").arg(i + 1));
        makeClip(QLatin1String(kClipColours[static_cast<std::size_t>(i)]), path);
        auto bookmarking = workspace.bookmark(path);
        const std::optional<QString> bookmark = co_await std::move(bookmarking);
        const montaro::MediaSource source{path, QFileInfo(path).fileName(), bookmark};
        auto inspecting = engine.inspect(path);
        const montaro::VideoMetadata metadata = co_await std::move(inspecting);
        auto editing = engine.edit(snapshot, addEdit(source, metadata));
        snapshot = co_await std::move(editing);
    }
    if (!options.title.isEmpty()) {
        auto editing = engine.edit(snapshot, titleEdit(options.title, snapshot->durationMs()));
        snapshot = co_await std::move(editing);
    }
    // An import leaves the playhead on the last clip; the first clip's frame is the one to see.
    Json seek = Json::object();
    seek["op"] = "seek";
    seek["position_ms"] = 0;
    auto seeking = engine.edit(snapshot, std::move(seek));
    snapshot = co_await std::move(seeking);
    auto journalling = engine.journalTimeline(snapshot);
    co_await std::move(journalling);
    auto locating = workspace.journalFolder();
    const QString folder = co_await std::move(locating);
    co_return QDir(folder).filePath(QStringLiteral("workspace.jsonl"));
}

// The engine reads ffprobe and ffmpeg from the bundle beside its program; this program is no
// bundle, so the library's test hook names the folder instead.
void loadEngine(const SeedOptions& options) {
    void* handle = ::dlopen(QFile::encodeName(options.engine).constData(), RTLD_NOW);
    if (handle == nullptr) fail(QStringLiteral("cannot load ") + options.engine);
    auto setHelpers = reinterpret_cast<void (*)(const char*)>(
        ::dlsym(handle, "montaro_ffi_test_set_helper_folder"));
    if (setHelpers == nullptr) fail(options.engine + QStringLiteral(" has no test hooks"));
    setHelpers(QFile::encodeName(options.helpers).constData());
    // The handle stays open: the facade's own load finds the same library.
}

}  // namespace

int main(int argc, char** argv) {
    // Titles are drawn with fonts, which need a GUI application but no screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const QStringList arguments = [argc, argv] {
        QStringList list;
        for (int i = 0; i < argc; ++i) list << QString::fromLocal8Bit(argv[i]);
        return list;
    }();
    const SeedOptions options = parse(arguments);
    useRoot(options.root);

    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Larnik"));
    QApplication::setOrganizationDomain(QStringLiteral("larnik.vn"));
    QApplication::setApplicationName(QStringLiteral("Montaro"));
    loadEngine(options);

    QEventLoop loop;
    QString journal;
    QString failure;
    bool done = false;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            auto seeding = seed(options);
            journal = co_await std::move(seeding);
        } catch (const montaro::MediaFailure& error) {
            failure = error.message();
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        } catch (...) {
            failure = QStringLiteral("unknown failure");
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done) loop.exec();
    if (!failure.isEmpty()) fail(failure);
    if (!journal.isEmpty() && !QFileInfo::exists(journal)) {
        fail(QStringLiteral("no journal at ") + journal);
    }
    std::printf("%s\n", qPrintable(journal));
    return 0;
}
