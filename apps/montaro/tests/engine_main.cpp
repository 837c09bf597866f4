/*
 * Runs three test groups in one process under one QApplication, adding up their results for the
 * exit status.
 */
#include <QApplication>

#include "tests/test_groups.h"

int runEngineClientTests(int argc, char** argv);
int runEngineFacadeTests(int argc, char** argv);
int runDraftStoreTests(int argc, char** argv);

int main(int argc, char** argv) {
    using montaro::testing::runTestGroup;
    QApplication application(argc, argv);
    int failures = 0;
    // The client's tests come first: they watch the engine library being loaded.
    failures += runTestGroup([&] { return runEngineClientTests(argc, argv); });
    failures += runTestGroup([&] { return runEngineFacadeTests(argc, argv); });
    failures += runTestGroup([&] { return runDraftStoreTests(argc, argv); });
    // An exit status keeps only its low 8 bits on Linux, so a raw sum of 256 would read as
    // success.
    return failures == 0 ? 0 : 1;
}
