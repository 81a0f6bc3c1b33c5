// Both screens as a desktop shows them: readable under a light and a dark palette.

#include "frame_fixture.hpp"

#include "host/host_window.hpp"
#include "platform/ui/contrast.hpp"
#include "platform/ui/data_grid.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QPushButton>
#include <QToolButton>

#include <cstdlib>
#include <sstream>

namespace qwyn::testing {
namespace {

// Sets every role a widget might draw from, so that every background is dark and every text is
// light; it is the second palette every text must read under.
QPalette DarkPalette() {
    QPalette p;
    const QColor window(0x35, 0x35, 0x35), base(0x2a, 0x2a, 0x2a), text(0xf0, 0xf0, 0xf0);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, QColor(0x42, 0x42, 0x42));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
    p.setColor(QPalette::HighlightedText, Qt::black);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0x90, 0x90, 0x90));
    p.setColor(QPalette::Light, QColor(0x50, 0x50, 0x50));
    p.setColor(QPalette::Midlight, QColor(0x45, 0x45, 0x45));
    p.setColor(QPalette::Mid, QColor(0x25, 0x25, 0x25));
    p.setColor(QPalette::Dark, QColor(0x20, 0x20, 0x20));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Link, QColor(0x2a, 0x82, 0xda));
    return p;
}

// What a widget's text is drawn on: the colour of the nearest widget that paints its own
// background, else of the window.
QColor Behind(const QWidget* w) {
    // Walks up from the widget itself; the window always ends the walk, because its own background
    // is what shows behind children that do not fill theirs.
    for (; w; w = w->parentWidget())
        if (w->autoFillBackground() || w->isWindow()) return w->palette().color(w->backgroundRole());
    // Reached only for a null widget, since every parent chain ends at a window; the caller then
    // gets an invalid colour.
    return {};
}

// Every visible text of the window whose contrast is below 4.5:1, one line each.
std::string Unreadable(QWidget* window) {
    std::ostringstream out;
    // Adds a line only for a text whose ratio falls short, naming class, object name, text and
    // both colours, so a failing run shows what to change.
    const auto check = [&](const QWidget* w, const QString& what, const QColor& text, const QColor& back) {
        const double ratio = ui::ContrastRatio(text, back);
        if (ratio < ui::kReadableContrast)
            out << w->metaObject()->className() << " " << w->objectName().toStdString() << " \""
                << what.toStdString() << "\": " << text.name().toStdString() << " on " << back.name().toStdString()
                << " is " << ratio << ":1\n";
    };
    // Checks every descendant, not only direct children; each widget takes at most one branch
    // below, tried in the order label, button, group box, tab bar, grid.
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // Disabled controls are exempt, as WCAG has it: their dimmed text says they do nothing now.
        if (!w->isVisibleTo(window) || !w->isEnabled()) continue;
        // Empty labels are skipped, and so are labels with a style sheet, because a style sheet
        // can draw colours other than the palette's.
        if (auto* l = qobject_cast<QLabel*>(w); l && !l->text().isEmpty() && l->styleSheet().isEmpty()) {
            check(l, l->text(), l->palette().color(l->foregroundRole()), Behind(l));
        } else if (auto* b = qobject_cast<QAbstractButton*>(w); b && !b->text().isEmpty()) {
            // Buttons other than radio and check boxes draw ButtonText on their Button colour,
            // except an auto-raise tool button, which is flat and lets the background behind it
            // show.
            auto* tool = qobject_cast<QToolButton*>(b);
            // Radio and check boxes draw their text beside the mark on whatever lies behind them,
            // so their WindowText is checked against the colour Behind finds.
            if (qobject_cast<QRadioButton*>(b) || qobject_cast<QCheckBox*>(b))
                check(b, b->text(), b->palette().color(QPalette::WindowText), Behind(b));
            else
                check(b, b->text(), b->palette().color(QPalette::ButtonText),
                      tool && tool->autoRaise() ? Behind(b) : b->palette().color(QPalette::Button));
        } else if (auto* g = qobject_cast<QGroupBox*>(w); g && !g->title().isEmpty()) {
            check(g, g->title(), g->palette().color(QPalette::WindowText), Behind(g));
        } else if (auto* t = qobject_cast<QTabBar*>(w)) {
            for (int i = 0; i < t->count(); ++i) {
                if (!t->isTabVisible(i)) continue;
                // A tab's own text colour wins when one is set; otherwise the tab bar's WindowText
                // is used.
                const QColor text = t->tabTextColor(i).isValid() ? t->tabTextColor(i) : t->palette().color(QPalette::WindowText);
                // Checked against both Window and Button, so the text passes whichever of the two
                // the style fills the tab with.
                check(t, t->tabText(i), text, t->palette().color(QPalette::Window));
                check(t, t->tabText(i), text, t->palette().color(QPalette::Button));
            }
        } else if (auto* grid = qobject_cast<ui::DataGrid*>(w); grid && grid->TitleBackground().isValid()) {
            check(grid, QStringLiteral("title"), grid->TitleText(), grid->TitleBackground());
        }
    }
    return out.str();
}

// Saves the screen where QWYN_SCREENSHOT_DIR asks, to look at.
void Screenshot(QWidget& s, const std::string& name) {
    // Does nothing unless the environment variable is set and non-empty, so ordinary runs write no
    // files; the fixed size and short wait let the layout settle before the grab is saved as a
    // PNG.
    if (const char* dir = std::getenv("QWYN_SCREENSHOT_DIR"); dir && *dir) {
        s.resize(1024, 700);
        QTest::qWait(50);
        s.grab().save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
    }
}

TEST(Contrast, ShadesKeepTheirHueAndReachTheRatio) {
    // Black on white gives 21:1, the top of the contrast scale, which checks the ratio itself
    // before any shade is tested.
    EXPECT_NEAR(21.0, ui::ContrastRatio(Qt::black, Qt::white), 1e-9);
    const QColor light(0xef, 0xef, 0xef), dark(0x35, 0x35, 0x35);
    struct Case {
        QColor hue, back;
        bool kept;  // the colour reads as it is
    };
    // Each case states whether the colour already reads on its background and so must come back
    // unchanged: pure blue reads on the light grey, the mid green does not, neither blue reads on
    // the dark grey, and red on white does not.
    const Case cases[] = {
        {Qt::blue, light, true},         {QColor(0, 0, 0x80), light, true}, {QColor(0, 0x80, 0), light, false},
        {Qt::blue, dark, false},         {QColor(0, 0, 0x80), dark, false}, {Qt::red, Qt::white, false},
        {Qt::blue, QColor(192, 220, 192), true},
    };
    for (const Case& c : cases) {
        // For every case the shade must reach the ratio and keep the hue, and it equals the input
        // exactly when the case says the colour is kept.
        const QColor shade = ui::ReadableShade(c.hue, {c.back});
        EXPECT_GE(ui::ContrastRatio(shade, c.back), ui::kReadableContrast) << c.hue.name().toStdString();
        EXPECT_EQ(c.hue.hslHue(), shade.hslHue()) << c.hue.name().toStdString();
        EXPECT_EQ(c.kept, shade == c.hue) << c.hue.name().toStdString() << " on " << c.back.name().toStdString();
    }
}

class DesktopTest : public ScreenTest {
protected:
    void TearDown() override {
        // Restores the style's standard palette so that the dark palette a test sets does not
        // carry over into later tests.
        QApplication::setPalette(QApplication::style()->standardPalette());
        ScreenTest::TearDown();
    }
};

TEST_F(DesktopTest, EveryTextReadsUnderALightAndADarkPalette) {
    const fs::path dir = DemoDir();
    QwynConnection conn{db::Connection(dir)};
    QwynConnection* connVar = &conn;
    THostRec rec = PatternRecord();
    // Each palette runs both entry points: the Defaults & Settings screen with both of its pages,
    // then the Backup / Restore screen.
    for (const auto& [name, palette] : {std::pair{std::string("light"), QApplication::style()->standardPalette()},
                                        std::pair{std::string("dark"), DarkPalette()}}) {
        QApplication::setPalette(palette);
        // The init-capture copies the palette name into the lambda, which runs later, from the
        // screen hook inside the modal loop.
        WhenShown([&, name = name](TScreenFrame& s) {
            auto* book = s.findChild<QTabWidget*>(QStringLiteral("NBook"));
            ASSERT_NE(nullptr, book);
            // Each page is made current before the check, because Unreadable skips widgets that
            // are not visible to the window, such as those on a hidden tab.
            for (int page : {0, 1}) {
                book->setCurrentIndex(page);
                EXPECT_EQ("", Unreadable(&s)) << name << " palette, Defaults & Settings page " << page;
                Screenshot(s, "defaults-" + std::to_string(page) + "-" + name);
            }
            s.close();
        });
        ASSERT_TRUE(library::RunDefaultsMenu(&connVar, &rec, nullptr));
        WhenShown([&, name = name](TScreenFrame& s) {
            // The values of the last backup show in their colour.
            auto* date = s.findChild<QLabel*>(QStringLiteral("LblBackupDate"));
            ASSERT_NE(nullptr, date);
            // Unreadable skips an empty label, so sample text is set to get its colour checked;
            // the message label, when present, gets sample text in the same way.
            if (date->text().isEmpty()) date->setText(QStringLiteral("1/31/2024 2:30:00 AM"));
            auto* msg = s.findChild<QLabel*>(QStringLiteral("LblMsg"));
            if (msg) msg->setText(QStringLiteral("Exporting Detail ..."));
            EXPECT_EQ("", Unreadable(&s)) << name << " palette, Backup / Restore";
            Screenshot(s, "backup-" + name);
            s.close();
        });
        ASSERT_TRUE(library::RunBackupMenu(&connVar, &rec, nullptr));
    }
}

// Every control the keyboard reaches, with the name a screen reader says: none may be empty or
// padded, one line each for those that are.
std::string Unnamed(QWidget* window) {
    std::ostringstream out;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // Skips hidden controls, controls Tab never reaches, and controls with a focus proxy,
        // because focus goes to the proxy, which is checked in its own turn.
        if (!w->isVisibleTo(window) || !(w->focusPolicy() & Qt::TabFocus) || w->focusProxy()) continue;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        // A widget without an accessibility interface counts as having an empty name; a name with
        // spaces at either end is flagged, as an empty one is.
        const QString name = a ? a->text(QAccessible::Name) : QString();
        if (name.isEmpty() || name != name.trimmed())
            out << w->metaObject()->className() << " " << w->objectName().toStdString() << ": \"" << name.toStdString()
                << "\"\n";
    }
    return out.str();
}

// The object names Tab visits from first, as far as it stays inside page.
std::vector<std::string> TabOrder(QWidget* page, QWidget* first) {
    std::vector<std::string> out;
    QWidget* w = first;
    do {
        // Follows the window's whole focus chain and keeps only visible, Tab-reachable descendants
        // of page; the walk stops on coming back round to first, or once 100 names are kept.
        if (w->isVisibleTo(page) && (w->focusPolicy() & Qt::TabFocus) && page->isAncestorOf(w))
            out.push_back(w->objectName().toStdString());
        w = w->nextInFocusChain();
    } while (w != first && out.size() < 100);
    return out;
}

TEST_F(DesktopTest, EveryControlHasANameAndTheColorsPageTabsThroughTheDrillDownFirst) {
    const fs::path dir = DemoDir();
    QwynConnection conn{db::Connection(dir)};
    QwynConnection* connVar = &conn;
    THostRec rec = PatternRecord();
    WhenShown([&](TScreenFrame& s) {
        auto* book = s.findChild<QTabWidget*>(QStringLiteral("NBook"));
        ASSERT_NE(nullptr, book);
        for (int page : {0, 1}) {
            book->setCurrentIndex(page);
            EXPECT_EQ("", Unnamed(&s)) << "Defaults & Settings page " << page;
        }
        QWidget* colors = book->widget(1);
        const std::vector<std::string> drillDownFirst = {
            "DBGColForm",      "DBGColMain",         "DBGColSubMain",      "DBGColElement",
            "DBGColSubElement", "BtnColFormReset",    "BtnColMainReset",    "BtnColSubMainReset",
            "BtnColElementReset", "BtnColSubElementReset", "BtnResetAllColors"};
        // On the colours page Tab must visit the five drill-down grids first and then the reset
        // buttons, in exactly this order.
        EXPECT_EQ(drillDownFirst, TabOrder(colors, colors->findChild<QWidget*>(QStringLiteral("DBGColForm"))));

        // Ctrl+S saves as the Save button does.
        book->setCurrentIndex(0);
        const auto yes = s.findChild<QWidget*>(QStringLiteral("RGAutoAddLookups"))->findChildren<QRadioButton*>();
        ASSERT_FALSE(yes.isEmpty());
        // Picks whichever radio button of the group is not checked, so the click changes the value
        // and enables Save.
        QRadioButton* other = yes.first()->isChecked() ? yes.last() : yes.first();
        QTest::mouseClick(other, Qt::LeftButton, {}, QPoint(6, other->height() / 2));  // on the round mark
        ASSERT_TRUE(s.SBSave->isEnabled());
        // Ctrl+S must save as the button does, which leaves Save disabled again.
        QTest::keyClick(&s, Qt::Key_S, Qt::ControlModifier);
        EXPECT_FALSE(s.SBSave->isEnabled()) << "saved";
        s.close();
    });
    ASSERT_TRUE(library::RunDefaultsMenu(&connVar, &rec, nullptr));
    WhenShown([&](TScreenFrame& s) {
        EXPECT_EQ("", Unnamed(&s)) << "Backup / Restore";
        s.close();
    });
    ASSERT_TRUE(library::RunBackupMenu(&connVar, &rec, nullptr));
}

int hostCalls = 0;
// Counts how often the host window calls CountCall, which is passed to it for two of its function
// arguments.
void QWYN_CALL CountCall(QwynConnection**, THostRec*) { ++hostCalls; }

// The host's window: named controls, and Return presses the focused button.
TEST_F(DesktopTest, TheHostsButtonsAreNamedAndReturnPressesTheFocusedOne) {
    host::Options opt;
    opt.dataDir = temp.Path().string();
    opt.version = "3.2";
    host::HostWindow window(CountCall, CountCall, nullptr, opt, temp.Path());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ("", Unnamed(&window));
    auto* backup = window.findChild<QPushButton*>(QStringLiteral("BtnBackup"));
    ASSERT_NE(nullptr, backup);
    backup->setFocus();
    // Reset just before the key press, so that only calls caused by Return are counted.
    hostCalls = 0;
    QTest::keyClick(backup, Qt::Key_Return);
    // Waits with qWaitFor, because the call may come from a later event rather than from the key
    // click itself; exactly one call is expected.
    EXPECT_TRUE(QTest::qWaitFor([] { return hostCalls == 1; }));
}

}  // namespace
}  // namespace qwyn::testing
