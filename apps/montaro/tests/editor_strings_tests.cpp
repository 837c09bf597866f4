/*
 * Checks the English and Vietnamese text tables, the lookups that EditorStrings builds on them,
 * and the format of media times. Some tests read the raw arrays for order, punctuation and
 * coverage of the engine's messages. Others go through EditorStrings, either with a locale given
 * directly or through a widget tree on which a locale was provided. The tests that run on rows
 * come in pairs, where the slot ending in _data fills the rows and its partner runs once for each.
 * runEditorStringsTests lets a caller run the whole set with its own arguments.
 */
#include <QSet>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <limits>

#include "engine_messages.h"
#include "presentation/widgets/editor_strings.h"

using namespace montaro;

class EditorStringsTests : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // A new text changes these counts, so the sums in the comments have to be kept in step: 305 +
    // 1 + 9 + 1 + 3 + 2 + 10 = 331.
    void tablesKeepTheirOrderAndSize() {
        // 305 listed + 1 engine text + 9 names of timeline elements + the overlay dialog's time
        // range + 3 of the unsaved exit dialog + the position slider's name and value + 10 words
        // of the file panels.
        QCOMPARE(kEnglishToVietnamese.size(), std::size_t{331});
        // 48 listed + the support dialog's text for an installation without contacts.
        QCOMPARE(kVietnameseToEnglish.size(), std::size_t{49});
        // No key is listed twice.
        QCOMPARE(EditorStrings::englishToVietnamese().size(), 331);
        // The lookup holds one entry per key, so a key listed twice would make it smaller than its
        // array.
        QCOMPARE(EditorStrings::vietnameseToEnglish().size(), 49);

        // Fixed positions catch a row that was inserted, dropped or moved even when the total
        // still fits. Index 304 is the last of the 305 listed rows and 305 the first of those
        // added after them; in the other table, 47 is the last of the 48 listed.
        QCOMPARE(QString::fromUtf8(kEnglishToVietnamese.front().key),
                 QStringLiteral("Use one HDR format for all clips in this Android export."));
        QCOMPARE(QString::fromUtf8(kEnglishToVietnamese[4].key), QStringLiteral("Project"));
        QCOMPARE(QString::fromUtf8(kEnglishToVietnamese[165].key),
                 QString::fromUtf8(kEngineLoadFailure));
        QCOMPARE(QString::fromUtf8(kEnglishToVietnamese[304].key), QStringLiteral("Tutorial"));
        QCOMPARE(QString::fromUtf8(kEnglishToVietnamese[305].key),
                 QStringLiteral("Could not reopen the source video."));
        QCOMPARE(QString::fromUtf8(kVietnameseToEnglish.front().key), QStringLiteral("Cài đặt"));
        QCOMPARE(QString::fromUtf8(kVietnameseToEnglish[47].key),
                 QStringLiteral("Không xoá được bản nháp."));
    }

    // A key in both tables would be at once a text to translate and a finished translation, and a
    // lookup could not tell which is meant.
    void noKeyInBothTables() {
        const auto& a = EditorStrings::englishToVietnamese();
        for (const QString& key : EditorStrings::vietnameseToEnglish().keys()) {
            QVERIFY2(!a.contains(key), qPrintable(key));
        }
    }

    // Guards the form of each translation, not its meaning. The raw key is passed as the message,
    // so a failure names its row.
    void translationsAreWholeTexts() {
        for (const auto& entry : kEnglishToVietnamese) {
            const QString key = QString::fromUtf8(entry.key);
            const QString text = QString::fromUtf8(entry.text);
            QVERIFY2(!text.isEmpty() && text == text.trimmed(), entry.key);
            // A sentence stays a sentence, a progress text keeps its ellipsis.
            QVERIFY2(key.endsWith('.') == text.endsWith('.'), entry.key);
            // U+2026 is a single character and not a full stop, so the check above does not see
            // it. "Restoring workspace…" passes there as false == false and here as true == true.
            QVERIFY2(key.endsWith(QChar(0x2026)) == text.endsWith(QChar(0x2026)), entry.key);
        }
    }

    void tellingRows_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        // The key doubles as the row's name, so a failed row can be found by its text.
        const auto a = [](const char* key, const char* text) {
            QTest::newRow(key) << QString::fromUtf8(key) << QString::fromUtf8(text);
        };
        a("Open", "Mở");
        a("Choose folder", "Chọn thư mục");
        a("Timeline", "Dòng thời gian");
        a("Import video", "Thêm video");
        a("Cut", "Cắt thẳng");
        a("Remove", "Xóa");
        a("No frame at this position.", "Không có khung hình tại vị trí này.");
        // Two keys may share one translation, as here with the row above, so the English table
        // cannot simply be turned round to get back from Vietnamese.
        a("No frame available at this position.", "Không có khung hình tại vị trí này.");
        a("Export complete", "Đã xuất video xong");
        a("Export cancelled", "Đã huỷ xuất video");
        a("The media operation could not be completed.",
          "Không hoàn tất được thao tác xử lý video.");
        a("The timeline operation could not be completed.",
          "Không hoàn tất được thao tác timeline.");
        a("Invalid Montaro project.", "File dự án Montaro không hợp lệ.");
        a("Invalid export bitrate.", "Dung lượng mục tiêu nằm ngoài phạm vi mã hóa.");
        a("Workspace storage is unavailable.", "Không truy cập được bộ nhớ dự án.");
        a("Restoring workspace…", "Đang khôi phục phiên chỉnh sửa…");
        a("Tutorial", "Hướng dẫn");
        a("Audio volume must be between 0 and 500%.", "Âm lượng phải nằm trong khoảng 0 đến 500%.");
        a(kEngineLoadFailure, "Không tải được bộ xử lý video của Montaro.");
        // The word of a new marker's default name ("Dấu mốc 3") and of the marker dialog.
        a("Marker", "Dấu mốc");
    }

    void tellingRows() {
        QFETCH(QString, key);
        QFETCH(QString, text);
        QCOMPARE(EditorStrings(QStringLiteral("vi")).text(key), text);
        // The English side needs no table entry: an English key comes back unchanged.
        QCOMPARE(EditorStrings(QStringLiteral("en")).text(key), key);
    }

    // An engine message added to kEngineMessages without a row in the English table fails here,
    // and the failure prints that message.
    void everyEngineMessageIsTranslated() {
        const auto& a = EditorStrings::englishToVietnamese();
        for (const char* message : kEngineMessages) {
            QVERIFY2(a.contains(QString::fromUtf8(message)), message);
        }
    }

    void text_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        const auto row = [](const char* name, const char* locale, const char* key,
                            const char* expected) {
            QTest::newRow(name) << QString::fromUtf8(locale) << QString::fromUtf8(key)
                                << QString::fromUtf8(expected);
        };
        row("vi Cancel", "vi", "Cancel", "Huỷ");
        // A key that is already Vietnamese stays as it is under "vi", while "en" turns it into
        // English in the next row. Callers may therefore pass keys of either language.
        row("vi Huỷ", "vi", "Huỷ", "Huỷ");
        row("en Huỷ", "en", "Huỷ", "Cancel");
        row("en Cancel", "en", "Cancel", "Cancel");
        // A key in neither table comes back unchanged in both languages; text() does not replace
        // it with a general sentence as error() does.
        row("vi unknown", "vi", "Zalo", "Zalo");
        row("en unknown", "en", "Zalo", "Zalo");
        // Just the language part of the locale counts, whether the region follows an underscore or
        // a hyphen.
        row("vi with region", "vi_VN", "Cancel", "Huỷ");
        row("vi with tag", "vi-VN", "Cancel", "Huỷ");
        row("en with region", "en_GB", "Lưu nháp", "Save draft");
        row("other language, English key", "fr_FR", "Cancel", "Cancel");
        // For a language other than the two, keys stay as written in both directions: "Huỷ" does
        // not fall back to "Cancel".
        row("other language, Vietnamese key", "de", "Huỷ", "Huỷ");
    }

    void text() {
        QFETCH(QString, locale);
        QFETCH(QString, key);
        // QTEST compares with the "expected" column of the current row, so that column needs no
        // QFETCH.
        QTEST(EditorStrings(locale).text(key), "expected");
    }

    void error_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");
        const auto row = [](const char* name, const char* locale, const char* message,
                            const char* expected) {
            QTest::newRow(name) << QString::fromUtf8(locale) << QString::fromUtf8(message)
                                << QString::fromUtf8(expected);
        };
        // Unlike text(), error() does not let an unknown message through: the raw text gives way
        // to the general sentence in the locale's language.
        row("unknown in English", "en", "errno 5: EIO",
            "The media operation could not be completed.");
        row("unknown in Vietnamese", "vi", "errno 5: EIO",
            "Không hoàn tất được thao tác xử lý video.");
        // A Vietnamese key is a known message too, so it is translated into English instead of
        // being replaced by the general sentence.
        row("draft failure in English", "en", "Không lưu được bản nháp.",
            "Could not save the draft.");
        row("draft failure in Vietnamese", "vi", "Không lưu được bản nháp.",
            "Không lưu được bản nháp.");
        row("engine text in English", "en", "Trim must keep at least 34 ms within the source.",
            "Trim must keep at least 34 ms within the source.");
        row("engine text in Vietnamese", "vi", "Trim must keep at least 34 ms within the source.",
            "Đoạn cắt phải giữ lại ít nhất 34 ms trong video nguồn.");
        row("engine load failure", "vi", kEngineLoadFailure,
            "Không tải được bộ xử lý video của Montaro.");
        // Looking like words is not enough to be shown: this text also ends as the general
        // sentence.
        row("journal text without full stop", "en", "Workspace journal lock failed",
            "The media operation could not be completed.");
        // A clip's number and name filled in; the name is the user's and may look like anything.
        row("clip that could not be played, in English", "en",
            "Could not play clip 3: a. b %2.mp4.", "Could not play clip 3: a. b %2.mp4.");
        // Just the fixed words change. The name's own "%2", full stops and spaces have to come
        // through untouched, so filling in the number and the name must not treat the name as a
        // pattern.
        row("clip that could not be played, in Vietnamese", "vi",
            "Could not play clip 3: a. b %2.mp4.", "Không phát được clip 3: a. b %2.mp4.");
    }

    void error() {
        QFETCH(QString, locale);
        QFETCH(QString, message);
        QTEST(EditorStrings(locale).error(message), "expected");
    }

    void lookupFollowsTheWidgetTree() {
        // The root is on the stack and owns the child and both texts through Qt's parent links, so
        // nothing here is deleted by hand.
        QWidget root;
        auto* layout = new QVBoxLayout(&root);
        auto* child = new QWidget(&root);
        layout->addWidget(child);
        auto* cancel = new EditorText(QStringLiteral("Cancel"), child);
        auto* warning = new EditorText(QStringLiteral("Không lưu được bản nháp."), child,
                                       std::nullopt, Qt::AlignRight, true);
        QCOMPARE(warning->alignment(), Qt::AlignRight);

        // Nothing provided: keys show as they are.
        QCOMPARE(EditorStrings::text(child, QStringLiteral("Cancel")), QStringLiteral("Cancel"));
        // Without a provided locale the answer is "not Vietnamese", and an unknown error still
        // gets the general sentence, in English.
        QVERIFY(!EditorStrings::isVietnamese(child));
        QCOMPARE(EditorStrings::error(child, QStringLiteral("raw")),
                 QStringLiteral("The media operation could not be completed."));

        // The locale is set after the texts were built, and they must have changed by the time
        // provide() returns; no event loop runs in between.
        EditorStrings::provide(&root, QStringLiteral("vi"));
        QVERIFY(EditorStrings::isVietnamese(child));
        QCOMPARE(cancel->text(), QStringLiteral("Huỷ"));
        QCOMPARE(warning->text(), QStringLiteral("Không lưu được bản nháp."));

        // Providing again on the same widget replaces the earlier locale, and the texts follow in
        // the other direction too.
        EditorStrings::provide(&root, QStringLiteral("en"));
        QVERIFY(!EditorStrings::isVietnamese(cancel));
        QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
        QCOMPARE(warning->text(), QStringLiteral("Could not save the draft."));
        // The expected colour depends on the background, so the test holds under a light or a dark
        // system palette: lightness below 128 calls for the pale orange, otherwise the dark one.
        QCOMPARE(warning->palette().color(QPalette::WindowText).name(),
                 warning->palette().color(QPalette::Window).lightness() < 128
                     ? QStringLiteral("#ffae6f")
                     : QStringLiteral("#a3480a"));

        // A text moved under another window speaks that window's language.
        QWidget other;
        EditorStrings::provide(&other, QStringLiteral("vi"));
        // The new parent also takes ownership. The second window is destroyed before the root and
        // deletes this text, which the root no longer lists as a child.
        cancel->setParent(&other);
        QCOMPARE(cancel->text(), QStringLiteral("Huỷ"));
    }

    void formatMediaTime_data() {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("expected");
        // Times round to the nearest second, and a half goes up: 499 ms gives 0 s, 500 ms gives 1
        // s.
        QTest::newRow("zero") << 0LL << "0:00";
        QTest::newRow("just below half") << 499LL << "0:00";
        QTest::newRow("half rounds up") << 500LL << "0:01";
        QTest::newRow("59,499") << 59499LL << "0:59";
        // Rounding comes before the split into minutes: 59,500 ms becomes 60 s and then 1:00, not
        // 0:60.
        QTest::newRow("59,500") << 59500LL << "1:00";
        QTest::newRow("61,000") << 61000LL << "1:01";
        // Minutes run on past 59, with no field for hours.
        QTest::newRow("an hour") << 3600000LL << "60:00";
        // 9223372036854775807 ms rounds up to 9223372036854776 s, which is 153722867280912 minutes
        // and 56 seconds. Adding 500 before the division would overflow here.
        QTest::newRow("int64 max") << std::numeric_limits<qint64>::max() << "153722867280912:56";
    }

    void formatMediaTime() {
        QFETCH(qint64, ms);
        // The namespace is spelled out because this slot has the same name and would hide the free
        // function.
        QTEST(montaro::formatMediaTime(ms), "expected");
    }
};

// Returns what qExec returns: 0 when every test passed, otherwise nonzero.
int runEditorStringsTests(int argc, char** argv) {
    EditorStringsTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "editor_strings_tests.moc"
