/*
 * Answers named requests from the workspace side with JSON values. A call enters through invoke,
 * which hands a share of the constant state to dispatch; dispatch finds the name in a table and
 * runs the matching coroutine. Handlers share one signature, check their own arguments first, then
 * use standard folders, the settings file, the desktop services or the ffmpeg helper. Failures
 * travel as exceptions inside the returned task, while a null or false answer is an ordinary
 * result.
 */
#include "host/host_workspace_channel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <array>

#include <QCoro/QCoroFuture>

#include "host/audio_overview.h"
#include "host/bookmarks.h"

namespace montaro::host {

namespace {

using Json = nlohmann::ordered_json;
using StatePtr = std::shared_ptr<const HostWorkspaceChannel::State>;

// These are the names under which values sit in the settings file, so changing one makes values
// already stored under it unreachable.
constexpr const char* kLanguageKey = "language";
constexpr const char* kAppearanceKey = "appearance";
constexpr const char* kTutorialKey = "editorTutorialSeen";

// Never returns, so callers can use it as a one-line guard and go on as if the check had passed.
[[noreturn]] void badArguments(const QString& method) {
    throw ChannelPlatformFailure(QStringLiteral("bad-arguments"),
                                 method + QStringLiteral(" got arguments of the wrong form"));
}

// The type check must come first: get_ref throws the JSON library's own exception on a non-string,
// not the channel's failure.
QString textArgument(const QString& method, const Json& arguments) {
    if (!arguments.is_string()) badArguments(method);
    return QString::fromStdString(arguments.get_ref<const std::string&>());
}

// A relative path is refused because it would depend on the process's working directory.
QString absolutePathArgument(const QString& method, const Json& arguments) {
    const QString path = textArgument(method, arguments);
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) badArguments(method);
    return path;
}

// The folder, made when missing and kept private to the user; null when it cannot be used.
Json folder(QStandardPaths::StandardLocation location, const QString& name) {
    // The result is empty when the platform has no such location; joining the name to it would
    // then give a path at the file system's root.
    const QString base = QStandardPaths::writableLocation(location);
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) return nullptr;
    const QString path = QDir::cleanPath(base + QLatin1Char('/') + name);
    // Must be read before mkpath, since afterwards the folder exists either way. Only a folder
    // made here gets its permissions set; one that was already there keeps the user's own.
    const bool existed = QFileInfo(path).isDir();
    if (!existed && !QDir().mkpath(path)) return nullptr;
    const QFileInfo info(path);
    if (!info.isDir() || !info.isWritable() || !info.isReadable()) return nullptr;
    if (!existed) {
        QFile::setPermissions(
            path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // Symbolic links are resolved, so the answer may differ from the path built above. This works
    // only on an existing path, which the checks above have established.
    return info.canonicalFilePath().toStdString();
}

// Null means the key was never stored, which keeps it apart from a stored empty text.
Json storedText(const StatePtr& state, const char* key) {
    QSettings settings(state->settingsFile, QSettings::IniFormat);
    const QVariant value = settings.value(QLatin1String(key));
    if (!value.isValid()) return nullptr;
    return value.toString().toStdString();
}

void store(const StatePtr& state, const char* key, const QVariant& value) {
    QSettings settings(state->settingsFile, QSettings::IniFormat);
    settings.setValue(QLatin1String(key), value);
    // Writes are otherwise delayed, so without this sync the status below could not yet show that
    // the file is unwritable.
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        throw ChannelPlatformFailure(QStringLiteral("settings-unavailable"));
    }
}

// A phone number as "+" and digits, or empty when the text is anything else. Only digits
// reach the URL, so a number can never change which program or page is opened.
QString phoneDigits(const QString& number, bool keepPlus) {
    // Checked on the trimmed text, so spaces around a number do no harm, while a letter, a slash
    // or a second plus refuses it whole.
    static const QRegularExpression allowed(QStringLiteral(R"(^\+?[0-9 ().-]+$)"));
    if (!allowed.match(number.trimmed()).hasMatch()) return {};
    QString digits;
    for (QChar c : number) {
        if (c.isDigit() && c.unicode() < 128) digits += c;
    }
    // With keepPlus, "+1 (555) 010-0199" passes with 11 digits and gives "+15550100199"; without
    // it, "15550100199". A text such as "12" has too few digits and gives empty.
    if (digits.size() < 3 || digits.size() > 20) return {};
    return keepPlus && number.trimmed().startsWith(QLatin1Char('+')) ? QStringLiteral("+") + digits
                                                                     : digits;
}

// Each request kind: the state, the method's name (for its failures) and its arguments.
using Request = QCoro::Task<Json> (*)(StatePtr state, QString method, Json arguments);

// The journal goes with the application's data, whereas proxies and renders go to the cache
// location, whose contents may be cleared.
QCoro::Task<Json> journalFolder(StatePtr, QString, Json) {
    co_return folder(QStandardPaths::AppDataLocation, QStringLiteral("Workspace"));
}

QCoro::Task<Json> proxyFolder(StatePtr, QString, Json) {
    co_return folder(QStandardPaths::CacheLocation, QStringLiteral("Proxies"));
}

QCoro::Task<Json> renderFolder(StatePtr, QString, Json) {
    co_return folder(QStandardPaths::CacheLocation, QStringLiteral("Renders"));
}

QCoro::Task<Json> bookmark(StatePtr, QString method, Json arguments) {
    const auto token = makeBookmark(absolutePathArgument(method, arguments));
    if (!token) throw ChannelPlatformFailure(QStringLiteral("bookmark-failed"));
    // Parentheses rather than braces: nlohmann's braces can turn a single value into a one-element
    // array.
    co_return Json(token->toStdString());
}

QCoro::Task<Json> resolveBookmarkRequest(StatePtr, QString method, Json arguments) {
    const auto resolved = resolveBookmark(textArgument(method, arguments));
    // A token that does not resolve is answered with null, not a failure, unlike a bookmark that
    // cannot be made.
    if (!resolved) co_return Json(nullptr);
    co_return Json{{"path", resolved->path.toStdString()},
                   {"bookmark", resolved->bookmark.toStdString()}};
}

QCoro::Task<Json> revealFile(StatePtr state, QString method, Json arguments) {
    const QString path = absolutePathArgument(method, arguments);
    // Tested before the desktop is asked, so a missing file is reported apart from a file manager
    // that would not open.
    if (!QFileInfo::exists(path)) throw ChannelPlatformFailure(QStringLiteral("not-found"));
    auto showing = state->desktop->showInFileManager(path);
    const bool shown = co_await std::move(showing);
    if (!shown) throw ChannelPlatformFailure(QStringLiteral("reveal-failed"));
    co_return Json(nullptr);
}

QCoro::Task<Json> audioOverview(StatePtr state, QString method, Json arguments) {
    const QString path = absolutePathArgument(method, arguments);
    // Decoding takes a while: it runs on a worker thread, the UI loop stays free.
    auto computing = QtConcurrent::run(&computeAudioOverview, state->ffmpeg, path);
    const OverviewResult result = co_await std::move(computing);
    // A file without sound is a normal answer, null, while a missing helper is a failure, so the
    // caller can tell the two apart.
    switch (result.status) {
        case OverviewResult::Status::helperMissing:
            throw ChannelPlatformFailure(QStringLiteral("helper-missing"));
        case OverviewResult::Status::noAudio:
            co_return Json(nullptr);
        case OverviewResult::Status::ok:
            break;
    }
    co_return Json{{"durationMs", result.durationMs}, {"peaks", result.peaks}};
}

QCoro::Task<Json> getLanguage(StatePtr state, QString, Json) {
    co_return storedText(state, kLanguageKey);
}

QCoro::Task<Json> setLanguage(StatePtr state, QString method, Json arguments) {
    const QString code = textArgument(method, arguments);
    // "en" and "fil" match; "EN" and "en-US" are refused and nothing is stored.
    static const QRegularExpression languageCode(QStringLiteral("^[a-z]{2,3}$"));
    if (!languageCode.match(code).hasMatch()) badArguments(method);
    store(state, kLanguageKey, code);
    co_return Json(nullptr);
}

QCoro::Task<Json> getAppearance(StatePtr state, QString, Json) {
    co_return storedText(state, kAppearanceKey);
}

QCoro::Task<Json> setAppearance(StatePtr state, QString method, Json arguments) {
    const QString mode = textArgument(method, arguments);
    if (mode != QLatin1String("system") && mode != QLatin1String("light") &&
        mode != QLatin1String("dark")) {
        badArguments(method);
    }
    store(state, kAppearanceKey, mode);
    co_return Json(nullptr);
}

QCoro::Task<Json> hasSeenEditorTutorial(StatePtr state, QString, Json) {
    QSettings settings(state->settingsFile, QSettings::IniFormat);
    // An absent key counts as not seen. The INI format keeps the flag as text, which toBool turns
    // back into a truth value.
    co_return Json(settings.value(QLatin1String(kTutorialKey), false).toBool());
}

QCoro::Task<Json> markEditorTutorialSeen(StatePtr state, QString, Json) {
    store(state, kTutorialKey, true);
    co_return Json(nullptr);
}

QCoro::Task<Json> callSupport(StatePtr state, QString method, Json arguments) {
    // Support actions answer false for unusable input instead of failing; this check keeps
    // textArgument from throwing.
    if (!arguments.is_string()) co_return Json(false);
    const QString digits = phoneDigits(textArgument(method, arguments), true);
    if (digits.isEmpty()) co_return Json(false);
    co_return Json(state->desktop->openUrl(QUrl(QStringLiteral("tel:") + digits)));
}

QCoro::Task<Json> openSupportZalo(StatePtr state, QString method, Json arguments) {
    if (!arguments.is_string()) co_return Json(false);
    // The plus is dropped here, since the number becomes a path segment of the page's address
    // instead of a dialled number.
    const QString digits = phoneDigits(textArgument(method, arguments), false);
    if (digits.isEmpty()) co_return Json(false);
    co_return Json(state->desktop->openUrl(QUrl(QStringLiteral("https://zalo.me/") + digits)));
}

struct NamedRequest {
    const char* method;
    Request run;
};

// The strings are the names callers send. A new handler is reachable only once it has an entry
// here.
constexpr std::array kRequests{
    NamedRequest{"journalFolder", &journalFolder},
    NamedRequest{"proxyFolder", &proxyFolder},
    NamedRequest{"renderFolder", &renderFolder},
    NamedRequest{"bookmark", &bookmark},
    NamedRequest{"resolveBookmark", &resolveBookmarkRequest},
    NamedRequest{"revealFile", &revealFile},
    NamedRequest{"audioOverview", &audioOverview},
    NamedRequest{"getLanguage", &getLanguage},
    NamedRequest{"setLanguage", &setLanguage},
    NamedRequest{"getAppearance", &getAppearance},
    NamedRequest{"setAppearance", &setAppearance},
    NamedRequest{"hasSeenEditorTutorial", &hasSeenEditorTutorial},
    NamedRequest{"markEditorTutorialSeen", &markEditorTutorialSeen},
    NamedRequest{"callSupport", &callSupport},
    NamedRequest{"openSupportZalo", &openSupportZalo},
};

// Names are compared exactly, case included. Moving the arguments inside the loop is sound because
// a match leaves it at once; a name that matches nothing ends in the not-implemented failure.
QCoro::Task<Json> dispatch(StatePtr state, QString method, Json arguments) {
    for (const NamedRequest& request : kRequests) {
        if (method == QLatin1String(request.method)) {
            co_return co_await request.run(std::move(state), std::move(method),
                                           std::move(arguments));
        }
    }
    throw ChannelNotImplemented(method);
}

}  // namespace

// Each empty option is replaced by its default here, once, so handlers never have to look for a
// missing value.
HostWorkspaceChannel::HostWorkspaceChannel(HostOptions options) {
    const QString helpers =
        options.helpersFolder.isEmpty() ? bundledHelpersFolder() : options.helpersFolder;
    QString settingsFile = options.settingsFile;
    if (settingsFile.isEmpty()) {
        settingsFile = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
                       QStringLiteral("/settings.conf");
    }
    auto desktop = options.desktop ? options.desktop : std::make_shared<SystemDesktopServices>();
    _state = std::make_shared<const State>(
        State{helpers + QStringLiteral("/ffmpeg"), settingsFile, std::move(desktop)});
}

// For an executable in /opt/app/bin this gives /opt/app/Helpers. The folder is not checked for
// existence, and the application object must already exist for its directory to be known.
QString HostWorkspaceChannel::bundledHelpersFolder() {
    QDir bundle(QCoreApplication::applicationDirPath());
    bundle.cdUp();
    return bundle.absoluteFilePath(QStringLiteral("Helpers"));
}

QCoro::Task<nlohmann::ordered_json> HostWorkspaceChannel::invoke(QString method,
                                                                 nlohmann::ordered_json arguments) {
    // The state pointer is copied into the coroutine, so a request still waiting on a worker or
    // the desktop keeps its state even if the channel is destroyed meanwhile.
    return dispatch(_state, std::move(method), std::move(arguments));
}

}  // namespace montaro::host
