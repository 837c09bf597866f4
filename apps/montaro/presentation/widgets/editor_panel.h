#pragma once
// The building blocks of the editor screen: the rounded panel with its header, the start-up
// splash, the preview stage with its canvas, and the area that places the preview beside the
// two sidebar cards.

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "presentation/widgets/editor_icons.h"

class QHBoxLayout;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace montaro {

class EditorText;

// A rounded frame with a 40 px header (icon, title, a row of action buttons), a divider, the
// body and, when given, a footer under another divider.
class EditorPanel : public QWidget {
    Q_OBJECT

  public:
    EditorPanel(EditorIcon icon, QString titleKey, QWidget* parent = nullptr);

    void setBody(QWidget* body);
    void setFooter(QWidget* footer);
    void addAction(QWidget* action);
    QWidget* actions() const { return _actions; }
    QWidget* header() const { return _header; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void _restyle();
    void fitActions();

    EditorIcon _icon;
    QWidget* _header;
    QLabel* _iconLabel;
    EditorText* _title;
    QScrollArea* _actionsScroll;
    QWidget* _actions;
    QHBoxLayout* _actionsLayout;
    QVBoxLayout* _layout;
    QWidget* _body = nullptr;
    QWidget* _footerDivider = nullptr;
};

// The splash shown while the editor starts: the brand mark and the app's name.
class StartupScreen : public QWidget {
    Q_OBJECT

  public:
    explicit StartupScreen(QWidget* parent = nullptr);
};

// The still preview frame, fitted inside the canvas. A click on it is reported.
class FrameView : public QWidget {
    Q_OBJECT

  public:
    explicit FrameView(QWidget* parent = nullptr);
    void setImage(std::optional<QImage> image);
    const std::optional<QImage>& image() const { return _image; }

  signals:
    void clicked();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    std::optional<QImage> _image;
};

// What lies on the picture while a transition runs at the playhead; it lets pointers through.
class TransitionOverlay : public QWidget {
    Q_OBJECT

  public:
    explicit TransitionOverlay(QWidget* parent = nullptr);
    // Paints `picture` over the whole box; an empty one shows nothing.
    void setPicture(std::function<void(QPainter&, const QRectF&)> picture);
    bool showing() const { return static_cast<bool>(_picture); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::function<void(QPainter&, const QRectF&)> _picture;
};

// The box of the export's aspect (16:9 or 9:16) on black, centred in the preview body. It holds
// the picture; the overlay boxes lie over it in the stage, so their handles reach past its edge.
class PreviewCanvas : public QWidget {
    Q_OBJECT

  public:
    explicit PreviewCanvas(QWidget* parent = nullptr);
    FrameView* frameView() const { return _frame; }
    TransitionOverlay* transitionLayer() const { return _transition; }
    // The playback picture of a new play. It lies under the still frame until revealVideoView,
    // so the still frame stays until the first moving picture replaces it.
    void setVideoView(QWidget* view);
    void revealVideoView();
    QWidget* videoView() const { return _video; }
    // Playback stopped. With `keepPicture` its view stays over the still frame, showing the
    // last moving picture, until releaseStoppedView or the next play's reveal; else it goes.
    void stopVideoView(bool keepPicture);
    void releaseStoppedView();
    QWidget* stoppedView() const { return _stopped; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void _stack();

    FrameView* _frame;
    QPointer<QWidget> _video;
    bool _revealed = false;
    QPointer<QWidget> _stopped;
    TransitionOverlay* _transition;
};

// The preview panel's body: centres the canvas at the largest box of the aspect that fits, and
// tells when the canvas moved so the overlay boxes can follow.
class PreviewStage : public QWidget {
    Q_OBJECT

  public:
    explicit PreviewStage(QWidget* parent = nullptr);

    PreviewCanvas* canvas() const { return _canvas; }
    void setPortrait(bool portrait);
    bool portrait() const { return _portrait; }
    void setCanvasVisible(bool visible);
    // The canvas's rectangle in the stage's coordinates.
    QRect canvasRect() const;

  signals:
    void canvasMoved(QRect rect);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void _place();

    PreviewCanvas* _canvas;
    bool _portrait = false;
};

// Places the drafts card, the project actions card and the preview panel: a column under
// 780 px of width, else a row with both cards clamp(0.2 * width, 184, 232) wide.
class PreviewArea : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kCompactWidth = 780;

    PreviewArea(QWidget* drafts, QWidget* actions, QWidget* preview, QWidget* parent = nullptr);
    bool compact() const { return width() < kCompactWidth; }
    // Places the three again, for a card whose height changed without a resize.
    void refit() { _place(); }

  signals:
    void compactChanged(bool compact);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void _place();

    QWidget* _drafts;
    QWidget* _actions;
    QWidget* _preview;
    std::optional<bool> _compact;
};

}  // namespace montaro

namespace montaro {

// A flat rounded card of the sidebar (drafts, project actions).
class SidebarCard : public QWidget {
    Q_OBJECT

  public:
    explicit SidebarCard(QWidget* parent = nullptr) : QWidget(parent) {}

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace montaro
