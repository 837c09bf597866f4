/*
 * Exercises the volume, export and overlay dialogs, the export toast and the transition previews,
 * both by driving real widgets and by calling the calculations behind them. A dialog test opens
 * the dialog over a parent window, finds fields by object name and buttons by shown text, types or
 * presses, and takes the answer from the task that opening returned. That answer arrives through
 * the event loop, so the tests wait for the task to be ready before reading it. Slots ending in
 * `_data` fill the table for the slot of the same name, which runs once per row. Widget tests
 * build their own window, which owns the dialogs and notices opened over it.
 */
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPromise>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QVariantAnimation>
#include <climits>
#include <cmath>
#include <stdexcept>

#include <QCoro/QCoroTask>

#include "presentation/dialogs/audio_volume_dialog.h"
#include "presentation/widgets/editor_strings.h"
#include "presentation/dialogs/export_options_dialog.h"
#include "presentation/dialogs/export_toast.h"
#include "presentation/dialogs/timeline_overlay_dialog.h"
#include "presentation/preview/transition_example.h"
#include "tests/press_ways.h"

using namespace montaro;

// Qt Test stores table values by metatype, so a type used in addColumn and QFETCH has to be known
// to the metatype system. The macro must stand at global scope, which is why these lines come
// before the anonymous namespace.
Q_DECLARE_METATYPE(ExportCompression)
Q_DECLARE_METATYPE(std::optional<std::int64_t>)
Q_DECLARE_METATYPE(std::optional<std::uint64_t>)

namespace {

// The value of a dialog task that has completed (its answer arrives through a queued signal).
template <typename T>
T answerOf(QCoro::Task<T>& task) {
    // Moving from the task uses it up, so take an answer once and make any isReady() check before
    // this call. The tests wait with QTRY_VERIFY first, because waitFor has no time limit and
    // would hang on a dialog that never answers.
    return QCoro::waitFor(std::move(task));
}

// Matches the whole shown text, so the caller must pass it in the language the dialog currently
// speaks. The first match wins, and null means that no button under `root` shows the text; some
// tests use that null as their check.
QPushButton* buttonWithText(QWidget* root, const QString& text) {
    for (auto* button : root->findChildren<QPushButton*>()) {
        if (button->text() == text) return button;
    }
    return nullptr;
}

// The default size is the 300 x 400 box that the transition tests render into, so a picture fills
// the box without scaling or cropping.
QImage filled(QColor colour, QSize size = QSize(300, 400)) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    return image;
}

// Compares channel by channel, with the tolerance included: at 3, a red of 252 passes for 255 and
// 251 does not. Alpha counts too, so a half-transparent pixel is not taken for an opaque one of
// the same colour.
bool near(QColor actual, QColor expected, int tolerance = 3) {
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance &&
           std::abs(actual.alpha() - expected.alpha()) <= tolerance;
}

// Pure red and pure blue share no channel, so the red and blue of a rendered pixel tell directly
// how much of each picture it holds.
const QColor kOut = Qt::red;
const QColor kIn = Qt::blue;

}  // namespace

// Qt Test finds the private slots through the meta-object and runs them as tests, pairing each
// with its `_data` slot where there is one. The Q_OBJECT class lives in a .cpp file, so the
// generated .moc must be included at the end of this file.
class DialogTests : public QObject {
    Q_OBJECT

  private slots:
    // --- Audio volume

    void volumeStartsClamped_data() {
        // `volume` is what the caller passes in and `shown` is what the dialog must display and
        // answer. 650 comes back as 500 and -5 as 0, so an out-of-range start leaves the dialog
        // valid and ready to apply.
        QTest::addColumn<int>("volume");
        QTest::addColumn<int>("shown");
        QTest::newRow("above the bound") << 650 << 500;
        QTest::newRow("negative") << -5 << 0;
        QTest::newRow("inside") << 120 << 120;
    }
    void volumeStartsClamped() {
        QFETCH(int, volume);
        QFETCH(int, shown);
        QWidget window;
        // The dialog already exists when the call returns, as a child of the window, so it can be
        // looked up at once. The task stays pending until the dialog closes.
        auto task = AudioVolumeDialog::ask(&window, volume);
        auto* dialog = window.findChild<AudioVolumeDialog*>();
        QVERIFY(dialog);
        QVERIFY(dialog->isModal());
        // The parent window is not shown here. A dialog is a window of its own, so it can be
        // visible all the same.
        QVERIFY(dialog->isVisible());
        auto* input = dialog->findChild<QLineEdit*>("audio-volume-input");
        auto* slider = dialog->findChild<QSlider*>("audio-menu-volume");
        QVERIFY(input && slider);
        QCOMPARE(input->text(), QString::number(shown));
        QCOMPARE(slider->value(), shown);
        QCOMPARE(slider->maximum(), 500);
        QCOMPARE(slider->accessibleDescription(), QString::number(shown) + "%");
        QCOMPARE(dialog->width(), 360);
        QTest::mouseClick(buttonWithText(dialog, "Apply volume"), Qt::LeftButton);
        QTRY_VERIFY(task.isReady());
        QCOMPARE(answerOf(task), std::optional<int>(shown));
    }

    // Typed text: what shows, what the slider and chips do, and what Apply answers.
    void volumeTyping_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("slider");
        QTest::addColumn<QString>("checkedChip");
        // `slider` is the last valid value passed on the way, since the text is typed one key at a
        // time. "501" goes through 5 and 50, both valid, and then 501, which is refused, so the
        // slider stays at 50. For a cleared field nothing valid follows the opening 120, so 120
        // stays.
        QTest::newRow("above the range") << "501" << false << 50 << "";
        QTest::newRow("cleared") << "" << false << 120 << "";
        QTest::newRow("zero") << "0" << true << 0 << "";
        QTest::newRow("a chip's value") << "300" << true << 300 << "300%";
        QTest::newRow("the bound") << "500" << true << 500 << "500%";
        // The field keeps "075" as typed while its value is read as the number 75.
        QTest::newRow("leading zero") << "075" << true << 75 << "";
        // The slider stops at 99: 9 and 99 are in range, and from 999 on each further digit leaves
        // the text out of range. The row also covers a number too large for an int.
        QTest::newRow("far too many digits") << "99999999999999" << false << 99 << "";
    }
    void volumeTyping() {
        QFETCH(QString, typed);
        QFETCH(bool, valid);
        QFETCH(int, slider);
        QFETCH(QString, checkedChip);
        QWidget window;
        auto task = AudioVolumeDialog::ask(&window, 120);
        auto* dialog = window.findChild<AudioVolumeDialog*>();
        auto* input = dialog->findChild<QLineEdit*>("audio-volume-input");
        input->selectAll();
        // The selection is deleted explicitly because keyClicks with an empty string types
        // nothing, and the "cleared" row would otherwise keep its opening 120.
        QTest::keyClick(input, Qt::Key_Backspace);
        QTest::keyClicks(input, typed);
        QCOMPARE(input->text(), typed);  // the typed text is kept as typed
        QCOMPARE(dialog->isValid(), valid);
        QCOMPARE(dialog->findChild<QSlider*>("audio-menu-volume")->value(), slider);
        auto* message = dialog->findChild<QLabel*>("_rangeMessage");
        QCOMPARE(message->isVisible(), !valid);
        QCOMPARE(message->text(), QString("Audio volume must be between 0 and 500%."));
        // Checks the five chips, not just the expected one, so a chip left checked from an earlier
        // value fails the test. With an empty `checkedChip` no text matches, and all five must be
        // unchecked.
        for (int chip = 100; chip <= 500; chip += 100) {
            const QString text = QString::number(chip) + "%";
            QCOMPARE(buttonWithText(dialog, text)->isChecked(), text == checkedChip);
        }
        auto* apply = buttonWithText(dialog, "Apply volume");
        QCOMPARE(apply->isEnabled(), valid);

        // Enter applies only a valid volume.
        QTest::keyClick(input, Qt::Key_Return);
        // Lets a queued answer arrive before the checks below. Without this step, "still open and
        // not ready" would hold even if Return had wrongly closed the dialog.
        QCoreApplication::processEvents();
        if (!valid) {
            QVERIFY(dialog->isVisible());
            QVERIFY(!task.isReady());
            // Cancelling an invalid dialog must still work and answers none. It also finishes the
            // task before the window goes out of scope.
            QTest::mouseClick(buttonWithText(dialog, "Cancel"), Qt::LeftButton);
            QTRY_VERIFY(task.isReady());
            QCOMPARE(answerOf(task), std::nullopt);
            return;
        }
        QTRY_VERIFY(task.isReady());
        // For a valid row the slider's value is the typed number, so the same column serves as the
        // expected answer: "075" answers 75.
        QCOMPARE(answerOf(task), std::optional<int>(slider));
    }

    void volumeSliderAndChips() {
        QWidget window;
        auto task = AudioVolumeDialog::ask(&window, 100);
        auto* dialog = window.findChild<AudioVolumeDialog*>();
        auto* input = dialog->findChild<QLineEdit*>("audio-volume-input");
        auto* slider = dialog->findChild<QSlider*>("audio-menu-volume");
        QVERIFY(buttonWithText(dialog, "100%")->isChecked());

        // Moves the cursor to the end without selecting, so the next key is appended to "100"
        // instead of replacing it.
        input->end(false);
        QTest::keyClicks(input, "0");  // "1000": out of range
        QVERIFY(!dialog->isValid());
        // Moving the slider while the text is invalid must replace the text, clear the message and
        // make the dialog valid, so the way out of a bad entry is not only through the keyboard.
        slider->setValue(237);
        QCOMPARE(input->text(), QString("237"));
        // The cursor lands after the last digit of "237", so further typing appends to the new
        // value.
        QCOMPARE(input->cursorPosition(), 3);
        QVERIFY(dialog->isValid());
        QVERIFY(!dialog->findChild<QLabel*>("_rangeMessage")->isVisible());
        QCOMPARE(slider->accessibleDescription(), QString("237%"));

        // A chip makes an invalid field valid again with its value.
        input->selectAll();
        // 7 and 77 are valid and move the slider on the way; only the third digit makes the field
        // invalid. The chip must therefore override both a bad text and a slider that stands at
        // 77.
        QTest::keyClicks(input, "777");
        QVERIFY(!dialog->isValid());
        QTest::mouseClick(buttonWithText(dialog, "300%"), Qt::LeftButton);
        QCOMPARE(input->text(), QString("300"));
        QCOMPARE(slider->value(), 300);
        QVERIFY(dialog->isValid());
        QVERIFY(buttonWithText(dialog, "300%")->isChecked());
        QVERIFY(!buttonWithText(dialog, "100%")->isChecked());
        QTest::mouseClick(buttonWithText(dialog, "Apply volume"), Qt::LeftButton);
        QTRY_VERIFY(task.isReady());
        QCOMPARE(answerOf(task), std::optional<int>(300));
    }

    void volumeChipAppliesHoweverItIsPressed_data() {
        QTest::addColumn<QString>("way");
        QTest::newRow("mouse") << QStringLiteral("mouse");
        QTest::newRow("Space key") << QStringLiteral("Space");
        // What a screen reader sends for a button that stays down.
        QTest::newRow("accessibility action") << QAccessibleActionInterface::toggleAction();
    }

    // A chip sets its volume however it is pressed; pressed again, it keeps it.
    void volumeChipAppliesHoweverItIsPressed() {
        QFETCH(QString, way);
        QWidget window;
        auto task = AudioVolumeDialog::ask(&window, 120);
        auto* dialog = window.findChild<AudioVolumeDialog*>();
        auto* input = dialog->findChild<QLineEdit*>("audio-volume-input");
        auto* slider = dialog->findChild<QSlider*>("audio-menu-volume");
        QPushButton* chip = buttonWithText(dialog, "300%");
        QVERIFY(input && slider && chip);
        // The second pass presses a chip that is already checked. A plain checkable button would
        // be switched off by that, so this pass proves that the chip stays down and the volume
        // stays at 300.
        for (int time = 0; time < 2; ++time) {
            montaro::testing::pressAs(chip, way);
            // Waits instead of comparing at once, so the check does not depend on each way of
            // pressing taking effect synchronously.
            QTRY_COMPARE(input->text(), QString("300"));
            QCOMPARE(slider->value(), 300);
            QVERIFY(chip->isChecked());
        }
        QTest::mouseClick(buttonWithText(dialog, "Apply volume"), Qt::LeftButton);
        QTRY_VERIFY(task.isReady());
        QCOMPARE(answerOf(task), std::optional<int>(300));
    }

    void volumeDismissedYieldsNone() {
        QWidget window;
        auto task = AudioVolumeDialog::ask(&window, 250);
        auto* dialog = window.findChild<AudioVolumeDialog*>();
        // Escape is sent to the dialog itself, not to a field. The answer is none, not the 250 it
        // opened with, so a caller can tell a dismissal from applying an unchanged volume.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTRY_VERIFY(task.isReady());
        QCOMPARE(answerOf(task), std::nullopt);
    }

    void returnPressesTheFocusedButton_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("answer");  // -1: none
        QTest::newRow("Cancel") << "Cancel" << -1;
        QTest::newRow("Apply volume") << "Apply volume" << 250;
    }

    // Return presses the button that has the focus, as Space does.
    void returnPressesTheFocusedButton() {
        QFETCH(QString, button);
        QFETCH(int, answer);
        QWidget window;
        auto task = AudioVolumeDialog::ask(&window, 250);
        auto* dialog = window.findChild<AudioVolumeDialog*>();
        QAbstractButton* focused = buttonWithText(dialog, button);
        QVERIFY(focused);
        focused->setFocus();
        // Asks the dialog for its own focus widget, which is known even when the dialog is not the
        // active window. The test then does not depend on the platform giving it the keyboard.
        QCOMPARE(dialog->focusWidget(), focused);
        QTest::keyClick(focused, Qt::Key_Return);
        QTRY_VERIFY(task.isReady());
        // -1 can stand for "none" because a volume is at least 0. The Cancel row shows that Return
        // follows the focus and does not fall through to applying the volume.
        QCOMPARE(answerOf(task), answer < 0 ? std::nullopt : std::optional<int>(answer));
    }

    void volumeSpeaksVietnamese() {
        QWidget window;
        EditorStrings::provide(&window, "vi");
        // Built directly, without a task, because only the texts and the state matter. It is
        // declared after the window so that it is destroyed first; in the other order the window
        // would delete a child that lives on the stack. The opening 600 is held at 500, which the
        // last check reads back.
        AudioVolumeDialog dialog(600, 500, &window);
        QCOMPARE(dialog.windowTitle(), QString("Âm lượng âm thanh"));
        QVERIFY(buttonWithText(&dialog, "Áp dụng âm lượng"));
        QVERIFY(buttonWithText(&dialog, "Huỷ"));
        QCOMPARE(dialog.findChild<QLabel*>("_rangeMessage")->text(),
                 QString("Âm lượng phải nằm trong khoảng 0 đến 500%."));
        // Switching back re-renders the texts and keeps the state.
        EditorStrings::provide(&window, "en");
        QCOMPARE(dialog.windowTitle(), QString("Audio volume"));
        QVERIFY(buttonWithText(&dialog, "Apply volume"));
        QCOMPARE(dialog.volume(), 500);
    }

    // --- Export options

    void balancedBitrate_data() {
        QTest::addColumn<int>("side");
        QTest::addColumn<int>("bitrate");
        // The unclamped values are products: 1920 x 1080 x 5 = 10368000, and 1088 x 612 x 5 =
        // 3329280 for a side of 1080. The other rows pin the bounds of 1000000 and 10400000,
        // including a side of 0 and INT_MAX, where a product kept in an int would overflow.
        QTest::newRow("1080p") << 1920 << 10368000;
        QTest::newRow("4K clamped") << 3840 << 10400000;
        QTest::newRow("480 clamped") << 480 << 1000000;
        QTest::newRow("portrait 1080") << 1080 << 3329280;
        QTest::newRow("one pixel") << 1 << 1000000;
        QTest::newRow("no size") << 0 << 1000000;
        QTest::newRow("huge side") << INT_MAX << 10400000;
    }
    void balancedBitrate() {
        QFETCH(int, side);
        QFETCH(int, bitrate);
        QCOMPARE(balancedExportBitrate(side), bitrate);
    }

    void compressionBitrate_data() {
        QTest::addColumn<ExportCompression>("compression");
        QTest::addColumn<std::int64_t>("durationMs");
        QTest::addColumn<std::optional<std::uint64_t>>("target");
        QTest::addColumn<std::optional<std::int64_t>>("bitrate");
        QTest::addColumn<bool>("valid");
        using C = ExportCompression;
        using T = std::optional<std::uint64_t>;
        using B = std::optional<std::int64_t>;
        const std::int64_t minute = 60000;
        // The three fixed choices scale the balanced bitrate and ignore the target: 10368000 x
        // 0.65 = 6739200 for the smaller file and 10368000 x 1.5 = 15552000 for the higher
        // quality.
        QTest::newRow("balanced") << C::balanced << minute << T{} << B(10368000) << true;
        QTest::newRow("smaller") << C::smallerFile << minute << T{} << B(6739200) << true;
        QTest::newRow("higher") << C::higherQuality << minute << T{} << B(15552000) << true;
        // Without a target there is no bitrate at all, which differs from a bad one: the views
        // below show no message for it, though it is just as invalid.
        QTest::newRow("target not typed") << C::targetFileSize << minute << T{} << B{} << false;
        // A target is spread over the duration and 192000 bit/s are taken off: 50 MB is 400000000
        // bits, over 60 s that is 6666666.67, and less 192000 it is 6474666 after rounding down. A
        // megabyte is 1000000 bytes here.
        QTest::newRow("50 MB in a minute")
            << C::targetFileSize << minute << T(50) << B(6474666) << true;
        // The result may be negative and is rounded down, not towards zero: 8000000 bits over 600
        // s is 13333.33, less 192000 is -178666.67, hence -178667. It is returned unclamped, and
        // the validity check refuses it.
        QTest::newRow("1 MB in ten minutes")
            << C::targetFileSize << std::int64_t{600000} << T(1) << B(-178667) << false;
        // Spread over 3600000 s, this target would give an ordinary bitrate of about 2 million.
        // The row therefore proves that the target has a limit of its own, and that exceeding it
        // is answered with 80000001, one above the highest valid bitrate.
        QTest::newRow("target above the limit")
            << C::targetFileSize << std::int64_t{3600000000} << T(1000001) << B(80000001) << false;
        // The limit itself is accepted: 8000000000000 bits over 360000 s is 22222222.2, less
        // 192000 is 22030222.
        QTest::newRow("target at the limit over a long film")
            << C::targetFileSize << std::int64_t{360000000} << T(1000000) << B(22030222) << true;
        // The largest 64-bit target must be caught before it is multiplied into bits, where it
        // would wrap round and could look like a usable bitrate.
        QTest::newRow("too many digits")
            << C::targetFileSize << minute << T(UINT64_MAX) << B(80000001) << false;
        // With no duration there is nothing to divide by, so this case also answers the invalid
        // 80000001.
        QTest::newRow("no duration")
            << C::targetFileSize << std::int64_t{0} << T(50) << B(80000001) << false;
        // 16000000 bits over 80 s is 200000, and less 192000 that leaves 8000: positive, yet below
        // the lowest valid bitrate of 100000.
        QTest::newRow("below the minimum")
            << C::targetFileSize << std::int64_t{80000} << T(2) << B(8000) << false;
    }
    void compressionBitrate() {
        QFETCH(ExportCompression, compression);
        QFETCH(std::int64_t, durationMs);
        QFETCH(std::optional<std::uint64_t>, target);
        QFETCH(std::optional<std::int64_t>, bitrate);
        QFETCH(bool, valid);
        const auto actual = exportBitrate(compression, 10368000, durationMs, target);
        QCOMPARE(actual, bitrate);
        QCOMPARE(isValidExportBitrate(actual), valid);
    }

    // What the export dialog shows for a state, without widgets: it opens on "Balanced" with
    // no target, and each choice decides the target field, the estimate, the message and
    // "Choose destination".
    void exportView_data() {
        QTest::addColumn<int>("balanced");
        QTest::addColumn<std::int64_t>("durationMs");
        QTest::addColumn<ExportCompression>("compression");  // balanced: the initial state
        QTest::addColumn<std::optional<std::uint64_t>>("target");
        QTest::addColumn<bool>("targetShown");
        QTest::addColumn<QString>("estimate");  // null: the estimate box is hidden
        QTest::addColumn<bool>("message");
        QTest::addColumn<bool>("canChoose");
        using C = ExportCompression;
        using T = std::optional<std::uint64_t>;
        const std::int64_t minute = 60000;
        // The estimate adds the 192000 bit/s back: (10368000 + 192000) x 60 s / 8 = 79200000
        // bytes, shown as 79.2 MB. The smaller file gives 51984000 bytes, so 52.0 MB, and the
        // higher quality 118080000, so 118.1 MB.
        QTest::newRow("opens balanced") << 10368000 << minute << C::balanced << T{} << false
                                        << "≈ 79.2 MB" << false << true;
        // An unusable balanced bitrate hides the estimate and blocks the choice but shows no
        // message, because the message speaks of the target size and here no target is involved.
        QTest::newRow("opens on a bitrate below the minimum")
            << 50000 << minute << C::balanced << T{} << false << QString() << false << false;
        QTest::newRow("opens on a bitrate above the maximum")
            << 90000000 << minute << C::balanced << T{} << false << QString() << false << false;
        QTest::newRow("smaller file") << 10368000 << minute << C::smallerFile << T{} << false
                                      << "≈ 52.0 MB" << false << true;
        QTest::newRow("target not typed")
            << 10368000 << minute << C::targetFileSize << T{} << true << QString() << false
            << false;
        QTest::newRow("target typed") << 10368000 << minute << C::targetFileSize << T(50) << true
                                      << "≈ 50.0 MB" << false << true;
        // 1 MB over ten minutes works out at -178667 bit/s. Unlike the untyped target above, there
        // is a number to complain about, so the message shows.
        QTest::newRow("target too small")
            << 10368000 << std::int64_t{600000} << C::targetFileSize << T(1) << true << QString()
            << true << false;
        // The typed 1 MB stays in the state but must not affect the other choices: the estimate is
        // that of the higher quality, with no message.
        QTest::newRow("target kept while another choice shows")
            << 10368000 << minute << C::higherQuality << T(1) << false << "≈ 118.1 MB" << false
            << true;
    }
    void exportView() {
        QFETCH(int, balanced);
        QFETCH(std::int64_t, durationMs);
        QFETCH(ExportCompression, compression);
        QFETCH(std::optional<std::uint64_t>, target);
        QFETCH(bool, targetShown);
        QFETCH(QString, estimate);
        QFETCH(bool, message);
        QFETCH(bool, canChoose);

        ExportOptionsState state = initialExportOptionsState(balanced, durationMs);
        // Compares the whole state, so a field that starts with another value is caught even where
        // the view would not show it.
        QVERIFY(state == (ExportOptionsState{balanced, durationMs, ExportCompression::balanced,
                                             std::nullopt}));
        state.compression = compression;
        state.targetMb = target;
        const ExportOptionsView view = exportOptionsView(state);
        QCOMPARE(view.targetShown, targetShown);
        // A null estimate in the table means that the view holds no estimate. The test is on null,
        // not on empty, so a view answering an empty text would fail.
        QCOMPARE(view.estimate, estimate.isNull() ? std::nullopt : std::optional(estimate));
        QCOMPARE(view.bitrateMessageShown, message);
        QCOMPARE(view.canChoose, canChoose);
        // Only rows that describe the opening state can be compared with a freshly opened dialog.
        // The first three rows reach the widgets; the others were made by changing the state by
        // hand.
        if (compression != ExportCompression::balanced || target) return;

        // The dialog opens showing that view.
        QWidget window;
        ExportOptionsDialog dialog(balanced, durationMs, QStringLiteral("Film"), &window);
        // The parent is shown first, then the dialog, because isVisible() on a field is true only
        // once its dialog is shown.
        window.show();
        dialog.show();
        QCOMPARE(dialog.findChild<QWidget*>("export-target-size")->isVisible(), targetShown);
        auto* shown = dialog.findChild<QLabel*>("export-estimated-size");
        QCOMPARE(shown->isVisible(), !estimate.isNull());
        if (!estimate.isNull()) QCOMPARE(shown->text(), estimate);
        QCOMPARE(dialog.findChild<QWidget*>("_exportBitrateMessage")->isVisible(), message);
        QCOMPARE(buttonWithText(&dialog, "Choose destination")->isEnabled(), canChoose);
    }

    void bitrateBounds() {
        // Both ends are inclusive: 100000 and 80000000 pass, and one step beyond either fails. A
        // missing bitrate is invalid as well, so callers need no separate check for it.
        QVERIFY(!isValidExportBitrate(99999));
        QVERIFY(isValidExportBitrate(100000));
        QVERIFY(isValidExportBitrate(80000000));
        QVERIFY(!isValidExportBitrate(80000001));
        QVERIFY(!isValidExportBitrate(std::nullopt));
        // The target's rounding down is not seen here: (6474666 + 192000) x 60 / 8 = 49999995
        // bytes, which shows as the 50.0 MB that was asked for.
        QCOMPARE(estimatedExportSize(6474666, 60000), QString("≈ 50.0 MB"));
        QCOMPARE(estimatedExportSize(10368000, 90000), QString("≈ 118.8 MB"));
    }

    void exportName_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("problem");
        const QString invalid = "Enter a valid filename.";
        const QString tooLong = "The filename is too long.";
        // The outer spaces go first, then one ".mp4" in any letter case: "  Holiday.MP4 " becomes
        // "Holiday.MP4" and then "Holiday". An empty problem means that the name is accepted.
        QTest::newRow("spaces and upper-case ending") << "  Holiday.MP4 "
                                                      << "Holiday"
                                                      << "";
        // Spaces are trimmed again once the ending is gone; otherwise the name would be "Clip "
        // with a space at its end.
        QTest::newRow("space before the ending") << "Clip .mp4"
                                                 << "Clip"
                                                 << "";
        // Only one ending is removed, so a name that really contains ".mp4" keeps it.
        QTest::newRow("one ending only") << "a.mp4.mp4"
                                         << "a.mp4"
                                         << "";
        QTest::newRow("ending alone") << ".mp4"
                                      << "" << invalid;
        QTest::newRow("blank") << " \t "
                               << "" << invalid;
        QTest::newRow("slash") << "a/b"
                               << "a/b" << invalid;
        QTest::newRow("colon") << "a:b"
                               << "a:b" << invalid;
        QTest::newRow("pipe") << "a|b"
                              << "a|b" << invalid;
        QTest::newRow("ends with a stop") << "name."
                                          << "name." << invalid;
        QTest::newRow("starts with a stop") << ".name"
                                            << ".name" << invalid;
        // The literal is split after \x01 because a hex escape takes in every hex digit that
        // follows, and "b" is one: "\x01b" would be a single character.
        QTest::newRow("control character") << "a\x01"
                                              "b"
                                           << "a\x01"
                                              "b"
                                           << invalid;
        // Built from a QChar because U+0085 as a raw byte in a char literal would not be valid
        // UTF-8. Control characters above ASCII are refused like those below the space.
        QTest::newRow("C1 control")
            << QString("a") + QChar(0x85) + "b" << QString("a") + QChar(0x85) + "b" << invalid;
        QTest::newRow("150 letters") << QString(150, 'a') << QString(150, 'a') << "";
        QTest::newRow("151 letters") << QString(151, 'a') << QString(151, 'a') << tooLong;
        // U+0103 takes two bytes in UTF-8, and the limit counts bytes, not letters: 50 letters are
        // 100 bytes and pass, 76 letters are 152 and fail, though 76 plain letters would fit
        // within the 150.
        QTest::newRow("50 two-byte letters")
            << QString(50, QChar(0x0103)) << QString(50, QChar(0x0103)) << "";
        QTest::newRow("76 two-byte letters")
            << QString(76, QChar(0x0103)) << QString(76, QChar(0x0103)) << tooLong;
        QTest::newRow("Vietnamese name") << "Phim Hè.mp4"
                                         << "Phim Hè"
                                         << "";
    }
    void exportName() {
        QFETCH(QString, typed);
        QFETCH(QString, name);
        QFETCH(QString, problem);
        QCOMPARE(exportFilename(typed), name);
        // The problem is looked up for the cleaned name, as exportFilenameProblem expects. No
        // problem becomes a null string, which compares equal to the empty text in the table.
        QCOMPARE(exportFilenameProblem(name).value_or(QString()), problem);
    }

    // The dialog's answer for a choice, a typed target and a typed name.
    void exportDialog_data() {
        // `choice` is the index in the compression box: 0 balanced, 1 smaller, 2 higher quality, 3
        // target size. An empty `target` or `typedName` means that the field is left alone, and
        // `answers` tells whether Return may close the dialog.
        QTest::addColumn<int>("choice");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("typedName");
        QTest::addColumn<bool>("answers");
        QTest::addColumn<int>("bitrate");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("estimate");
        QTest::newRow("balanced, name kept") << 0 << ""
                                             << "" << true << 10368000 << "Montaro Export"
                                             << "≈ 79.2 MB";
        QTest::newRow("smaller, name normalised")
            << 1 << ""
            << "  Holiday.MP4 " << true << 6739200 << "Holiday"
            << "≈ 52.0 MB";
        QTest::newRow("higher") << 2 << ""
                                << "" << true << 15552000 << "Montaro Export"
                                << "≈ 118.1 MB";
        QTest::newRow("target 50 MB") << 3 << "50"
                                      << "" << true << 6474666 << "Montaro Export"
                                      << "≈ 50.0 MB";
        QTest::newRow("target not typed") << 3 << ""
                                          << "" << false << 0 << ""
                                          << "";
        // The dialog runs for 60 s here, so 1 MB gives 133333.33 - 192000, which rounds down to
        // -58667 and is refused.
        QTest::newRow("target too small") << 3 << "1"
                                          << "" << false << 0 << ""
                                          << "";
        // The bitrate is fine and only the name is wrong, so the estimate still shows although the
        // dialog gives no answer.
        QTest::newRow("bad name") << 0 << ""
                                  << "a/b" << false << 0 << ""
                                  << "≈ 79.2 MB";
    }
    void exportDialog() {
        QFETCH(int, choice);
        QFETCH(QString, target);
        QFETCH(QString, typedName);
        QFETCH(bool, answers);
        QFETCH(int, bitrate);
        QFETCH(QString, name);
        QFETCH(QString, estimate);
        QWidget window;
        auto task = showExportOptions(&window, 10368000, 60000, "Montaro Export");
        auto* dialog = window.findChild<ExportOptionsDialog*>();
        QVERIFY(dialog && dialog->isModal() && dialog->isVisible());
        QCOMPARE(dialog->width(), 420);
        QCOMPARE(dialog->windowTitle(), QString("Export video"));
        auto* nameField = dialog->findChild<QLineEdit*>("_exportName");
        QCOMPARE(nameField->text(), QString("Montaro Export"));
        auto* targetField = dialog->findChild<QLineEdit*>("export-target-size");
        auto* estimateLabel = dialog->findChild<QLabel*>("export-estimated-size");
        QVERIFY(targetField && estimateLabel);
        QVERIFY(!targetField->isVisible());

        auto* box = dialog->findChild<QComboBox*>("_exportCompression");
        QCOMPARE(box->currentText(), QString("Balanced"));
        // The target field appears only for index 3. The choice must come before typing, since the
        // field is hidden until then.
        box->setCurrentIndex(choice);
        QCOMPARE(targetField->isVisible(), choice == 3);
        if (!target.isEmpty()) QTest::keyClicks(targetField, target);
        if (!typedName.isEmpty()) {
            nameField->selectAll();
            QTest::keyClicks(nameField, typedName);
        }
        QCOMPARE(estimateLabel->isVisible(), !estimate.isEmpty());
        if (!estimate.isEmpty()) QCOMPARE(estimateLabel->text(), estimate);
        // In this table an estimate is missing exactly when the bitrate is unusable, so the column
        // stands for both. The message needs a typed target in addition: an empty field is merely
        // unfinished.
        const bool badBitrate = estimate.isEmpty();
        QCOMPARE(dialog->findChild<QLabel*>("_exportBitrateMessage")->isVisible(),
                 badBitrate && !target.isEmpty());
        auto* choose = buttonWithText(dialog, "Choose destination");
        // The button follows the bitrate alone. With the name "a/b" it stays enabled, and the name
        // is judged when the user tries to go on.
        QCOMPARE(choose->isEnabled(), !badBitrate);

        // Enter in the name field saves like the button.
        QTest::keyClick(nameField, Qt::Key_Return);
        // Gives a wrongly sent answer time to arrive, so that the checks for a still open dialog
        // mean something.
        QCoreApplication::processEvents();
        if (!answers) {
            QVERIFY(dialog->isVisible());
            QVERIFY(!task.isReady());
            // Return was refused because of the name, so its message must now be visible. From
            // here on it is updated by typing alone: 151 letters change the reason, and a good
            // name hides it.
            if (typedName == "a/b") {
                auto* message = dialog->findChild<QLabel*>("_exportNameMessage");
                QVERIFY(message->isVisible());
                QCOMPARE(message->text(), QString("Enter a valid filename."));
                // The message follows further typing once shown.
                nameField->selectAll();
                QTest::keyClicks(nameField, QString(151, 'x'));
                QCOMPARE(message->text(), QString("The filename is too long."));
                nameField->selectAll();
                QTest::keyClicks(nameField, "ok");
                QVERIFY(!message->isVisible());
            }
            QTest::mouseClick(buttonWithText(dialog, "Cancel"), Qt::LeftButton);
            QTRY_VERIFY(task.isReady());
            QCOMPARE(answerOf(task), std::nullopt);
            return;
        }
        QTRY_VERIFY(task.isReady());
        // Compares the bitrate and the name together. The name is the cleaned one, "Holiday" for "
        // Holiday.MP4 ", not the text in the field.
        QCOMPARE(answerOf(task), std::optional<ExportOptions>(ExportOptions{bitrate, name}));
    }

    void exportDialogButtonAndLanguage() {
        QWidget window;
        EditorStrings::provide(&window, "vi");
        auto task = showExportOptions(&window, 1000000, 600000, "Phim");
        auto* dialog = window.findChild<ExportOptionsDialog*>();
        QCOMPARE(dialog->windowTitle(), QString("Xuất video"));
        auto* box = dialog->findChild<QComboBox*>("_exportCompression");
        QCOMPARE(box->itemText(0), QString("Cân bằng"));
        QCOMPARE(box->itemText(3), QString("Dung lượng tệp mục tiêu"));
        box->setCurrentIndex(3);
        // 1 MB over 600 s gives a negative bitrate, which brings up the message whose translation
        // is checked next.
        QTest::keyClicks(dialog->findChild<QLineEdit*>("export-target-size"), "1");
        QCOMPARE(dialog->findChild<QLabel*>("_exportBitrateMessage")->text(),
                 QString("Dung lượng mục tiêu nằm ngoài phạm vi mã hóa."));
        // The estimate keeps its decimal point in Vietnamese too.
        box->setCurrentIndex(0);
        // Going back to balanced drops the refused target: (1000000 + 192000) x 600 / 8 = 89400000
        // bytes, shown as 89.4 MB with a point where Vietnamese would write a comma.
        QCOMPARE(dialog->findChild<QLabel*>("export-estimated-size")->text(), QString("≈ 89.4 MB"));
        QTest::mouseClick(buttonWithText(dialog, "Chọn nơi lưu"), Qt::LeftButton);
        QTRY_VERIFY(task.isReady());
        QCOMPARE(answerOf(task), std::optional<ExportOptions>(ExportOptions{1000000, "Phim"}));
    }

    // The name field and the compression box are named by their labels, in the UI's language.
    void exportFieldsSpeakTheirLabels_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("nameLabel");
        QTest::addColumn<QString>("compressionLabel");
        QTest::newRow("en") << "en" << "Export filename" << "Compression";
        QTest::newRow("vi") << "vi" << EditorStrings(QStringLiteral("vi")).text("Export filename")
                            << EditorStrings(QStringLiteral("vi")).text("Compression");
    }
    void exportFieldsSpeakTheirLabels() {
        QFETCH(QString, language);
        QFETCH(QString, nameLabel);
        QFETCH(QString, compressionLabel);
        // Guards the table itself. If the lookup gave back the English text, the "vi" row would
        // compare English with English and prove nothing.
        QVERIFY(language == "en" || nameLabel != "Export filename");
        QWidget window;
        EditorStrings::provide(&window, language);
        ExportOptionsDialog dialog(1000000, 60000, "Holiday", &window);
        QAccessibleInterface* name = QAccessible::queryAccessibleInterface(
            dialog.findChild<QLineEdit*>("_exportName"));
        // Name and value are separate for a screen reader: the label must be the name, and the
        // typed text must stay the value.
        QCOMPARE(name->text(QAccessible::Name), nameLabel);
        QCOMPARE(name->text(QAccessible::Value), QString("Holiday"));
        // A combo box is named by the label it is the buddy of; it shows its choice as value.
        QAccessibleInterface* box = QAccessible::queryAccessibleInterface(
            dialog.findChild<QComboBox*>("_exportCompression"));
        QStringList labels;
        for (const auto& [label, relation] : box->relations(QAccessible::Label)) {
            labels << label->text(QAccessible::Name);
        }
        // Compares the whole list, so a missing label and a second one both fail.
        QCOMPARE(labels, QStringList{compressionLabel});
        QCOMPARE(box->text(QAccessible::Value),
                 EditorStrings(language).text(QStringLiteral("Balanced")));
    }

    // The volume field and slider say what they are, in the UI's language, and the slider
    // what it holds.
    void volumeControlsSpeakTheirName_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("name");
        QTest::newRow("en") << "en" << "Volume";
        QTest::newRow("vi") << "vi" << QString::fromUtf8("Âm lượng");
    }
    void volumeControlsSpeakTheirName() {
        QFETCH(QString, language);
        QFETCH(QString, name);
        QWidget window;
        EditorStrings::provide(&window, language);
        window.show();
        auto task = AudioVolumeDialog::ask(&window, 150);
        auto* dialog = window.findChild<AudioVolumeDialog*>();
        QVERIFY(dialog);
        for (const char* key : {"audio-volume-input", "audio-menu-volume"}) {
            QAccessibleInterface* control =
                QAccessible::queryAccessibleInterface(dialog->findChild<QWidget*>(key));
            QVERIFY(control);
            QCOMPARE(control->text(QAccessible::Name), name);
        }
        QCOMPARE(dialog->findChild<QSlider*>("audio-menu-volume")->accessibleDescription(),
                 QString("150%"));
        // Closing the dialog completes the task; waiting for it keeps a pending dialog from
        // outliving the check.
        dialog->reject();
        QTRY_VERIFY(task.isReady());
    }

    // The option dialogs and the overlay dialog share one frame: their fields keep the same
    // distance from the dialog's edges as its buttons, on every side.
    void optionDialogsKeepTheirMargins() {
        QWidget window;
        window.resize(800, 600);
        window.show();
        auto exporting = showExportOptions(&window, 1000000, 60000, "Montaro Export");
        auto volume = AudioVolumeDialog::ask(&window, 100);
        // This dialog is opened directly, without a task, and the window owns it. It takes part in
        // the loop below because it is a child of the same window.
        auto* overlay = new TimelineOverlayDialog(TimelineOverlayDialog::Options{}, &window);
        overlay->show();
        // findChildren returns a list made beforehand, so rejecting a dialog inside the loop does
        // not disturb the iteration. A dialog is not touched again after its reject(), since it
        // may be deleted once events run.
        for (QDialog* dialog : window.findChildren<QDialog*>()) {
            // The positions are meaningful only after the layout has run, so wait until the dialog
            // is really on screen.
            QVERIFY(QTest::qWaitForWindowExposed(dialog));
            const QRect inside = dialog->rect();
            // Starts as a null rectangle, which a union ignores; the first field therefore sets
            // the box and the others widen it.
            QRect fields;
            for (auto* field : dialog->findChildren<QWidget*>()) {
                // Hidden fields such as the error messages are left out, since their geometry may
                // not have been laid out. Sliders and plain containers do not count either,
                // because containers may reach to the dialog's edge.
                if (!field->isVisible() ||
                    !(qobject_cast<QLabel*>(field) || qobject_cast<QLineEdit*>(field) ||
                      qobject_cast<QComboBox*>(field) || qobject_cast<QPushButton*>(field))) {
                    continue;
                }
                fields |= QRect(field->mapTo(dialog, QPoint(0, 0)), field->size());
            }
            const QString where = dialog->metaObject()->className() + QString(": ") +
                                  QString("%1,%2 %3x%4 in %5x%6")
                                      .arg(fields.x())
                                      .arg(fields.y())
                                      .arg(fields.width())
                                      .arg(fields.height())
                                      .arg(inside.width())
                                      .arg(inside.height());
            // At least 20 pixels at the sides and 16 at top and bottom. QRect's right() and
            // bottom() name the last pixel inside, but both sides of each subtraction do so, and
            // the difference is the true gap.
            QVERIFY2(fields.left() >= 20 && fields.top() >= 16, qPrintable(where));
            QVERIFY2(inside.right() - fields.right() >= 20, qPrintable(where));
            QVERIFY2(inside.bottom() - fields.bottom() >= 16, qPrintable(where));
            dialog->reject();
        }
        QTRY_VERIFY(exporting.isReady() && volume.isReady());
    }

    // --- Export toast

    void toastShowsAndReplaces() {
        QWidget window;
        window.resize(800, 600);
        window.show();
        EditorStrings::provide(&window, "vi");
        QStringList revealed;
        // The co_return makes the lambda a coroutine, as the toast expects one that returns a
        // task. The path is taken by value, since a coroutine may outlive a reference handed to
        // it.
        auto reveal = [&revealed](QString path) -> QCoro::Task<void> {
            revealed << path;
            co_return;
        };
        auto* first = showExportToast(&window, "/home/an/Videos/First.mp4", reveal);
        auto* second = showExportToast(&window, "/home/an/Videos/Holiday.mp4", reveal);
        // The first toast is hidden as soon as the second arrives, but not yet deleted. Its
        // pointer must not be used after the next line.
        QVERIFY(!first->isVisible());
        // Deletion is only posted, so it is carried out here. Without this step the old toast
        // would still be counted among the window's children below.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(NoticeArea::of(&window)->notices(), QList<QWidget*>{second});
        auto toasts = window.findChildren<QWidget*>("export-receipt");
        QCOMPARE(toasts.size(), 1);
        QCOMPARE(toasts.front(), second);
        QVERIFY(second->isVisible());
        QCOMPARE(second->width(), 400);
        QCOMPARE(second->fileName(), QString("Holiday.mp4"));
        QCOMPARE(second->toolTip(), QString("Hiện trong trình quản lý tệp"));
        // Compares only the start, so the label may shorten a long name to fit; fileName() above
        // gives the whole one.
        QVERIFY(second->findChild<QLabel*>("_exportReceiptName")->text().startsWith("Holi"));
        bool headingShown = false;
        for (auto* label : second->findChildren<QLabel*>()) {
            headingShown = headingShown || label->text() == "Đã xuất video xong";
        }
        QVERIFY(headingShown);

        QTest::mouseClick(second, Qt::LeftButton);
        // The click hands over the full path, not the shown file name, and takes the notice away.
        QCOMPARE(revealed, QStringList{"/home/an/Videos/Holiday.mp4"});
        QVERIFY(NoticeArea::of(&window)->notices().isEmpty());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(window.findChildren<QWidget*>("export-receipt").isEmpty());
    }

    // Assistive technology finds the receipt as a button that says what it does, and presses it.
    void toastOffersAPressAction_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("action");
        QTest::newRow("en") << "en" << "Export complete: Holiday.mp4" << "Show in file manager";
        QTest::newRow("vi") << "vi" << "Đã xuất video xong: Holiday.mp4"
                            << "Hiện trong trình quản lý tệp";
    }
    void toastOffersAPressAction() {
        QFETCH(QString, language);
        QFETCH(QString, name);
        QFETCH(QString, action);
        QWidget window;
        window.resize(800, 600);
        window.show();
        EditorStrings::provide(&window, language);
        QStringList revealed;
        auto* toast = showExportToast(&window, "/home/an/Videos/Holiday.mp4",
                                      [&revealed](QString path) -> QCoro::Task<void> {
                                          revealed << path;
                                          co_return;
                                      });
        QAccessibleInterface* receipt = QAccessible::queryAccessibleInterface(toast);
        QCOMPARE(receipt->role(), QAccessible::Button);
        QCOMPARE(receipt->text(QAccessible::Name), name);
        QAccessibleActionInterface* actions = receipt->actionInterface();
        QVERIFY(actions != nullptr);
        QCOMPARE(actions->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
        // The description is meant for the user and follows the language, while the action's name
        // stays the fixed one Qt defines. A client calls the action by that name.
        QCOMPARE(actions->localizedActionDescription(QAccessibleActionInterface::pressAction()),
                 action);
        // Pressing through accessibility must do all that a click does: reveal the file once and
        // dismiss the notice.
        actions->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(revealed, QStringList{"/home/an/Videos/Holiday.mp4"});
        QVERIFY(NoticeArea::of(&window)->notices().isEmpty());
    }

    // Names from users and files are shown as text, never as markup.
    void userTextStaysText() {
        QWidget window;
        window.resize(800, 600);
        window.show();
        auto* toast = showExportToast(&window, "/home/an/<b>x<img src=y>.mp4",
                                      [](QString) -> QCoro::Task<void> { co_return; });
        auto* name = toast->findChild<QLabel*>("_exportReceiptName");
        // A QLabel left to guess its format would read "<b>" as markup and drop it from view.
        // Plain text keeps a file name readable exactly as it is on disk.
        QCOMPARE(name->textFormat(), Qt::PlainText);
        QVERIFY(name->text().startsWith("<b>"));
        // A text with no translation is shown as it stands, so it too must be kept from being read
        // as markup.
        const EditorText unknown(QStringLiteral("<b>Draft</b>"), &window);
        QCOMPARE(unknown.textFormat(), Qt::PlainText);
        QCOMPARE(unknown.text(), QStringLiteral("<b>Draft</b>"));
    }

    // However it is activated again before it is gone, the toast reveals the file once.
    void toastRevealsOnce_data() {
        // Each list holds two activations in a row. 0 can stand for a click because the keys used
        // here all have other codes.
        QTest::addColumn<QList<int>>("keys");  // 0 for a click
        QTest::newRow("enter twice") << QList<int>{Qt::Key_Return, Qt::Key_Return};
        QTest::newRow("keypad enter and space") << QList<int>{Qt::Key_Enter, Qt::Key_Space};
        QTest::newRow("enter then click") << QList<int>{Qt::Key_Return, 0};
        QTest::newRow("two clicks") << QList<int>{0, 0};
    }
    void toastRevealsOnce() {
        QFETCH(QList<int>, keys);
        QWidget window;
        window.resize(800, 600);
        window.show();
        QStringList revealed;
        auto reveal = [&revealed](QString path) -> QCoro::Task<void> {
            revealed << path;
            co_return;
        };
        auto* toast = showExportToast(&window, "/home/an/Videos/Holiday.mp4", reveal);
        toast->setFocus();
        for (const int key : keys) {
            if (key == 0) {
                const QPointF at(5, 5);
                const QPointF global = toast->mapToGlobal(at);
                QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                                  Qt::LeftButton, Qt::NoModifier);
                QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton,
                                    Qt::NoButton, Qt::NoModifier);
                // The events are sent directly, with no return to the event loop between two
                // activations. The dismissed toast is thus still alive and receives the second
                // one, which is the case under test.
                QCoreApplication::sendEvent(toast, &press);
                QCoreApplication::sendEvent(toast, &release);
            } else {
                QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
                QCoreApplication::sendEvent(toast, &press);
            }
        }
        QCOMPARE(revealed, QStringList{"/home/an/Videos/Holiday.mp4"});
        QVERIFY(NoticeArea::of(&window)->notices().isEmpty());
        // Only now may the toast be deleted; the check after it shows that it was really given up,
        // not just hidden.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(window.findChildren<QWidget*>("export-receipt").isEmpty());
    }

    void toastReportsRevealFailure() {
        QWidget window;
        window.resize(300, 200);
        window.show();
        auto reveal = [](QString) -> QCoro::Task<void> {
            // The co_return below is not reached but is needed: it makes the lambda a coroutine,
            // so the exception is kept in the task and appears when the task is awaited. A plain
            // function would throw straight at its caller.
            throw std::runtime_error("no file manager");
            co_return;
        };
        auto* toast = showExportToast(&window, "/tmp/out/Clip.mp4", reveal);
        // The window is 300 wide and the toast leaves 32 of that free, hence 268 instead of the
        // full 400.
        QCOMPARE(toast->width(), 268);
        QCOMPARE(toast->toolTip(), QString("Show in file manager"));
        toast->activate();
        QCoreApplication::processEvents();
        const auto notices = NoticeArea::of(&window)->notices();
        QCOMPARE(notices.size(), 1);
        // The toast itself is gone and one other notice has taken its place, so a failure is
        // reported without offering the same file again.
        QVERIFY(notices.front() != toast);
        bool shown = false;
        for (auto* label : notices.front()->findChildren<EditorText*>()) {
            // The text and the error look must belong to the same label; either one alone would
            // not pass.
            shown = shown || (label->text() == "Could not show the exported file in the file manager." &&
                              label->isError());
        }
        QVERIFY(shown);
    }

    void noticeWidth() {
        // The width is the window's less 32, at most 400 and at least 1: 100 gives 68, while 20
        // would give -12 and is raised to 1 so that the notice never gets a negative width.
        QCOMPARE(NoticeArea::noticeWidth(1000), 400);
        QCOMPARE(NoticeArea::noticeWidth(100), 68);
        QCOMPARE(NoticeArea::noticeWidth(20), 1);
    }

    // --- Transition visuals

    void transitionLayers_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<double>("t");
        QTest::addColumn<double>("opacity");
        QTest::addColumn<double>("scale");
        QTest::addColumn<double>("angle");
        QTest::addColumn<double>("squeeze");
        QTest::addColumn<double>("veilAlpha");
        // The columns describe the incoming picture at progress `t`. For the fades and spins its
        // opacity is simply `t`, and 1.0, 0.0 and 1.0 for scale, angle and squeeze mean an
        // untransformed picture.
        QTest::newRow("dissolve half") << "fade_black" << 0.5 << 0.5 << 1.0 << 0.0 << 1.0 << 0.0;
        // The veil starts at 0.45 and fades as the picture comes in: 0.45 x (1 - 0.2) = 0.36.
        QTest::newRow("white at 0.2") << "fade_white" << 0.2 << 0.2 << 1.0 << 0.0 << 1.0 << 0.36;
        QTest::newRow("amber at 0") << "fade_amber" << 0.0 << 0.0 << 1.0 << 0.0 << 1.0 << 0.45;
        QTest::newRow("flash at 0.5") << "flash_white" << 0.5 << 0.5 << 1.0 << 0.0 << 1.0 << 0.4;
        QTest::newRow("spin left at 0") << "spin_left" << 0.0 << 0.0 << 1.0 << 0.48 << 1.0 << 0.0;
        // The spin unwinds evenly: it starts at 0.48 and has half of that, 0.24, left at the
        // middle. Left and right differ in sign only.
        QTest::newRow("spin right half")
            << "spin_right" << 0.5 << 0.5 << 1.0 << -0.24 << 1.0 << 0.0;
        // The page is opaque from the start; its width grows instead, so the squeeze equals the
        // progress.
        QTest::newRow("page turn") << "page_turn" << 0.3 << 1.0 << 1.0 << 0.0 << 0.3 << 0.0;
        QTest::newRow("zoom in at 0")
            << "zoom_spin_in" << 0.0 << 0.0 << 1.85 << -0.85 << 1.0 << 0.0;
        QTest::newRow("zoom out at 0")
            << "zoom_spin_out" << 0.0 << 0.0 << 0.18 << -0.85 << 1.0 << 0.0;
        // Covers the step just after the start: the opacity jumps from 0 to 1, while scale and
        // angle have barely moved: 0.18 + 0.82 x 0.01 = 0.1882, and -0.85 x 0.99 = -0.8415.
        QTest::newRow("zoom out at 0.01")
            << "zoom_spin_out" << 0.01 << 1.0 << 0.1882 << -0.8415 << 1.0 << 0.0;
        QTest::newRow("iris") << "iris_open" << 0.5 << 1.0 << 1.0 << 0.0 << 1.0 << 0.0;
        QTest::newRow("unknown kind") << "wipe" << 0.7 << 0.7 << 1.0 << 0.0 << 1.0 << 0.0;
        for (const auto& kind : transitionKinds()) {
            // A cut has no layer to describe, and the test requires incomingOnly to be false, so
            // it is checked in transitionGeometry instead.
            if (QString(kind.kind) == "cut") continue;
            // Whatever the kind, the end must be the plain incoming picture: opaque, unturned,
            // full size and without a veil. A new kind in transitionKinds() is held to this
            // without a row of its own.
            QTest::addRow("%s at 1", kind.kind)
                << kind.kind << 1.0 << 1.0 << 1.0 << 0.0 << 1.0 << 0.0;
        }
    }
    void transitionLayers() {
        QFETCH(QString, kind);
        QFETCH(double, t);
        QFETCH(double, opacity);
        QFETCH(double, scale);
        QFETCH(double, angle);
        QFETCH(double, squeeze);
        QFETCH(double, veilAlpha);
        const TransitionLayer layer = transitionLayer(kind, t);
        QVERIFY(!layer.incomingOnly);
        QVERIFY(std::abs(layer.opacity - opacity) < 1e-9);
        QVERIFY2(std::abs(layer.scale - scale) < 1e-9, qPrintable(QString::number(layer.scale)));
        QVERIFY(std::abs(layer.angle - angle) < 1e-9);
        QVERIFY(std::abs(layer.horizontalScale - squeeze) < 1e-9);
        // The tolerance is wider than for the other values because QColor stores alpha as an
        // integer and cannot return 0.36 exactly.
        QVERIFY(std::abs(layer.veil.alphaF() - veilAlpha) < 0.005);
        QCOMPARE(layer.iris.has_value(), kind == "iris_open");
    }

    void transitionGeometry() {
        QVERIFY(transitionLayer("cut", 0.3).incomingOnly);
        // rgb() leaves out the veil's transparency, so this compares the tint alone.
        QCOMPARE(transitionLayer("fade_amber", 0.0).veil.rgb(), QColor(0xE8, 0x9B, 0x43).rgb());
        // Positive angles turn clockwise on screen: a point right of the centre moves down.
        const QRectF box(0, 0, 200, 100);
        const QPointF turned =
            transitionLayer("spin_left", 0.0).transform(box).map(QPointF(200, 50));
        QVERIFY(turned.y() > 50);
        // The page squeezes against its right edge.
        const QTransform page = transitionLayer("page_turn", 0.25).transform(box);
        QCOMPARE(page.map(QPointF(200, 10)), QPointF(200, 10));
        // At 0.25 the page keeps a quarter of its width, measured from the right: the left edge
        // lands at 200 - 200 x 0.25 = 150, and the right edge stays at 200.
        QCOMPARE(page.map(QPointF(0, 10)), QPointF(150, 10));
        // The iris: diameter t times the diagonal, centred.
        QCOMPARE(detail::IrisClipper(0.5).diameter(QSizeF(300, 400)), 250.0);
        QCOMPARE(detail::IrisClipper(0.5).path(QRectF(0, 0, 300, 400)).boundingRect(),
                 QRectF(25, 75, 250, 250));
    }

    void transitionEnds_data() {
        QTest::addColumn<QString>("kind");
        for (const auto& kind : transitionKinds()) QTest::newRow(kind.kind) << kind.kind;
        // A kind that is not in the list must render too, since it falls back to the plain
        // dissolve.
        QTest::newRow("unknown") << "sparkle";
    }
    void transitionEnds() {
        QFETCH(QString, kind);
        const QImage out = filled(kOut);
        const QImage in = filled(kIn);
        const QSize size(300, 400);
        const QImage start = renderTransitionVisual(kind, out, in, 0.0, size);
        const QImage end = renderTransitionVisual(kind, out, in, 1.0, size);
        // A cut shows the incoming picture from the very beginning, so its start is blue where the
        // others are still red.
        const QColor atStart = kind == "cut" ? kIn : kOut;
        // The centre and two opposite corners: the centre would betray a tiny zoomed picture at
        // the start, the corners a circle or a rotated picture that does not yet cover the box at
        // the end.
        for (const QPoint point : {QPoint(150, 200), QPoint(1, 1), QPoint(298, 398)}) {
            QVERIFY2(near(start.pixelColor(point), atStart), qPrintable(kind));
            QVERIFY2(near(end.pixelColor(point), kIn), qPrintable(kind));
        }
    }

    void transitionMiddles() {
        const QImage out = filled(kOut);
        const QImage in = filled(kIn);
        const QSize size(300, 400);
        // The veil fades with the incoming picture: blue under a white veil of 0.225, then
        // half over red.
        const QImage white = renderTransitionVisual("fade_white", out, in, 0.5, size);
        // The veil of 0.225 over blue gives about (57, 57, 255). Half of that over half of pure
        // red is (156, 29, 128). A veil laid over the finished blend at full strength would come
        // out lighter.
        QVERIFY(near(white.pixelColor(150, 200), QColor(156, 29, 128), 4));
        QCOMPARE(renderTransitionVisual("sparkle", out, in, 0.5, size),
                 renderTransitionVisual("fade_black", out, in, 0.5, size));
        // The iris on a 300 x 400 box at 0.5: a circle of diameter 250.
        const QImage iris = renderTransitionVisual("iris_open", out, in, 0.5, size);
        // The radius is 125, so 120 pixels from the centre is still inside and 130 is outside. The
        // third point checks the same radius sideways, so an ellipse fitted to the box would fail.
        QVERIFY(near(iris.pixelColor(150, 200 + 120), kIn));
        QVERIFY(near(iris.pixelColor(150, 200 + 130), kOut));
        QVERIFY(near(iris.pixelColor(150 - 120, 200), kIn));
        // Zooming out starts opaque but tiny.
        const QImage zoom = renderTransitionVisual("zoom_spin_out", out, in, 0.01, size);
        QVERIFY(near(zoom.pixelColor(150, 200), kIn));
        // At a scale of 0.1882 the picture's half diagonal is 250 x 0.1882, about 47 pixels, so a
        // point 60 away lies outside whatever the angle.
        QVERIFY(near(zoom.pixelColor(150, 200 + 60), kOut));
        // The page turn at 0.5 covers the right half only.
        const QImage page = renderTransitionVisual("page_turn", out, in, 0.5, size);
        QVERIFY(near(page.pixelColor(100, 200), kOut));
        QVERIFY(near(page.pixelColor(200, 200), kIn));
        // A cut is the incoming picture itself, whatever the progress.
        QCOMPARE(renderTransitionVisual("cut", out, in, 0.2, size).pixelColor(5, 5), kIn);
    }

    void exampleRowPlaysOnHover() {
        QWidget window;
        EditorStrings::provide(&window, "vi");
        // The incoming picture is held back by a promise, so the row can be checked while one
        // frame is there and the other is still awaited.
        QPromise<std::optional<QImage>> later;
        later.start();
        auto* row = new TransitionExample(
            "fade_black", "Cross dissolve",
            QtFuture::makeReadyFuture(std::optional<QImage>(filled(kOut, QSize(64, 36)))),
            later.future(), &window);
        QCOMPARE(row->motion(), 0.4);  // a still example
        window.show();
        auto* strip = row->findChild<QWidget*>("transition-example-fade_black");
        QVERIFY(strip);
        QCOMPARE(strip->size(), QSize(120, 34));
        bool labelled = false;
        for (auto* label : row->findChildren<QLabel*>()) {
            labelled = labelled || label->text() == "Hoà tan chéo";
        }
        QVERIFY(labelled);
        QVERIFY(row->outgoingFrame().has_value());
        QVERIFY(!row->incomingFrame().has_value());
        later.addResult(std::optional<QImage>(filled(kIn, QSize(64, 36))));
        later.finish();
        // The picture may reach the row through the event loop, so this waits instead of comparing
        // at once.
        QTRY_VERIFY(row->incomingFrame().has_value());

        // Showing the window may put the pointer over the row: start from outside.
        QEvent outside(QEvent::Leave);
        QCoreApplication::sendEvent(row, &outside);
        QCOMPARE(row->motion(), 0.4);
        auto* motion = row->findChild<QVariantAnimation*>("_motion");
        QVERIFY(motion);
        QCOMPARE(motion->duration(), 850);
        // Enter and leave are sent by hand, which keeps the test independent of where the real
        // pointer is.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QCoreApplication::sendEvent(row, &enter);
        QCOMPARE(motion->state(), QAbstractAnimation::Running);
        QCOMPARE(row->motion(), 0.0);
        // Time is set directly instead of waiting, so the result does not depend on the machine's
        // speed: 425 of 850 ms is exactly half, and the progress is even.
        motion->setCurrentTime(425);
        QCOMPARE(row->motion(), 0.5);
        motion->setCurrentTime(850);
        QCOMPARE(row->motion(), 1.0);
        QCOMPARE(motion->state(), QAbstractAnimation::Stopped);
        QCoreApplication::processEvents();
        QCOMPARE(row->motion(), 1.0);  // held at its end until the pointer leaves
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(row, &leave);
        QCOMPARE(row->motion(), 0.4);
        // grab() paints at once, without waiting for a paint event, and so runs the drawing code
        // with both pictures present.
        strip->grab();  // paints with both frames without complaint
    }

    void exampleRowWithoutFrames() {
        QWidget window;
        // Default futures that carry no picture: the row must settle for having neither frame and
        // still paint.
        auto* row = new TransitionExample("iris_open", "Iris reveal", PendingFrame(),
                                          PendingFrame(), &window);
        window.show();
        QVERIFY(!row->outgoingFrame() && !row->incomingFrame());
        const QImage painted =
            row->findChild<QWidget*>("transition-example-iris_open")->grab().toImage();
        // The point (20, 3) lies above the area searched for the symbol, so it shows the bare
        // background of the cell.
        QCOMPARE(painted.pixelColor(20, 3), QColor(Qt::black));  // a black cell
        bool symbol = false;  // the film symbol in the middle of the cell
        // Searches a 15 x 15 area for one pixel that is not black. This proves that something is
        // drawn there without fixing the symbol's exact shape or colour.
        for (int x = 12; x < 27; ++x) {
            for (int y = 10; y < 25; ++y) symbol = symbol || painted.pixelColor(x, y) != Qt::black;
        }
        QVERIFY(symbol);
    }
};

// Widgets need the QApplication, so it is made before the tests and outlives them. qExec returns
// the number of failed tests, which makes the exit code zero only when they all pass.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    DialogTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "dialog_tests.moc"
