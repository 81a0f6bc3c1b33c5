/*
 * Builds the Defaults page's controls, reads six settings rows of the Path table into them and
 * writes them back. Build lays out five radio groups, a password field and a tax-year field, then
 * sets the tab order. ConnectChanges sends every user change through the screen's Guard to
 * FieldChange, which emits Edited only while eventsEnabled_ is set. Load lowers loaded_ and
 * eventsEnabled_, fills each control from its row and raises both flags again. Save refuses to run
 * before a Load has finished, writes each setting, copies each written one into the host record
 * and names the ones that failed in a single error message.
 */
#include "defaults/defaults_page.hpp"

#include "defaults/radio_group.hpp"
#include "frame/screen_frame.hpp"
#include "platform/ui/contrast.hpp"
#include "platform/ui/text.hpp"
#include "shared/convert.hpp"
#include "shared/datetime.hpp"
#include "platform/ascii.hpp"
#include "shared/password.hpp"
#include "shared/settings.hpp"

#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPalette>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QValidator>
#include <QVBoxLayout>

#include <chrono>
#include <ctime>
#include <vector>

namespace qwyn {

namespace {

// The six settings of the Defaults page, in the order they are read and written.
struct SettingDef {
    // Setting name looked up in the Path table under kSysUser.
    const char* key;
    // Text stored in a newly created row, and shown when no row can be read or created; Load turns
    // it into a number with StrToInt.
    const char* defaultValue;
    const char* title;  // names the setting in messages
};

// Indexes into kSettings; kSettingCount comes last and is the array size, so a new setting goes
// before it.
enum SettingIndex { kAutoAdd, kRequireLogon, kLookForUpdates, kTaxYear, kIESort, kWebLink, kSettingCount };

constexpr SettingDef kSettings[kSettingCount] = {
    {"AUTO_ADD_LOOKUPS", "1", "Automatically Add Unknown Descriptions to Look-Ups"},
    {"REQUIRE_LOGON", "0", "Require Logon Password / Logon Password"},
    {"LOOK_FOR_UPDATES", "1", "Look For Updates Every 90 Days?"},
    {"DEF_TAX_YEAR", "0", "Default tax year for new adds"},
    {"DEF_IE_SORT", "1", "Income / Expense Default Sort Order"},
    {"WEB_LINK_SHOW_LOGON", "1", "Going to Website Shows Category Lookup Logon ID and Password"},
};

// Used both as the field's maximum length and as the cut applied when the password is copied into
// the host record.
constexpr int kPasswordLength = 8;

// Used by PasswordText, so the saved password has no blanks around it.
std::string TrimBlanks(const std::string& s) { return std::string(ascii::Trim(s, " ")); }

// A whole number field that takes digits only (a spin box would also take group separators).
// An empty field holds 0, as an empty numeric entry field does.
class DigitsSpinBox : public QSpinBox {
public:
    using QSpinBox::QSpinBox;
    // Any character outside 0..9 rejects the whole text before the base check, so a minus sign or
    // separator never gets in; an empty text passes the loop and is left to QSpinBox::validate.
    QValidator::State validate(QString& text, int& pos) const override {
        for (const QChar c : text)
            if (c < u'0' || c > u'9') return QValidator::Invalid;
        return QSpinBox::validate(text, pos);
    }
    // Turns a blank text into 0 so the field takes 0; any other unacceptable text is left
    // unchanged for the correction mode set in Build.
    void fixup(QString& text) const override {
        if (text.trimmed().isEmpty()) text = QStringLiteral("0");
    }
    // Every change of the text, also one the spin box does not take as a value yet (an empty field).
    QLineEdit* Editor() const { return lineEdit(); }
};

// The password is kept as 8-bit text: characters the code page cannot hold would be saved as
// something else than what the user typed, so they are not accepted.
class Cp1252Validator : public QValidator {
public:
    using QValidator::QValidator;
    // Round-trips the text through the 8-bit code page; if any character does not come back
    // unchanged, the whole input is Invalid and the keystroke is refused.
    State validate(QString& input, int&) const override {
        return ui::FromCp1252(ui::ToCp1252(input)) == input ? Acceptable : Invalid;
    }
};

}  // namespace

// The table name and index are set before Build. ConnectChanges runs after Build because it
// connects to the controls Build creates.
TDefaultsPage::TDefaultsPage(TScreenFrame& screen) : screen_(screen), page_(std::make_unique<QWidget>()) {
    PathTab.SetTableName("Path.ADT");
    PathTab.SetIndexFieldNames("PATH_USERID;PATH_REPORTLINK");
    page_->setObjectName("PageDefaults");
    Build();
    ConnectChanges();
}

TDefaultsPage::~TDefaultsPage() = default;

void TDefaultsPage::SetConnection(const db::Connection* conn) { PathTab.SetConnection(conn); }

void TDefaultsPage::Build() {
    QWidget* page = page_.get();
    // Item 0 is No and item 1 is Yes, which is why Save compares item indexes with 1 and stores
    // them as 0 or 1.
    const QStringList noYes{"No", "Yes"};

    OvcLabel1 = new QLabel("Defaults", page);
    OvcLabel1->setObjectName("OvcLabel1");
    QFont titleFont("Times New Roman");
    titleFont.setPixelSize(19);
    titleFont.setUnderline(true);
    OvcLabel1->setFont(titleFont);
    ui::KeepReadableText(OvcLabel1, QColor(0x00, 0x00, 0x80));  // navy

    RGAutoAddLookups = new TRadioGroup("RGAutoAddLookups", "Automatically Add Unknown Descriptions to Look-Ups",
                                       noYes, 2, page);
    RGAutoAddLookups->SetHint("This will add unknown category description to the look-up table");
    RGAutoAddLookups->SetItemCursor(Qt::PointingHandCursor);

    RGRequireLogon = new TRadioGroup("RGRequireLogon", "Require Logon Password", noYes, 2, page);
    RGRequireLogon->SetHint("Use this to turn on password protection");
    RGRequireLogon->SetItemCursor(Qt::PointingHandCursor);

    Label29 = new QLabel("Logon Password (up to 8 characters, case sensitive)", page);
    Label29->setObjectName("Label29");
    EFRequirePassword = new QLineEdit(page);
    EFRequirePassword->setObjectName("EFRequirePassword");
    EFRequirePassword->setEchoMode(QLineEdit::Password);
    EFRequirePassword->setMaxLength(kPasswordLength);
    // The validator is parented to the field, so the field deletes it.
    EFRequirePassword->setValidator(new Cp1252Validator(EFRequirePassword));
    EFRequirePassword->setStatusTip("This is your password. It is case sensitive.");
    EFRequirePassword->setFixedWidth(81);
    Label29->setBuddy(EFRequirePassword);

    RGDefLookForUpdates = new TRadioGroup("RGDefLookForUpdates", "Look For Updates Every 90 Days?", noYes, 2,
                                          page);
    RGDefLookForUpdates->SetHint("This will automatically search for program updates every 90 days");

    Label33 = new QLabel("For new adds, default to tax year:", page);
    Label33->setObjectName("Label33");
    // Kept as a DigitsSpinBox just long enough to take its line edit, because lineEdit() is
    // protected in the base class.
    auto* taxYear = new DigitsSpinBox(page);
    taxYearText_ = taxYear->Editor();
    EFDefTaxYear = taxYear;
    EFDefTaxYear->setObjectName("EFDefTaxYear");
    EFDefTaxYear->setRange(0, 9999);
    // The C locale keeps group separators out of the text, and with no buttons the value changes
    // only by typing.
    EFDefTaxYear->setLocale(QLocale::c());
    EFDefTaxYear->setButtonSymbols(QAbstractSpinBox::NoButtons);
    // When an unacceptable text is committed, the field goes back to its last value instead of the
    // nearest value in range.
    EFDefTaxYear->setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    EFDefTaxYear->setStatusTip("Default tax year for new adds");
    EFDefTaxYear->setFixedWidth(42);
    Label33->setBuddy(EFDefTaxYear);

    RGDefIESort = new TRadioGroup("RGDefIESort", "Income / Expense Default Sort Order",
                                  {"Day", "Category", "Description", "Amount", "How Paid Type", "How Paid Code",
                                   "Memo", "Tax Year"},
                                  2, page);

    RGShowCatLookEditScreen = new TRadioGroup("RGShowCatLookEditScreen",
                                              "Going to Website Shows Category Lookup Logon ID and Password",
                                              noYes, 2, page);
    RGShowCatLookEditScreen->SetHint(
        "Use this to open the category lookup edit screen for copying logon id and password");
    RGShowCatLookEditScreen->SetItemCursor(Qt::PointingHandCursor);

    // Left column: the groups, 385 wide; the password sits to the right of its Yes/No group.
    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(8, 2, 8, 8);
    grid->setHorizontalSpacing(15);
    grid->setVerticalSpacing(6);
    for (TRadioGroup* g : {RGAutoAddLookups, RGRequireLogon, RGDefLookForUpdates, RGDefIESort,
                           RGShowCatLookEditScreen})
        g->setFixedWidth(385);

    auto* password = new QVBoxLayout;
    password->setSpacing(2);
    password->addWidget(Label29);
    password->addWidget(EFRequirePassword);
    password->addStretch();

    auto* taxYearRow = new QHBoxLayout;
    taxYearRow->addWidget(Label33);
    taxYearRow->addSpacing(4);
    taxYearRow->addWidget(EFDefTaxYear);
    taxYearRow->addStretch();

    grid->addWidget(OvcLabel1, 0, 0);
    grid->addWidget(RGAutoAddLookups, 1, 0);
    grid->addWidget(RGRequireLogon, 2, 0);
    grid->addLayout(password, 2, 1);
    grid->addWidget(RGDefLookForUpdates, 3, 0);
    grid->addLayout(taxYearRow, 4, 0);
    grid->addWidget(RGDefIESort, 5, 0);
    grid->addWidget(RGShowCatLookEditScreen, 6, 0);
    // Row 2 holds the logon group and its password column side by side; row 7 and column 2 take up
    // the extra space, so the controls stay at the top left.
    grid->setRowStretch(7, 1);
    grid->setColumnStretch(2, 1);

    // Tab order: the five groups and the two entry fields, top to bottom.
    std::vector<QWidget*> chain;
    // Adds a group's buttons in item order, so Tab moves through its choices one by one.
    const auto addGroup = [&](TRadioGroup* g) {
        for (int i = 0; i < g->Count(); ++i) chain.push_back(g->Button(i));
    };
    addGroup(RGAutoAddLookups);
    addGroup(RGRequireLogon);
    chain.push_back(EFRequirePassword);
    addGroup(RGDefLookForUpdates);
    chain.push_back(EFDefTaxYear);
    addGroup(RGDefIESort);
    addGroup(RGShowCatLookEditScreen);
    // Links each neighbouring pair, so N widgets take N-1 setTabOrder calls.
    for (std::size_t i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
}

void TDefaultsPage::ConnectChanges() {
    // Every change handler runs through screen_.Guard, as the screen runs its other handlers.
    const auto change = [this](QObject* sender) { screen_.Guard([this, sender] { FieldChange(sender); }); };
    for (TRadioGroup* g : {RGAutoAddLookups, RGRequireLogon, RGDefLookForUpdates, RGDefIESort,
                           RGShowCatLookEditScreen})
        connect(g, &TRadioGroup::Click, this, [change, g] { change(g); });
    // Every keystroke in the password counts as an edit, even one that only restores the saved
    // text.
    connect(EFRequirePassword, &QLineEdit::textChanged, this, [change, this] { change(EFRequirePassword); });
    // Listening to the line edit instead of the value signal makes clearing the field count as an
    // edit too.
    connect(taxYearText_, &QLineEdit::textChanged, this, [change, this] { change(EFDefTaxYear); });
}

std::string TDefaultsPage::PasswordText() const {
    // Converts to the 8-bit code page before trimming, so the length cut in Save counts bytes.
    return TrimBlanks(ui::ToCp1252(EFRequirePassword->text()));
}

void TDefaultsPage::Load() {
    // Both flags go down first, so setting the controls below neither emits Edited nor lets Save
    // write half-loaded values.
    loaded_ = false;
    eventsEnabled_ = false;

    // Reads the setting's stored integer, creating the row with its default when it is missing.
    // A row that is neither there nor could be created shows the default, never another row.
    const auto storedText = [this](const SettingDef& s, std::string* fileName) {
        // The stored integer is in Path_Path. Only the logon setting also uses Path_FileName,
        // which holds the scrambled password written by Save.
        if (GetSettingRow(kSysUser, s.key, s.defaultValue, "", 0, true, PathTab)) {
            if (fileName) *fileName = PathTab.FieldByName("Path_FileName").AsString();
            return PathTab.FieldByName("Path_Path").AsString();
        }
        // The caller never gets a file name from a row that was not found.
        if (fileName) fileName->clear();
        return std::string(s.defaultValue);
    };

    // Stored text "1" selects item 1, Yes.
    RGAutoAddLookups->SetItemIndex(StrToInt(storedText(kSettings[kAutoAdd], nullptr)));
    std::string scrambled;
    RGRequireLogon->SetItemIndex(StrToInt(storedText(kSettings[kRequireLogon], &scrambled)));
    // The password is unscrambled, then converted back from the 8-bit code page it is kept in.
    EFRequirePassword->setText(ui::FromCp1252(UnscramblePassword(scrambled)));
    RGDefLookForUpdates->SetItemIndex(StrToInt(storedText(kSettings[kLookForUpdates], nullptr)));
    // A stored year outside 0..9999 shows at the nearest end of the range, in the entry-error colours;
    // until the user edits the field, a save keeps the stored year.
    storedTaxYear_ = StrToInt(storedText(kSettings[kTaxYear], nullptr));
    taxYearEdited_ = false;
    EFDefTaxYear->setValue(storedTaxYear_);
    // setValue clamps to 0..9999. A stored 12000 therefore shows as 9999, differs from
    // storedTaxYear_ and turns the field red.
    ShowTaxYearError(EFDefTaxYear->value() != storedTaxYear_);
    RGDefIESort->SetItemIndex(StrToInt(storedText(kSettings[kIESort], nullptr)));
    RGShowCatLookEditScreen->SetItemIndex(StrToInt(storedText(kSettings[kWebLink], nullptr)));

    // Events come back only after every control is set, so none of the calls above counted as an
    // edit.
    eventsEnabled_ = true;
    loaded_ = true;
}

void TDefaultsPage::FieldChange(QObject* sender) {
    if (!eventsEnabled_) return;
    // The first edit after a load makes Save use the field's value and clears the error colours;
    // later edits only emit Edited.
    if (sender == EFDefTaxYear && !taxYearEdited_) {
        taxYearEdited_ = true;
        ShowTaxYearError(false);
    }
    emit Edited();
}

void TDefaultsPage::ShowTaxYearError(bool error) {
    // An empty palette sets no roles, so without an error the field falls back to the colours it
    // inherits instead of staying red.
    QPalette colours;
    if (error) {
        colours = EFDefTaxYear->palette();
        colours.setColor(QPalette::Base, Qt::red);
        colours.setColor(QPalette::Text, Qt::black);
    }
    EFDefTaxYear->setPalette(colours);
}

bool TDefaultsPage::Save(const std::function<double()>& clock, QWidget* takesFocus) {
    // Controls that were never loaded over the stored values must not overwrite them.
    if (!loaded_) return false;

    // Events are off while saving, so putting the trimmed password back into the field does not
    // count as an edit.
    screen_.SetBusyCursor(true);
    eventsEnabled_ = false;
    if (takesFocus) takesFocus->setFocus();
    // Commits the typed year before value() is read below; a blank field becomes 0 through
    // DigitsSpinBox::fixup.
    EFDefTaxYear->interpretText();

    std::vector<std::string> notSaved;
    {
        // Edits count and the cursor is back once the rows are written, also when a write throws.
        const auto restore = qScopeGuard([this] {
            eventsEnabled_ = true;
            screen_.SetBusyCursor(false);
        });

        THostRec& rec = screen_.HostRec();
        // Writes one setting and copies it into the host record only when the row was written. A
        // failed write leaves the record as it was and adds the setting's title to notSaved; later
        // settings are still tried.
        const auto write = [&](SettingIndex i, int value, const std::string& fileName, const auto& mirror) {
            bool written = false;
            // clock() is called once per write, so each row gets its own time.
            SetSettingRowChecked(kSysUser, kSettings[i].key, std::to_string(value), fileName, clock(), PathTab,
                                 written);
            if (written) {
                mirror();
                return;
            }
            notSaved.push_back(kSettings[i].title);
        };

        // Trimmed once and used alike for the field, the scrambled row text and the host record.
        const std::string password = PasswordText();
        // Show what is saved: the trimmed password.
        if (ui::FromCp1252(password) != EFRequirePassword->text()) EFRequirePassword->setText(ui::FromCp1252(password));

        const int autoAdd = RGAutoAddLookups->ItemIndex();
        write(kAutoAdd, autoAdd, "", [&] { SetBool(rec.AutoAddLookups, autoAdd == 1); });
        const int requireLogon = RGRequireLogon->ItemIndex();
        // The scrambled password goes in the logon row's file-name column, where Load reads it
        // back.
        write(kRequireLogon, requireLogon, ScramblePassword(password), [&] {
            SetBool(rec.RequireLogon, requireLogon == 1);
            SetShortString(rec.LogonPassword, password.substr(0, kPasswordLength));
        });
        const int lookForUpdates = RGDefLookForUpdates->ItemIndex();
        write(kLookForUpdates, lookForUpdates, "", [&] { SetBool(rec.LookForUpdates, lookForUpdates == 1); });
        // Until the user edits the field, the stored year goes back unchanged: a stored 12000 is
        // saved as 12000, not as the 9999 on screen.
        const int taxYear = taxYearEdited_ ? EFDefTaxYear->value() : storedTaxYear_;
        write(kTaxYear, taxYear, "", [&] { SetDefTaxYear(rec, taxYear); });
        const int sort = RGDefIESort->ItemIndex();
        write(kIESort, sort, "", [&] {
            // Without a selection there is no sort field to hand over: the host keeps the one it has.
            if (sort >= 0 && sort < static_cast<int>(IESortFieldNames.size()))
                SetShortString(rec.DefIESortField, IESortFieldNames[static_cast<std::size_t>(sort)]);
        });
        const int webLink = RGShowCatLookEditScreen->ItemIndex();
        write(kWebLink, webLink, "", [&] { SetBool(rec.WebLinkShowLogon, webLink == 1); });
    }
    if (notSaved.empty()) return true;
    // One message names every setting that failed, each on its own indented line.
    std::string text = "Your changes could not all be saved. Not saved:\n";
    for (const auto& title : notSaved) text += "  " + title + "\n";
    text += "\n" + PathTab.DisplayName() +
            " may be read-only or in use by another program. Your edits are still on the screen; "
            "please try again.";
    screen_.Dialogs().Message(&screen_, ui::DlgType::Error, text, ui::DlgButtons::Ok);
    return false;
}

}  // namespace qwyn
