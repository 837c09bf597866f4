// What the editor screen shows and tells assistive tools, in both languages: the preview
// header's buttons fit their texts, the preview canvas is named in the UI's language, and text
// from a user or a file is shown as it is, never as markup.

#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTextDocumentFragment>
#include <QToolButton>

#include "presentation/timeline/timeline_lanes.h"
#include "presentation/widgets/editor_icons.h"
#include "presentation/widgets/editor_panel.h"
#include "presentation/widgets/editor_strings.h"
#include "tests/editor_rig.h"

using namespace montaro;
using namespace montaro::testing;

namespace {

// Two clips and a logo over the first second.
TimelineSnapshotPtr projectWithLogo() {
    Json document = projectDocument(2);
    document["overlays"] = Json::array({Json{{"kind", "logo"},
                                             {"label", "Logo"},
                                             {"start_ms", 0},
                                             {"end_ms", 1000},
                                             {"x", 50},
                                             {"y", 50},
                                             {"width", 20},
                                             {"png", smallPng().toBase64().toStdString()}}});
    return snapshotOf(document);
}

// Why `button` does not show all of its text, or empty when it does: it is as wide as its
// icon and text need, and nothing of it lies outside the header's scrolling row.
QString clipping(QToolButton* button) {
    const int text = button->fontMetrics().horizontalAdvance(button->text());
    const int needed = std::max(button->sizeHint().width(), button->iconSize().width() + text);
    if (button->width() < needed) {
        return QStringLiteral("%1 px wide, needs %2").arg(button->width()).arg(needed);
    }
    auto* scroll =
        qobject_cast<QScrollArea*>(button->parentWidget()->parentWidget()->parentWidget());
    if (scroll == nullptr) return QStringLiteral("not in the header's row");
    const QRect shown(button->mapTo(scroll->viewport(), QPoint(0, 0)), button->size());
    if (!scroll->viewport()->rect().contains(shown)) {
        return QStringLiteral("cut by the row: %1 px of %2 shown")
            .arg(shown.intersected(scroll->viewport()->rect()).width())
            .arg(shown.width());
    }
    return {};
}

// The text a tooltip shows: Qt renders one that looks like markup as rich text.
QString tooltipShows(const QString& tip) {
    return Qt::mightBeRichText(tip) ? QTextDocumentFragment::fromHtml(tip).toPlainText() : tip;
}

}  // namespace

class EditorScreenTests : public QObject {
    Q_OBJECT

  private slots:
    void headerButtonsFitTheirTexts_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("width");
        QTest::newRow("en") << QStringLiteral("en") << 1280;
        QTest::newRow("vi") << QStringLiteral("vi") << 1280;
        QTest::newRow("vi, narrow") << QStringLiteral("vi") << 1024;
    }

    // The aspect button keeps its whole text with and without the remove-overlay button
    // beside it.
    void headerButtonsFitTheirTexts() {
        QFETCH(QString, language);
        QFETCH(int, width);
        EditorRig rig;
        rig.engine->recovered = projectWithLogo();
        TimelineEditor& editor = rig.ready();
        EditorStrings::provide(&editor, language);
        editor.resize(width, 640);
        auto* aspect = rig.find<QToolButton>(QStringLiteral("preview-aspect"));
        auto* remove = rig.find<QToolButton>(QStringLiteral("preview-delete-overlay"));
        QTRY_VERIFY_WITH_TIMEOUT(clipping(aspect).isEmpty(), kWait);
        QVERIFY(!remove->isVisible());

        // Selected by a click on its box over the picture: the screen changes nothing else.
        QWidget* box = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            (box = rig.find(QStringLiteral("overlay-transform-0"))) && box->isVisible(), kWait);
        QWidget* part = box->childAt(box->rect().center());
        QVERIFY(part);
        QTest::mouseClick(part, Qt::LeftButton, {}, part->mapFrom(box, box->rect().center()));
        QTRY_VERIFY_WITH_TIMEOUT(remove->isVisible(), kWait);
        QTRY_VERIFY2_WITH_TIMEOUT(clipping(aspect).isEmpty(), qPrintable(clipping(aspect)), kWait);
        QVERIFY2(clipping(remove).isEmpty(), qPrintable(clipping(remove)));
        QCOMPARE(aspect->text(), QStringLiteral("16:9"));
    }

    void previewCanvasIsNamedInTheUiLanguage_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("name");
        QTest::newRow("en") << QStringLiteral("en") << QStringLiteral("Preview");
        QTest::newRow("vi") << QStringLiteral("vi") << QStringLiteral("Xem trước");
    }

    void previewCanvasIsNamedInTheUiLanguage() {
        QFETCH(QString, language);
        QFETCH(QString, name);
        EditorRig rig;
        rig.engine->recovered = snapshotOf(projectDocument(2));
        TimelineEditor& editor = rig.ready();
        EditorStrings::provide(&editor, language);
        QAccessibleInterface* canvas =
            QAccessible::queryAccessibleInterface(rig.find(QStringLiteral("preview-canvas")));
        QVERIFY(canvas);
        QCOMPARE(canvas->text(QAccessible::Name), name);
    }

    // A saved path that looks like markup is shown and told as it is.
    void noticeShowsASavedPathAsItIs() {
        EditorRig rig;
        rig.engine->recovered = snapshotOf(projectDocument(2));
        TimelineEditor& editor = rig.ready();
        const QString folder = QStringLiteral("/tmp/<img src=x><b>y");
        rig.picks->folder.push_back(folder);
        DialogAnswer<QDialog> answer([](QDialog* dialog) {
            QCOMPARE(dialog->objectName(), QStringLiteral("save-project-dialog"));
            dialog->findChild<QPushButton*>(QStringLiteral("save-project-choose-folder"))->click();
        });
        rig.find<QPushButton>(QStringLiteral("project-save"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(answer.failure().isEmpty(), kWait);
        waitIdle(editor);
        auto* notice = rig.find<QLabel>(QStringLiteral("timeline-notice"));
        QTRY_VERIFY_WITH_TIMEOUT(notice->isVisible(), kWait);
        const QString saved = QStringLiteral("Saved ") + folder + QStringLiteral("/");
        QVERIFY2(notice->text().startsWith(saved), qPrintable(notice->text()));
        QCOMPARE(notice->textFormat(), Qt::PlainText);
        QVERIFY(tooltipShows(notice->toolTip()).startsWith(saved));
    }

    // The notice line and the panel titles are cut with "…" to the width they have, again
    // whenever the window is resized, and tell their whole text.
    void linesFollowTheWindow() {
        EditorRig rig;
        rig.engine->recovered = snapshotOf(projectDocument(2));
        TimelineEditor& editor = rig.ready();
        const QString folder = QStringLiteral("/tmp/") + QString(40, QLatin1Char('f'));
        rig.picks->folder.push_back(folder);
        DialogAnswer<QDialog> answer([](QDialog* dialog) {
            dialog->findChild<QPushButton*>(QStringLiteral("save-project-choose-folder"))->click();
        });
        rig.find<QPushButton>(QStringLiteral("project-save"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(answer.failure().isEmpty(), kWait);
        waitIdle(editor);
        auto* notice = rig.find<QLabel>(QStringLiteral("timeline-notice"));
        QTRY_VERIFY_WITH_TIMEOUT(notice->isVisible(), kWait);
        const QString full = tooltipShows(notice->toolTip());
        QVERIFY2(full.startsWith(QStringLiteral("Saved ") + folder), qPrintable(full));
        QCOMPARE(notice->text(), full);

        const auto fits = [](QLabel* label) {
            return label->fontMetrics().horizontalAdvance(label->text()) <=
                   label->contentsRect().width();
        };
        editor.resize(420, 800);
        QTRY_VERIFY_WITH_TIMEOUT(notice->width() < 420, kWait);
        QVERIFY2(notice->text().endsWith(QChar(0x2026)), qPrintable(notice->text()));
        QVERIFY(fits(notice));
        QCOMPARE(tooltipShows(notice->toolTip()), full);
        editor.resize(1280, 800);
        QTRY_COMPARE_WITH_TIMEOUT(notice->text(), full, kWait);

        // A panel too narrow for its title.
        EditorPanel panel(EditorIcon::timeline, QStringLiteral("Timeline"));
        EditorStrings::provide(&panel, QStringLiteral("vi"));
        panel.resize(400, 120);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        auto* title = panel.header()->findChild<EditorText*>();
        QVERIFY(title != nullptr);
        const QString named = title->text();
        QVERIFY(!named.endsWith(QChar(0x2026)));
        panel.resize(110, 120);
        QTRY_VERIFY_WITH_TIMEOUT(title->text().endsWith(QChar(0x2026)), kWait);
        QVERIFY(fits(title));
        QCOMPARE(title->accessibleName(), named);
        panel.resize(400, 120);
        QTRY_COMPARE_WITH_TIMEOUT(title->text(), named, kWait);
    }
};

int runScreenTests(int argc, char** argv) {
    EditorScreenTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "editor_screen_tests.moc"
