// The real `montaro` program of the built bundle, started on a private X server with a home of
// its own: it restores the journalled project, and bad stored state never keeps it from
// starting or gets its journal rewritten.

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTest>

#include "app_session.h"

using montaro::testing::AppSession;

namespace {

// The first seeded clip's colour (montaro_seed's magenta).
constexpr QRgb kClipColour = qRgb(0xFF, 0x00, 0xFF);
// Generous for a sanitizer build starting on a loaded machine.
constexpr int kStartDeadlineMs = 60000;
constexpr int kSettleDeadlineMs = 30000;

// At least a 160 x 90 block of the clip: the restored frame on the preview canvas. An empty
// editor has none of it.
bool showsClip(const QImage& shot) {
    return AppSession::countNear(shot, kClipColour, 40) >= 160 * 90;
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
};

QTEST_MAIN(AppEndToEndTests)
#include "app_e2e_tests.moc"
