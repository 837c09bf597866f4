/*
 * Checks the timeline overlay dialog for titles, logos and images from the outside, through its
 * object names, its options and the JSON map it yields. Table slots feed rows to the slot of the
 * same name, which builds options, opens a dialog, changes controls and drives the task from
 * save() to its end with runTask. The outcome is then read from overlayMap(), result() and
 * error(). A few cases call the placement and picture-size functions directly, without a dialog.
 * Options are moved into each dialog, so whatever a test still needs from them must be read or
 * copied first.
 */
#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <cmath>
#include <memory>

#include "fakes.h"
#include "presentation/widgets/editor_strings.h"
#include "presentation/dialogs/overlay_images.h"
#include "presentation/dialogs/timeline_overlay_dialog.h"

using namespace montaro;
using montaro::testing::DialogAnswer;
using montaro::testing::runTask;

// Registers the enum with Qt's meta-type system, through which the test tables store and check
// their column types. The macro belongs at global scope, hence the fully qualified name in front
// of the using directives' reach.
Q_DECLARE_METATYPE(montaro::TimelineOverlayKind)

namespace {

// Encodes a solid picture in memory, so the tests need no image files. The colour lets a test tell
// two pictures apart by their bytes.
QByteArray pngOf(int width, int height, QColor colour = Qt::red) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return bytes;
}

// Copies the JSON into its own shared, constant allocation, so the overlay may outlive the value
// passed in; callers hand over the temporary result of Json::parse.
TimelineOverlay overlayView(const Json& fields) {
    return TimelineOverlay(std::make_shared<const Json>(fields));
}

// Builds a valid saved overlay lasting from 1 s to 4 s with a 200 x 100 picture. It leaves out
// "height" and "rotation" on purpose of the edit rows, which add them through `extra` when they
// want them.
Json storedOverlay(const char* kind, Json extra = Json::object()) {
    Json value = {
        {"kind", kind},     {"label", "Stored"}, {"png", pngOf(200, 100).toBase64().toStdString()},
        {"start_ms", 1000}, {"end_ms", 4000},    {"x", 10},
        {"y", 20},          {"width", 30}};
    // An extra with an existing key replaces the default, as {"x", -5} does, and one with a new
    // key is added. A null extra stays in the map as null and does not remove the key.
    for (auto& [key, item] : extra.items()) value[key] = item;
    return value;
}

// Sets the label whichever widget the dialog uses for it: both kinds of field carry the same
// object name, so the type given to findChild decides. The text is replaced as a whole, without
// key events. A dialog with neither field would crash in the second branch.
void typeLabel(TimelineOverlayDialog& dialog, const QString& text) {
    if (auto* field = dialog.findChild<QPlainTextEdit*>(QStringLiteral("overlay-label"))) {
        field->setPlainText(text);
    } else {
        dialog.findChild<QLineEdit*>(QStringLiteral("overlay-label"))->setText(text);
    }
}

QString labelOf(TimelineOverlayDialog& dialog) {
    if (auto* field = dialog.findChild<QPlainTextEdit*>(QStringLiteral("overlay-label"))) {
        return field->toPlainText();
    }
    return dialog.findChild<QLineEdit*>(QStringLiteral("overlay-label"))->text();
}

// Lists the keys in iteration order, so comparing two lists also checks the order, not just which
// keys are present.
std::vector<std::string> keysOf(const Json& map) {
    std::vector<std::string> keys;
    for (const auto& item : map.items()) keys.push_back(item.key());
    return keys;
}

// Drags the preview's overlay by `delta` whole pixels (as a pointer moves) in two moves.
void drag(QWidget* handle, QPoint delta) {
    // The press lands on the handle's centre. This local point is reused in all the events below,
    // so the movement is carried by the global position alone.
    const QPointF local(handle->width() / 2.0, handle->height() / 2.0);
    const QPointF global = handle->mapToGlobal(local).toPoint();
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &press);
    // Both steps are offsets from the press, not from each other: a delta of (50, -22) sends moves
    // at (25, -11) and (50, -22). A handler that added them up would end at (75, -33), and the
    // expected percentages would fail.
    for (const QPoint step : {delta / 2, delta}) {
        // A move names no button as its cause but reports the left one as held; the release below
        // does the reverse, as Qt does for real input.
        QMouseEvent move(QEvent::MouseMove, local, global + step, Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(handle, &move);
    }
    QMouseEvent release(QEvent::MouseButtonRelease, local, global + delta, Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &release);
}

}  // namespace

// Each private slot is one test, and a slot ending in _data fills the table for the slot named
// before that suffix. The class has no fields, so tests share no state through it and can be added
// or reordered freely. As it is declared in a .cpp file, its moc output has to be included at the
// end.
class OverlayDialogTests : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // The fields a dialog opens with, from its inputs alone.
    void initialState_data() {
        // Values in a row are streamed in the order of these columns, and the test fetches them by
        // these names, so a new column must be added in the same place in each row.
        QTest::addColumn<TimelineOverlayKind>("kind");
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<qint64>("playhead");
        QTest::addColumn<QByteArray>("overlay");  // stored overlay as JSON, empty for a new one
        QTest::addColumn<QString>("picked");      // the picked file's name; null for none
        QTest::addColumn<QString>("label");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("end");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<int>("width");

        // Turns a JSON value into text, which a table column can hold; the test parses it back.
        const auto json = [](const Json& value) { return QByteArray::fromStdString(value.dump()); };
        using K = TimelineOverlayKind;
        const QByteArray none;
        // A new title starts at the playhead and lasts three seconds: 2500 + 3000 = 5500. It
        // begins with an empty label, centred near the bottom.
        QTest::newRow("new title") << K::title << qint64(60000) << qint64(2500) << none
                                   << QString() << "" << qint64(2500) << qint64(5500) << 50 << 90
                                   << 55;
        // Three seconds from 10000 would reach 13000, so the end is held at the duration of 12000.
        QTest::newRow("new title near the end")
            << K::title << qint64(12000) << qint64(10000) << none << QString() << ""
            << qint64(10000) << qint64(12000) << 50 << 90 << 55;
        // A logo runs from the playhead to the end of the timeline, takes the file name as its
        // label and sits at the top right.
        QTest::newRow("new logo") << K::logo << qint64(9000) << qint64(0) << none << "brand.png"
                                  << "brand.png" << qint64(0) << qint64(9000) << 95 << 5 << 22;
        // An image also runs to the end, but starts out centred and as wide as a title.
        QTest::newRow("new image") << K::image << qint64(8000) << qint64(3000) << none << "a.png"
                                   << "a.png" << qint64(3000) << qint64(8000) << 50 << 50 << 55;
        // The start is held at duration - 1, here 11999, so at least one millisecond is left for
        // the range.
        QTest::newRow("playhead past the end")
            << K::logo << qint64(12000) << qint64(50000) << none << "b.png"
            << "b.png" << qint64(11999) << qint64(12000) << 95 << 5 << 22;
        QTest::newRow("playhead before zero")
            << K::image << qint64(5000) << qint64(-700) << none << "c.png"
            << "c.png" << qint64(0) << qint64(5000) << 50 << 50 << 55;
        // With the duration raised from 0 to 1, the start limit is 1 - 1 = 0 and the range becomes
        // 0 to 1 instead of an empty one.
        QTest::newRow("no duration counts as one millisecond")
            << K::title << qint64(0) << qint64(0) << none << QString() << "" << qint64(0)
            << qint64(1) << 50 << 90 << 55;
        // Label, range and placement all come from the stored overlay; neither "new.png" nor the
        // defaults for a logo show through.
        QTest::newRow("stored overlay wins over the picked file")
            << K::logo << qint64(60000) << qint64(0) << json(storedOverlay("logo")) << "new.png"
            << "Stored" << qint64(1000) << qint64(4000) << 10 << 20 << 30;
        // Both ends lie past the 3000 ms timeline. The start of 5000 is held at 2999 and the end
        // of 6000 at 3000, which keeps the range non-empty.
        QTest::newRow("stored overlay past a shortened timeline")
            << K::title << qint64(3000) << qint64(0)
            << json(storedOverlay("title", {{"start_ms", 5000}, {"end_ms", 6000}})) << QString()
            << "Stored" << qint64(2999) << qint64(3000) << 10 << 20 << 30;
        // Each value is held to its nearest limit: x from -5 to 0, y from 150 to 100, and width
        // from 2 to 5, as a width has a lower limit of 5 and not 0.
        QTest::newRow("stored placement out of range")
            << K::image << qint64(60000) << qint64(0)
            << json(storedOverlay("image", {{"x", -5}, {"y", 150}, {"width", 2}})) << QString()
            << "Stored" << qint64(1000) << qint64(4000) << 0 << 100 << 5;
        QTest::newRow("stored width above the frame")
            << K::image << qint64(60000) << qint64(0)
            << json(storedOverlay("image", {{"width", 400}})) << QString() << "Stored"
            << qint64(1000) << qint64(4000) << 10 << 20 << 100;
    }
    // Checks the fields twice: first as computed by the static initialState(), then as shown by
    // the controls of a dialog built from the same options.
    void initialState() {
        QFETCH(TimelineOverlayKind, kind);
        QFETCH(qint64, duration);
        QFETCH(qint64, playhead);
        QFETCH(QByteArray, overlay);
        QFETCH(QString, picked);
        QFETCH(QString, label);
        QFETCH(qint64, start);
        QFETCH(qint64, end);
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(int, width);

        TimelineOverlayDialog::Options options;
        options.kind = kind;
        options.durationMs = duration;
        options.playheadMs = playhead;
        if (!overlay.isEmpty()) options.overlay = overlayView(Json::parse(overlay.toStdString()));
        // Tests for null, not for empty, because a null name is the table's mark for no picked
        // file.
        if (!picked.isNull()) options.picked = OverlayPicture{picked, pngOf(20, 10)};
        const TimelineOverlayDialog::State expected{label, start, end, x, y, width};
        // Has to run before the options are moved into the dialog below.
        const TimelineOverlayDialog::State state = TimelineOverlayDialog::initialState(options);
        // Fields are compared one by one first so that a failure names the field; the comparison
        // of whole states afterwards covers operator== itself.
        QCOMPARE(state.label, expected.label);
        QCOMPARE(state.startMs, expected.startMs);
        QCOMPARE(state.endMs, expected.endMs);
        QCOMPARE(state.x, expected.x);
        QCOMPARE(state.y, expected.y);
        QCOMPARE(state.width, expected.width);
        QVERIFY(state == expected);

        // The dialog opens with these fields.
        TimelineOverlayDialog dialog(std::move(options));
        QCOMPARE(labelOf(dialog), label);
        auto* range = dialog.findChild<TimeRangeSlider*>(QStringLiteral("overlay-range"));
        QCOMPARE(range->start(), start);
        QCOMPARE(range->end(), end);
        QCOMPARE(dialog.findChild<QSlider*>(QStringLiteral("overlay-x"))->value(), x);
        QCOMPARE(dialog.findChild<QSlider*>(QStringLiteral("overlay-y"))->value(), y);
        QCOMPARE(dialog.findChild<QSlider*>(QStringLiteral("overlay-width"))->value(), width);
    }

    // Typing goes to a new title's field as soon as the dialog opens.
    void titleFieldTakesTheFocus() {
        TimelineOverlayDialog::Options options;
        options.durationMs = 5000;
        TimelineOverlayDialog dialog(std::move(options));
        auto* field = dialog.findChild<QPlainTextEdit*>(QStringLiteral("overlay-label"));
        // Before the dialog is shown, its own focusWidget() already tells which child will get the
        // focus; the application-wide one is still of no use.
        QCOMPARE(dialog.focusWidget(), field);
        dialog.show();
        dialog.activateWindow();
        // Window activation is asynchronous on most platforms, so this retries while events are
        // processed instead of comparing once.
        QTRY_COMPARE(QApplication::focusWidget(), field);
        // The keys go to whatever has the focus, not to `field`, so the text arriving in the field
        // proves the focus is right.
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Hi"));
        QCOMPARE(field->toPlainText(), QStringLiteral("Hi"));
    }

    void returnedMap_data() {
        QTest::addColumn<TimelineOverlayKind>("kind");
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<qint64>("playhead");
        QTest::addColumn<QByteArray>("overlay");   // stored overlay as JSON, empty for a new one
        QTest::addColumn<QString>("typed");        // null: keep the label the dialog starts with
        QTest::addColumn<QByteArray>("expected");  // the map without "png"

        const auto json = [](const Json& value) { return QByteArray::fromStdString(value.dump()); };
        using K = TimelineOverlayKind;
        // The same range as for the opening state: 10000 + 3000 is cut to 12000. A new overlay's
        // map has neither "height" nor "rotation".
        QTest::newRow("new title near the end")
            << K::title << qint64(12000) << qint64(10000) << QByteArray() << "Hello"
            << json({{"kind", "title"},
                     {"label", "Hello"},
                     {"start_ms", 10000},
                     {"end_ms", 12000},
                     {"x", 50},
                     {"y", 90},
                     {"width", 55}});
        // White space around the label, the line break included, is trimmed on saving, while the
        // space between the words stays.
        QTest::newRow("new title early")
            << K::title << qint64(60000) << qint64(2500) << QByteArray() << "  Hello there \n"
            << json({{"kind", "title"},
                     {"label", "Hello there"},
                     {"start_ms", 2500},
                     {"end_ms", 5500},
                     {"x", 50},
                     {"y", 90},
                     {"width", 55}});
        // Nothing is typed, so the label stays the picked file's name, which the test sets to
        // "brand.png".
        QTest::newRow("new logo at zero")
            << K::logo << qint64(60000) << qint64(0) << QByteArray() << QString()
            << json({{"kind", "logo"},
                     {"label", "brand.png"},
                     {"start_ms", 0},
                     {"end_ms", 60000},
                     {"x", 95},
                     {"y", 5},
                     {"width", 22}});
        QTest::newRow("new image")
            << K::image << qint64(8000) << qint64(3000) << QByteArray() << QString()
            << json({{"kind", "image"},
                     {"label", "brand.png"},
                     {"start_ms", 3000},
                     {"end_ms", 8000},
                     {"x", 50},
                     {"y", 50},
                     {"width", 55}});
        // A playhead exactly at the duration is already too late: the start becomes 11999, not
        // 12000, which would leave an empty range.
        QTest::newRow("playhead at the end")
            << K::title << qint64(12000) << qint64(12000) << QByteArray() << "End"
            << json({{"kind", "title"},
                     {"label", "End"},
                     {"start_ms", 11999},
                     {"end_ms", 12000},
                     {"x", 50},
                     {"y", 90},
                     {"width", 55}});
        QTest::newRow("playhead after the end")
            << K::logo << qint64(12000) << qint64(50000) << QByteArray() << QString()
            << json({{"kind", "logo"},
                     {"label", "brand.png"},
                     {"start_ms", 11999},
                     {"end_ms", 12000},
                     {"x", 95},
                     {"y", 5},
                     {"width", 22}});
        // The dialog is not asked to change height or rotation here, yet both must survive an edit
        // with their stored values.
        QTest::newRow("edit with height and rotation")
            << K::logo << qint64(60000) << qint64(0)
            << json(storedOverlay("logo", {{"height", 40}, {"rotation", -30}})) << QString()
            << json({{"kind", "logo"},
                     {"label", "Stored"},
                     {"start_ms", 1000},
                     {"end_ms", 4000},
                     {"x", 10},
                     {"y", 20},
                     {"width", 30},
                     {"height", 40},
                     {"rotation", -30}});
        // An edit treats the two differently: a null height is left out of the map, while a
        // missing rotation is written as 0.
        QTest::newRow("edit without height or rotation")
            << K::image << qint64(60000) << qint64(0)
            << json(storedOverlay("image", {{"height", nullptr}})) << "Renamed"
            << json({{"kind", "image"},
                     {"label", "Renamed"},
                     {"start_ms", 1000},
                     {"end_ms", 4000},
                     {"x", 10},
                     {"y", 20},
                     {"width", 30},
                     {"rotation", 0}});
        // Only the end lies past the timeline, so it moves from 4000 to 3000 and the start stays
        // at 1000.
        QTest::newRow("edit a title past a shortened timeline")
            << K::title << qint64(3000) << qint64(0) << json(storedOverlay("title")) << QString()
            << json({{"kind", "title"},
                     {"label", "Stored"},
                     {"start_ms", 1000},
                     {"end_ms", 3000},
                     {"x", 10},
                     {"y", 20},
                     {"width", 30},
                     {"rotation", 0}});
    }
    // Saves through the dialog and checks the map in three parts: the picture bytes, the remaining
    // values, and the order of the keys.
    void returnedMap() {
        QFETCH(TimelineOverlayKind, kind);
        QFETCH(qint64, duration);
        QFETCH(qint64, playhead);
        QFETCH(QByteArray, overlay);
        QFETCH(QString, typed);
        QFETCH(QByteArray, expected);

        TimelineOverlayDialog::Options options;
        options.kind = kind;
        options.durationMs = duration;
        options.playheadMs = playhead;
        // Differs in size and colour from the red 200 x 100 picture in storedOverlay(), so a
        // mix-up of picked and stored pictures would show in the bytes.
        const QByteArray picked = pngOf(300, 150, Qt::blue);
        // Kept outside the options, which are moved away, because the picture check below needs
        // the stored overlay again.
        std::optional<TimelineOverlay> stored;
        if (!overlay.isEmpty()) {
            stored = overlayView(Json::parse(overlay.toStdString()));
            options.overlay = stored;
        } else if (kind != TimelineOverlayKind::title) {
            options.picked = OverlayPicture{QStringLiteral("brand.png"), picked};
        }
        TimelineOverlayDialog dialog(std::move(options));
        if (!typed.isNull()) typeLabel(dialog, typed);
        // Drives the save to its end; the result and the map are read only after that.
        runTask(dialog.save());

        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(dialog.overlayMap().has_value());
        // A copy, because "png" is erased from it later. The keys are listed before that, so they
        // still include "png".
        Json map = *dialog.overlayMap();
        const auto keys = keysOf(map);
        const QByteArray png =
            QByteArray::fromBase64(QByteArray::fromStdString(map.at("png").get<std::string>()),
                                   QByteArray::AbortOnBase64DecodingErrors);
        // Encoding the decoded bytes again must give the same text, which rules out line breaks,
        // missing padding and other variants of base64.
        QCOMPARE(QByteArray::fromStdString(map.at("png").get<std::string>()), png.toBase64());
        if (kind == TimelineOverlayKind::title) {
            // Rendered anew from the saved label.
            const auto label = QString::fromStdString(map.at("label").get<std::string>());
            // This holds for an edited title too: the stored red picture must not be reused. The
            // label comes from the map, after trimming, and the comparison relies on titleImage()
            // giving the same bytes for the same text.
            QCOMPARE(png, titleImage(label));
        } else {
            // Logos and images must pass through byte for byte, without being decoded and encoded
            // again.
            QCOMPARE(png, stored ? stored->png() : picked);
        }
        // The picture is checked already, and the expected maps in the table do not carry it.
        map.erase("png");
        const Json wanted = Json::parse(expected.toStdString());
        COMPARE_JSON(map, wanted);
        // Key order: "png" sits right after "label".
        std::vector<std::string> wantedKeys = keysOf(wanted);
        // "kind" is at index 0 and "label" at index 1, so inserting at index 2 puts "png" straight
        // after the label.
        wantedKeys.insert(wantedKeys.begin() + 2, "png");
        QVERIFY(keys == wantedKeys);
    }

    void slidersChangeTheMap() {
        TimelineOverlayDialog::Options options;
        options.kind = TimelineOverlayKind::image;
        options.durationMs = 20000;
        options.picked = OverlayPicture{QStringLiteral("a.png"), pngOf(40, 40)};
        TimelineOverlayDialog dialog(std::move(options));
        auto* range = dialog.findChild<TimeRangeSlider*>(QStringLiteral("overlay-range"));
        QVERIFY(range);
        QCOMPARE(range->maximum(), qint64(20000));
        // Values off any round step, to show that the map keeps exact milliseconds.
        range->setValues(1234, 15678);
        dialog.findChild<QSlider*>(QStringLiteral("overlay-x"))->setValue(7);
        dialog.findChild<QSlider*>(QStringLiteral("overlay-y"))->setValue(100);
        auto* size = dialog.findChild<QSlider*>(QStringLiteral("overlay-width"));
        QCOMPARE(size->minimum(), 5);
        QCOMPARE(size->maximum(), 100);
        size->setValue(0);  // held at 5
        QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("overlay-x-value"))->text(),
                 QStringLiteral("7%"));
        // Times are shown rounded to the nearest second: 1234 ms reads 0:01 and 15678 ms reads
        // 0:16, not 0:15. The map below still holds the exact values.
        QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("overlay-range-text"))->text(),
                 QStringLiteral("0:01 – 0:16"));
        runTask(dialog.save());
        const Json& map = *dialog.overlayMap();
        QCOMPARE(map.at("start_ms").get<int>(), 1234);
        QCOMPARE(map.at("end_ms").get<int>(), 15678);
        QCOMPARE(map.at("x").get<int>(), 7);
        QCOMPARE(map.at("y").get<int>(), 100);
        QCOMPARE(map.at("width").get<int>(), 5);
    }

    // Every control says what it is and what it holds, in the UI's language.
    void controlsSpeakTheirNamesAndValues_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("names");  // text, range, horizontal, vertical, size
        QTest::newRow("en") << "en"
                            << QStringList{"Title", "Time range", "Horizontal", "Vertical",
                                           "Size"};
        QTest::newRow("vi") << "vi"
                            << QStringList{"Tiêu đề", "Khoảng thời gian", "Ngang", "Dọc",
                                           "Kích thước"};
    }
    void controlsSpeakTheirNamesAndValues() {
        QFETCH(QString, language);
        QFETCH(QStringList, names);
        QWidget window;
        // The language is provided on the parent window, and the dialog picks it up as its child.
        EditorStrings::provide(&window, language);
        TimelineOverlayDialog::Options options;
        options.kind = TimelineOverlayKind::title;
        options.durationMs = 20000;
        // With the three seconds of a new title this gives the range 0:10 to 0:13 expected below.
        options.playheadMs = 10000;
        TimelineOverlayDialog dialog(std::move(options), &window);
        // Looks up what a screen reader would be given for the control with this object name.
        const auto accessible = [&](const char* name) {
            return QAccessible::queryAccessibleInterface(
                dialog.findChild<QWidget*>(QString::fromLatin1(name)));
        };
        QCOMPARE(accessible("overlay-label")->text(QAccessible::Name), names[0]);
        QAccessibleInterface* range = accessible("overlay-range");
        QCOMPARE(range->role(), QAccessible::Slider);
        QCOMPARE(range->text(QAccessible::Name), names[1]);
        QCOMPARE(range->text(QAccessible::Value), QStringLiteral("0:10 – 0:13"));
        // The range moves from assistive technology as from the keyboard.
        range->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
        // The text is unchanged although the range moved: the start goes up by 200 ms to 10200,
        // which still rounds to 0:10. Hence the check of start() itself.
        QCOMPARE(range->text(QAccessible::Value), QStringLiteral("0:10 – 0:13"));
        QCOMPARE(dialog.findChild<TimeRangeSlider*>(QStringLiteral("overlay-range"))->start(),
                 qint64(10200));
        const char* sliders[] = {"overlay-x", "overlay-y", "overlay-width"};
        const char* values[] = {"50%", "90%", "55%"};
        for (int i = 0; i < 3; ++i) {
            QAccessibleInterface* slider = accessible(sliders[i]);
            // The first two names belong to the text field and the range, so slider 0 has
            // names[2], slider 1 names[3] and slider 2 names[4].
            QCOMPARE(slider->text(QAccessible::Name), names[i + 1 + 1]);
            // The percentage is exposed as the description, and must follow the slider when it
            // moves, as the last check shows for x.
            QCOMPARE(slider->text(QAccessible::Description), QString::fromLatin1(values[i]));
        }
        dialog.findChild<QSlider*>(QStringLiteral("overlay-x"))->setValue(7);
        QCOMPARE(accessible("overlay-x")->text(QAccessible::Description), QStringLiteral("7%"));
    }

    // The live title in the preview is laid out as the title picture will be, only smaller:
    // a title that takes one line in the picture takes one line in the preview too.
    void previewTitleHasThePicturesShape_data() {
        QTest::addColumn<QString>("label");
        QTest::newRow("one line") << "Summer holiday in Da Lat";
        QTest::newRow("one word") << "Montaro";
        QTest::newRow("two lines") << "First line\nSecond line";
    }
    void previewTitleHasThePicturesShape() {
        QFETCH(QString, label);
        QWidget window;
        window.resize(800, 600);
        window.show();
        TimelineOverlayDialog::Options options;
        options.kind = TimelineOverlayKind::title;
        options.durationMs = 20000;
        options.overlay = std::nullopt;
        TimelineOverlayDialog dialog(std::move(options), &window);
        dialog.show();
        // The dialog must be laid out before the handle's size means anything, so the test waits
        // for the window to be exposed.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        typeLabel(dialog, label);
        auto* child = dialog.findChild<QWidget*>(QStringLiteral("overlay-position-handle"));
        // Also guards the divisions below against a handle that has no size.
        QVERIFY(child != nullptr && child->width() > 0);
        const QSize picture = *pngSize(titleImage(label));
        const double pictureAspect = double(picture.width()) / picture.height();
        const double previewAspect = double(child->width()) / child->height();
        // Compares proportions, not sizes, as the preview is smaller. The 8% leaves room for
        // rounding to whole pixels, while a one-line title wrapped onto two would have roughly
        // half the width and twice the height, about a quarter of the aspect.
        QVERIFY2(std::abs(previewAspect / pictureAspect - 1) < 0.08,
                 qPrintable(QString::number(previewAspect) + " vs " +
                            QString::number(pictureAspect)));
    }

    void rejectedFields_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("emptyRange");
        QTest::addColumn<QString>("message");
        const QString invalid = QStringLiteral("Enter a label and a valid time range.");
        // An empty label, one that is blank after trimming and an empty range share one message;
        // too many lines have their own.
        QTest::newRow("empty label") << QString() << false << invalid;
        QTest::newRow("white space only") << QStringLiteral(" \n\t ") << false << invalid;
        QTest::newRow("start equals end") << QStringLiteral("Fine") << true << invalid;
        QTest::newRow("five lines") << QStringLiteral("a\nb\nc\nd\ne") << false
                                    << QStringLiteral("Shorten the title to four lines.");
    }
    // Saves with a bad field, checks that the dialog reports it and stays open for use, then
    // corrects the field and saves the same dialog again.
    void rejectedFields() {
        QFETCH(QString, label);
        QFETCH(bool, emptyRange);
        QFETCH(QString, message);
        TimelineOverlayDialog::Options options;
        options.durationMs = 10000;
        TimelineOverlayDialog dialog(std::move(options));
        typeLabel(dialog, label);
        if (emptyRange) {
            dialog.findChild<TimeRangeSlider*>(QStringLiteral("overlay-range"))
                ->setValues(5000, 5000);
        }
        runTask(dialog.save());
        QVERIFY(!dialog.overlayMap());
        // Rejected is also the value a fresh QDialog reports, so this shows that the dialog was
        // not accepted, not that it was closed.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(dialog.error(), message);
        auto* error = dialog.findChild<EditorText*>(QStringLiteral("overlay-error"));
        // The message's key is its English text, so the check does not depend on the language
        // shown.
        QCOMPARE(error->key(), message);
        // The dialog is never shown here, so isVisible() would be false in any case; isHidden()
        // tells whether the label itself was hidden.
        QVERIFY(!error->isHidden());
        // The dialog stays usable: the user corrects the label and applies again.
        QVERIFY(!dialog.busy());
        QVERIFY(dialog.findChild<QPushButton*>(QStringLiteral("overlay-apply"))->isEnabled());
        typeLabel(dialog, QStringLiteral("Better"));
        if (emptyRange) {
            dialog.findChild<TimeRangeSlider*>(QStringLiteral("overlay-range"))
                ->setValues(5000, 6000);
        }
        // A successful save must also clear the earlier error, both the text and the label showing
        // it.
        runTask(dialog.save());
        QVERIFY(dialog.overlayMap());
        QVERIFY(dialog.error().isEmpty());
        QVERIFY(error->isHidden());
    }

    void labelIsLimitedTo120Characters() {
        // A title and a logo use different label widgets, the plain text edit and the line edit,
        // and the limit has to hold in both.
        for (const auto kind : {TimelineOverlayKind::title, TimelineOverlayKind::logo}) {
            TimelineOverlayDialog::Options options;
            options.kind = kind;
            options.picked = OverlayPicture{QStringLiteral("a.png"), pngOf(10, 10)};
            TimelineOverlayDialog dialog(std::move(options));
            // "ế" written as e + two combining marks still counts as one character.
            const QString composed = QStringLiteral("e\u0302\u0301");
            // Each repeat is three UTF-16 units, so 130 of them are 390 units and the 120 kept are
            // 360. A limit counted in units, such as QLineEdit's maxLength, would stop after 40
            // characters.
            typeLabel(dialog, composed.repeated(130));
            QCOMPARE(labelOf(dialog), composed.repeated(120));
            QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("overlay-label-counter"))->text(),
                     QStringLiteral("120/120"));
        }
    }

    void applyDisablesTheDialogWhileATitleRenders() {
        TimelineOverlayDialog::Options options;
        TimelineOverlayDialog dialog(std::move(options));
        typeLabel(dialog, QStringLiteral("Busy title"));
        auto* apply = dialog.findChild<QPushButton*>(QStringLiteral("overlay-apply"));
        auto* cancel = dialog.findChild<QPushButton*>(QStringLiteral("overlay-cancel"));
        // The task is held without being run to its end. save() must have set the busy state by
        // the time it returns, which the checks below rely on.
        auto saving = dialog.save();
        QVERIFY(dialog.busy());
        QVERIFY(!apply->isEnabled());
        QVERIFY(!cancel->isEnabled());
        QVERIFY(!dialog.findChild<QSlider*>(QStringLiteral("overlay-x"))->isEnabled());
        // A second save while busy does nothing.
        runTask(dialog.save());
        // Now the first save is finished, and its result must be intact after the second call.
        runTask(std::move(saving));
        QVERIFY(dialog.overlayMap());
        QCOMPARE(dialog.overlayMap()->at("label").get<std::string>(), "Busy title");
    }

    // Rejecting the dialog while a title is being rendered must win over the save that completes
    // later.
    void closingWhileRenderingYieldsNone() {
        TimelineOverlayDialog::Options options;
        TimelineOverlayDialog dialog(std::move(options));
        typeLabel(dialog, QStringLiteral("Never saved"));
        auto saving = dialog.save();
        dialog.reject();
        // The pending save is still run to its end, so the late completion really happens before
        // the checks, and while the dialog exists.
        runTask(std::move(saving));
        QVERIFY(!dialog.overlayMap());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }

    void showModalCompletes_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("hasMap");
        QTest::newRow("cancel") << "overlay-cancel" << false;
        // An empty button name stands for pressing Escape instead of clicking.
        QTest::newRow("escape") << QString() << false;
        QTest::newRow("apply") << "overlay-apply" << true;
    }
    void showModalCompletes() {
        QFETCH(QString, button);
        QFETCH(bool, hasMap);
        TimelineOverlayDialog::Options options;
        options.kind = TimelineOverlayKind::logo;
        options.durationMs = 5000;
        options.picked = OverlayPicture{QStringLiteral("logo.png"), pngOf(64, 64)};
        QWidget parent;
        // Set up before showModal(), whose task completes only once the dialog has been answered.
        // A failing QCOMPARE or QVERIFY in this lambda returns from the lambda alone, so the test
        // body carries on and has to check the outcome itself.
        DialogAnswer<TimelineOverlayDialog> answer([&](TimelineOverlayDialog* dialog) {
            QCOMPARE(dialog->parentWidget(), &parent);
            QVERIFY(dialog->isModal());
            if (button.isEmpty()) {
                QTest::keyClick(dialog, Qt::Key_Escape);
            } else {
                dialog->findChild<QPushButton*>(button)->click();
            }
        });
        const auto map = runTask(TimelineOverlayDialog::showModal(std::move(options), &parent));
        QVERIFY2(answer.failure().isEmpty(), qPrintable(answer.failure()));
        // Cancel and Escape give no map at all, rather than an empty one.
        QCOMPARE(map.has_value(), hasMap);
        if (hasMap) QCOMPARE(map->at("label").get<std::string>(), "logo.png");
    }

    void draggingThePreviewMovesTheOverlay_data() {
        QTest::addColumn<QByteArray>("picture");
        QTest::addColumn<int>("width");
        QTest::addColumn<QPoint>("delta");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        // A square at 20% is 49.8 px in a 249 x 140 preview: 199.2 x 90.2 px of free space,
        // so 50 px right is 25.1% and 22 px up 24.4%.
        QTest::newRow("right and up") << pngOf(100, 100) << 20 << QPoint(50, -22) << 75 << 26;
        // Starting from the centre, 1000 px is far more than the free space, so x stops at 100,
        // and y stays at 50 as there is no vertical movement.
        QTest::newRow("far right") << pngOf(100, 100) << 20 << QPoint(1000, 0) << 100 << 50;
        QTest::newRow("far left and down")
            << pngOf(100, 100) << 20 << QPoint(-1000, 1000) << 0 << 100;
        // A picture as wide as the frame leaves no room to move sideways; 13 px down of
        // 127.55 px free is 10.2%.
        QTest::newRow("full width") << pngOf(1000, 50) << 100 << QPoint(100, 13) << 50 << 60;
    }
    // Drags the handle in the preview, then checks both the saved percentages and where the handle
    // came to rest.
    void draggingThePreviewMovesTheOverlay() {
        QFETCH(QByteArray, picture);
        QFETCH(int, width);
        QFETCH(QPoint, delta);
        QFETCH(int, x);
        QFETCH(int, y);
        TimelineOverlayDialog::Options options;
        options.kind = TimelineOverlayKind::image;
        options.durationMs = 5000;
        options.picked = OverlayPicture{QStringLiteral("a.png"), picture};
        TimelineOverlayDialog dialog(std::move(options));
        dialog.findChild<QSlider*>(QStringLiteral("overlay-width"))->setValue(width);

        auto* preview = dialog.findChild<QWidget*>(QStringLiteral("overlay-preview"));
        auto* handle = dialog.findChild<QWidget*>(QStringLiteral("overlay-position-handle"));
        QVERIFY(preview && handle);
        // 140 * 16 / 9 = 248.9, rounded to 249.
        QCOMPARE(preview->size(), QSize(249, 140));  // 140 high at 16:9
        QCOMPARE(handle->cursor().shape(), Qt::SizeAllCursor);
        // Free space is the preview minus the picture. The percentages refer to it and not to the
        // whole preview, so 100 puts the picture's far edge on the frame's edge.
        const QSizeF free(preview->width() - handle->width(), preview->height() - handle->height());
        // Pins the case where a horizontal percentage would mean dividing by zero; x must then
        // keep its value of 50.
        if (width == 100) QCOMPARE(free.width(), 0.0);
        drag(handle, delta);

        runTask(dialog.save());
        QCOMPARE(dialog.overlayMap()->at("x").get<int>(), x);
        QCOMPARE(dialog.overlayMap()->at("y").get<int>(), y);
        // The picture sits at x and y percent of the free space.
        QCOMPARE(handle->x(), qRound(free.width() * x / 100));
        QCOMPARE(handle->y(), qRound(free.height() * y / 100));
    }

    void placement_data() {
        QTest::addColumn<QSizeF>("child");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<QRectF>("expected");
        // In the 200 x 100 frame a 40 x 20 child leaves 160 x 80 free, and half of that is (80,
        // 40).
        QTest::newRow("centred") << QSizeF(40, 20) << 50 << 50 << 50 << QRectF(80, 40, 40, 20);
        QTest::newRow("top left") << QSizeF(40, 20) << 50 << 0 << 0 << QRectF(0, 0, 40, 20);
        // At 100% the whole free space lies before the child, so it starts at (160, 80) and
        // touches the far corner.
        QTest::newRow("bottom right")
            << QSizeF(40, 20) << 50 << 100 << 100 << QRectF(160, 80, 40, 20);
        // The box is width% of the frame wide and the frame high.
        QTest::newRow("held to the box")
            << QSizeF(500, 500) << 25 << 100 << 0 << QRectF(150, 0, 50, 100);
    }
    void placement() {
        QFETCH(QSizeF, child);
        QFETCH(int, width);
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(QRectF, expected);
        // Records the box handed to the measuring callback, so the test checks what the child was
        // offered as well as where it ended up.
        QSizeF offered;
        const QRectF placed = positionOverlay(
            QSizeF(200, 100),
            [&](const QSizeF& box) {
                offered = box;
                return child;
            },
            width, x, y);
        QCOMPARE(offered, QSizeF(200 * width / 100.0, 100));
        QCOMPARE(placed, expected);
    }

    void overlayPictureIsContained() {
        // The longer side is fitted to the box and the other follows: 400 x 100 is scaled by a
        // quarter to 100 x 25.
        QCOMPARE(overlayImageSize(pngOf(400, 100), QSizeF(100, 100)), QSizeF(100, 25));
        QCOMPARE(overlayImageSize(pngOf(100, 400), QSizeF(100, 100)), QSizeF(25, 100));
        // Bytes that are not a picture give a default QSizeF, which is -1 x -1 and so invalid, not
        // a size of zero.
        QCOMPARE(overlayImageSize(QByteArray("short"), QSizeF(100, 100)), QSizeF());
    }

    // Switches the language under an open dialog and expects its title, button and error message
    // to change in place.
    void textsFollowTheLanguage() {
        QWidget root;
        EditorStrings::provide(&root, QStringLiteral("en"));
        TimelineOverlayDialog::Options options;
        options.kind = TimelineOverlayKind::image;
        options.picked = OverlayPicture{QStringLiteral("a.png"), pngOf(10, 10)};
        // Owned by `root`, which deletes it at the end of the test.
        auto* dialog = new TimelineOverlayDialog(std::move(options), &root);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Image"));
        // An empty label makes the save fail, so an error message is already on show when the
        // language changes.
        typeLabel(*dialog, QString());
        runTask(dialog->save());
        EditorStrings::provide(&root, QStringLiteral("vi"));
        QCOMPARE(dialog->windowTitle(), QString::fromUtf8("Hình ảnh"));
        QCOMPARE(dialog->findChild<QPushButton*>(QStringLiteral("overlay-apply"))->text(),
                 QString::fromUtf8("Áp dụng"));
        QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("overlay-error"))->text(),
                 QString::fromUtf8("Nhập nhãn và khoảng thời gian hợp lệ."));
        // Every text of the dialog and its pictures has a Vietnamese entry.
        for (const char* key :
             {"Title", "Logo", "Image", "Name", "Horizontal", "Vertical", "Size", "Cancel", "Apply",
              "Enter a label and a valid time range.", "Shorten the title to four lines.",
              "Could not create the overlay.", "Could not open this overlay image."}) {
            // The English text is the lookup key, so changing a text's wording without its entry
            // fails here, with the missing key as the message.
            QVERIFY2(EditorStrings::englishToVietnamese().contains(QString::fromLatin1(key)), key);
        }
    }
};

// Lets a shared test program run this suite along with others. The tests create widgets and no
// application object is made here, so the caller must have a QApplication already. The result is 0
// when all tests pass.
int runOverlayDialogTests(int argc, char** argv) {
    OverlayDialogTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "overlay_dialog_tests.moc"
