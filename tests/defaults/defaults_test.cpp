/*
 * Tests the defaults-and-settings screen end to end. Each test gets a fresh temporary directory
 * holding a Path table with one host-owned row and an empty Colors table, plus a host record
 * filled with a fixed byte pattern. Open() wires the screen to the queued-answer dialogs,
 * recording help, the record and the connection, and its first activation loads the six '$SYS'
 * settings rows. Tests then drive the controls with real mouse and key events and check the rows,
 * the host record byte for byte, and every dialog the stub recorded. An answer must be queued
 * before the action that asks the question.
 */
#include "defaults/form_defaults.hpp"
#include "defaults/radio_group.hpp"
#include "frame/hostrec.hpp"
#include "platform/sqlite.hpp"
#include "platform/ui/data_grid.hpp"
#include "platform/ui/dialogs.hpp"
#include "platform/ui/help.hpp"
#include "shared/password.hpp"

#include "screen_controls.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qwyn {
namespace {

namespace fs = std::filesystem;
using ui::DlgResult;
using ui::DlgType;

// One application for the whole run, created on first use and never destroyed, so it outlives
// every widget. argc and argv are static because QApplication keeps referring to them for its
// whole life.
QApplication& App() {
    static int argc = 1;
    static char name[] = "test_defaults";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// One '$SYS' row of the Path table as Rows() reads it back.
struct Row {
    std::string path;
    std::string fileName;
    std::optional<double> runDate;  // NULL when never written
};

// The screen's six Path_ReportLink keys, in the order Paths() reports them. Every expected vector
// in the tests follows this order, so {"1", "0", "1", "0", "1", "1"} means AUTO_ADD_LOOKUPS is "1"
// and WEB_LINK_SHOW_LOGON is "1".
const std::vector<std::string> kKeys = {"AUTO_ADD_LOOKUPS", "REQUIRE_LOGON",   "LOOK_FOR_UPDATES",
                                        "DEF_TAX_YEAR",     "DEF_IE_SORT",     "WEB_LINK_SHOW_LOGON"};

class DefaultsScreen : public ::testing::Test {
protected:
    static void SetUpTestSuite() { App(); }

    void SetUp() override {
        // The table starts with no '$SYS' rows. A test either leaves it that way, so the screen
        // creates them, or seeds single keys with Store() before Open().
        sqlite::Database db(PathFile(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        db.Exec("CREATE TABLE Path (Path_UserID TEXT, Path_ReportLink TEXT, Path_Path TEXT, "
                "Path_FileName TEXT, Path_RunDate REAL)");
        // A row of the host's own, which the screen must leave alone.
        db.Exec("INSERT INTO Path VALUES ('HOST', 'AUTO_ADD_LOOKUPS', 'x', 'y', 1.5)");
        // The colour editor loads along; an empty scheme is enough here.
        sqlite::Database colors(dir_ / "Colors.adt", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        colors.Exec("CREATE TABLE Colors (ColForm TEXT, ColMain TEXT, ColSub TEXT, ColElement TEXT, "
                    "ColSubElement TEXT, Color INTEGER, ColorDef INTEGER, ColType TEXT, ColTypeProp TEXT, "
                    "ColName TEXT, ColSupp TEXT)");
        // Every byte, padding included, gets a non-zero pattern. Any field the screen writes then
        // shows up in the memcmp against original_.
        std::memset(&rec_, 0xA5, sizeof rec_);
        rec_.ColorsChanged = 0;  // opens on the "Defaults" page
        // The snapshot is taken after ColorsChanged is set, so that setup change is part of the
        // baseline.
        std::memcpy(&original_, &rec_, sizeof rec_);
        // The connection is made on the directory only after both table files exist.
        conn_ = std::make_unique<db::Connection>(dir_);
    }

    void TearDown() override {
        // The screen goes first, while the dialogs, help, record and connection it points at are
        // all still alive.
        form_.reset();
    }

    fs::path PathFile() const { return dir_ / "Path.adt"; }

    // Deletes before inserting, so each key has at most one '$SYS' row; Rows() reports duplicates.
    // RunDate is written as NULL, so a later save shows up as a non-null date. For REQUIRE_LOGON,
    // fileName carries the scrambled password.
    void Store(const std::string& key, const std::string& path, const std::string& fileName = "") {
        sqlite::Database db(PathFile(), SQLITE_OPEN_READWRITE);
        sqlite::Statement del(db, "DELETE FROM Path WHERE Path_UserID = '$SYS' AND Path_ReportLink = ?");
        del.BindText(1, key);
        del.Step();
        sqlite::Statement ins(db, "INSERT INTO Path VALUES ('$SYS', ?, ?, ?, NULL)");
        ins.BindText(1, key);
        ins.BindText(2, path);
        ins.BindText(3, fileName);
        ins.Step();
    }

    // The library's rows by key; every key must appear once.
    std::map<std::string, Row> Rows() const {
        sqlite::Database db(PathFile(), SQLITE_OPEN_READONLY);
        sqlite::Statement st(db, "SELECT Path_ReportLink, Path_Path, Path_FileName, Path_RunDate FROM Path "
                                 "WHERE Path_UserID = '$SYS'");
        std::map<std::string, Row> rows;
        while (st.Step()) {
            Row r{st.ColumnBytes(1), st.ColumnBytes(2), std::nullopt};
            // A row no save has touched keeps runDate empty. Tests use this to tell a saved row
            // from a created or stored one.
            if (st.ColumnType(3) != SQLITE_NULL) r.runDate = st.ColumnDouble(3);
            // On a duplicate key the failure is reported but reading goes on, and the first row
            // read stays in the map.
            EXPECT_TRUE(rows.emplace(st.ColumnBytes(0), r).second) << "duplicate row " << st.ColumnBytes(0);
        }
        return rows;
    }

    std::vector<std::string> Paths() const {
        const auto rows = Rows();
        std::vector<std::string> out;
        // A key with no row shows as "<missing>" instead of throwing. A failed comparison then
        // lists what is absent.
        for (const auto& k : kKeys) out.push_back(rows.count(k) ? rows.at(k).path : "<missing>");
        return out;
    }

    // Creates the screen as the entry point does and lets its first activation load it.
    TFormDefaults& Open(bool waitActive = true) {
        // Assigning form_ destroys any earlier screen, so a reference from an earlier Open() must
        // not be used afterwards. All the setters run before show() because FirstActivation makes
        // the first activation load from them.
        form_ = std::make_unique<TFormDefaults>(nullptr);
        form_->SetDialogs(&dialogs_);
        form_->SetHelp(&help_);
        form_->SetHostRec(&rec_);
        form_->SetAdsConn(conn_.get());
        form_->FirstActivation = true;
        form_->show();
        // Skipped when the load is expected to close the screen; then the window may never become
        // active.
        if (waitActive) {
            EXPECT_TRUE(QTest::qWaitForWindowActive(form_.get()));
        }
        return *form_;
    }

    // Unchanged but for the colour editor's five remembered selections, which every load writes.
    bool HostRecUnchanged() const {
        // The expected record is the original with the five colour selections taken from the
        // current record. The whole struct is then compared bytewise.
        const THostRec expected = WithSelectionsOf(original_);
        return std::memcmp(&rec_, &expected, sizeof rec_) == 0;
    }
    THostRec WithSelectionsOf(THostRec r) const {
        // Copies the bytes from ColFormSel up to, but not including, Reserved655. This relies on
        // the five selections lying together in that span.
        std::memcpy(&r.ColFormSel, &rec_.ColFormSel, offsetof(THostRec, Reserved655) - offsetof(THostRec, ColFormSel));
        return r;
    }

    // Picks an item of a radio group with the mouse.
    static void Pick(TRadioGroup* group, int item) {
        QRadioButton* b = group->Button(item);
        QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(6, b->height() / 2));  // on the round mark
    }

    static void TypeInto(QWidget* field, const QString& text) {
        field->setFocus();
        // Select-all then Delete empties the field, so the typed text replaces the old value. An
        // empty text leaves the field empty, which the tests treat as an edit.
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_Delete);
        // keyClicks knows ASCII only; other characters go as key events carrying their text.
        for (const QChar c : text)
            QTest::sendKeyEvent(QTest::Click, field, c.unicode() < 128 ? QTest::asciiToKey(char(c.unicode()))
                                                                       : Qt::Key_unknown,
                                QString(c), Qt::NoModifier);
    }

    // The text of each recorded dialog, in the order shown.
    std::vector<std::string> MessagesSeen() const {
        std::vector<std::string> out;
        for (const auto& s : dialogs_.Seen()) out.push_back(s.text);
        return out;
    }

    // temp_ is declared before dir_ so it is built first; dir_ is initialised from its path.
    test::TempDir temp_{"qwyn-defaults"};
    fs::path dir_ = temp_.Path();
    // The host record the screen reads on load and writes on save through SetHostRec.
    THostRec rec_{};
    THostRec original_{};
    std::unique_ptr<db::Connection> conn_;
    ui::QueuedDialogs dialogs_;
    ui::RecordingHelp help_;
    // Declared last, so it is also destroyed before every member it points at.
    std::unique_ptr<TFormDefaults> form_;
};

// With no '$SYS' rows, the load shows the defaults and writes them as six rows. Those rows have no
// file name and a NULL run date. A close with no edits asks nothing and leaves the record alone.
TEST_F(DefaultsScreen, FreshTableShowsDefaultsCreatesSixRowsAndClosesWithoutAsking) {
    TFormDefaults& f = Open();
    EXPECT_FALSE(f.FirstActivation);
    EXPECT_EQ(f.windowTitle(), "Defaults & Settings");
    EXPECT_EQ(f.PnlMessage->text(), "");
    EXPECT_EQ(test::RGAutoAddLookups(f)->ItemIndex(), 1);
    EXPECT_EQ(test::RGRequireLogon(f)->ItemIndex(), 0);
    EXPECT_EQ(test::EFRequirePassword(f)->text(), "");
    EXPECT_EQ(test::RGDefLookForUpdates(f)->ItemIndex(), 1);
    EXPECT_EQ(test::EFDefTaxYear(f)->value(), 0);
    EXPECT_EQ(test::RGDefIESort(f)->ItemIndex(), 1);
    EXPECT_EQ(test::RGShowCatLookEditScreen(f)->ItemIndex(), 1);
    EXPECT_FALSE(f.SBSave->isEnabled());

    const auto rows = Rows();
    // Matches the item indexes checked above, in kKeys order: the RGShowCatLookEditScreen group is
    // stored under WEB_LINK_SHOW_LOGON.
    EXPECT_EQ(Paths(), (std::vector<std::string>{"1", "0", "1", "0", "1", "1"}));
    for (const auto& [key, row] : rows) {
        EXPECT_EQ(row.fileName, "") << key;
        EXPECT_FALSE(row.runDate) << key;
    }

    EXPECT_TRUE(f.close());
    EXPECT_TRUE(dialogs_.Seen().empty());
    EXPECT_TRUE(HostRecUnchanged());
}

// Hovering each control puts its hint in the status panel.
TEST_F(DefaultsScreen, HintsShowInTheStatusPanel) {
    TFormDefaults& f = Open();
    const std::vector<std::pair<QWidget*, QString>> hints = {
        {test::RGAutoAddLookups(f)->Button(1), "This will add unknown category description to the look-up table"},
        {test::RGRequireLogon(f)->Button(0), "Use this to turn on password protection"},
        {test::EFRequirePassword(f), "This is your password. It is case sensitive."},
        {test::RGDefLookForUpdates(f)->Button(1), "This will automatically search for program updates every 90 days"},
        {test::EFDefTaxYear(f), "Default tax year for new adds"},
        {test::RGShowCatLookEditScreen(f)->Button(0),
         "Use this to open the category lookup edit screen for copying logon id and password"},
    };
    for (const auto& [widget, hint] : hints) {
        QTest::mouseMove(widget);
        EXPECT_EQ(f.PnlMessage->text(), hint) << widget->objectName().toStdString();
        // Moving onto the label between controls means each hint must be set afresh rather than
        // left over from the previous control.
        QTest::mouseMove(test::OvcLabel1(f));
    }
}

TEST_F(DefaultsScreen, TabGoesThroughTheSettingsTopToBottom) {
    TFormDefaults& f = Open();
    const std::vector<QWidget*> expected = {test::RGAutoAddLookups(f),    test::RGRequireLogon(f),
                                            test::EFRequirePassword(f),   test::RGDefLookForUpdates(f),
                                            test::EFDefTaxYear(f),        test::RGDefIESort(f),
                                            test::RGShowCatLookEditScreen(f)};
    test::RGAutoAddLookups(f)->Button(1)->setFocus();
    std::vector<QWidget*> seen;
    // Bounded at 12 presses, so a broken tab chain fails instead of looping. It stops once all
    // seven controls have been seen.
    for (int i = 0; i < 12 && seen.size() < expected.size(); ++i) {
        QWidget* w = QApplication::focusWidget();
        ASSERT_NE(w, nullptr);
        // A group is entered at its selected item, so Space there keeps the choice.
        if (auto* b = qobject_cast<QRadioButton*>(w)) {
            EXPECT_TRUE(b->isChecked()) << b->objectName().toStdString();
        }
        // A radio button stands for its group, a spin box's editor for the spin box.
        for (QWidget* p = w; p; p = p->parentWidget())
            if (std::find(expected.begin(), expected.end(), p) != expected.end()) {
                // Several focus stops can belong to one control, so back-to-back visits to the
                // same control count once.
                if (seen.empty() || seen.back() != p) seen.push_back(p);
                break;
            }
        QTest::keyClick(w, Qt::Key_Tab);
    }
    EXPECT_EQ(seen, expected);

    // The arrow keys move the choice within a group.
    test::RGDefIESort(f)->Button(1)->setFocus();
    // From item 1, Down moves the choice to item 2, and that counts as an edit.
    QTest::keyClick(test::RGDefIESort(f)->Button(1), Qt::Key_Down);
    EXPECT_EQ(test::RGDefIESort(f)->ItemIndex(), 2);
    EXPECT_TRUE(f.SBSave->isEnabled());
}

// Each control alone enables Save, and each save disables it again. The password edit is checked
// through REQUIRE_LOGON because the password is saved in that row's file name.
TEST_F(DefaultsScreen, EveryControlMarksAnEditAndEverySaveClearsIt) {
    TFormDefaults& f = Open();
    struct Edit {
        const char* name;
        std::function<void()> edit;
        const char* key;
        const char* saved;  // the key's Path_Path after the save
    };
    const std::vector<Edit> edits = {
        {"RGAutoAddLookups", [&] { Pick(test::RGAutoAddLookups(f), 0); }, "AUTO_ADD_LOOKUPS", "0"},
        {"RGRequireLogon", [&] { Pick(test::RGRequireLogon(f), 1); }, "REQUIRE_LOGON", "1"},
        {"EFRequirePassword", [&] { TypeInto(test::EFRequirePassword(f), "x"); }, "REQUIRE_LOGON", "1"},
        {"RGDefLookForUpdates", [&] { Pick(test::RGDefLookForUpdates(f), 0); }, "LOOK_FOR_UPDATES", "0"},
        {"EFDefTaxYear", [&] { TypeInto(test::EFDefTaxYear(f), "7"); }, "DEF_TAX_YEAR", "7"},
        // An empty field is an edit too, and saves its value 0.
        {"EFDefTaxYear emptied", [&] { TypeInto(test::EFDefTaxYear(f), ""); }, "DEF_TAX_YEAR", "0"},
        {"RGDefIESort", [&] { Pick(test::RGDefIESort(f), 4); }, "DEF_IE_SORT", "4"},
        {"RGShowCatLookEditScreen", [&] { Pick(test::RGShowCatLookEditScreen(f), 0); }, "WEB_LINK_SHOW_LOGON", "0"},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.name);
        // Each case relies on the previous case's save having cleared the mark.
        ASSERT_FALSE(f.SBSave->isEnabled());
        e.edit();
        EXPECT_TRUE(f.SBSave->isEnabled());
        QTest::mouseClick(f.SBSave, Qt::LeftButton);
        EXPECT_FALSE(f.SBSave->isEnabled());
        EXPECT_EQ(Rows().at(e.key).path, e.saved);
    }
    // The last edit of DEF_TAX_YEAR emptied the field, so the final state holds "0" there and in
    // the record.
    EXPECT_EQ(Paths(), (std::vector<std::string>{"0", "1", "0", "0", "4", "0"}));
    EXPECT_EQ(test::EFDefTaxYear(f)->text(), "0");
    EXPECT_EQ(GetDefTaxYear(rec_), 0);
    EXPECT_TRUE(dialogs_.Seen().empty());
}

// Emptied, the field is an edit that the close question offers to save; the old year does not come back.
TEST_F(DefaultsScreen, EmptiedTaxYearIsSavedAsZeroOnClose) {
    // Seeded with a real year, so the test can show that emptying the field does not restore it.
    Store("DEF_TAX_YEAR", "2021");
    TFormDefaults& f = Open();
    TypeInto(test::EFDefTaxYear(f), "");
    dialogs_.QueueAnswer(DlgResult::Yes);
    EXPECT_TRUE(f.close());
    // The only dialog is the save question answered Yes.
    ASSERT_EQ(dialogs_.Seen().size(), 1u);
    EXPECT_EQ(Rows().at("DEF_TAX_YEAR").path, "0");
    EXPECT_EQ(GetDefTaxYear(rec_), 0);
}

// A stored year the field cannot show is shown at the nearest end of the range in the entry-error
// colours, and kept as stored until the user edits the field.
TEST_F(DefaultsScreen, StoredTaxYearOutsideTheRangeIsKeptUntilEdited) {
    // Each case gives the stored text, the value shown, whether the field shows the error colours,
    // what is typed (if anything) and what a save writes. "12345" and "2147483647" show as 9999
    // and "-5" as 0. "  2023", with its leading spaces, reads as 2023 without an error and saves
    // as "2023".
    struct Case {
        const char* stored;
        int shown;
        bool errorColours;
        const char* typed;  // nullptr: the field is not edited
        const char* saved;
    } cases[] = {
        {"12345", 9999, true, nullptr, "12345"},
        {"-5", 0, true, nullptr, "-5"},
        {"2147483647", 9999, true, nullptr, "2147483647"},
        {"  2023", 2023, false, nullptr, "2023"},
        {"12345", 9999, true, "2024", "2024"},
        {"12345", 9999, true, "9999", "9999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " " + (c.typed ? c.typed : "-"));
        Store("DEF_TAX_YEAR", c.stored);
        // Reset on every pass, so picking item 0 below is always a change.
        Store("AUTO_ADD_LOOKUPS", "1");
        TFormDefaults& f = Open();
        // The normal colour is read from the password field, not assumed.
        const QColor normal = test::EFRequirePassword(f)->palette().color(QPalette::Base);
        EXPECT_EQ(test::EFDefTaxYear(f)->value(), c.shown);
        EXPECT_EQ(test::EFDefTaxYear(f)->palette().color(QPalette::Base), c.errorColours ? QColor(Qt::red) : normal);
        EXPECT_FALSE(f.SBSave->isEnabled());
        if (c.typed) {
            TypeInto(test::EFDefTaxYear(f), c.typed);
            EXPECT_EQ(test::EFDefTaxYear(f)->palette().color(QPalette::Base), normal);
        }
        // Another setting is changed so Save is enabled while the tax year may stay untouched. The
        // unedited out-of-range value then goes back as stored.
        Pick(test::RGAutoAddLookups(f), 0);  // some other setting changes
        ASSERT_TRUE(f.SBSave->isEnabled());
        QTest::mouseClick(f.SBSave, Qt::LeftButton);
        EXPECT_EQ(Rows().at("DEF_TAX_YEAR").path, c.saved);
        // The record gets the same number: for the first case, GetDefTaxYear is 12345, written
        // back as "12345".
        EXPECT_EQ(std::to_string(GetDefTaxYear(rec_)), c.saved);
        EXPECT_EQ(Rows().at("AUTO_ADD_LOOKUPS").path, "0");
        // Destroyed so the next case's Store() and Open() start on a fresh screen.
        form_.reset();
    }
}

TEST_F(DefaultsScreen, EntryFieldsTakeOnlyWhatTheyCanHold) {
    TFormDefaults& f = Open();
    // Only the digits 2, 0, 2, 4 and 5 are accepted from this text. The field holds four, so the 5
    // is dropped and 2024 remains.
    TypeInto(test::EFDefTaxYear(f), "-x2.0,2 45");
    EXPECT_EQ(test::EFDefTaxYear(f)->text(), "2024");
    EXPECT_EQ(test::EFDefTaxYear(f)->value(), 2024);
    TypeInto(test::EFDefTaxYear(f), "123456");
    EXPECT_EQ(test::EFDefTaxYear(f)->value(), 1234);

    EXPECT_EQ(test::EFRequirePassword(f)->echoMode(), QLineEdit::Password);
    TypeInto(test::EFRequirePassword(f), "abcdefghij");
    // The password field holds eight characters; "ij" is dropped.
    EXPECT_EQ(test::EFRequirePassword(f)->text(), "abcdefgh");
    // Only characters of the 8-bit code page: a Polish l with stroke has no byte there, the euro sign has.
    TypeInto(test::EFRequirePassword(f), QString::fromUtf8("\xC5\x82\xC3\xA9\xE2\x82\xAC"));
    EXPECT_EQ(test::EFRequirePassword(f)->text(), QString::fromUtf8("\xC3\xA9\xE2\x82\xAC"));
    QTest::mouseClick(f.SBSave, Qt::LeftButton);
    // The record and the scrambled row both hold the code-page bytes of the accepted characters,
    // not their UTF-8 form.
    EXPECT_EQ(GetShortString(rec_.LogonPassword), "\xE9\x80");
    EXPECT_EQ(UnscramblePassword(Rows().at("REQUIRE_LOGON").fileName), "\xE9\x80");
}

// Stored passwords with high bytes, the five the code page leaves undefined among them, come back
// byte for byte after a load and a save.
TEST_F(DefaultsScreen, HighBytePasswordsSurviveLoadAndSave) {
    const std::string passwords[] = {"\x80\x81\x8D\x8F\x90\x9D\x9F\xA0", "\xE9\xFF\x8A\x9A" "ab\xC0\xDF"};
    for (const std::string& clear : passwords) {
        SCOPED_TRACE(clear);
        // Stored as Store() writes it, scrambled in the REQUIRE_LOGON file name, with the setting
        // itself on.
        Store("REQUIRE_LOGON", "1", ScramblePassword(clear));
        TFormDefaults& f = Open();
        EXPECT_EQ(f.PasswordText(), clear);
        // Switching the logon setting off is the edit that makes Save write the password back
        // unchanged.
        Pick(test::RGRequireLogon(f), 0);
        QTest::mouseClick(f.SBSave, Qt::LeftButton);
        EXPECT_EQ(GetShortString(rec_.LogonPassword), clear);
        EXPECT_EQ(UnscramblePassword(Rows().at("REQUIRE_LOGON").fileName), clear);
        form_.reset();
    }
}

// The answer queued for the save question, whether close() then succeeds, and whether the edit
// reaches the table and the record.
struct CloseCase {
    DlgResult answer;
    bool closes;
    bool saved;
};

// Runs the save-question test once for each of the three answers.
class CloseQuestion : public DefaultsScreen, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseQuestion, SaveYourChangesAnswers) {
    const CloseCase c = GetParam();
    TFormDefaults& f = Open();
    Pick(test::RGAutoAddLookups(f), 0);
    dialogs_.QueueAnswer(c.answer);

    EXPECT_EQ(f.close(), c.closes);
    ASSERT_EQ(dialogs_.Seen().size(), 1u);
    EXPECT_EQ(dialogs_.Seen()[0].text, "Save Your Changes?");
    EXPECT_EQ(dialogs_.Seen()[0].type, DlgType::Warning);
    EXPECT_EQ(dialogs_.Seen()[0].buttons, ui::DlgButtons::YesNoCancel);

    const auto rows = Rows();
    // The rows were created by the load with AUTO_ADD_LOOKUPS "1" and a NULL run date. Only a save
    // changes the value to "0" and sets a date.
    EXPECT_EQ(rows.at("AUTO_ADD_LOOKUPS").path, c.saved ? "0" : "1");
    EXPECT_EQ(rows.at("AUTO_ADD_LOOKUPS").runDate.has_value(), c.saved);
    // The record moves exactly when the answer saved.
    EXPECT_EQ(HostRecUnchanged(), !c.saved);
    if (c.saved) {
        EXPECT_EQ(rec_.AutoAddLookups, 0);
    }
    if (!c.closes) {
        // The edit and the mark stay, also over a new activation; a later close asks again.
        f.FormActivate(&f);
        EXPECT_TRUE(f.isVisible());
        EXPECT_EQ(test::RGAutoAddLookups(f)->ItemIndex(), 0);
        EXPECT_TRUE(f.SBSave->isEnabled());
        dialogs_.QueueAnswer(DlgResult::No);
        EXPECT_TRUE(f.close());
        // The second close asks again, so two questions are recorded in all.
        EXPECT_EQ(dialogs_.Seen().size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, CloseQuestion,
                         ::testing::Values(CloseCase{DlgResult::Yes, true, true},
                                           CloseCase{DlgResult::No, true, false},
                                           CloseCase{DlgResult::Cancel, false, false}));

TEST_F(DefaultsScreen, SaveRewritesAllRowsAndTheHostRecordAndReopensWithThem) {
    TFormDefaults& f = Open();
    double tick = 46000.0;
    // Each call returns the next tick, starting at 46001.0. Rows written in kKeys order then get
    // 46001 to 46006, which proves one clock call per row in that order.
    f.Clock = [&tick] { return tick += 1.0; };

    Pick(test::RGAutoAddLookups(f), 0);
    Pick(test::RGRequireLogon(f), 1);
    // The spaces at both ends are dropped on save but the inner one stays, giving "Ab c1".
    TypeInto(test::EFRequirePassword(f), " Ab c1 ");
    Pick(test::RGDefLookForUpdates(f), 0);
    TypeInto(test::EFDefTaxYear(f), "2024");
    Pick(test::RGDefIESort(f), 7);
    Pick(test::RGShowCatLookEditScreen(f), 0);
    QTest::mouseClick(f.SBSave, Qt::LeftButton);

    EXPECT_FALSE(f.SBSave->isEnabled());
    EXPECT_EQ(test::EFRequirePassword(f)->text(), "Ab c1");
    EXPECT_EQ(Paths(), (std::vector<std::string>{"0", "1", "0", "2024", "7", "0"}));
    const auto rows = Rows();
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        SCOPED_TRACE(kKeys[i]);
        const Row& r = rows.at(kKeys[i]);
        ASSERT_TRUE(r.runDate);
        EXPECT_DOUBLE_EQ(*r.runDate, 46001.0 + static_cast<double>(i));  // each row its own time
        if (kKeys[i] == "REQUIRE_LOGON") {
            // The five-character password scrambles to 3 * 5 + 1 = 16 characters.
            EXPECT_EQ(r.fileName.size(), 3u * 5 + 1);
            EXPECT_EQ(UnscramblePassword(r.fileName), "Ab c1");
        } else {
            EXPECT_EQ(r.fileName, "");
        }
    }

    EXPECT_EQ(rec_.AutoAddLookups, 0);
    EXPECT_EQ(rec_.RequireLogon, 1);
    EXPECT_EQ(rec_.LookForUpdates, 0);
    EXPECT_EQ(rec_.WebLinkShowLogon, 0);
    EXPECT_EQ(GetDefTaxYear(rec_), 2024);
    EXPECT_EQ(GetShortString(rec_.LogonPassword), "Ab c1");
    // Sort item 7 is mirrored into the record as this field name.
    EXPECT_EQ(GetShortString(rec_.DefIESortField), "DtTaxYear");
    // Nothing else of the record moved.
    THostRec expected = WithSelectionsOf(original_);
    // The span from AutoAddLookups up to Reserved708 is what a save may write. Everything outside
    // it, besides the colour selections, must still match the original.
    std::memcpy(&expected.AutoAddLookups, &rec_.AutoAddLookups,
                offsetof(THostRec, Reserved708) - offsetof(THostRec, AutoAddLookups));
    EXPECT_EQ(std::memcmp(&rec_, &expected, sizeof rec_), 0);

    // The host's own row is untouched.
    sqlite::Database db(PathFile(), SQLITE_OPEN_READONLY);
    // The host row seeded in SetUp keeps its Path_Path and its run date of 1.5.
    sqlite::Statement st(db, "SELECT Path_Path, Path_FileName, Path_RunDate FROM Path WHERE Path_UserID = 'HOST'");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.ColumnBytes(0), "x");
    EXPECT_EQ(st.ColumnDouble(2), 1.5);

    EXPECT_TRUE(f.close());
    EXPECT_TRUE(dialogs_.Seen().empty());

    // Replaces, and so destroys, f. The reopened screen must show exactly what was saved, with no
    // edit pending.
    TFormDefaults& again = Open();
    EXPECT_EQ(test::RGAutoAddLookups(again)->ItemIndex(), 0);
    EXPECT_EQ(test::RGRequireLogon(again)->ItemIndex(), 1);
    EXPECT_EQ(test::EFRequirePassword(again)->text(), "Ab c1");
    EXPECT_EQ(test::RGDefLookForUpdates(again)->ItemIndex(), 0);
    EXPECT_EQ(test::EFDefTaxYear(again)->value(), 2024);
    EXPECT_EQ(test::RGDefIESort(again)->ItemIndex(), 7);
    EXPECT_EQ(test::RGShowCatLookEditScreen(again)->ItemIndex(), 0);
    EXPECT_FALSE(again.SBSave->isEnabled());
}

// Stored values outside the choices are clamped on load without counting as an edit.
// AUTO_ADD_LOOKUPS 5 shows as 1, REQUIRE_LOGON -7 as no selection (-1), and DEF_IE_SORT 9 as 7.
TEST_F(DefaultsScreen, StoredValuesOutsideTheChoicesAreClampedAndWrittenBackClamped) {
    Store("AUTO_ADD_LOOKUPS", "5");
    Store("REQUIRE_LOGON", "-7", ScramblePassword("kept"));
    Store("DEF_TAX_YEAR", "  2023");
    Store("DEF_IE_SORT", "9");
    TFormDefaults& f = Open();
    EXPECT_EQ(test::RGAutoAddLookups(f)->ItemIndex(), 1);
    EXPECT_EQ(test::RGRequireLogon(f)->ItemIndex(), -1);
    EXPECT_EQ(test::EFRequirePassword(f)->text(), "kept");
    EXPECT_EQ(test::EFDefTaxYear(f)->value(), 2023);
    EXPECT_EQ(test::RGDefIESort(f)->ItemIndex(), 7);
    EXPECT_FALSE(f.SBSave->isEnabled());  // clamping is not an edit

    // An unrelated edit is needed to enable Save. That save writes every row back in its clamped
    // form.
    Pick(test::RGShowCatLookEditScreen(f), 0);
    QTest::mouseClick(f.SBSave, Qt::LeftButton);
    EXPECT_EQ(Paths(), (std::vector<std::string>{"1", "-1", "1", "2023", "7", "0"}));
    EXPECT_EQ(rec_.AutoAddLookups, 1);
    EXPECT_EQ(rec_.RequireLogon, 0);  // nothing selected mirrors as No
    EXPECT_EQ(GetShortString(rec_.LogonPassword), "kept");
    EXPECT_EQ(GetShortString(rec_.DefIESortField), "DtTaxYear");
}

TEST_F(DefaultsScreen, SortWithoutSelectionLeavesTheHostSortField) {
    // -3 clamps to no selection, and a save then leaves the record's sort field as the test set
    // it.
    Store("DEF_IE_SORT", "-3");
    SetShortString(rec_.DefIESortField, "DtMemo");
    TFormDefaults& f = Open();
    EXPECT_EQ(test::RGDefIESort(f)->ItemIndex(), -1);
    Pick(test::RGAutoAddLookups(f), 0);
    QTest::mouseClick(f.SBSave, Qt::LeftButton);
    EXPECT_EQ(Rows().at("DEF_IE_SORT").path, "-1");
    EXPECT_EQ(GetShortString(rec_.DefIESortField), "DtMemo");
}

// The screen shows the error and closes: its controls would show nothing that is stored.
TEST_F(DefaultsScreen, StoredTextThatIsNoNumberStopsTheLoadingAndClosesTheScreen) {
    // Text that is not a number in one row stops the load with an error dialog, and the screen
    // closes.
    Store("LOOK_FOR_UPDATES", "abc");
    dialogs_.QueueAnswer(DlgResult::Ok);
    // Not waiting for activation, since the failed load closes the window.
    TFormDefaults& f = Open(false);
    // Processes events until the window is hidden or the wait times out.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !f.isVisible(); }));

    ASSERT_EQ(dialogs_.Seen().size(), 1u);
    EXPECT_EQ(dialogs_.Seen()[0].type, DlgType::Error);
    EXPECT_EQ(dialogs_.Seen()[0].text, "'abc' is not a valid integer value");
    // The AUTO_ADD_LOOKUPS row exists with its default "1", and the record is left alone.
    EXPECT_EQ(Rows().at("AUTO_ADD_LOOKUPS").path, "1");
    EXPECT_TRUE(HostRecUnchanged());

    // Mended outside, the next call loads everything.
    Store("LOOK_FOR_UPDATES", "0");
    TFormDefaults& again = Open();
    // A full load clears FirstActivation. The count of one dialog below shows that no new error
    // and no save question came up.
    EXPECT_FALSE(again.FirstActivation);
    EXPECT_EQ(test::RGAutoAddLookups(again)->ItemIndex(), 1);
    EXPECT_EQ(test::RGDefLookForUpdates(again)->ItemIndex(), 0);
    EXPECT_EQ(test::RGDefIESort(again)->ItemIndex(), 1);
    EXPECT_TRUE(again.close());
    EXPECT_EQ(dialogs_.Seen().size(), 1u);
}

TEST_F(DefaultsScreen, SaveOnALockedTableReportsWhatWasNotSavedAndKeepsTheEdits) {
    TFormDefaults& f = Open();
    Pick(test::RGAutoAddLookups(f), 0);
    TypeInto(test::EFDefTaxYear(f), "2020");

    // A second connection takes the write lock with BEGIN IMMEDIATE, so the screen's writes to
    // Path fail.
    auto other = std::make_unique<sqlite::Database>(PathFile(), SQLITE_OPEN_READWRITE);
    other->Exec("BEGIN IMMEDIATE");  // another program is writing

    dialogs_.QueueAnswer(DlgResult::Ok);
    QTest::mouseClick(f.SBSave, Qt::LeftButton);
    ASSERT_EQ(dialogs_.Seen().size(), 1u);
    EXPECT_EQ(dialogs_.Seen()[0].type, DlgType::Error);
    const std::string& text = dialogs_.Seen()[0].text;
    // The error names each edited setting that was not saved.
    EXPECT_NE(text.find("could not all be saved"), std::string::npos) << text;
    EXPECT_NE(text.find("Automatically Add Unknown Descriptions to Look-Ups"), std::string::npos) << text;
    EXPECT_NE(text.find("Default tax year"), std::string::npos) << text;
    EXPECT_TRUE(f.SBSave->isEnabled());
    EXPECT_TRUE(HostRecUnchanged());

    // Yes to the question with the table still locked: the save fails again and the screen stays.
    dialogs_.QueueAnswer(DlgResult::Yes);
    dialogs_.QueueAnswer(DlgResult::Ok);
    EXPECT_FALSE(f.close());
    EXPECT_EQ(dialogs_.Seen().size(), 3u);
    EXPECT_EQ(test::RGAutoAddLookups(f)->ItemIndex(), 0);
    EXPECT_EQ(test::EFDefTaxYear(f)->value(), 2020);

    // Once the lock is released, Yes saves both edits and the close goes through; only the
    // question is added.
    other->Exec("ROLLBACK");
    other.reset();
    dialogs_.QueueAnswer(DlgResult::Yes);
    EXPECT_TRUE(f.close());
    EXPECT_EQ(dialogs_.Seen().size(), 4u);
    EXPECT_EQ(Paths(), (std::vector<std::string>{"0", "0", "1", "2020", "1", "1"}));
    EXPECT_EQ(rec_.AutoAddLookups, 0);
    EXPECT_EQ(GetDefTaxYear(rec_), 2020);
}

// A Colors table file that is missing, or holds only some other table, must not stop the settings
// from loading and saving.
TEST_F(DefaultsScreen, WithoutAUsableColorsTableTheSettingsStillLoadAndSave) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
    };
    const Case cases[] = {
        {"missing", [](const fs::path& file) { fs::remove(file); }},
        {"holding another table",
         [](const fs::path& file) {
             // Removing a file that is not there just returns false, so the second case also runs
             // after the first has removed the file.
             fs::remove(file);
             sqlite::Database db(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
             db.Exec("CREATE TABLE Other (A TEXT)");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil(dir_ / "Colors.adt");
        Store("DEF_TAX_YEAR", "2019");
        // Even with ColorsChanged set, the screen opens on the Defaults page when the colours
        // cannot be used.
        rec_.ColorsChanged = 1;  // would open on the Colors page
        TFormDefaults& f = Open();
        EXPECT_FALSE(f.FirstActivation);
        EXPECT_EQ(test::NBook(f)->currentWidget(), test::PageDefaults(f));
        EXPECT_EQ(test::EFDefTaxYear(f)->value(), 2019);
        EXPECT_EQ(test::RGAutoAddLookups(f)->ItemIndex(), 1);
        // The Colors page says what is wrong, in its own area, and offers nothing to change.
        EXPECT_TRUE(test::LblColorsProblem(f)->isVisibleTo(test::PageColors(f)));
        EXPECT_NE(test::LblColorsProblem(f)->text().toStdString().find("Colors"), std::string::npos)
            << test::LblColorsProblem(f)->text().toStdString();
        for (QWidget* w : std::initializer_list<QWidget*>{test::DBGColForm(f), test::DBGColSubElement(f),
                                                          test::BtnResetAllColors(f)})
            EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();

        Pick(test::RGAutoAddLookups(f), 0);
        EXPECT_TRUE(f.SBSave->isEnabled());
        QTest::mouseClick(f.SBSave, Qt::LeftButton);
        EXPECT_FALSE(f.SBSave->isEnabled());
        EXPECT_EQ(Paths(), (std::vector<std::string>{"0", "0", "1", "2019", "1", "1"}));
        EXPECT_TRUE(f.close());
        EXPECT_TRUE(dialogs_.Seen().empty());
        // Restores the stored value so the next case's pick of item 0 is again an edit.
        Store("AUTO_ADD_LOOKUPS", "1");
    }
}

}  // namespace
}  // namespace qwyn
