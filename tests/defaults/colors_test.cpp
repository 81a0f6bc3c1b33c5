// The "Colors" page: the drill-down over the demo colour scheme, colour changes, resets, and
// where the page opens on the next call.

#include "defaults/form_defaults.hpp"
#include "frame/hostrec.hpp"
#include "host/demo_data.hpp"
#include "platform/ascii.hpp"
#include "platform/sqlite.hpp"
#include "platform/ui/color_combo.hpp"
#include "platform/ui/data_grid.hpp"
#include "platform/ui/dialogs.hpp"
#include "platform/ui/help.hpp"
#include "platform/ui/text.hpp"

#include "screen_controls.hpp"
#include "support/data_dir.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qwyn {
namespace {

namespace fs = std::filesystem;
using ui::DlgResult;
using Strings = std::vector<std::string>;

// Creates one QApplication on the first call and keeps it for the whole process. argc and argv are
// static because QApplication keeps references to them.
QApplication& App() {
    static int argc = 1;
    static char name[] = "test_colors";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// ---------------------------------------------------------------- the colour list

TEST(ColorList, HoldsTheCustomColoursLessTheirDuplicatesSortedWithUniqueNamesAndValues) {
    // Widgets and colour conversions need the application to exist first.
    App();
    const auto& list = ui::ColorList();
    std::set<std::string> names;
    std::set<ui::ColorValue> values;
    for (const auto& e : list) {
        // Names must be unique regardless of case, and values unique as well.
        EXPECT_TRUE(names.insert(ascii::Lower(e.name)).second) << e.name;
        EXPECT_TRUE(values.insert(e.value).second) << e.name;
    }
    // The list is ordered by RGB value, not by name.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const ui::ColorEntry& a, const ui::ColorEntry& b) {
        return ui::ColorToRGB(a.value) < ui::ColorToRGB(b.value);
    }));

    ASSERT_EQ(ui::CustomColors().size(), 111u);
    Strings missing;
    std::size_t listed = 0;
    for (const auto& c : ui::CustomColors()) {
        const bool found = std::any_of(list.begin(), list.end(),
                                       [&](const ui::ColorEntry& e) { return e.name == c.name && e.value == c.value; });
        if (found) ++listed;
        else missing.push_back(c.name);
    }
    // The two repeats within the custom list, and "Grey", whose value the standard clSilver has.
    EXPECT_EQ(missing, (Strings{"Goldenrod", "Grey", "VeryDarkBrown"}));
    // 111 custom colours less the 3 missing names gives 108.
    EXPECT_EQ(listed, 108u);
    // Names are matched without regard to case.
    EXPECT_EQ(ui::ColorFromText("clsilver"), 0xC0C0C0);
    // Every system and standard name must parse back to its own value.
    for (const auto* group : {&ui::SystemColors(), &ui::StandardColors()})
        for (const auto& e : *group) EXPECT_EQ(ui::ColorFromText(e.name), e.value) << e.name;

    // Red in the lowest byte; system colours are negative and show their standard look.
    EXPECT_EQ(ui::ToQColor(0x8080FF), QColor(255, 128, 128));
    // Setting the top byte makes the signed value negative, which is how a system colour is told
    // apart from an RGB one.
    const ui::ColorValue btnFace = static_cast<ui::ColorValue>(0xFF00000Fu);
    EXPECT_EQ(ui::ColorName(btnFace), "clBtnFace");
    EXPECT_LT(btnFace, 0);
    // A value with no name is shown as "$" followed by eight hex digits, and that text parses back
    // to the same value.
    EXPECT_EQ(ui::ColorName(0x123456), "$00123456");
    EXPECT_EQ(ui::ColorFromText("$00123456"), 0x123456);

    ui::ColorCombo combo;
    EXPECT_EQ(combo.count(), static_cast<int>(list.size()));
    EXPECT_EQ(combo.maxVisibleItems(), 20);
    EXPECT_EQ(combo.SelectedColor(), ui::kNoColor);
    // A colour outside the list is shown as text only; the count check below shows no item is
    // added for it.
    combo.SetSelectedColor(0x123456);  // not in the list: shown under its number
    EXPECT_EQ(combo.currentText(), "$00123456");
    combo.SetSelectedColor(0x8080FF);
    EXPECT_EQ(combo.currentText(), "LightCoral");
    EXPECT_EQ(combo.count(), static_cast<int>(list.size()));
}

// ---------------------------------------------------------------- the page

struct Position {
    // The five drill-down levels, top to bottom, matching the grids DBGColForm to DBGColSubElement
    // and the record fields ColFormSel to ColSubElementSel.
    std::string screen, main, sub, element, item;
};

// Each test gets fresh demo data in its own temporary directory, a host record and a database
// connection; Open then builds the form on them.
class ColorsPage : public ::testing::Test {
protected:
    static void SetUpTestSuite() { App(); }

    void SetUp() override {
        // Builds the demo tables in dir_, which must exist before the connection below is opened
        // on it.
        demo::CreateDemoData(dir_, demo::DemoOptions{});
        // Fills the whole record with one non-zero byte so no field is zero by chance; only
        // ColorsChanged is cleared explicitly.
        std::memset(&rec_, 0x5A, sizeof rec_);
        rec_.ColorsChanged = 0;
        conn_ = std::make_unique<db::Connection>(dir_);
    }
    // Destroys the form first, then checks that every queued dialog answer was used. The streamed
    // front() is evaluated only when that check fails, that is when the list is not empty.
    void TearDown() override {
        form_.reset();
        EXPECT_TRUE(dialogs_.Unanswered().empty()) << dialogs_.Unanswered().front().text;
    }

    fs::path ColorsFile() const { return dir_ / "Colors.adt"; }
    // Writes straight into the Colors table behind the form's back, to set up data or simulate
    // another user.
    void Sql(const std::string& sql) const {
        sqlite::Database db(ColorsFile(), SQLITE_OPEN_READWRITE);
        db.Exec(sql);
    }
    // test::QueryText returns one line per row with "|" between columns, as the expected strings
    // show.
    std::string Query(const std::string& sql) const { return test::QueryText(ColorsFile(), sql); }

    // Fills the record as the host holds it before the page opens. changed decides whether the
    // page opens on Colors at these rows or on Defaults at the first rows.
    void Remember(const Position& p, bool changed = true) {
        rec_.ColorsChanged = changed ? 1 : 0;
        SetShortString(rec_.ColFormSel, p.screen);
        SetShortString(rec_.ColMainSel, p.main);
        SetShortString(rec_.ColSubSel, p.sub);
        SetShortString(rec_.ColElementSel, p.element);
        SetShortString(rec_.ColSubElementSel, p.item);
    }
    Position Remembered() const {
        return {GetShortString(rec_.ColFormSel), GetShortString(rec_.ColMainSel), GetShortString(rec_.ColSubSel),
                GetShortString(rec_.ColElementSel), GetShortString(rec_.ColSubElementSel)};
    }

    // Dialogs, help, host record and connection are all given to the form before show().
    // FirstActivation reading false afterwards shows that the first-activation work ran.
    TFormDefaults& Open() {
        form_ = std::make_unique<TFormDefaults>(nullptr);
        form_->SetDialogs(&dialogs_);
        form_->SetHelp(&help_);
        form_->SetHostRec(&rec_);
        form_->SetAdsConn(conn_.get());
        form_->FirstActivation = true;
        form_->show();
        EXPECT_TRUE(QTest::qWaitForWindowActive(form_.get()));
        EXPECT_FALSE(form_->FirstActivation);
        return *form_;
    }

    // What a grid shows in a column, top to bottom.
    static Strings Column(ui::DataGrid* g, int column = 0) {
        Strings out;
        for (int r = 0; r < g->model()->rowCount(); ++r)
            out.push_back(ui::ToCp1252(g->model()->index(r, column).data().toString()));
        return out;
    }
    // The colour column as the grid shows it: by name.
    static Strings Colors(ui::DataGrid* g) {
        Strings out;
        for (const std::string& v : Column(g, 1)) out.push_back(ui::ColorName(static_cast<ui::ColorValue>(std::stoll(v))));
        return out;
    }
    static std::string CurrentColor(ui::DataGrid* g) {
        return g->CurrentRow() < 0 ? "<none>" : Colors(g).at(static_cast<std::size_t>(g->CurrentRow()));
    }
    static std::string Current(ui::DataGrid* g, int column = 0) {
        const int row = g->CurrentRow();
        return row < 0 ? "<none>" : Column(g, column).at(static_cast<std::size_t>(row));
    }
    Position Shown() const {
        TFormDefaults& f = *form_;
        return {Current(test::DBGColForm(f)), Current(test::DBGColMain(f)), Current(test::DBGColSubMain(f)),
                Current(test::DBGColElement(f)), Current(test::DBGColSubElement(f))};
    }

    // Clicks the row of a grid that shows value, as a user does.
    static void Click(ui::DataGrid* g, const std::string& value, int column = 0) {
        const Strings rows = Column(g, column);
        const auto it = std::find(rows.begin(), rows.end(), value);
        ASSERT_NE(it, rows.end()) << value;
        const QModelIndex index = g->model()->index(static_cast<int>(it - rows.begin()), column);
        g->scrollTo(index);
        QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, g->visualRect(index).center());
        ASSERT_EQ(Current(g, column), value);
    }

    // Switches to the Colors page first so the grids are visible to the mouse. The levels are
    // clicked top-down because each click reloads the grids below it.
    void GoTo(const Position& p) {
        TFormDefaults& f = *form_;
        test::NBook(f)->setCurrentWidget(test::PageColors(f));
        Click(test::DBGColForm(f), p.screen);
        Click(test::DBGColMain(f), p.main);
        Click(test::DBGColSubMain(f), p.sub);
        Click(test::DBGColElement(f), p.element);
        Click(test::DBGColSubElement(f), p.item);
    }

    // Drops the colour list in the current row's Color cell and picks name, or closes it with
    // Escape when name is empty.
    void PickColor(const std::string& name) {
        TFormDefaults& f = *form_;
        ui::DataGrid* g = test::DBGColSubElement(f);
        const QModelIndex cell = g->model()->index(g->CurrentRow(), 1);
        g->setFocus();
        g->edit(cell);
        ASSERT_EQ(test::CBElColor(f)->parentWidget(), g->viewport());
        test::CBElColor(f)->showPopup();
        QAbstractItemView* list = test::CBElColor(f)->view();
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }));
        if (name.empty()) {
            QTest::keyClick(list, Qt::Key_Escape);
        } else {
            const int i = test::CBElColor(f)->findText(ui::FromCp1252(name));
            ASSERT_GE(i, 0) << name;
            list->setCurrentIndex(test::CBElColor(f)->model()->index(i, 0));
            QTest::keyClick(list, Qt::Key_Return);
        }
        QTest::qWait(20);
        ASSERT_FALSE(list->isVisible());
    }

    // The stored colours, one line per row: grouping, item, Color, ColorDef.
    std::string Scheme() const {
        return Query("select ColForm, ColMain, ColSub, ColElement, ColSubElement, Color, ColorDef from Colors "
                     "order by rowid");
    }

    // temp_ is declared before dir_ because dir_ is initialised from it. form_ is declared last so
    // it is destroyed before the dialogs, help, connection and record it points to.
    test::TempDir temp_{"qwyn-colors"};
    fs::path dir_ = temp_.Path() / "data";
    THostRec rec_{};
    std::unique_ptr<db::Connection> conn_;
    ui::QueuedDialogs dialogs_;
    ui::RecordingHelp help_;
    std::unique_ptr<TFormDefaults> form_;
};

// A row the demo data stores as changed: MintGreen against the default clCream.
const Position kIncomeCell{"Main", "Main Book", "Records", "Income Grid", "Cell Color"};

// With ColorsChanged clear, the page opens on Defaults, and the stale remembered position is
// replaced by each grid's first row. The flag stays 0 and no dialog appears.
TEST_F(ColorsPage, FirstCallOpensOnDefaultsWithFirstRowsAndRemembersThem) {
    Remember({"Reports", "Preview", "Page", "Preview Page", "Page Font"}, false);
    TFormDefaults& f = Open();
    EXPECT_EQ(test::NBook(f)->currentWidget(), test::PageDefaults(f));
    EXPECT_EQ(test::NBook(f)->tabText(1), "Colors");
    EXPECT_FALSE(test::NBook(f)->isTabVisible(2));

    EXPECT_EQ(Column(test::DBGColForm(f)), (Strings{"Budget", "Lookups", "Main", "Reports"}));
    EXPECT_EQ(Column(test::DBGColMain(f)), (Strings{"Budget Book", "Summary"}));
    EXPECT_EQ(Column(test::DBGColSubMain(f)), (Strings{"Categories"}));
    EXPECT_EQ(Column(test::DBGColElement(f)), (Strings{"Budget Grid"}));
    EXPECT_EQ(Column(test::DBGColSubElement(f)),
              (Strings{"Cell Color", "Cell Font", "Selected Color", "Title Color", "Title Font"}));
    EXPECT_EQ(Colors(test::DBGColSubElement(f)), (Strings{"clCream", "clBlack", "clSkyBlue", "clTeal", "clWhite"}));
    const Position first{"Budget", "Budget Book", "Categories", "Budget Grid", "Cell Color"};
    EXPECT_EQ(Shown().element, first.element);
    EXPECT_EQ(Remembered().screen, first.screen);
    EXPECT_EQ(Remembered().main, first.main);
    EXPECT_EQ(Remembered().sub, first.sub);
    EXPECT_EQ(Remembered().element, first.element);
    EXPECT_EQ(Remembered().item, first.item);
    EXPECT_EQ(rec_.ColorsChanged, 0);
    EXPECT_TRUE(dialogs_.Seen().empty());

    // Each level's new row reloads the levels below it and remembers the new rows.
    GoTo({"Main", "Main Book", "Totals", "Totals Panel", "Negative Font"});
    EXPECT_EQ(Column(test::DBGColMain(f)), (Strings{"Main Book", "Toolbar"}));
    EXPECT_EQ(Column(test::DBGColSubMain(f)), (Strings{"Pages", "Records", "Totals"}));
    EXPECT_EQ(Column(test::DBGColSubElement(f)), (Strings{"Negative Font", "Panel Color", "Panel Font"}));
    EXPECT_EQ(Colors(test::DBGColSubElement(f)), (Strings{"clRed", "clBtnFace", "clNavy"}));
    EXPECT_EQ(Remembered().sub, "Totals");
    EXPECT_EQ(Remembered().item, "Negative Font");
    // Clicking only the screen reloads every lower level and remembers their new first rows.
    Click(test::DBGColForm(f), "Lookups");
    EXPECT_EQ(Column(test::DBGColMain(f)), (Strings{"Categories", "How Paid"}));
    EXPECT_EQ(Remembered().main, "Categories");
    EXPECT_EQ(Remembered().element, "Cat Look Grid");
    EXPECT_EQ(rec_.ColorsChanged, 0);
}

// With ColorsChanged set, the page opens on Colors at the remembered rows. The pick sets the flag
// again, so the next Open also returns to the place last left.
TEST_F(ColorsPage, ChangedColoursOpenOnColorsAtTheRememberedRowsAndTheNextCallReturnsThere) {
    Remember({"Main", "Main Book", "Records", "Expense Grid", "Selected Color"});
    TFormDefaults& f = Open();
    EXPECT_EQ(test::NBook(f)->currentWidget(), test::PageColors(f));
    const Position at = Shown();
    EXPECT_EQ(at.screen, "Main");
    EXPECT_EQ(at.main, "Main Book");
    EXPECT_EQ(at.sub, "Records");
    EXPECT_EQ(at.element, "Expense Grid");
    EXPECT_EQ(at.item, "Selected Color");
    // The four lower grids reach down to 10 pixels above the page's bottom.
    EXPECT_EQ(test::DBGColMain(f)->geometry().bottom() + 1, test::PageColors(f)->height() - 10);
    EXPECT_EQ(test::DBGColSubElement(f)->height(), test::DBGColMain(f)->height());

    GoTo({"Lookups", "How Paid", "Edit", "How Paid Type", "Combo Font"});
    PickColor("clRed");
    form_->close();
    form_.reset();
    TFormDefaults& again = Open();
    EXPECT_EQ(test::NBook(again)->currentWidget(), test::PageColors(again));
    EXPECT_EQ(Shown().element, "How Paid Type");
    EXPECT_EQ(Shown().item, "Combo Font");
    EXPECT_EQ(Colors(test::DBGColSubElement(again)), (Strings{"clWindow", "clRed"}));
}

// The inserted element has a 38-character name. Each case checks which levels find their
// remembered value and which fall back to their first row.
TEST_F(ColorsPage, ARememberedValueThatIsGoneOrWasCutStartsThatGridOnItsFirstRow) {
    const std::string longElement = "Zz, an element with a name of 38 chars";
    ASSERT_EQ(longElement.size(), 38u);
    Sql("INSERT INTO Colors (ColForm, ColMain, ColSub, ColElement, ColSubElement, Color, ColorDef) VALUES "
        "('Main', 'Main Book', 'Records', '" + longElement + "', 'Title Color', 0, 0)");
    struct Case {
        Position remembered;
        Position shown;
    } cases[] = {
        // Lower levels look for their remembered values below the first row.
        {{"Main", "No Such Main", "Records", "Income Grid", "Cell Font"},
         {"Main", "Main Book", "Records", "Income Grid", "Cell Font"}},
        {{"Main", "Main Book", "Records", longElement, "Title Color"},
         {"Main", "Main Book", "Records", "Expense Grid", "Title Color"}},
        {{"Gone", "Main Book", "Records", "Income Grid", "Cell Font"},
         {"Budget", "Budget Book", "Categories", "Budget Grid", "Cell Font"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remembered.main + "/" + c.remembered.element);
        Remember(c.remembered);
        Open();
        const Position s = Shown();
        EXPECT_EQ(s.screen, c.shown.screen);
        EXPECT_EQ(s.main, c.shown.main);
        EXPECT_EQ(s.sub, c.shown.sub);
        EXPECT_EQ(s.element, c.shown.element);
        EXPECT_EQ(s.item, c.shown.item);
        // The form is dropped between cases so each Open is a first activation again.
        form_.reset();
    }
    EXPECT_TRUE(dialogs_.Seen().empty());
}

TEST_F(ColorsPage, PickingAColourStoresItOnItsOwnRowAndSetsColorsChanged) {
    TFormDefaults& f = Open();
    // Two elements whose title colours look alike: the change lands on the one shown.
    GoTo({"Lookups", "Categories", "Look Ups", "Cat Look Grid", "Title Color"});
    const std::string before = Scheme();
    PickColor("LightCoral");
    EXPECT_EQ(rec_.ColorsChanged, 1);
    EXPECT_EQ(CurrentColor(test::DBGColSubElement(f)), "LightCoral");
    // Exactly two Title Color rows differ from their default: the row just picked, 0x8080FF
    // (8421631), and Expense Grid's 255 from the demo data. The count staying at 51 shows the pick
    // added no row.
    EXPECT_EQ(Query("select ColElement, Color from Colors where ColSubElement = 'Title Color' and Color <> ColorDef "
                    "order by ColElement"),
              "Cat Look Grid|" + std::to_string(0x8080FF) + "\n" + "Expense Grid|255\n");
    EXPECT_EQ(Query("select count(*) from Colors"), "51\n");

    // Closing the list without a pick posts the row unchanged and still counts as a change.
    rec_.ColorsChanged = 0;
    const std::string after = Scheme();
    PickColor("");
    EXPECT_EQ(Scheme(), after);
    EXPECT_EQ(rec_.ColorsChanged, 1);
    EXPECT_NE(before, after);

    // System colours are stored as the host reads them: negative numbers.
    PickColor("clBtnFace");
    // 0xFF00000F read as a signed 32-bit number is -16777201, the value clBtnFace had earlier.
    EXPECT_EQ(Query("select Color from Colors where ColElement = 'Cat Look Grid' and ColSubElement = 'Title Color'"),
              "-16777201\n");
    EXPECT_TRUE(dialogs_.Seen().empty());
}

// Only the current row returns to its default. The three other changed rows of the demo data stay
// as they are.
TEST_F(ColorsPage, ResetIndividualElementPutsBackItsDefaultOnly) {
    Remember(kIncomeCell, false);
    TFormDefaults& f = Open();
    GoTo(kIncomeCell);
    EXPECT_EQ(CurrentColor(test::DBGColSubElement(f)), "MintGreen");
    QTest::mouseClick(test::BtnColSubElementReset(f), Qt::LeftButton);
    EXPECT_EQ(CurrentColor(test::DBGColSubElement(f)), "clCream");
    EXPECT_EQ(rec_.ColorsChanged, 1);
    EXPECT_EQ(Query("select ColElement, ColSubElement from Colors where Color <> ColorDef order by rowid"),
              "Expense Grid|Title Color\nBudget Grid|Selected Color\nHow Paid Grid|Title Font\n");
    EXPECT_TRUE(dialogs_.Seen().empty());
}

// group is an SQL WHERE fragment for the rows the button's scope covers.
struct ResetCase {
    const char* button;
    std::string question;
    const char* group;  // rows the reset gives their default colour
};

class GroupResets : public ColorsPage, public ::testing::WithParamInterface<ResetCase> {};

// Every row first gets Color = ColorDef + 1, so any row a reset touches shows. No and Cancel must
// each leave the table and the flag alone, while both questions are still asked.
TEST_P(GroupResets, YesResetsTheGroupOnlyAndNoOrCancelNothing) {
    const ResetCase& c = GetParam();
    Sql("UPDATE Colors SET Color = ColorDef + 1");
    const std::string untouched = Scheme();
    Remember({"Main", "Main Book", "Records", "Income Grid", "Title Font"}, false);
    TFormDefaults& f = Open();
    GoTo({"Main", "Main Book", "Records", "Income Grid", "Title Font"});
    auto* button = test::PageColors(f)->findChild<QPushButton*>(c.button);
    ASSERT_NE(button, nullptr);

    for (DlgResult answer : {DlgResult::No, DlgResult::Cancel}) {
        dialogs_.QueueAnswer(answer);
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(Scheme(), untouched);
        EXPECT_EQ(rec_.ColorsChanged, 0);
    }
    ASSERT_EQ(dialogs_.Seen().size(), 2u);
    EXPECT_EQ(dialogs_.Seen()[0].text, c.question);
    EXPECT_EQ(dialogs_.Seen()[0].type, ui::DlgType::Confirmation);
    EXPECT_EQ(dialogs_.Seen()[0].buttons, ui::DlgButtons::YesNoCancel);

    dialogs_.QueueAnswer(DlgResult::Yes);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(rec_.ColorsChanged, 1);
    const std::string where = std::string("where ") + c.group;
    EXPECT_EQ(Query("select count(*) from Colors " + where + " and Color <> ColorDef"), "0\n");
    EXPECT_EQ(Query("select count(*) from Colors where not (" + std::string(c.group) + ") and Color <> ColorDef + 1"),
              "0\n");
    // The group must hold rows, or the two checks above would pass with nothing reset.
    EXPECT_NE(Query("select count(*) from Colors " + where), "0\n");
    // Only the element colours are read again; as the flag was clear, they start on their first row.
    EXPECT_EQ(Shown().element, "Income Grid");
    EXPECT_EQ(Shown().item, "Cell Color");
    EXPECT_EQ(CurrentColor(test::DBGColSubElement(f)), "clCream");

    // Once the flag is set, a reset returns to the remembered row.
    Click(test::DBGColSubElement(f), "Title Font");
    dialogs_.QueueAnswer(DlgResult::Yes);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(Shown().item, "Title Font");
}

// One case per reset button, with the exact question and the rows it covers. "1 = 1" covers the
// whole table.
INSTANTIATE_TEST_SUITE_P(
    Buttons, GroupResets,
    ::testing::Values(
        ResetCase{"BtnColFormReset", "This will reset all colors in the screen group of \"Main\". Are you sure?",
                  "ColForm = 'Main'"},
        ResetCase{"BtnColMainReset", "This will reset all colors in the main group of \"Main Book\". Are you sure?",
                  "ColForm = 'Main' and ColMain = 'Main Book'"},
        ResetCase{"BtnColSubMainReset",
                  "This will reset all colors in the sub main group of \"Records\". Are you sure?",
                  "ColForm = 'Main' and ColMain = 'Main Book' and ColSub = 'Records'"},
        ResetCase{"BtnColElementReset",
                  "This will reset all colors in the element group of \"Income Grid\". Are you sure?",
                  "ColForm = 'Main' and ColMain = 'Main Book' and ColSub = 'Records' and ColElement = 'Income Grid'"},
        ResetCase{"BtnResetAllColors", "This will reset ALL colors. Are you sure?", "1 = 1"}));

// Quotes are doubled inside the SQL literals. The element reset restores 2 and 4 on the O'Brien
// rows and leaves 5; the screen reset then also restores 6 on the other row.
TEST_F(ColorsPage, NamesWithQuotesDrillDownAndReset) {
    Sql("INSERT INTO Colors (ColForm, ColMain, ColSub, ColElement, ColSubElement, Color, ColorDef) VALUES "
        "('Joe''s Screen', 'Bob''s Main', 'It''s', 'O''Brien', 'Title Color', 1, 2), "
        "('Joe''s Screen', 'Bob''s Main', 'It''s', 'O''Brien', 'Cell Color', 3, 4), "
        "('Joe''s Screen', 'Other', 'x', 'y', 'Cell Color', 5, 6)");
    Remember({"Joe's Screen", "Bob's Main", "It's", "O'Brien", "Title Color"});
    TFormDefaults& f = Open();
    EXPECT_EQ(Shown().element, "O'Brien");
    EXPECT_EQ(Column(test::DBGColSubElement(f)), (Strings{"Cell Color", "Title Color"}));
    EXPECT_EQ(Shown().item, "Title Color");

    dialogs_.QueueAnswer(DlgResult::Yes);
    QTest::mouseClick(test::BtnColElementReset(f), Qt::LeftButton);
    ASSERT_EQ(dialogs_.Seen().size(), 1u);
    EXPECT_EQ(dialogs_.Seen()[0].text, "This will reset all colors in the element group of \"O'Brien\". Are you sure?");
    EXPECT_EQ(Query("select Color from Colors where ColForm = 'Joe''s Screen' order by rowid"), "2\n4\n5\n");
    dialogs_.QueueAnswer(DlgResult::Yes);
    QTest::mouseClick(test::BtnColFormReset(f), Qt::LeftButton);
    EXPECT_EQ(Query("select Color from Colors where ColForm = 'Joe''s Screen' order by rowid"), "2\n4\n6\n");
    EXPECT_EQ(dialogs_.Seen().size(), 2u);
}

// SQL DISTINCT counts NULL and '' apart: the four demo screens plus NULL and '' make 6. The grid
// still shows a single empty row for both.
TEST_F(ColorsPage, TheScreenListHoldsEachScreenOnceAMissingNameIncluded) {
    Sql("INSERT INTO Colors (ColForm, ColMain) VALUES (NULL, 'x'), (NULL, 'y'), ('Main', 'z'), ('', 'w')");
    TFormDefaults& f = Open();
    // A missing name and an empty one are one screen, shown once.
    EXPECT_EQ(Column(test::DBGColForm(f)), (Strings{"", "Budget", "Lookups", "Main", "Reports"}));
    EXPECT_EQ(Query("select count(*) from (select distinct ColForm from Colors)"), "6\n");
}

// On an empty table, the close-up and the single-row reset add no row and leave the flag at 0. A
// group reset still asks, and on Yes sets the flag while the table stays empty.
TEST_F(ColorsPage, AnEmptyTableShowsEmptyGridsAddsNoRowAndStillAsksOnReset) {
    Sql("DELETE FROM Colors");
    TFormDefaults& f = Open();
    for (ui::DataGrid* g : {test::DBGColForm(f), test::DBGColMain(f), test::DBGColSubMain(f), test::DBGColElement(f),
                            test::DBGColSubElement(f)})
        EXPECT_EQ(g->model()->rowCount(), 0) << g->objectName().toStdString();
    EXPECT_EQ(Remembered().screen, "");
    EXPECT_EQ(Remembered().item, "");

    emit test::CBElColor(f)->CloseUp(false);  // the list closed with nothing picked
    QTest::mouseClick(test::BtnColSubElementReset(f), Qt::LeftButton);
    EXPECT_EQ(Query("select count(*) from Colors"), "0\n");
    EXPECT_EQ(rec_.ColorsChanged, 0);

    dialogs_.QueueAnswer(DlgResult::Yes);
    QTest::mouseClick(test::BtnColMainReset(f), Qt::LeftButton);
    ASSERT_EQ(dialogs_.Seen().size(), 1u);
    EXPECT_EQ(dialogs_.Seen()[0].text, "This will reset all colors in the main group of \"\". Are you sure?");
    EXPECT_EQ(rec_.ColorsChanged, 1);
    EXPECT_EQ(Query("select count(*) from Colors"), "0\n");
}

// The hidden maintenance grid shows all 51 rows and 11 columns, ordered as its index keys them.
TEST_F(ColorsPage, TheMaintenanceGridHoldsTheWholeTableAndDittos) {
    TFormDefaults& f = Open();
    EXPECT_EQ(test::DBGColors(f)->model()->rowCount(), 51);
    EXPECT_EQ(test::DBGColors(f)->model()->columnCount(), 11);
    EXPECT_FALSE(test::DBGColors(f)->isVisible());
    EXPECT_EQ(test::DBGColors(f)->model()->headerData(10, Qt::Horizontal, Qt::DisplayRole).toString(), "ColSupp");
    // Sorted as the index keys the rows: the first screen's first element.
    EXPECT_EQ(Column(test::DBGColors(f)).front(), "Budget");
    // Ctrl+D copies the field above into the current record and stores it.
    const Strings names = Column(test::DBGColors(f), 9);
    // Finds the first row whose column-9 value differs from the row above, so the ditto really
    // changes something.
    std::size_t r = 1;
    while (r < names.size() && names[r] == names[r - 1]) ++r;
    ASSERT_LT(r, names.size());
    test::DBGColors(f)->setCurrentIndex(test::DBGColors(f)->model()->index(static_cast<int>(r), 9));
    test::DBGColors(f)->DittoField();
    EXPECT_EQ(Column(test::DBGColors(f), 9)[r], names[r - 1]);
    // The query reads that column as ColName. One row fewer with the old value shows the ditto was
    // stored, not just shown.
    EXPECT_EQ(Query("select count(*) from Colors where ColName = '" + names[r] + "'"),
              std::to_string(std::count(names.begin(), names.end(), names[r]) - 1) + "\n");
}

TEST_F(ColorsPage, APickedColourLandsOnTheRowPickedAlsoBesideATwinThatLooksTheSame) {
    // Two rows the element grid shows alike: same name and colours, another ColTypeProp.
    Sql("INSERT INTO Colors (ColForm, ColMain, ColSub, ColElement, ColSubElement, Color, ColorDef, ColType, "
        "ColTypeProp) VALUES ('Twins', 'M', 'S', 'E', 'Title Color', 255, 255, 'TLabel', 'Font.Color'), "
        "('Twins', 'M', 'S', 'E', 'Title Color', 255, 255, 'TLabel', 'Color')");
    TFormDefaults& f = Open();
    test::NBook(f)->setCurrentWidget(test::PageColors(f));
    Click(test::DBGColForm(f), "Twins");
    ASSERT_EQ(Column(test::DBGColSubElement(f)), (Strings{"Title Color", "Title Color"}));
    // The second row, as a user clicks it.
    ui::DataGrid* g = test::DBGColSubElement(f);
    // Clicked directly by index, because Click would pick the first of the two identical rows.
    QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, g->visualRect(g->model()->index(1, 0)).center());
    ASSERT_EQ(g->CurrentRow(), 1);
    PickColor("LightCoral");
    // Only the second twin, ColTypeProp 'Color', gets the pick.
    EXPECT_EQ(Query("select ColTypeProp, Color from Colors where ColForm = 'Twins' order by rowid"),
              "Font.Color|255\nColor|" + std::to_string(0x8080FF) + "\n");
    EXPECT_EQ(Colors(g), (Strings{"clRed", "LightCoral"}));

    // The reset of that row puts back its own default only.
    QTest::mouseClick(test::BtnColSubElementReset(f), Qt::LeftButton);
    EXPECT_EQ(Query("select Color from Colors where ColForm = 'Twins' order by rowid"), "255\n255\n");
    // A row changed behind the screen's back is not written over.
    Sql("UPDATE Colors SET Color = 1 WHERE ColForm = 'Twins' AND ColTypeProp = 'Color'");
    // The conflict message is answered with Ok. Afterwards the row keeps the value written behind
    // the form's back.
    dialogs_.QueueAnswer(DlgResult::Ok);
    PickColor("LightCoral");
    ASSERT_EQ(dialogs_.Seen().size(), 1u);
    EXPECT_NE(dialogs_.Seen()[0].text.find("another user has changed or deleted it"), std::string::npos)
        << dialogs_.Seen()[0].text;
    EXPECT_EQ(Query("select Color from Colors where ColForm = 'Twins' order by rowid"), "255\n1\n");
}

// A missing group name (NULL) and an empty one at one level of the drill-down.
struct BlankGroupCase {
    int level;           // 0 screen, 1 main, 2 sub main, 3 element
    const char* button;  // the reset of that level
};

class BlankGroups : public ColorsPage, public ::testing::WithParamInterface<BlankGroupCase> {};

// At the chosen level, three rows get NULL, '' or 'Other', and every other level gets the same
// fixed names. The 'Other' row must keep its changed colour 123458, and kOthers checks that no row
// outside the test's own set was reset.
TEST_P(BlankGroups, AreOneGroupShownOnceWhoseRowsAllShowAndReset) {
    const BlankGroupCase& c = GetParam();
    const char* names[4] = {"'Blanks'", "'M'", "'S'", "'E'"};
    const auto row = [&](const char* blank, const char* item) {
        std::string values;
        for (int i = 0; i < 4; ++i) values += std::string(i == c.level ? blank : names[i]) + ", ";
        return "(" + values + "'" + item + "', 123458, 123457)";
    };
    Sql("UPDATE Colors SET Color = ColorDef + 1");
    Sql("INSERT INTO Colors (ColForm, ColMain, ColSub, ColElement, ColSubElement, Color, ColorDef) VALUES " +
        row("NULL", "From Null") + ", " + row("''", "From Empty") + ", " + row("'Other'", "Elsewhere"));
    const std::string kOthers = "select count(*) from Colors where Color = ColorDef + 1 and ColorDef <> 123457";
    const std::string others = Query(kOthers);

    TFormDefaults& f = Open();
    test::NBook(f)->setCurrentWidget(test::PageColors(f));
    ui::DataGrid* grids[4] = {test::DBGColForm(f), test::DBGColMain(f), test::DBGColSubMain(f), test::DBGColElement(f)};
    const std::string shown[4] = {"Blanks", "M", "S", "E"};
    // At each level the blank group must appear exactly once as "", whether stored as NULL or '',
    // and is then clicked.
    for (int level = 0; level < 4; ++level) {
        const std::string value = level == c.level ? "" : shown[level];
        const Strings column = Column(grids[level]);
        EXPECT_EQ(std::count(column.begin(), column.end(), value), 1) << "level " << level;
        Click(grids[level], value);
    }
    EXPECT_EQ(Column(test::DBGColSubElement(f)), (Strings{"From Empty", "From Null"}));

    dialogs_.QueueAnswer(DlgResult::Yes);
    QTest::mouseClick(test::PageColors(f)->findChild<QPushButton*>(c.button), Qt::LeftButton);
    EXPECT_EQ(Query("select ColSubElement, Color from Colors where ColorDef = 123457 order by ColSubElement"),
              "Elsewhere|123458\nFrom Empty|123457\nFrom Null|123457\n");
    EXPECT_EQ(Query(kOthers), others);
    // After the reset, the grid shows both blank-group rows with their default 123457.
    EXPECT_EQ(Column(test::DBGColSubElement(f), 1), (Strings{"123457", "123457"}));
}

// Names each instance Level0 to Level3 after the blank level.
INSTANTIATE_TEST_SUITE_P(Levels, BlankGroups,
                         ::testing::Values(BlankGroupCase{0, "BtnColFormReset"}, BlankGroupCase{1, "BtnColMainReset"},
                                           BlankGroupCase{2, "BtnColSubMainReset"},
                                           BlankGroupCase{3, "BtnColElementReset"}),
                         [](const auto& info) { return "Level" + std::to_string(info.param.level); });

}  // namespace
}  // namespace qwyn
