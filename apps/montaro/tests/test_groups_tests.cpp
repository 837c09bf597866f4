// A test program that aborts in a later test object ends at once, its failure in a few lines.

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include "tests/build_paths.h"

namespace {

// Qt Test's report of a crash; a crash handler that re-raises into itself prints it forever.
const QByteArray kCrashReport = "Received signal";
// A report of a few dozen lines is a few kilobytes; a looping handler passes this within
// milliseconds.
constexpr qint64 kMaxReportBytes = 64 * 1024;

class TestGroupsTests : public QObject {
    Q_OBJECT

  private slots:
    void anAbortInALaterGroupEndsTheProgram() {
        QProcess probe;
        probe.setProcessChannelMode(QProcess::MergedChannels);
        probe.start(montaro::testing::buildPath("MONTARO_ABORT_PROBE_PROGRAM"), QStringList{});
        QVERIFY(probe.waitForStarted());
        QByteArray report;
        QElapsedTimer running;
        running.start();
        while (probe.state() != QProcess::NotRunning && report.size() <= kMaxReportBytes &&
               running.elapsed() < 30000) {
            probe.waitForReadyRead(100);
            report += probe.readAll();
        }
        const bool ended = probe.state() == QProcess::NotRunning;
        if (!ended) {
            probe.kill();
            probe.waitForFinished();
        }
        report += probe.readAll();
        QVERIFY2(ended, report.left(2000).constData());
        QCOMPARE(probe.exitStatus(), QProcess::CrashExit);
        QVERIFY(report.contains("the probe aborts on purpose"));
        QCOMPARE(report.count(kCrashReport), 1);
        QVERIFY(report.size() <= kMaxReportBytes);
    }
};

}  // namespace

int runTestGroupsTests(int argc, char** argv) {
    TestGroupsTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "test_groups_tests.moc"
