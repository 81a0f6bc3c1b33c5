#pragma once
// Text colours that read in any theme. A screen gives a hue (blue for values, navy for headings);
// the shade used is the nearest one of that hue that reaches WCAG's 4.5:1 against what the text
// is drawn on, so the light palette keeps the screen's colours and a dark one gets lighter shades.

#include <QColor>
#include <QPalette>

#include <vector>

class QTabBar;
class QWidget;

namespace qwyn::ui {

// WCAG 2 contrast ratio of two opaque colours: 1 (the same) to 21 (black on white).
double ContrastRatio(const QColor& a, const QColor& b);

// The text contrast WCAG asks for.
inline constexpr double kReadableContrast = 4.5;

// hue itself where it reaches minimum against every background; else the nearest shade of it (same
// hue and saturation, lighter on dark backgrounds, darker on light ones) that does.
QColor ReadableShade(const QColor& hue, const std::vector<QColor>& backgrounds, double minimum = kReadableContrast);

// Gives widget's text role a readable shade of hue against its palette's background roles, and
// again whenever its palette changes (a new theme).
void KeepReadableText(QWidget* widget, const QColor& hue, QPalette::ColorRole text = QPalette::WindowText,
                      std::vector<QPalette::ColorRole> backgrounds = {QPalette::Window});

// The same for the text of one tab: tabs are drawn on the Window and Button colours.
void KeepReadableTabText(QTabBar* bar, int index, const QColor& hue);

}  // namespace qwyn::ui
