/*
 * Runs three test groups in turn inside one private home and adds up what they return, so a
 * failure in one does not keep the next from running; the result is 0 or 1.
 */
#include "tests/app_test_main.h"
#include "tests/test_groups.h"

int runWorkspaceAccessTests(int argc, char** argv);
int runHostChannelTests(int argc, char** argv);
int runPortalAppearanceTests(int argc, char** argv);

int main(int argc, char** argv) {
    using montaro::testing::runTestGroup;
    return montaro::testing::runInPrivateHome(argc, argv, [&] {
        int failures = 0;
        failures += runTestGroup([&] { return runWorkspaceAccessTests(argc, argv); });
        failures += runTestGroup([&] { return runHostChannelTests(argc, argv); });
        failures += runTestGroup([&] { return runPortalAppearanceTests(argc, argv); });
        return failures == 0 ? 0 : 1;
    });
}
