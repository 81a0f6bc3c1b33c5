/*
 * Computes WCAG 2 relative luminance and contrast, finds a shade of a given hue that reaches a
 * contrast minimum against a set of backgrounds, and keeps a widget's or a tab's text colour at
 * such a shade. Each Keep function attaches a PaletteFollower, parented to the widget so it is
 * deleted with it, which reruns the colouring on every palette change.
 */
#include "platform/ui/contrast.hpp"

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTabBar>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <functional>

namespace qwyn::ui {

namespace {

// Converts an sRGB channel in 0..1 to linear light, which the luminance weights below apply to.
double Linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

double Luminance(const QColor& c) {
    return 0.2126 * Linear(c.redF()) + 0.7152 * Linear(c.greenF()) + 0.0722 * Linear(c.blueF());
}

bool ReadsOnAll(const QColor& c, const std::vector<QColor>& backgrounds, double minimum) {
    return std::all_of(backgrounds.begin(), backgrounds.end(),
                       [&](const QColor& b) { return ContrastRatio(c, b) >= minimum; });
}

// Runs apply now and on every palette change of the watched widget. A change it makes itself
// comes back as one more change, which finds the colour already right and changes nothing.
class PaletteFollower : public QObject {
public:
    PaletteFollower(QWidget* widget, std::function<void()> apply) : QObject(widget), apply_(std::move(apply)) {
        widget->installEventFilter(this);
        apply_();
    }
    bool eventFilter(QObject*, QEvent* event) override {
        // applying_ stops the palette change sent by apply_'s own setPalette from rerunning apply_
        // inside itself; returning false lets the widget still handle the event.
        if (event->type() == QEvent::PaletteChange && !applying_) {
            applying_ = true;
            apply_();
            applying_ = false;
        }
        return false;
    }

private:
    std::function<void()> apply_;
    bool applying_ = false;
};

}  // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
    const double la = Luminance(a), lb = Luminance(b);
    // The 0.05 offsets keep the ratio finite: black on white gives (1 + 0.05) / (0 + 0.05) = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor ReadableShade(const QColor& hue, const std::vector<QColor>& backgrounds, double minimum) {
    if (backgrounds.empty() || ReadsOnAll(hue, backgrounds, minimum)) return hue;
    double mean = 0;
    for (const QColor& b : backgrounds) mean += Luminance(b);
    mean /= static_cast<double>(backgrounds.size());
    // Away from the backgrounds: lighter on dark ones (below the middle grey's luminance).
    const bool lighter = mean < 0.18;
    const QColor hsl = hue.toHsl();
    const float h = hsl.hslHueF(), s = hsl.hslSaturationF();
    for (float l = hsl.lightnessF();;) {
        // Lightness moves in steps of 0.01 and is clamped, so the loop ends within about 100
        // steps; at pure black or white the shade is returned even if it still falls short.
        l = lighter ? std::min(1.0f, l + 0.01f) : std::max(0.0f, l - 0.01f);
        const QColor shade = QColor::fromHslF(h, s, l).toRgb();
        if (ReadsOnAll(shade, backgrounds, minimum) || l <= 0.0f || l >= 1.0f) return shade;
    }
}

void KeepReadableText(QWidget* widget, const QColor& hue, QPalette::ColorRole text,
                      std::vector<QPalette::ColorRole> backgrounds) {
    new PaletteFollower(widget, [w = QPointer<QWidget>(widget), hue, text, backgrounds] {
        if (!w) return;
        std::vector<QColor> behind;
        for (QPalette::ColorRole r : backgrounds) behind.push_back(w->palette().color(r));
        const QColor shade = ReadableShade(hue, behind);
        // Skips setPalette when the widget's palette already sets this shade explicitly for the
        // role, so a follow-up palette change ends here without another change.
        if (w->palette().color(text) == shade && w->palette().isBrushSet(QPalette::Active, text)) return;
        QPalette pal = w->palette();
        pal.setColor(text, shade);
        w->setPalette(pal);
    });
}

void KeepReadableTabText(QTabBar* bar, int index, const QColor& hue) {
    new PaletteFollower(bar, [b = QPointer<QTabBar>(bar), index, hue] {
        if (!b) return;
        const QColor shade =
            ReadableShade(hue, {b->palette().color(QPalette::Window), b->palette().color(QPalette::Button)});
        if (b->tabTextColor(index) != shade) b->setTabTextColor(index, shade);
    });
}

}  // namespace qwyn::ui
