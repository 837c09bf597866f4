/*
 * Runs three test groups in turn inside runInPrivateHome, and main returns that call's result.
 */
#include "tests/app_test_main.h"
#include "tests/test_groups.h"

int runEditorTests(int argc, char** argv);
int runRootTests(int argc, char** argv);
int runScreenTests(int argc, char** argv);

int main(int argc, char** argv) {
    using montaro::testing::runTestGroup;
    return montaro::testing::runInPrivateHome(argc, argv, [&] {
        int failures = 0;
        // Results are summed, not returned early, so a failing group does not stop the later ones.
        failures += runTestGroup([&] { return runEditorTests(argc, argv); });
        failures += runTestGroup([&] { return runRootTests(argc, argv); });
        failures += runTestGroup([&] { return runScreenTests(argc, argv); });
        return failures == 0 ? 0 : 1;
    });
}
