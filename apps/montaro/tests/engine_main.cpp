#include <QApplication>

int runEngineClientTests(int argc, char** argv);
int runEngineFacadeTests(int argc, char** argv);
int runDraftStoreTests(int argc, char** argv);

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    int failures = 0;
    // The client's tests come first: they watch the engine library being loaded.
    failures += runEngineClientTests(argc, argv);
    failures += runEngineFacadeTests(argc, argv);
    failures += runDraftStoreTests(argc, argv);
    return failures == 0 ? 0 : 1;
}
