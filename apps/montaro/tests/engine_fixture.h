#pragma once
// The real engine library for the App's engine tests: a copy of the build tree's test build
// of libmontaro_ffi at a path of the tests' own, its test-only hooks, a helper folder with the
// system's ffmpeg and ffprobe, and tiny clips made with ffmpeg when first asked for.

#include <dlfcn.h>

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cstdint>
#include <optional>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include "build_paths.h"
#include "fakes.h"

namespace montaro::testing {

// A folder that lives as long as the test program.
inline const QTemporaryDir& engineTestFolder() {
    static QTemporaryDir folder;
    return folder;
}

// Where the tests install the engine library (a bundle's lib folder of their own).
inline QString enginePath() {
    return engineTestFolder().filePath(QStringLiteral("bundle/lib/libmontaro_ffi.so"));
}

inline bool installFile(const QString& from, const QString& to) {
    QDir().mkpath(QFileInfo(to).absolutePath());
    QFile::remove(to);
    return QFile::copy(from, to);
}

// Puts the test build of the engine at enginePath() unless something is there already.
inline void installEngine() {
    if (!QFile::exists(enginePath())) {
        installFile(buildPath("MONTARO_FFI_TESTING_LIBRARY"), enginePath());
    }
}

// Whether the library at `path` is loaded in this process (without loading it).
inline bool isLoaded(const QString& path) {
    void* handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

// A test-only entry point of the loaded engine, or null.
template <typename F>
F engineHook(const char* name) {
    void* handle = ::dlopen(QFile::encodeName(enginePath()).constData(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    auto hook = reinterpret_cast<F>(::dlsym(handle, name));
    ::dlclose(handle);
    return hook;
}

// The engine's reference count of a job handle id (0 when the id is gone).
inline int jobReferences(std::uint64_t id) {
    auto count = engineHook<int32_t (*)(uintptr_t)>("montaro_ffi_test_job_count");
    return count ? count(static_cast<uintptr_t>(id)) : -1;
}

// The job's state byte (0 running, 1 paused, 2 cancelled), or -1 when the id is gone.
inline int jobState(std::uint64_t id) {
    auto state = engineHook<int32_t (*)(uintptr_t)>("montaro_ffi_test_job_state");
    return state ? state(static_cast<uintptr_t>(id)) : -2;
}

// Clips made once per program with the system's ffmpeg; the loaded engine is pointed at a
// helper folder with ffmpeg and ffprobe.
class MediaClips {
  public:
    static MediaClips& get() {
        static MediaClips clips;
        return clips;
    }

    bool ok() const { return _ok; }
    // 320 x 240, 10 frames per second, 2 s, mpeg4 video.
    QString small() const { return _folder.filePath(QStringLiteral("small.mkv")); }
    // 3840 x 2160, 1 s: needs a proxy.
    QString uhd() const { return _folder.filePath(QStringLiteral("uhd.mkv")); }

    // Points the loaded engine at the helper folder.
    void useHelpers() const {
        auto set = engineHook<void (*)(const char*)>("montaro_ffi_test_set_helper_folder");
        if (set) set(QFile::encodeName(_folder.filePath(QStringLiteral("Helpers"))).constData());
    }

  private:
    MediaClips() {
        const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
        const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
        if (ffmpeg.isEmpty() || ffprobe.isEmpty() || !_folder.isValid()) return;
        QDir().mkpath(_folder.filePath(QStringLiteral("Helpers")));
        QFile::link(ffmpeg, _folder.filePath(QStringLiteral("Helpers/ffmpeg")));
        QFile::link(ffprobe, _folder.filePath(QStringLiteral("Helpers/ffprobe")));
        _ok =
            make(ffmpeg, QStringLiteral("testsrc=size=320x240:rate=10:duration=2"), {}, small()) &&
            make(ffmpeg, QStringLiteral("color=size=3840x2160:rate=25:duration=1"),
                 {QStringLiteral("-q:v"), QStringLiteral("31")}, uhd());
    }

    static bool make(const QString& ffmpeg, const QString& source, const QStringList& extra,
                     const QString& output) {
        QProcess process;
        process.setStandardInputFile(QProcess::nullDevice());
        process.setProcessChannelMode(QProcess::MergedChannels);
        QStringList arguments{QStringLiteral("-nostdin"), QStringLiteral("-v"),
                              QStringLiteral("error"),    QStringLiteral("-y"),
                              QStringLiteral("-f"),       QStringLiteral("lavfi"),
                              QStringLiteral("-i"),       source,
                              QStringLiteral("-c:v"),     QStringLiteral("mpeg4")};
        arguments << extra << output;
        process.start(ffmpeg, arguments);
        return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    QTemporaryDir _folder;
    bool _ok = false;
};

// Waits for a future in a nested event loop; rethrows its failure.
template <typename T>
T runFuture(QFuture<T> future) {
    return runTask([](QFuture<T> f) -> QCoro::Task<T> {
        if constexpr (std::is_void_v<T>) {
            co_await f;
        } else {
            T value = co_await f;
            co_return value;
        }
    }(future));
}

// The message of the MediaFailure that `run` throws; none when it throws none.
template <typename Run>
std::optional<QString> mediaFailureOf(Run run) {
    try {
        run();
    } catch (const MediaFailure& failure) {
        return failure.message();
    }
    return std::nullopt;
}

}  // namespace montaro::testing
