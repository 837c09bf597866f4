/*
 * Paints a rounded button with an icon and a label entirely by itself, without the style's
 * drawing. Colours are looked up from the widget's palette at each paint, so no theme state is
 * kept. The label comes from EditorStrings and is renewed on language and parent changes. The size
 * hints and the painting use the same padding, icon and gap constants and have to stay in
 * agreement.
 */
#include "presentation/widgets/export_button.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <algorithm>

#include "presentation/widgets/editor_icons.h"
#include "presentation/widgets/editor_strings.h"
#include "presentation/widgets/editor_theme.h"

namespace montaro {

ExportButton::ExportButton(QWidget* parent) : QPushButton(parent) {
    setObjectName(QStringLiteral("sidebar-export"));
    setMinimumHeight(44);
    // Repaints the button when the pointer enters or leaves; paintEvent reads underMouse() for the
    // fill.
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _renderText();
}

QSize ExportButton::sizeHint() const {
    const int textWidth = fontMetrics().horizontalAdvance(text());
    const int height = std::max(44, fontMetrics().height() + 2 * kPadding);
    // With a label 70 px wide the hint is 20 + 18 + 8 + 70 = 116. The height grows past 44 once
    // the font is taller than 24 px.
    return {2 * kPadding + kIconSize + kGap + textWidth, height};
}

QSize ExportButton::minimumSizeHint() const {
    // Room for the icon and its padding, 38 px, so a narrow layout may squeeze the label away.
    return {2 * kPadding + kIconSize, 44};
}

void ExportButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    const QEvent::Type type = event->type();
    // The language is found through the parents, so a new parent can change the label.
    if (type == QEvent::LanguageChange || type == QEvent::ParentChange) _renderText();
}

void ExportButton::paintEvent(QPaintEvent*) {
    const ColorScheme& scheme = colorScheme(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = scheme.primary;
    QColor ink = scheme.onPrimary;
    // The order matters: a pressed button is usually under the pointer too, so the pressed state
    // is asked before hover, and disabled before both.
    if (!isEnabled()) {
        fill = scheme.onSurface;
        fill.setAlphaF(0.12);
        ink = scheme.onSurface;
        ink.setAlphaF(0.38);
    } else if (isDown()) {
        fill = fill.darker(115);
    } else if (underMouse()) {
        fill = fill.lighter(110);
    }
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(box, 10, 10);
    if (hasFocus()) {
        painter.setPen(QPen(scheme.onSurface, 2));
        painter.setBrush(Qt::NoBrush);
        // The pen is 2 px wide and centred on its path, so moving in by 1 keeps the ring inside
        // the fill. The radius shrinks by the same 1.
        painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), 9, 9);
    }

    // Icon and label centred together; the label gives way first.
    const int room = width() - 2 * kPadding - kIconSize - kGap;
    const QString label = fontMetrics().elidedText(text(), Qt::ElideRight, std::max(0, room));
    const int contentWidth = kIconSize + kGap + fontMetrics().horizontalAdvance(label);
    // At a width of 120 the label has 74 px. One of 50 px makes the content 76 wide and starts it
    // at 22; the padding is the lower limit.
    const int left = std::max(kPadding, (width() - contentWidth) / 2);
    const QPixmap icon = editorIcon(EditorIcon::share, ink, kIconSize)
                             .pixmap(QSize(kIconSize, kIconSize), devicePixelRatioF());
    painter.drawPixmap(QPoint(left, (height() - kIconSize) / 2), icon);
    painter.setPen(ink);
    painter.drawText(QRect(left + kIconSize + kGap, 0, width() - left - kIconSize - kGap, height()),
                     Qt::AlignVCenter | Qt::AlignLeft, label);
}

void ExportButton::_renderText() {
    // The key is Vietnamese, so English comes from the Vietnamese-to-English table.
    const QString shown = EditorStrings::text(this, QStringLiteral("Xuất video"));
    if (text() != shown) {
        setText(shown);
        updateGeometry();
    }
    update();
}

}  // namespace montaro
