/*
 * Runs three QTest groups one after another under a single QApplication, which must exist before a
 * group creates its widgets, and exits with 0 when the summed results are zero.
 */
#include <QApplication>

#include "tests/test_groups.h"

int runOverlayImagesTests(int argc, char** argv);
int runOverlayDialogTests(int argc, char** argv);
int runOverlayTransformTests(int argc, char** argv);

int main(int argc, char** argv) {
    using montaro::testing::runTestGroup;
    QApplication application(argc, argv);
    int failures = 0;
    failures += runTestGroup([&] { return runOverlayImagesTests(argc, argv); });
    failures += runTestGroup([&] { return runOverlayDialogTests(argc, argv); });
    failures += runTestGroup([&] { return runOverlayTransformTests(argc, argv); });
    return failures == 0 ? 0 : 1;
}
