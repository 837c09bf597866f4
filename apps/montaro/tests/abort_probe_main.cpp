// A test program whose second test object aborts after a failed check, as a broken test does.
// The domain tests run it to see that such a program ends at once.

#include <QCoreApplication>
#include <QTest>

#include "tests/test_groups.h"

namespace {

class Passes : public QObject {
    Q_OBJECT

  private slots:
    void passes() { QVERIFY(true); }
};

class Aborts : public QObject {
    Q_OBJECT

  private slots:
    void failsThenAborts() {
        QEXPECT_FAIL("", "the probe fails on purpose", Continue);
        QVERIFY(false);
        qFatal("the probe aborts on purpose");
    }
};

}  // namespace

int main(int argc, char** argv) {
    using montaro::testing::runTestGroup;
    QCoreApplication application(argc, argv);
    int failures = 0;
    Passes passes;
    failures += runTestGroup([&] { return QTest::qExec(&passes, argc, argv); });
    Aborts aborts;
    failures += runTestGroup([&] { return QTest::qExec(&aborts, argc, argv); });
    return failures;
}

#include "abort_probe_main.moc"
