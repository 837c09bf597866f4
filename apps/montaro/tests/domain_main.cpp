/*
 * Runs the three test groups one after another in a single process under one QApplication, adds up
 * what they return, and exits with 0 only for a zero sum.
 */
#include <QApplication>

#include "tests/test_groups.h"

int runDomainTests(int argc, char** argv);
int runEditorStringsTests(int argc, char** argv);
int runTestGroupsTests(int argc, char** argv);

int main(int argc, char** argv) {
    using montaro::testing::runTestGroup;
    QApplication application(argc, argv);
    int failures = 0;
    failures += runTestGroup([&] { return runDomainTests(argc, argv); });
    failures += runTestGroup([&] { return runEditorStringsTests(argc, argv); });
    failures += runTestGroup([&] { return runTestGroupsTests(argc, argv); });
    return failures == 0 ? 0 : 1;
}
