// The "Colors" page of the Defaults & Settings screen: five linked grids from the host's screens
// down to single colours, the colour drop-down, and the resets to the default colours. Every
// change is written to the Colors table at once.

#include "defaults/form_defaults.hpp"

#include "platform/ui/color_combo.hpp"
#include "platform/ui/data_grid.hpp"

#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>

namespace qwyn {

namespace {

// The column each grid shows, from the screen down to the element colours.
constexpr const char* kLevelColumns[5] = {"ColForm", "ColMain", "ColSub", "ColElement", "ColSubElement"};

// Rows of the Colors table as the host keys them; the maintenance grid shows them in this order.
constexpr const char* kColorsIndex = "ColForm;ColMain;ColSub;ColElement;ColSubElement";

// Conditions on the grouping levels above a level, one line each, for the values selected there
// (bound in order as ?1, ?2 ...), so a name with a quote in it is just a name. A missing name and
// an empty one are one group: the grids show both as an empty name, and "" finds (and resets)
// both. Only an empty value widens its condition, so the usual lookups keep the whole index.
std::vector<std::string> Conditions(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string column = kLevelColumns[i];
        const std::string param = "?" + std::to_string(i + 1);
        const std::string test = values[i].empty() ? "(" + column + " = " + param + " or " + column + " is null)"
                                                   : "(" + column + " = " + param + ")";
        out.push_back((i == 0 ? "Where " : "and ") + test);
    }
    return out;
}

// Clears EventsEnabled while a handler reloads grids or runs a statement. It is set again also
// when the work fails, so the grids keep following each other and the Defaults page keeps
// marking edits after an error.
class EventsOff {
public:
    explicit EventsOff(bool& flag) : flag_(flag) { flag_ = false; }
    ~EventsOff() { flag_ = true; }
    EventsOff(const EventsOff&) = delete;
    EventsOff& operator=(const EventsOff&) = delete;

private:
    bool& flag_;
};

QPushButton* MakeButton(QWidget* page, const char* name, const char* caption, const char* hint, QRect geometry) {
    auto* b = new QPushButton(QString::fromLatin1(caption), page);
    b->setObjectName(QLatin1String(name));
    b->setGeometry(geometry);
    b->setCursor(Qt::PointingHandCursor);
    b->setToolTip(QString::fromLatin1(hint));
    b->setStatusTip(QString::fromLatin1(hint));
    return b;
}

}  // namespace

TFormDefaults::ColorGridSizes TFormDefaults::SizeColorGrids(int notebookHeight, int notebookWidth, int tabHeight) {
    constexpr int lowerTop = 238;   // DBGColMain, relative to its page
    constexpr int colorsTop = 12;   // DBGColors
    return {notebookHeight - lowerTop - tabHeight - 10, notebookWidth - 4, notebookHeight - colorsTop - 24};
}

void TFormDefaults::BuildColorsPage() {
    QWidget* page = PageColors;

    OvcLabel24 = new QLabel("Colors", page);
    OvcLabel24->setObjectName("OvcLabel24");
    QFont titleFont("Times New Roman");
    titleFont.setPixelSize(19);
    titleFont.setUnderline(true);
    OvcLabel24->setFont(titleFont);
    OvcLabel24->setStyleSheet("color: navy;");
    OvcLabel24->setGeometry(8, 2, 71, 33);

    Label1 = new QLabel("Select the screen to work on. Then, use the four grids below to locate the control that "
                        "you wish to change.",
                        page);
    Label1->setObjectName("Label1");
    Label1->setWordWrap(true);
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label1->setGeometry(166, 62, 207, 51);

    BtnResetAllColors = MakeButton(page, "BtnResetAllColors", "Reset All Colors", "Will reset ALL colors.",
                                   QRect(653, 10, 101, 25));
    QFont bold = BtnResetAllColors->font();
    bold.setBold(true);
    BtnResetAllColors->setFont(bold);
    BtnColFormReset = MakeButton(page, "BtnColFormReset", "Reset Screen",
                                 "Will reset all elements for the indicated Screen item", QRect(8, 28, 88, 25));
    BtnColMainReset = MakeButton(page, "BtnColMainReset", "Reset Main",
                                 "Will reset all elements for the indicated Main item", QRect(8, 209, 88, 25));
    BtnColSubMainReset = MakeButton(page, "BtnColSubMainReset", "Reset Sub Main",
                                    "Will reset all elements for the indicated Sub Main item",
                                    QRect(113, 207, 111, 25));
    BtnColElementReset = MakeButton(page, "BtnColElementReset", "Reset Elements",
                                    "Will reset all colors for the indicated element below", QRect(245, 207, 138, 25));
    BtnColSubElementReset = MakeButton(page, "BtnColSubElementReset", "Reset Individual Element",
                                       "Will reset the current element's color only", QRect(416, 207, 148, 25));

    const auto grid = [page](const char* name, db::DataSet& ds, std::vector<ui::GridColumn> columns, const char* hint,
                             QRect geometry, QColor title, QColor titleText) {
        auto* g = new ui::DataGrid(QLatin1String(name), ds, std::move(columns), page);
        g->setGeometry(geometry);
        g->setStatusTip(QString::fromLatin1(hint));
        g->SetTitleColors(title, titleText);
        return g;
    };
    DBGColForm = grid("DBGColForm", QyAdsColForm, {{"ColForm", 19, "Screen"}}, "Screen Grid", QRect(8, 59, 152, 144),
                      QColor(0x00, 0x00, 0x80), Qt::white);
    DBGColMain = grid("DBGColMain", QyAdsColMain, {{"ColMain", 10, "Main"}}, "Main Controls Grid",
                      QRect(8, 238, 99, 178), QColor(0x00, 0x00, 0xFF), Qt::white);
    DBGColSubMain = grid("DBGColSubMain", QyAdsColSubMain, {{"ColSub", 15, "Sub Main"}}, "Submain Controls Grid",
                         QRect(113, 238, 126, 178), QColor(0x00, 0x80, 0x00), Qt::white);
    DBGColElement = grid("DBGColElement", QyAdsColElement, {{"ColElement", 21, "Elements"}}, "Elements Control Grid",
                         QRect(245, 238, 165, 178), ui::ToQColor(0xA6CAF0), Qt::black);
    DBGColSubElement = grid("DBGColSubElement", QyAdsColSubElement,
                            {{"ColSubElement", 25, "Element Name"}, {"Color", 22, "Color", false}},
                            "Individual color controls", QRect(416, 238, 325, 178), ui::ToQColor(0xC0DCC0),
                            Qt::black);
    DBGColSubElement->SetFixedCols(1);

    CBElColor = new ui::ColorCombo(page);
    CBElColor->setObjectName("CBElColor");
    CBElColor->setGeometry(492, 313, 136, 21);
    CBElColor->SetOpenOnType(true);
    DBGColSubElement->setItemDelegateForColumn(1, new ui::ColorColumnDelegate(CBElColor, DBGColSubElement));

    // Tab order as laid down: the four lower grids, the resets from right to left, then the screen.
    const std::vector<QWidget*> chain = {DBGColMain,         DBGColSubMain,      DBGColElement,
                                         DBGColSubElement,   BtnColSubElementReset, BtnColElementReset,
                                         BtnColSubMainReset, BtnColMainReset,    BtnResetAllColors,
                                         DBGColForm,         BtnColFormReset};
    for (std::size_t i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);

    const auto rowChanged = [this](ui::DataGrid* g, void (TFormDefaults::*handler)(QObject*)) {
        connect(g, &ui::DataGrid::RowChanged, this, [this, g, handler] { Guard([&] { (this->*handler)(g); }); });
        connect(g->Model(), &ui::DataSetModel::Failed, this, [this](const std::string& text) { ShowError(text); });
    };
    rowChanged(DBGColForm, &TFormDefaults::DBGColFormRowChanged);
    rowChanged(DBGColMain, &TFormDefaults::DBGColMainRowChanged);
    rowChanged(DBGColSubMain, &TFormDefaults::DBGColSubMainRowChanged);
    rowChanged(DBGColElement, &TFormDefaults::DBGColElementRowChanged);
    rowChanged(DBGColSubElement, &TFormDefaults::DBGColSubElementRowChanged);
    connect(CBElColor, &ui::ColorCombo::CloseUp, this,
            [this](bool select) { Guard([&] { CBElColorCloseUp(CBElColor, select); }); });

    const auto click = [this](QPushButton* b, void (TFormDefaults::*handler)(QObject*)) {
        connect(b, &QPushButton::clicked, this, [this, b, handler] { Guard([&] { (this->*handler)(b); }); });
    };
    click(BtnColSubElementReset, &TFormDefaults::BtnColSubElementResetClick);
    click(BtnColElementReset, &TFormDefaults::BtnColElementResetClick);
    click(BtnColSubMainReset, &TFormDefaults::BtnColSubMainResetClick);
    click(BtnColMainReset, &TFormDefaults::BtnColMainResetClick);
    click(BtnColFormReset, &TFormDefaults::BtnColFormResetClick);
    click(BtnResetAllColors, &TFormDefaults::BtnResetAllColorsClick);

    QyAdsColForm.SetRequestLive(true);
    QyAdsColSubElement.SetRequestLive(true);

    LblColorsProblem = new QLabel(page);
    LblColorsProblem->setObjectName("LblColorsProblem");
    LblColorsProblem->setWordWrap(true);
    LblColorsProblem->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    LblColorsProblem->setStyleSheet("color: red; background: white; border: 1px solid red; padding: 6px;");
    LblColorsProblem->setGeometry(166, 10, 480, 100);
    LblColorsProblem->hide();
}

void TFormDefaults::BuildColorMaintenancePage() {
    DBGColors = new ui::DataGrid(QStringLiteral("DBGColors"), AdsColors,
                                 {{"ColForm", 20, "ColForm", false},
                                  {"ColMain", 12, "ColMain", false},
                                  {"ColSub", 15, "ColSub", false},
                                  {"ColElement", 25, "ColElement", false},
                                  {"ColSubElement", 25, "ColSubElement", false},
                                  {"Color", 20, "Color", false},
                                  {"ColorDef", 20, "ColorDef", false},
                                  {"ColType", 21, "ColType", false},
                                  {"ColTypeProp", 21, "ColTypeProp", false},
                                  {"ColName", 30, "ColName", false},
                                  {"ColSupp", 25, "ColSupp", false}},
                                 Page10);
    DBGColors->setGeometry(6, 12, 765, 452);
    DBGColors->SetTitleColors(QColor(0x00, 0x00, 0xFF), Qt::white);
    DBGColors->setSelectionBehavior(QAbstractItemView::SelectItems);
    connect(DBGColors->Model(), &ui::DataSetModel::Failed, this, [this](const std::string& text) { ShowError(text); });
    CBColor = new ui::ColorCombo(Page10);
    CBColor->setObjectName("CBColor");
    CBColorDef = new ui::ColorCombo(Page10);
    CBColorDef->setObjectName("CBColorDef");
    DBGColors->setItemDelegateForColumn(5, new ui::ColorColumnDelegate(CBColor, DBGColors));
    DBGColors->setItemDelegateForColumn(6, new ui::ColorColumnDelegate(CBColorDef, DBGColors));
    // A picked colour is stored at once, as on the Colors page.
    for (ui::ColorCombo* combo : {CBColor, CBColorDef})
        connect(combo, &ui::ColorCombo::CloseUp, this, [this](bool select) {
            Guard([&] {
                if (select) AdsColors.Post();
                DBGColors->Model()->Refresh();
            });
        });
    AdsColors.SetIndexFieldNames(kColorsIndex);
}

// ---------------------------------------------------------------- first activation

void TFormDefaults::PrepareColors() {
    AdsColors.Open();
    DBGColors->Reload();
    SetBusyCursor(true);
    EventsEnabled = false;

    QyAdsColForm.Close();
    QyAdsColForm.ClearParams();
    // The distinct screens, found by stepping through the index from one screen to the next
    // rather than reading every row (as "Select Distinct ColForm from Colors" would), in the
    // index's order. A missing screen name shows as the empty one, once.
    QyAdsColForm.SetSQL({"With Recursive Screens(ColForm) as (",
                         "  Select Min(ColForm) from Colors",
                         "  Union All",
                         "  Select (Select Min(ColForm) from Colors Where ColForm > Screens.ColForm) from Screens",
                         "  Where Screens.ColForm is not null)",
                         "Select '' as ColForm Where Exists (Select 1 from Colors Where ColForm is null)",
                         "  and not exists (Select 1 from Colors Where ColForm = '')",
                         "Union All",
                         "Select ColForm from Screens Where ColForm is not null"});
    QyAdsColForm.Open();
    QyAdsColForm.First();
    DBGColForm->Reload();

    if (GetBool(HostRec().ColorsChanged)) {
        for (int i = 0; i < NBook->count(); ++i)
            if (NBook->tabText(i) == QLatin1String("Colors")) NBook->setCurrentIndex(i);
        if (QyAdsColForm.Locate("ColForm", {db::Value(GetShortString(HostRec().ColFormSel))}))
            DBGColForm->SyncToCursor();
    }

    // Once per call, from the notebook as the maximised screen gives it.
    QWidget* shown = NBook->currentWidget();
    const int tabHeight = shown ? NBook->height() - shown->height() : 20;
    const ColorGridSizes sizes = SizeColorGrids(NBook->height(), NBook->width(), tabHeight);
    for (ui::DataGrid* g : {DBGColMain, DBGColSubMain, DBGColElement, DBGColSubElement})
        g->resize(g->width(), std::max(sizes.lowerGridHeight, 40));
    DBGColors->resize(std::max(sizes.colorsWidth, 40), std::max(sizes.colorsHeight, 40));

    if (!dittoSet_) {
        DBGColors->SetDittoShortcuts(QKeySequence(Qt::CTRL | Qt::Key_D), QKeySequence(Qt::CTRL | Qt::Key_R));
        dittoSet_ = true;
    }
}

// ---------------------------------------------------------------- level refresh

namespace {

db::Query& LevelQuery(TFormDefaults& f, int level) {
    db::Query* queries[5] = {&f.QyAdsColForm, &f.QyAdsColMain, &f.QyAdsColSubMain, &f.QyAdsColElement,
                             &f.QyAdsColSubElement};
    return *queries[level];
}

ui::DataGrid* LevelGrid(const TFormDefaults& f, int level) {
    ui::DataGrid* grids[5] = {f.DBGColForm, f.DBGColMain, f.DBGColSubMain, f.DBGColElement, f.DBGColSubElement};
    return grids[level];
}

void SetSelection(THostRec& rec, int level, const std::string& value) {
    switch (level) {
        case 0: SetShortString(rec.ColFormSel, value); break;
        case 1: SetShortString(rec.ColMainSel, value); break;
        case 2: SetShortString(rec.ColSubSel, value); break;
        case 3: SetShortString(rec.ColElementSel, value); break;
        default: SetShortString(rec.ColSubElementSel, value); break;
    }
}

std::string Selection(const THostRec& rec, int level) {
    switch (level) {
        case 0: return GetShortString(rec.ColFormSel);
        case 1: return GetShortString(rec.ColMainSel);
        case 2: return GetShortString(rec.ColSubSel);
        case 3: return GetShortString(rec.ColElementSel);
        default: return GetShortString(rec.ColSubElementSel);
    }
}

}  // namespace

std::string TFormDefaults::LevelValue(int level) {
    db::Query& q = LevelQuery(*this, level);
    if (!q.Active()) return {};
    return q.FieldByName(kLevelColumns[level]).AsString();
}

void TFormDefaults::ReloadLevel(int level) {
    db::Query& q = LevelQuery(*this, level);
    q.Close();
    q.ClearParams();
    std::vector<std::string> lines;
    const std::string column = kLevelColumns[level];
    // The element colours are rows of their own (a posted colour finds its row by rowid); the
    // groups above them show a missing name as the empty one, once. The order is the index's.
    if (level == 4)
        lines.push_back("Select ColSubElement, Color, ColorDef from Colors");
    else
        lines.push_back("Select Distinct Coalesce(" + column + ", '') as " + column + " from Colors");
    std::vector<std::string> values;
    for (int above = 0; above < level; ++above) values.push_back(LevelValue(above));
    for (std::string& line : Conditions(values)) lines.push_back(std::move(line));
    lines.push_back(level == 4 ? "Order By ColSubElement, rowid" : "Order By 1");
    for (std::string& v : values) q.AddParam(db::Value(std::move(v)));
    q.SetSQL(std::move(lines));
    q.Open();
    q.First();
    LevelGrid(*this, level)->Reload();
}

void TFormDefaults::LevelRowChanged(int level, QObject* sender) {
    if (!EventsEnabled) return;
    SetSelection(HostRec(), level, LevelValue(level));
    if (level == 4) return;
    {
        EventsOff off(EventsEnabled);
        ReloadLevel(level + 1);
        if (GetBool(HostRec().ColorsChanged)) {
            db::Query& next = LevelQuery(*this, level + 1);
            // Not found: the first row stays current.
            if (next.Locate(kLevelColumns[level + 1], {db::Value(Selection(HostRec(), level + 1))}))
                LevelGrid(*this, level + 1)->SyncToCursor();
        }
    }
    LevelRowChanged(level + 1, sender);
}

void TFormDefaults::DBGColFormRowChanged(QObject* sender) { LevelRowChanged(0, sender); }
void TFormDefaults::DBGColMainRowChanged(QObject* sender) { LevelRowChanged(1, sender); }
void TFormDefaults::DBGColSubMainRowChanged(QObject* sender) { LevelRowChanged(2, sender); }
void TFormDefaults::DBGColElementRowChanged(QObject* sender) { LevelRowChanged(3, sender); }
void TFormDefaults::DBGColSubElementRowChanged(QObject* sender) { LevelRowChanged(4, sender); }

// ---------------------------------------------------------------- colour changes

void TFormDefaults::CBElColorCloseUp(QObject*, bool) {
    db::Query& q = QyAdsColSubElement;
    // Without an element colour on the screen there is nothing to store; editing would add a row.
    if (!q.Active() || q.RecordCount() == 0) return;
    if (!q.Modified()) q.Edit();
    q.Post();
    SetBool(HostRec().ColorsChanged, true);
    DBGColSubElement->Model()->Refresh();
}

void TFormDefaults::BtnColSubElementResetClick(QObject*) {
    db::Query& q = QyAdsColSubElement;
    if (!q.Active() || q.RecordCount() == 0) return;
    if (!q.Modified()) q.Edit();
    // The default goes back as it is stored, so both columns keep one form.
    q.FieldByName("Color").SetValue(q.FieldByName("ColorDef").AsValue());
    q.Post();
    SetBool(HostRec().ColorsChanged, true);
    DBGColSubElement->Model()->Refresh();
}

void TFormDefaults::GroupReset(const std::string& question, std::vector<std::string> lines, int conditions,
                               QObject* sender) {
    if (Dialogs().Message(this, ui::DlgType::Confirmation, question, ui::DlgButtons::YesNoCancel) !=
        ui::DlgResult::Yes)
        return;
    {
        EventsOff off(EventsEnabled);
        Qy1.Close();
        Qy1.ClearParams();
        std::vector<std::string> values;
        for (int level = 0; level < conditions; ++level) values.push_back(LevelValue(level));
        for (std::string& line : Conditions(values)) lines.push_back(std::move(line));
        for (std::string& v : values) Qy1.AddParam(db::Value(std::move(v)));
        Qy1.SetSQL(std::move(lines));
        Qy1.ExecSQL();  // releases the statement and the table when done
    }
    // Only the element colours show what changed; the grouping grids stay as they are.
    DBGColElementRowChanged(sender);
    SetBool(HostRec().ColorsChanged, true);
}

namespace {

std::string Question(const char* opening, const std::string& value) {
    return std::string(opening) + "\"" + value + "\". Are you sure?";
}

}  // namespace

void TFormDefaults::BtnColFormResetClick(QObject* sender) {
    GroupReset(Question("This will reset all colors in the screen group of ", LevelValue(0)),
               {"Update Colors", "Set Color = ColorDef"}, 1, sender);
}

void TFormDefaults::BtnColMainResetClick(QObject* sender) {
    GroupReset(Question("This will reset all colors in the main group of ", LevelValue(1)),
               {"Update Colors", "Set Color = ColorDef"}, 2, sender);
}

void TFormDefaults::BtnColSubMainResetClick(QObject* sender) {
    GroupReset(Question("This will reset all colors in the sub main group of ", LevelValue(2)),
               {"Update Colors", "Set Color = ColorDef"}, 3, sender);
}

void TFormDefaults::BtnColElementResetClick(QObject* sender) {
    GroupReset(Question("This will reset all colors in the element group of ", LevelValue(3)),
               {"Update Colors", "Set Color = ColorDef"}, 4, sender);
}

void TFormDefaults::BtnResetAllColorsClick(QObject* sender) {
    GroupReset("This will reset ALL colors. Are you sure?", {"Update Colors", "Set Color = ColorDef"}, 0, sender);
}

}  // namespace qwyn
