#pragma once
// Colour values as the host stores them, the list of named colours the drop-downs offer, and the
// colour drop-down itself.

#include <QComboBox>
#include <QIcon>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qwyn::ui {

// A Windows colour value: red in the lowest byte, then green, then blue. System colours are
// 0xFF0000nn (nn the system colour's index) and read as negative 32-bit integers.
using ColorValue = std::int32_t;
// What the drop-down holds while no colour is selected.
inline constexpr ColorValue kNoColor = 0x0FFFFFFF;

struct ColorEntry {
    std::string name;
    ColorValue value;
};

// The groups the list is made of, each in its own order.
const std::vector<ColorEntry>& SystemColors();
const std::vector<ColorEntry>& StandardColors();
const std::vector<ColorEntry>& CustomColors();
const std::vector<ColorEntry>& GreyScale();

// System, standard and custom colours and the grey scale, an entry taken only when neither its
// name (ignoring case) nor its value is listed before it; sorted by RGB value.
const std::vector<ColorEntry>& ColorList();

// The colour shown for a value, system colours resolved to their standard look: 0x00BBGGRR.
std::uint32_t ColorToRGB(ColorValue v);
QColor ToQColor(ColorValue v);
// The list's name of a value, or "$00BBGGRR" for a colour that has none.
std::string ColorName(ColorValue v);
// A name of the list (ignoring case), "$hex" or a decimal number.
std::optional<ColorValue> ColorFromText(std::string_view text);
// A small filled square with a frame, for lists and grid cells.
QIcon ColorSwatch(ColorValue v);

// The colour drop-down: every entry of ColorList with its swatch and name.
class ColorCombo : public QComboBox {
    Q_OBJECT
public:
    explicit ColorCombo(QWidget* parent = nullptr);

    // Typing opens the list (and finds the typed name in it).
    void SetOpenOnType(bool on) { openOnType_ = on; }
    bool OpenOnType() const { return openOnType_; }

    // kNoColor while nothing is selected.
    ColorValue SelectedColor() const;
    // A value that is not in the list is shown under its "$00BBGGRR" name.
    void SetSelectedColor(ColorValue v);

    void showPopup() override;

signals:
    // The user picked a colour in the list (emitted before CloseUp).
    void ColorChosen(qwyn::ui::ColorValue value);
    // The list closed; select tells whether a colour was picked.
    void CloseUp(bool select);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ListClosed(bool select);

    bool openOnType_ = false;
    bool popupOpen_ = false;
    int extraIndex_ = -1;  // the entry of a value outside the list
    QObject* popupWindow_ = nullptr;
};

}  // namespace qwyn::ui
