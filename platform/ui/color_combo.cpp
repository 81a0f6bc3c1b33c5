/*
 * Builds one sorted, deduplicated list of named colours from four fixed groups and converts
 * between colour values, their display RGB, their names and typed text; ColorCombo then shows that
 * list as a drop-down. Values use the 0x00BBGGRR layout, with a top byte of 0xFF marking a system
 * colour whose low byte indexes kSystem. Every list is built once, on first use, through a
 * function-local static. The combo reports only a choice made in its open list: it tracks each
 * opening with popupOpen_, watches the popup window for Hide, and emits CloseUp once per opening.
 */
#include "platform/ui/color_combo.hpp"

#include "platform/ascii.hpp"
#include "platform/ui/text.hpp"

#include <QAbstractItemView>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>
#include <QTimer>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>

namespace qwyn::ui {

namespace {

// A value whose top byte equals this is a system colour; MakeSystem and ColorToRGB both rely on
// it.
constexpr std::uint32_t kSystemBit = 0xFF000000u;

// The system colours by index, with the look of the standard desktop scheme (0x00BBGGRR), so a
// swatch and the sort order do not depend on the desktop the screen happens to run on.
struct SystemColor {
    const char* name;
    std::uint32_t rgb;
};
// Position in this table is the system index: MakeSystem numbers the entries in order and
// ColorToRGB looks them up by the same index, so reordering entries changes what stored values
// mean.
constexpr SystemColor kSystem[] = {
    {"clScrollBar", 0xC8D0D4},        {"clBackground", 0xA56E3A},   {"clActiveCaption", 0x6A240A},
    {"clInactiveCaption", 0x808080},  {"clMenu", 0xC8D0D4},         {"clWindow", 0xFFFFFF},
    {"clWindowFrame", 0x000000},      {"clMenuText", 0x000000},     {"clWindowText", 0x000000},
    {"clCaptionText", 0xFFFFFF},      {"clActiveBorder", 0xC8D0D4}, {"clInactiveBorder", 0xC8D0D4},
    {"clAppWorkSpace", 0x808080},     {"clHighlight", 0x6A240A},    {"clHighlightText", 0xFFFFFF},
    {"clBtnFace", 0xC8D0D4},          {"clBtnShadow", 0x808080},    {"clGrayText", 0x808080},
    {"clBtnText", 0x000000},          {"clInactiveCaptionText", 0xC8D0D4}, {"clBtnHighlight", 0xFFFFFF},
    {"cl3DDkShadow", 0x404040},       {"cl3DLight", 0xC8D0D4},      {"clInfoText", 0x000000},
    {"clInfoBk", 0xE1FFFF},
};

// Reinterprets the unsigned bit pattern as the signed ColorValue, so system values such as
// 0xFF000005 come out negative.
ColorValue Signed(std::uint32_t v) { return static_cast<ColorValue>(v); }

std::vector<ColorEntry> MakeSystem() {
    std::vector<ColorEntry> out;
    std::uint32_t index = 0;
    for (const SystemColor& c : kSystem) out.push_back({c.name, Signed(kSystemBit | index++)});
    return out;
}

std::vector<ColorEntry> MakeGreyScale() {
    // Sixteen steps from black to white, named by their brightness.
    std::vector<ColorEntry> out;
    for (int step = 0; step <= 15; ++step) {
        // Step 1 gives level 0x11 and the name (100 + 7) / 15 = 7, "Grey 7%"; step 15 gives 0xFF
        // and "Grey 100%". Adding 7 rounds the percentage to the nearest whole.
        const std::uint32_t level = static_cast<std::uint32_t>(step) * 0x11;
        out.push_back({"Grey " + std::to_string((step * 100 + 7) / 15) + "%",
                       Signed(level | level << 8 | level << 16)});
    }
    return out;
}

std::vector<ColorEntry> MakeList() {
    std::vector<ColorEntry> out;
    std::set<std::string> names;
    std::set<ColorValue> values;
    // Group order decides which entry survives a clash, the earlier group winning: custom
    // "Goldenrod" is dropped because "GoldenRod" came first, and custom "Grey" because its value
    // 0xC0C0C0 is already clSilver's. Values are compared as stored, so a system colour never
    // clashes with a plain colour of the same look.
    for (const auto* group : {&SystemColors(), &StandardColors(), &CustomColors(), &GreyScale()})
        for (const ColorEntry& e : *group) {
            const std::string key = ascii::Lower(e.name);
            if (names.count(key) || values.count(e.value)) continue;
            names.insert(key);
            values.insert(e.value);
            out.push_back(e);
        }
    // The key is the 0xBBGGRR number, so the order runs by blue, then green, then red; the stable
    // sort keeps group order among equal looks, putting clWindow (shown as 0xFFFFFF) before
    // clWhite.
    std::stable_sort(out.begin(), out.end(),
                     [](const ColorEntry& a, const ColorEntry& b) { return ColorToRGB(a.value) < ColorToRGB(b.value); });
    return out;
}

}  // namespace

const std::vector<ColorEntry>& SystemColors() {
    // The reference stays valid for the rest of the program.
    static const std::vector<ColorEntry> list = MakeSystem();
    return list;
}

const std::vector<ColorEntry>& StandardColors() {
    static const std::vector<ColorEntry> list = {
        {"clBlack", 0x000000},  {"clMaroon", 0x000080},  {"clGreen", 0x008000}, {"clOlive", 0x008080},
        {"clNavy", 0x800000},   {"clPurple", 0x800080},  {"clTeal", 0x808000},  {"clGray", 0x808080},
        {"clSilver", 0xC0C0C0}, {"clRed", 0x0000FF},     {"clLime", 0x00FF00},  {"clYellow", 0x00FFFF},
        {"clBlue", 0xFF0000},   {"clFuchsia", 0xFF00FF}, {"clAqua", 0xFFFF00},  {"clWhite", 0xFFFFFF},
        {"clMoneyGreen", 0xC0DCC0}, {"clSkyBlue", 0xF0CAA6}, {"clCream", 0xF0FBFF}, {"clMedGray", 0xA4A0A0},
    };
    return list;
}

// Name and value (0xBBGGRR), in the order the screens have always listed them.
const std::vector<ColorEntry>& CustomColors() {
    static const std::vector<ColorEntry> list = {
    {"LightCoral", 0x8080FF}, {"Brick", 0x404080}, {"DarkBrown", 0x000040}, {"GoldenRod", 0x80FFFF},
    {"Coral", 0x4080FF}, {"Orange", 0x0080FF}, {"Sienna", 0x004080}, {"MintGreen", 0x80FF80},
    {"LawnGreen", 0x00FF80}, {"DarkGreen", 0x004000}, {"OliveDrab", 0x408080}, {"LightGreen", 0x80FF00},
    {"LighterGreen", 0x40FF00}, {"ForestGreen", 0x408000}, {"DarkForestGreen", 0x404000},
    {"PowderBlue", 0xFFFF80}, {"DeepSeaBlue", 0x804000}, {"LighterTeal", 0x808040}, {"SkyBlue", 0xFF8000},
    {"SlateBlue", 0xC08000}, {"LavenderBlue", 0xFF8080}, {"MidnightBlue", 0xA00000}, {"BluishBlack", 0x400000},
    {"Pink", 0xC080FF}, {"Lavender", 0xC08080}, {"Redwood", 0x400080}, {"PurplishBlack", 0x400040},
    {"NeonPink", 0xFF80FF}, {"LipstickRed", 0x8000FF}, {"Violet", 0xFF0080}, {"Indigo", 0x800040},
    {"Aquamarine", 0x93DB70}, {"BakersChocolate", 0x17335C}, {"BlueViolet", 0x9F5F9F}, {"Brass", 0x42A6B5},
    {"BrightGold", 0x19D9D9}, {"Brown", 0x2A2AA6}, {"Bronze", 0x53788C}, {"BronzeII", 0x3D7DA6},
    {"CadetBlue", 0x9F9F5F}, {"CoolCopper", 0x1987D9}, {"Copper", 0x3373B8}, {"CornFlowerBlue", 0x6F4242},
    {"DarkGreenCopper", 0x6E764A}, {"DarkOliveGreen", 0x2F4F4F}, {"DarkOrchid", 0xCD3299},
    {"DarkPurple", 0x781F87}, {"DarkSlateBlue", 0x8E236B}, {"DarkSlateGrey", 0x4F4F2F}, {"DarkTan", 0x4F6997},
    {"DarkTurquoise", 0xDB9370}, {"DarkWood", 0x425E85}, {"DimGrey", 0x545454}, {"DustyRose", 0x636385},
    {"FadedBrown", 0xB0CCF5}, {"Feldspar", 0x7592D1}, {"Firebrick", 0x23238E}, {"Gold", 0x327FCD},
    {"Goldenrod", 0x70DBDB}, {"Grey", 0xC0C0C0}, {"GreenCopper", 0x767F52}, {"GreenYellow", 0x70DB93},
    {"HunterGreen", 0x215E21}, {"IndianRed", 0x2F3F4E}, {"Khaki", 0x5F9F9F}, {"LightBlue", 0xD9D9C0},
    {"LightGrey", 0xA8A8A8}, {"LightSteelBlue", 0xBD8F8F}, {"LightWood", 0xA6C2E9}, {"LimeGreen", 0x32CD32},
    {"MediumAquamarine", 0x99CD32}, {"MediumBlue", 0xCD3232}, {"MediumForestGreen", 0x238E6B},
    {"MediumGoldenrod", 0xAEEAEA}, {"MediumOrchid", 0xDB7093}, {"MediumSeaGreen", 0x426F42},
    {"MediumSlateBlue", 0xFF007F}, {"MediumSpringGreen", 0x00FF7F}, {"MediumTurquoise", 0xDBDB70},
    {"MediumVioletRed", 0x9370DB}, {"MediumWood", 0x6480A6}, {"MudBrown", 0x33405C}, {"NavyBlue", 0x8E2323},
    {"NeonBlue", 0xFF4D4D}, {"NewMidnightBlue", 0x9C0000}, {"NewTan", 0x9EC7EB}, {"MandarianOrange", 0x3378E4},
    {"OldGold", 0x3BB5CF}, {"OrangeRed", 0x0024FF}, {"Orchid", 0xDB70DB}, {"PaleGreen", 0x8FBC8F},
    {"Plum", 0xEAADEA}, {"Quartz", 0xF3D9D9}, {"RichBlue", 0xAB5959}, {"Salmon", 0x42426F},
    {"SeaGreen", 0x688E23}, {"Semi-SweetChocolate", 0x26426B}, {"SiennaRed", 0x236B8E}, {"Silver", 0xFAE8E6},
    {"SpicyPink", 0xAE1CFF}, {"SpringGreen", 0x7FFF00}, {"SteelBlue", 0x8E6B23}, {"SummerSky", 0xDEB038},
    {"Tan", 0x7093DB}, {"Thistle", 0xD8BFD8}, {"Turquoise", 0xEAEAAD}, {"VeryDarkBrown", 0x33405C},
    {"VeryLightGrey", 0xCDCDCD}, {"VioletRed", 0x9932CC}, {"Wheat", 0xBFD8D8}, {"YellowGreen", 0x32CC99},
    };
    return list;
}

const std::vector<ColorEntry>& GreyScale() {
    static const std::vector<ColorEntry> list = MakeGreyScale();
    return list;
}

const std::vector<ColorEntry>& ColorList() {
    static const std::vector<ColorEntry> list = MakeList();
    return list;
}

std::uint32_t ColorToRGB(ColorValue v) {
    const auto u = static_cast<std::uint32_t>(v);
    // An index beyond the table, such as 0xFF000040, falls through and is read as the plain colour
    // 0x000040; only the low byte is taken as the index.
    if ((u & 0xFF000000u) == kSystemBit) {
        const std::uint32_t index = u & 0xFFu;
        if (index < std::size(kSystem)) return kSystem[index].rgb;
    }
    return u & 0xFFFFFFu;
}

QColor ToQColor(ColorValue v) {
    const std::uint32_t rgb = ColorToRGB(v);
    // Red sits in the lowest byte, so 0x0000FF gives QColor(255, 0, 0).
    return QColor(static_cast<int>(rgb & 0xFF), static_cast<int>(rgb >> 8 & 0xFF), static_cast<int>(rgb >> 16 & 0xFF));
}

std::string ColorName(ColorValue v) {
    // The first match in ColorList gives the name; a value without one, such as 0x123456, is
    // written as "$00123456".
    for (const ColorEntry& e : ColorList())
        if (e.value == v) return e.name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "$%08X", static_cast<unsigned>(static_cast<std::uint32_t>(v)));
    return buf;
}

std::optional<ColorValue> ColorFromText(std::string_view text) {
    const std::string_view t = ascii::Trim(text, " ");
    // Only spaces are trimmed, so a tab or line break around the text makes it fail to parse.
    if (t.empty()) return std::nullopt;
    for (const ColorEntry& e : ColorList())
        if (ascii::EqualsNoCase(e.name, t)) return e.value;
    std::uint32_t u = 0;
    if (t.front() == '$') {
        const auto r = std::from_chars(t.data() + 1, t.data() + t.size(), u, 16);
        // The whole rest must be hex and fit 32 bits; a lone "$" or "$1G" gives nullopt.
        if (r.ec == std::errc() && r.ptr == t.data() + t.size() && t.size() > 1) return Signed(u);
        return std::nullopt;
    }
    std::int64_t n = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), n);
    // Both signed and unsigned 32-bit forms are accepted: "-16777211" and "4278190085" both become
    // 0xFF000005, clWindow.
    if (r.ec == std::errc() && r.ptr == t.data() + t.size() && n >= INT32_MIN && n <= UINT32_MAX)
        return Signed(static_cast<std::uint32_t>(n));
    return std::nullopt;
}

QIcon ColorSwatch(ColorValue v) {
    QPixmap pm(22, 12);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setPen(Qt::black);
    p.setBrush(ToQColor(v));
    p.drawRect(0, 0, pm.width() - 1, pm.height() - 1);
    return QIcon(pm);
}

// ---------------------------------------------------------------- the drop-down

ColorCombo::ColorCombo(QWidget* parent) : QComboBox(parent) {
    setMaxVisibleItems(20);
    // A list below the box that keeps to its 20 rows, whatever the style would do.
    setStyleSheet(QStringLiteral("QComboBox { combobox-popup: 0; }"));
    setIconSize(QSize(22, 12));
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    setFocusPolicy(Qt::StrongFocus);
    // Each item's data is its ColorValue as an int QVariant, which findData and SelectedColor read
    // back.
    for (const ColorEntry& e : ColorList()) addItem(ColorSwatch(e.value), FromCp1252(e.name), QVariant(e.value));
    // Starts with no selection, so SelectedColor gives kNoColor until a colour is set or picked.
    setCurrentIndex(-1);
    view()->setTextElideMode(Qt::ElideNone);
    // With eliding off, the list is widened to its longest entry plus a margin of 24 pixels.
    view()->setMinimumWidth(view()->sizeHintForColumn(0) + 24);
    // activated fires only for a user's pick, so this is the one path that reports select as true.
    connect(this, &QComboBox::activated, this, [this] { ListClosed(true); });
}

ColorValue ColorCombo::SelectedColor() const {
    const QVariant v = currentData();
    // An index of -1 leaves currentData invalid, which is read as kNoColor.
    return v.isValid() ? static_cast<ColorValue>(v.toInt()) : kNoColor;
}

void ColorCombo::SetSelectedColor(ColorValue v) {
    // At most one extra entry exists: the last one is removed before anything else, even when v
    // turns out to be in the list.
    if (extraIndex_ >= 0) {
        removeItem(extraIndex_);
        extraIndex_ = -1;
    }
    if (v == kNoColor) {
        setCurrentIndex(-1);
        return;
    }
    int index = findData(QVariant(v));
    if (index < 0) {
        // Kept at the top, apart from the sorted list.
        insertItem(0, ColorSwatch(v), FromCp1252(ColorName(v)), QVariant(v));
        // Inserting at 0 shifts the listed entries down by one; the extra entry is always the one
        // at index 0.
        extraIndex_ = index = 0;
    }
    setCurrentIndex(index);
}

void ColorCombo::showPopup() {
    popupOpen_ = true;
    QComboBox::showPopup();
    // Every way the list closes (a pick, Escape, a click elsewhere) hides its window.
    QWidget* window = view()->window();
    // The filter is installed only when the popup window differs from the last one seen, so
    // reopening does not add a second filter.
    if (window != popupWindow_) {
        window->installEventFilter(this);
        popupWindow_ = window;
    }
}

bool ColorCombo::eventFilter(QObject* watched, QEvent* event) {
    // The list hides before a pick reaches the box (as activated), so whether this close was a
    // pick is only known once the events of the close have run.
    if (watched == popupWindow_ && event->type() == QEvent::Hide && popupOpen_)
        QTimer::singleShot(0, this, [this] { ListClosed(false); });
    return QComboBox::eventFilter(watched, event);
}

void ColorCombo::ListClosed(bool select) {
    // The guard makes each opening report once, whichever of the two callers comes first.
    if (!popupOpen_) return;
    popupOpen_ = false;
    if (select) emit ColorChosen(SelectedColor());
    emit CloseUp(select);
}

void ColorCombo::keyPressEvent(QKeyEvent* event) {
    if (!popupOpen_) {
        const QString text = event->text();
        // Typed characters open the list only when SetOpenOnType is on; movement keys always open
        // it.
        const bool printable = openOnType_ && !text.isEmpty() && text.at(0).isPrint();
        const int key = event->key();
        const bool move = key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp ||
                          key == Qt::Key_PageDown || key == Qt::Key_Home || key == Qt::Key_End;
        // A colour is only ever chosen in the open list, never by stepping through it closed.
        if (printable || move) {
            showPopup();
            if (printable) view()->keyboardSearch(text);
            event->accept();
            return;
        }
    }
    QComboBox::keyPressEvent(event);
}

void ColorCombo::wheelEvent(QWheelEvent* event) {
    // Scrolling over a closed drop-down must not change the colour.
    if (!popupOpen_) {
        // Ignoring the event passes it to the parent, so a surrounding scroll area still scrolls.
        event->ignore();
        return;
    }
    QComboBox::wheelEvent(event);
}

}  // namespace qwyn::ui
