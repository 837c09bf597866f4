#include <QApplication>

int runOverlayImagesTests(int argc, char** argv);
int runOverlayDialogTests(int argc, char** argv);
int runOverlayTransformTests(int argc, char** argv);

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    int failures = 0;
    failures += runOverlayImagesTests(argc, argv);
    failures += runOverlayDialogTests(argc, argv);
    failures += runOverlayTransformTests(argc, argv);
    return failures == 0 ? 0 : 1;
}
