// The desktop's colour scheme read from a fake XDG desktop portal on a private session bus: the
// first answer of a current and of an older portal, and the changes it reports afterwards.

#include <QSignalSpy>
#include <QTest>

#include "host/portal_appearance.h"
#include "tests/session_bus.h"

using namespace montaro;
using namespace montaro::testing;

// Runs the appearance reader against a scripted portal, with reader and portal on separate
// connections to a bus created for that one test. The portal is published before the reader is
// constructed, so its first query already has something to find. From then on the tests drive the
// fake and poll the reader's state and signal count while the event loop runs. The metatype
// declarations let the optionals travel through the data table's columns.
Q_DECLARE_METATYPE(std::optional<uint>)
Q_DECLARE_METATYPE(std::optional<bool>)

namespace {

// Milliseconds; an upper bound only, since the waits poll and return as soon as their condition
// holds.
constexpr int kWait = 5000;

}  // namespace

class PortalAppearanceTests : public QObject {
    Q_OBJECT

  private slots:
    void firstAnswer_data();
    void firstAnswer();
    void changesAreFollowed();
};

void PortalAppearanceTests::firstAnswer_data() {
    QTest::addColumn<bool>("portal");
    QTest::addColumn<bool>("hasReadOne");
    QTest::addColumn<std::optional<uint>>("colorScheme");
    QTest::addColumn<std::optional<bool>>("prefersDark");
    const std::optional<uint> none;
    QTest::newRow("dark") << true << true << std::optional<uint>(1) << std::optional<bool>(true);
    QTest::newRow("light") << true << true << std::optional<uint>(2) << std::optional<bool>(false);
    // An empty optional means no preference, which is distinct from false (light). Both 0 and the
    // unrecognised 7 must give it.
    QTest::newRow("no preference")
        << true << true << std::optional<uint>(0) << std::optional<bool>();
    QTest::newRow("unknown value")
        << true << true << std::optional<uint>(7) << std::optional<bool>();
    QTest::newRow("older portal, dark")
        << true << false << std::optional<uint>(1) << std::optional<bool>(true);
    QTest::newRow("older portal, light")
        << true << false << std::optional<uint>(2) << std::optional<bool>(false);
    QTest::newRow("no such setting") << true << true << none << std::optional<bool>();
    // With nothing published the reader must still count as answered, or the wait in the test
    // would time out.
    QTest::newRow("no portal") << false << true << none << std::optional<bool>();
}

void PortalAppearanceTests::firstAnswer() {
    QFETCH(bool, portal);
    QFETCH(bool, hasReadOne);
    QFETCH(std::optional<uint>, colorScheme);
    QFETCH(std::optional<bool>, prefersDark);
    PrivateSessionBus bus;
    QVERIFY2(bus.ready(), qPrintable(bus.errors()));
    FakePortal fake(bus.connect());
    fake.hasReadOne = hasReadOne;
    fake.colorScheme = colorScheme;
    if (portal) QVERIFY(fake.publish());

    host::PortalAppearance appearance(bus.connect());
    QSignalSpy changes(&appearance, &DesktopAppearance::preferenceChanged);
    QTRY_VERIFY_WITH_TIMEOUT(appearance.hasAnswered(), kWait);
    QCOMPARE(appearance.prefersDark(), prefersDark);
    // Tests whether the optional holds a value, not the value itself: light (false) also expects
    // one signal, an empty answer none.
    QCOMPARE(changes.size(), prefersDark ? 1 : 0);
}

void PortalAppearanceTests::changesAreFollowed() {
    PrivateSessionBus bus;
    QVERIFY2(bus.ready(), qPrintable(bus.errors()));
    FakePortal fake(bus.connect());
    fake.colorScheme = 0;
    QVERIFY(fake.publish());
    host::PortalAppearance appearance(bus.connect());
    QTRY_VERIFY_WITH_TIMEOUT(appearance.hasAnswered(), kWait);
    QCOMPARE(appearance.prefersDark(), std::nullopt);

    // Attached after the first answer, so it counts later changes only.
    QSignalSpy changes(&appearance, &DesktopAppearance::preferenceChanged);
    const std::pair<uint, std::optional<bool>> steps[] = {
        {1, true}, {2, false}, {1, true}, {0, std::nullopt}, {2, false}};
    for (const auto& [value, dark] : steps) {
        // Waiting for exactly one more signal per step keeps quick successive changes from merging
        // unnoticed.
        const qsizetype before = changes.size();
        fake.change(value);
        QTRY_COMPARE_WITH_TIMEOUT(changes.size(), before + 1, kWait);
        QCOMPARE(appearance.prefersDark(), dark);
    }
    // Other settings of the portal are not the appearance; the same value again is no change.
    fake.announce(QStringLiteral("org.gnome.desktop.interface"), 1);
    fake.announce(FakePortal::kGroup, 1, QStringLiteral("accent-color"));
    fake.change(2);
    // Acts as a fence: once dark is seen, the three announcements sent before it have been handled
    // too, so the total must be 5 + 1 = 6.
    fake.change(1);
    QTRY_COMPARE_WITH_TIMEOUT(appearance.prefersDark(), std::optional<bool>(true), kWait);
    QCOMPARE(changes.size(), qsizetype(std::size(steps)) + 1);
}

int runPortalAppearanceTests(int argc, char** argv) {
    PortalAppearanceTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "portal_appearance_tests.moc"
