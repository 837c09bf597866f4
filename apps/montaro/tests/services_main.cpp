#include "tests/app_test_main.h"

int runWorkspaceAccessTests(int argc, char** argv);
int runHostChannelTests(int argc, char** argv);

int main(int argc, char** argv) {
    return montaro::testing::runInPrivateHome(argc, argv, [&] {
        int failures = 0;
        failures += runWorkspaceAccessTests(argc, argv);
        failures += runHostChannelTests(argc, argv);
        return failures == 0 ? 0 : 1;
    });
}
