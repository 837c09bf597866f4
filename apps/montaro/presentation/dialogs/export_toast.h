#pragma once

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QString>
#include <functional>

#include <QCoro/QCoroTask>

namespace montaro {

// The floating notices of one window, stacked at its bottom centre above the content.
class NoticeArea : public QObject {
    Q_OBJECT

  public:
    static constexpr int kDefaultDurationMs = 4000;

    // The area of `context`'s window, made on first use (none without a context).
    static NoticeArea* of(QWidget* context);

    QWidget* window() const { return _window; }
    QList<QWidget*> notices() const;

    // Shows `notice` (taken over) for `durationMs`, then removes it.
    void show(QWidget* notice, int durationMs = kDefaultDurationMs);
    // A plain one-line notice of the text key `key`.
    QWidget* showMessage(const QString& key, bool error = false,
                         int durationMs = kDefaultDurationMs);
    void remove(QWidget* notice);
    void clear();

    // The width a notice takes in a window of `windowWidth`.
    static int noticeWidth(int windowWidth);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    explicit NoticeArea(QWidget* window);
    void _layout();

    QWidget* _window;
    QList<QPointer<QWidget>> _notices;
};

using RevealFile = std::function<QCoro::Task<void>(QString)>;

// The notice that announces a finished export; a click shows the file in the file manager.
class ExportToast : public QFrame {
    Q_OBJECT

  public:
    static constexpr int kDurationMs = 30000;

    ExportToast(QString path, RevealFile revealFile, NoticeArea* area);

    const QString& path() const { return _path; }
    QString fileName() const;
    // What a click does: hide the notice and reveal the file. Only the first activation
    // reveals; the notice is gone after it.
    void activate();

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void _renderTexts();

    QString _path;
    RevealFile _revealFile;
    QPointer<NoticeArea> _area;
    bool _activated = false;
};

// Replaces any notice of `context`'s window by the export receipt of `path`.
ExportToast* showExportToast(QWidget* context, const QString& path, RevealFile revealFile);

}  // namespace montaro
