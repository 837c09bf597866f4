#include "tests/app_test_main.h"

int runEditorTests(int argc, char** argv);
int runRootTests(int argc, char** argv);

int main(int argc, char** argv) {
    return montaro::testing::runInPrivateHome(argc, argv, [&] {
        int failures = 0;
        failures += runEditorTests(argc, argv);
        failures += runRootTests(argc, argv);
        return failures == 0 ? 0 : 1;
    });
}
