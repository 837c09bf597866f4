// The real `montaro` program of the built bundle, started on a private X server with a home of
// its own: it restores the journalled project, bad stored state never keeps it from starting
// or gets its journal rewritten, and a SIGKILL in the middle of edits made with real clicks
// (xdotool) loses none that had reached the journal.

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTest>
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app_session.h"

using montaro::testing::AppSession;

namespace {

// The seeded clips' colours in timeline order (montaro_seed's); the first one is what the
// restored frame at the start of the timeline shows.
constexpr std::array<QRgb, 3> kClipColours{qRgb(0xFF, 0x00, 0xFF), qRgb(0x00, 0xA0, 0xFF),
                                           qRgb(0xFF, 0xB0, 0x00)};
constexpr QRgb kClipColour = kClipColours[0];
// Generous for a sanitizer build starting on a loaded machine.
constexpr int kStartDeadlineMs = 60000;
constexpr int kSettleDeadlineMs = 60000;
constexpr int kEditDeadlineMs = 15000;
// How long a click on an idle editor may take to reach the journal (its autosave waits 250 ms).
constexpr int kClickAnswerMs = 2000;
// The lanes' ruler above the clip strips (px), how far the strips' thumbnails may start below
// it, and how many of their rows are enough to find them.
constexpr int kRulerHeight = 27;
constexpr int kRulerGap = 0;
constexpr int kStripRows = 6;
// A row through the playhead's handle (from the top of the ruler), and how much of the handle's
// width of 14 px must be found there.
constexpr int kHandleRow = 4;
constexpr int kHandleMinWidth = 8;
constexpr int kHandleSlack = 8;

// The App's arguments that lay its window over the whole screen: there is no window manager
// to place it, and the tests click and read where it lies.
QStringList wholeScreen() {
    return {
        QStringLiteral("-qwindowgeometry"),
        QStringLiteral("%1x%2+0+0").arg(AppSession::kScreenWidth).arg(AppSession::kScreenHeight)};
}

// At least a 160 x 90 block of the clip: the restored frame on the preview canvas. An empty
// editor has none of it.
bool showsClip(const QImage& shot) {
    return AppSession::countNear(shot, kClipColour, 40) >= 160 * 90;
}

// At least a 160 x 90 block of that clip's colour: its frame on the preview canvas.
bool showsClipColour(const QImage& shot, QRgb colour) {
    return AppSession::countNear(shot, colour, 40) >= 160 * 90;
}

// The window covers most of the otherwise black screen.
bool showsWindow(const QImage& shot) {
    const int black = AppSession::countNear(shot, qRgb(0, 0, 0), 0);
    return black < shot.width() * shot.height() / 2;
}

QByteArray contents(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

// One line of the journal, read back.
struct JournalRecord {
    QByteArray line;
    std::uint64_t sequence = 0;
    nlohmann::ordered_json timeline;
    std::int64_t cursorMs() const { return timeline.at("cursor_ms").get<std::int64_t>(); }
};

// Every line of the journal as a whole record with rising sequences, or none (`why` then says
// what is wrong): a torn or unreadable line fails, even the last one.
std::optional<std::vector<JournalRecord>> readJournal(const QByteArray& bytes, QString* why) {
    std::vector<JournalRecord> records;
    if (bytes.isEmpty() || !bytes.endsWith('\n')) {
        *why = QStringLiteral("the journal does not end with a whole line");
        return std::nullopt;
    }
    for (const QByteArray& line : bytes.chopped(1).split('\n')) {
        JournalRecord record;
        record.line = line;
        try {
            const auto transaction = nlohmann::ordered_json::parse(line.toStdString());
            record.sequence = transaction.at("sequence").get<std::uint64_t>();
            record.timeline = nlohmann::ordered_json::parse(
                transaction.at("workspace").at("timeline").get<std::string>());
            record.cursorMs();
            if (transaction.at("version") != 1) throw std::runtime_error("version");
        } catch (const std::exception& error) {
            *why = QStringLiteral("bad journal line (%1): %2")
                       .arg(QString::fromUtf8(error.what()), QString::fromUtf8(line.left(300)));
            return std::nullopt;
        }
        if (!records.empty() && record.sequence <= records.back().sequence) {
            *why = QStringLiteral("journal sequence %1 after %2")
                       .arg(record.sequence)
                       .arg(records.back().sequence);
            return std::nullopt;
        }
        records.push_back(std::move(record));
    }
    return records;
}

// The project without its playhead: what seeks must leave alone.
nlohmann::ordered_json withoutPlayhead(nlohmann::ordered_json timeline) {
    timeline.erase("cursor_ms");
    return timeline;
}

// How long the timeline plays (ms).
std::int64_t durationOf(const nlohmann::ordered_json& timeline) {
    std::int64_t duration = 0;
    for (const auto& clip : timeline.at("clips")) {
        duration += clip.at("out_ms").get<std::int64_t>() - clip.at("in_ms").get<std::int64_t>();
    }
    return duration;
}

// Which clip (in timeline order) plays at `ms`.
int clipAt(const nlohmann::ordered_json& timeline, std::int64_t ms) {
    std::int64_t start = 0;
    int index = 0;
    for (const auto& clip : timeline.at("clips")) {
        start += clip.at("out_ms").get<std::int64_t>() - clip.at("in_ms").get<std::int64_t>();
        if (ms < start) return index;
        ++index;
    }
    return index - 1;
}

// Whether the pixel is within 40 of `colour` in every channel.
bool near(QRgb pixel, QRgb colour) {
    return std::abs(qRed(pixel) - qRed(colour)) <= 40 &&
           std::abs(qGreen(pixel) - qGreen(colour)) <= 40 &&
           std::abs(qBlue(pixel) - qBlue(colour)) <= 40;
}

// The timeline ruler on the screen: the band of the lanes above the clip strips, over the
// width of the strips (from the start of the timeline to its end). Found from the strips'
// thumbnails: the first rows with the second clip's colour (which the preview canvas, showing
// the first clip, has not), and the runs of any clip's colour on them.
std::optional<QRect> findRuler(const QImage& shot) {
    const auto runs = [&](int y, const std::function<bool(QRgb)>& match, int* left, int* right) {
        const auto* line = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        int run = 0;
        bool found = false;
        for (int x = 0; x < shot.width(); ++x) {
            run = match(line[x]) ? run + 1 : 0;
            if (run >= 8) {
                *left = std::min(*left, x - run + 1);
                *right = std::max(*right, x);
                found = true;
            }
        }
        return found;
    };
    const auto anyClip = [](QRgb pixel) {
        return std::any_of(kClipColours.begin(), kClipColours.end(),
                           [pixel](QRgb colour) { return near(pixel, colour); });
    };
    int left = shot.width();
    int right = -1;
    int top = -1;
    for (int y = 0; y < shot.height() && top < 0; ++y) {
        int ignored = 0;
        if (runs(y, [](QRgb pixel) { return near(pixel, kClipColours[1]); }, &ignored, &ignored)) {
            top = y;
        }
    }
    if (top < 0) return std::nullopt;
    for (int y = top; y < std::min(shot.height(), top + kStripRows); ++y) {
        runs(y, anyClip, &left, &right);
    }
    if (right - left < 300) return std::nullopt;
    return QRect(left, top - kRulerGap - kRulerHeight, right - left + 1, kRulerHeight);
}

// The centre x of the playhead's handle on the ruler: the longest run of one colour, not the
// ruler's own, along a row through the handle; none when there is no such run.
std::optional<int> findPlayheadHandle(const QImage& shot, const QRect& ruler) {
    const int y = ruler.top() + kHandleRow;
    const auto* line = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
    std::map<QRgb, int> counts;
    for (int x = ruler.left(); x <= ruler.right(); ++x) ++counts[line[x]];
    const QRgb background =
        std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
        })->first;
    int best = 0;
    int centre = -1;
    for (int x = ruler.left(); x <= ruler.right();) {
        int end = x;
        while (end <= ruler.right() && line[end] == line[x]) ++end;
        if (line[x] != background && end - x > best) {
            best = end - x;
            centre = (x + end - 1) / 2;
        }
        x = end;
    }
    if (best < kHandleMinWidth) return std::nullopt;
    return centre;
}

// Runs xdotool on the session's X server with these arguments; started, not waited for.
void startXdotool(QProcess& process, const AppSession& session, const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("XAUTHORITY"));
    environment.insert(QStringLiteral("DISPLAY"), session.display());
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("xdotool"), arguments);
}

// One click of the left button at (x, y) of the screen; whether xdotool did it.
bool click(const AppSession& session, QPoint at) {
    QProcess xdotool;
    startXdotool(xdotool, session,
                 {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                  QStringLiteral("click"), QStringLiteral("1")});
    return xdotool.waitForFinished(10000) && xdotool.exitStatus() == QProcess::NormalExit &&
           xdotool.exitCode() == 0;
}

// Polls the journal until its newest record satisfies `accept`, the App exits or the deadline
// passes; the newest record seen (or why it failed).
std::optional<JournalRecord> waitForJournal(
    const AppSession& session, const std::function<bool(const JournalRecord&)>& accept,
    int deadlineMs, QString* why) {
    QElapsedTimer clock;
    clock.start();
    std::optional<JournalRecord> newest;
    while (clock.elapsed() < deadlineMs) {
        QString bad;
        auto records = readJournal(contents(session.journalPath()), &bad);
        if (!records) {
            *why = bad;
            return std::nullopt;
        }
        newest = records->back();
        if (accept(*newest)) return newest;
        if (!session.appRunning()) break;
        QTest::qWait(10);
    }
    *why = QStringLiteral("the journal did not reach the expected state; its newest line: ") +
           QString::fromUtf8(newest ? newest->line.left(300) : QByteArray());
    return std::nullopt;
}

// Whether a visible window whose name matches `pattern` is there (`shown`) or gone, polled
// until the deadline.
bool waitForWindow(const AppSession& session, const QString& pattern, bool shown,
                   int deadlineMs) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < deadlineMs) {
        QProcess search;
        startXdotool(search, session,
                     {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                      QStringLiteral("--name"), pattern});
        if (!search.waitForFinished(10000)) return false;
        if ((search.exitCode() == 0) == shown) return true;
        QTest::qWait(50);
    }
    return false;
}

// Gives the X input focus to the visible window whose name matches `pattern`.
bool focusWindow(const AppSession& session, const QString& pattern) {
    QProcess focus;
    startXdotool(focus, session,
                 {QStringLiteral("search"), QStringLiteral("--sync"),
                  QStringLiteral("--onlyvisible"), QStringLiteral("--name"), pattern,
                  QStringLiteral("windowfocus"), QStringLiteral("--sync")});
    return focus.waitForFinished(20000) && focus.exitStatus() == QProcess::NormalExit &&
           focus.exitCode() == 0;
}

// Presses these keys (xdotool's names), one after another, on whatever window has the X
// focus; whether xdotool did it.
bool pressKeys(const AppSession& session, const QStringList& names) {
    QProcess xdotool;
    startXdotool(xdotool, session, QStringList{QStringLiteral("key")} + names);
    return xdotool.waitForFinished(10000) && xdotool.exitStatus() == QProcess::NormalExit &&
           xdotool.exitCode() == 0;
}

// The key `name` `count` times.
QStringList times(int count, const QString& name) {
    QStringList names;
    for (int i = 0; i < count; ++i) names << name;
    return names;
}

bool write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

}  // namespace

class AppEndToEndTests : public QObject {
    Q_OBJECT

  private slots:
    void restoresTheJournalledProject() {
        AppSession session;
        QVERIFY(session.valid());
        QString error;
        const auto journal =
            session.seed({QStringLiteral("--clips"), QStringLiteral("2")}, &error);
        QVERIFY2(journal, qPrintable(error));
        QCOMPARE(*journal, session.journalPath());
        QVERIFY(QFileInfo(*journal).size() > 0);

        QVERIFY2(session.startServer(), "Xvfb did not start");
        QVERIFY(session.startApp());
        QVERIFY2(session.waitForScreen(showsClip, kStartDeadlineMs, &error), qPrintable(error));
        QVERIFY(session.appRunning());
    }

    void startsDespiteBadStoredState_data() {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("restores");
        QTest::newRow("damaged journal") << QStringLiteral("journal") << false;
        QTest::newRow("deleted sources") << QStringLiteral("sources") << false;
        QTest::newRow("garbage settings") << QStringLiteral("settings") << true;
    }

    void startsDespiteBadStoredState() {
        QFETCH(QString, damage);
        QFETCH(bool, restores);
        AppSession session;
        QVERIFY(session.valid());
        QString error;
        const auto journal =
            session.seed({QStringLiteral("--clips"), QStringLiteral("2")}, &error);
        QVERIFY2(journal, qPrintable(error));

        if (damage == QLatin1String("journal")) {
            QByteArray garbage("{\"kind\":\"timeline\",\"timeline\":\"{\\\"ver");
            garbage += QByteArray::fromHex("00ff fe80 c328 0a7b 7d0a ffff ffff 00");
            garbage += "\n}}]]\n";
            QVERIFY(write(*journal, garbage));
        } else if (damage == QLatin1String("sources")) {
            QVERIFY(QDir(session.path(QStringLiteral("media"))).removeRecursively());
        } else {
            // Nonsense values, broken lines and bytes that are no UTF-8; the tutorial flag
            // stays set so nothing covers the editor.
            const QByteArray settings("[General]\nlanguage=zz-\xc3\x28\x01 garbage\n"
                                      "appearance=purple@dark\neditorTutorialSeen=true\n"
                                      "[General\n=\n\xff\xfe\n");
            QVERIFY(write(session.settingsPath(), settings));
        }
        const QByteArray journalBefore = contents(*journal);

        QVERIFY2(session.startServer(), "Xvfb did not start");
        QVERIFY(session.startApp());
        QVERIFY2(session.waitForScreen(restores ? showsClip : showsWindow, kStartDeadlineMs,
                                       &error),
                 qPrintable(error));
        QVERIFY2(session.waitForStillScreen(kSettleDeadlineMs, &error), qPrintable(error));
        QVERIFY2(session.appRunning(), qPrintable(session.appErrors()));
        session.stopApp();
        QCOMPARE(contents(*journal), journalBefore);
    }

    // Seeks made with real clicks on the ruler reach the journal; a SIGKILL in the middle of a
    // burst of them leaves a whole journal with every acknowledged edit (one whose state was
    // in the journal), and the restarted App shows that state and rewrites nothing.
    void keepsAcknowledgedEditsThroughAKill() {
        AppSession session;
        QVERIFY(session.valid());
        QString error;
        const auto journal =
            session.seed({QStringLiteral("--clips"), QStringLiteral("3")}, &error);
        QVERIFY2(journal, qPrintable(error));
        const auto seeded = readJournal(contents(*journal), &error);
        QVERIFY2(seeded, qPrintable(error));
        const nlohmann::ordered_json project = withoutPlayhead(seeded->back().timeline);
        QCOMPARE(seeded->back().cursorMs(), 0);

        QVERIFY2(session.startServer(), "Xvfb did not start");
        QVERIFY(session.startApp(wholeScreen()));
        QVERIFY2(session.waitForScreen(showsClip, kStartDeadlineMs, &error), qPrintable(error));
        QVERIFY2(session.waitForStillScreen(kSettleDeadlineMs, &error), qPrintable(error));
        const QImage start = session.screenshot();
        const auto ruler = findRuler(start);
        if (!ruler) start.save(session.path(QStringLiteral("no-ruler.png")));
        QVERIFY2(ruler, "no clip strips below the preview");
        const auto at = [&](double fraction) {
            return QPoint(ruler->left() + qRound(fraction * (ruler->width() - 1)),
                          ruler->center().y());
        };

        // One click at a time, each waited for: the playhead lands where the click was. The
        // editor ignores clicks while it is still busy with the edit before (which it may be
        // after the journal has it), so an unanswered click is sent again.
        JournalRecord acknowledged = seeded->back();
        std::vector<std::int64_t> positions;
        for (double fraction : {0.5, 0.15, 0.85}) {
            const std::uint64_t before = acknowledged.sequence;
            const std::int64_t cursor = acknowledged.cursorMs();
            std::optional<JournalRecord> record;
            QElapsedTimer clock;
            clock.start();
            while (!record && clock.elapsed() < kEditDeadlineMs && session.appRunning()) {
                QVERIFY(click(session, at(fraction)));
                record = waitForJournal(
                    session,
                    [&](const JournalRecord& newest) {
                        return newest.sequence > before && newest.cursorMs() != cursor;
                    },
                    kClickAnswerMs, &error);
            }
            QVERIFY2(record, qPrintable(error));
            acknowledged = *record;
            positions.push_back(acknowledged.cursorMs());
        }
        QVERIFY2(positions[1] < positions[0] && positions[0] < positions[2],
                 qPrintable(QStringLiteral("playheads %1, %2, %3 for clicks at the middle, "
                                           "left and right")
                                .arg(positions[0])
                                .arg(positions[1])
                                .arg(positions[2])));

        // The burst: a click every 80 ms or so, each far from the one before, all past the
        // first clip so that a playhead lost on the restart would show. Clicks that come while
        // the editor is busy are dropped by it; the burst outlasts the wait for its edits below
        // however slow the machine, and ends with the kill.
        constexpr std::array<double, 8> kBurst{0.4, 0.9, 0.5, 0.95, 0.6, 0.45, 0.8, 0.55};
        constexpr int kBurstClicks = 2 * kEditDeadlineMs / 80;
        QStringList burst;
        for (int i = 0; i < kBurstClicks; ++i) {
            const QPoint point = at(kBurst[i % kBurst.size()]);
            burst << QStringLiteral("mousemove") << QString::number(point.x())
                  << QString::number(point.y()) << QStringLiteral("click") << QStringLiteral("1")
                  << QStringLiteral("sleep") << QStringLiteral("0.08");
        }
        QProcess clicker;
        startXdotool(clicker, session, burst);
        QVERIFY(clicker.waitForStarted(10000));
        const std::uint64_t beforeBurst = acknowledged.sequence;
        const auto inBurst = waitForJournal(
            session,
            [&](const JournalRecord& newest) { return newest.sequence >= beforeBurst + 2; },
            kEditDeadlineMs, &error);
        QVERIFY2(inBurst, qPrintable(error));
        acknowledged = *inBurst;
        QVERIFY2(clicker.state() == QProcess::Running, "the burst ended before the kill");
        QVERIFY(session.killApp());
        clicker.kill();
        clicker.waitForFinished(10000);

        // Whole lines only, the acknowledged one among them, and nothing but playheads moved.
        const QByteArray afterKill = contents(*journal);
        const auto records = readJournal(afterKill, &error);
        QVERIFY2(records, qPrintable(error));
        const JournalRecord& last = records->back();
        QVERIFY(last.sequence >= acknowledged.sequence);
        QVERIFY(std::any_of(records->begin(), records->end(), [&](const JournalRecord& record) {
            return record.line == acknowledged.line;
        }));
        for (const JournalRecord& record : *records) {
            QVERIFY2(withoutPlayhead(record.timeline) == project, record.line.constData());
        }
        const int clip = clipAt(last.timeline, last.cursorMs());
        QVERIFY2(clip >= 1, qPrintable(QString::number(last.cursorMs())));

        // The restart shows the frame at the journalled playhead (in a later clip than the
        // first, which a playhead reset to the start would show) and writes nothing.
        QVERIFY(session.startApp(wholeScreen()));
        QVERIFY2(session.waitForScreen(
                     [&](const QImage& shot) {
                         const QImage above = shot.copy(0, 0, shot.width(), ruler->top());
                         return showsClipColour(above, kClipColours[clip]) &&
                                !showsClipColour(above, kClipColour);
                     },
                     kStartDeadlineMs, &error),
                 qPrintable(error));
        QVERIFY2(session.waitForStillScreen(kSettleDeadlineMs, &error), qPrintable(error));
        QVERIFY2(session.appRunning(), qPrintable(session.appErrors()));
        // The strips, and so the ruler found from them, span the whole timeline.
        const int expectedX =
            ruler->left() + qRound(static_cast<double>(last.cursorMs()) /
                                   static_cast<double>(durationOf(last.timeline)) * ruler->width());
        const auto handle = findPlayheadHandle(session.screenshot(), *ruler);
        QVERIFY2(handle && std::abs(*handle - expectedX) <= kHandleSlack,
                 qPrintable(QStringLiteral("playhead handle at %1, expected near %2")
                                .arg(handle.value_or(-1))
                                .arg(expectedX)));
        QCOMPARE(contents(*journal), afterKill);
    }

    // A short keyboard-only run with no window manager: the test gives the window the X focus
    // (as a window manager would), then only keys. Tab reaches the timeline; the arrows and
    // Space select the second clip; the slider's arrow moves the playhead into it; the menu
    // key opens its menu, where "Split here" is chosen; Return on the first boundary's button
    // opens the transition menu; Return on "Export video" opens its options and Escape closes
    // them, and the focus is back on the button.
    void keyboardOnlyRun() {
        AppSession session;
        QVERIFY(session.valid());
        QString error;
        const auto journal = session.seed({QStringLiteral("--clips"), QStringLiteral("2")}, &error);
        QVERIFY2(journal, qPrintable(error));
        QVERIFY2(session.startServer(), "Xvfb did not start");
        QVERIFY(session.startApp(wholeScreen()));
        QVERIFY2(session.waitForScreen(showsClip, kStartDeadlineMs, &error), qPrintable(error));
        QVERIFY2(session.waitForStillScreen(kSettleDeadlineMs, &error), qPrintable(error));
        QVERIFY(focusWindow(session, QStringLiteral("^Montaro$")));
        const QString tab = QStringLiteral("Tab");
        const QString backTab = QStringLiteral("shift+Tab");
        // The newest journal record once `accept` holds for it and the editor is idle again
        // (its activity bar moves while it is busy).
        const auto newest = [&](const std::function<bool(const JournalRecord&)>& accept) {
            auto record = waitForJournal(session, accept, kEditDeadlineMs, &error);
            if (record && !session.waitForStillScreen(kSettleDeadlineMs, &error)) {
                return decltype(record)();
            }
            return record;
        };

        // The focus starts on the aspect button; 14 stops later come the lanes.
        QVERIFY(pressKeys(session, times(14, tab)
                                       << QStringLiteral("Home") << QStringLiteral("Right")
                                       << QStringLiteral("Right") << QStringLiteral("space")));
        auto selected = newest([](const JournalRecord& record) {
            const auto& clips = record.timeline.at("clips");
            return record.cursorMs() == clips.at(0).at("out_ms").get<std::int64_t>() -
                                            clips.at(0).at("in_ms").get<std::int64_t>();
        });
        QVERIFY2(selected, qPrintable(error));
        const std::int64_t start = selected->cursorMs();

        // Back to the position slider, half a second on, and back to the clip.
        QVERIFY(pressKeys(session, times(12, backTab) << QStringLiteral("Right")));
        QVERIFY2(
            newest([&](const JournalRecord& record) { return record.cursorMs() == start + 500; }),
            qPrintable(error));
        QVERIFY(pressKeys(session, times(12, tab)
                                       << QStringLiteral("Menu") << QStringLiteral("Down")
                                       << QStringLiteral("Down") << QStringLiteral("Return")));
        QVERIFY2(newest([](const JournalRecord& record) {
                     return record.timeline.at("clips").size() == 3;
                 }),
                 qPrintable(error));

        // The first boundary's transition: one row down from "Cut" is the cross dissolve.
        QVERIFY(pressKeys(
            session, {QStringLiteral("Home"), QStringLiteral("Right"), QStringLiteral("Return"),
                      QStringLiteral("Down"), QStringLiteral("Return")}));
        QVERIFY2(newest([](const JournalRecord& record) {
                     return record.timeline.at("clips").at(0).value("transition_out", "") ==
                            "fade_black";
                 }),
                 qPrintable(error));

        // "Export video" is 7 stops back from the lanes.
        QVERIFY(pressKeys(session, times(7, backTab)));
        QVERIFY2(session.waitForStillScreen(kSettleDeadlineMs, &error), qPrintable(error));
        const QImage before = session.screenshot();
        QVERIFY(pressKeys(session, {QStringLiteral("Return")}));
        QVERIFY2(waitForWindow(session, QStringLiteral("^Export video$"), true, kEditDeadlineMs),
                 "the export options did not open");
        QVERIFY(pressKeys(session, {QStringLiteral("Escape")}));
        QVERIFY2(waitForWindow(session, QStringLiteral("^Export video$"), false, kEditDeadlineMs),
                 "Escape did not close the export options");
        // Without a window manager nobody gives the window its activation back: the test
        // does, and the window's focus is on the button again, with its mark.
        QVERIFY(focusWindow(session, QStringLiteral("^Montaro$")));
        if (!session.waitForScreen([&](const QImage& shot) { return shot == before; },
                                   kEditDeadlineMs, &error)) {
            before.save(session.path(QStringLiteral("before-export.png")));
            session.screenshot().save(session.path(QStringLiteral("after-export.png")));
            QFAIL(qPrintable(error));
        }
        QVERIFY2(session.appRunning(), qPrintable(session.appErrors()));
    }
};

QTEST_MAIN(AppEndToEndTests)
#include "app_e2e_tests.moc"
