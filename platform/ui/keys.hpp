#pragma once
// Keys a window handles as desktop users expect them.

class QKeyEvent;
class QWidget;

namespace qwyn::ui {

// Return (or Enter) presses window's focused button, as Space does: buttons outside a dialog take
// only Space. True when it did.
bool PressFocusedButton(QWidget* window, const QKeyEvent* event);

}  // namespace qwyn::ui
