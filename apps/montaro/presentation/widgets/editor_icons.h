#pragma once
// Small line icons of the editor, drawn with QPainter so they follow the theme's colours.

#include <QColor>
#include <QIcon>
#include <QPixmap>

class QSvgRenderer;

namespace montaro {

enum class EditorIcon {
    timeline,
    video,
    title,
    logo,
    image,
    marker,
    addVideo,
    audioTrack,
    plus,
    remove,
    aspect,
    play,
    pause,
    trim,
    split,
    moveLeft,
    moveRight,
    volume,
    loop,
    link,
    edit,
    appearance,
    language,
    tutorial,
    support,
    chevron,
    call,
    openProject,
    saveProject,
    settings,
    draftInfo,
    continueEditing,
    share,
};

// The icon in `color`; enabled and disabled looks share the drawing, the disabled one faded.
QIcon editorIcon(EditorIcon icon, const QColor& color, int size = 16);

// The brand mark, drawn from the app's own picture at `size` (device-independent pixels).
QPixmap brandMark(const QSize& size, qreal devicePixelRatio = 1.0);

}  // namespace montaro
