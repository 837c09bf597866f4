#pragma once

#include <QAbstractButton>
#include <QAccessible>
#include <QPoint>
#include <QString>
#include <QTest>
#include <optional>

namespace montaro::testing {

// Presses `button` the way `way` names: "mouse" (a click at `at`, the button's middle when
// none), "Space" (the key, with the focus on the button), or otherwise the accessibility action
// of that name, as an assistive tool sends it.
inline void pressAs(QAbstractButton* button, const QString& way, std::optional<QPoint> at = {}) {
    if (way == QLatin1String("mouse")) {
        QTest::mouseClick(button, Qt::LeftButton, {}, at.value_or(QPoint()));
    } else if (way == QLatin1String("Space")) {
        button->setFocus();
        QTest::keyClick(button, Qt::Key_Space);
    } else {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(button);
        QVERIFY(face != nullptr && face->actionInterface() != nullptr);
        QVERIFY(face->actionInterface()->actionNames().contains(way));
        face->actionInterface()->doAction(way);
    }
}

}  // namespace montaro::testing
