#include <QApplication>

int runDomainTests(int argc, char** argv);
int runEditorStringsTests(int argc, char** argv);

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    int failures = 0;
    failures += runDomainTests(argc, argv);
    failures += runEditorStringsTests(argc, argv);
    return failures == 0 ? 0 : 1;
}
