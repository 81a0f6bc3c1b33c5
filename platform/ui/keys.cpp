/*
 * Turns Return or Enter into a click on a window's focused button.
 */
#include "platform/ui/keys.hpp"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QWidget>

namespace qwyn::ui {

bool PressFocusedButton(QWidget* window, const QKeyEvent* event) {
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) return false;
    auto* button = qobject_cast<QAbstractButton*>(window->focusWidget());
    // A disabled button, or focus on anything but a button, leaves the key unhandled.
    if (!button || !button->isEnabled()) return false;
    button->animateClick();
    return true;
}

}  // namespace qwyn::ui
