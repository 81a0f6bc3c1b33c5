// The "Colors" page of the Defaults & Settings screen: five linked grids from the host's screens
// down to single colours, the colour drop-down, and the resets to the default colours. Every
// change is written to the Colors table at once.

#include "defaults/colors_editor.hpp"

#include "frame/screen_frame.hpp"
#include "platform/ui/contrast.hpp"
#include "platform/ui/color_combo.hpp"
#include "platform/ui/data_grid.hpp"
#include "platform/ui/text.hpp"

#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QVBoxLayout>

#include <functional>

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

// Clears the events flag while a handler reloads grids or runs a statement. It is set again also
// when the work fails, so the grids keep following each other after an error.
auto EventsOff(bool& flag) {
    flag = false;
    return qScopeGuard([&flag] { flag = true; });
}

QPushButton* MakeButton(QWidget* page, const char* name, const char* caption, const char* hint, int width) {
    auto* b = new QPushButton(QString::fromLatin1(caption), page);
    b->setObjectName(QLatin1String(name));
    b->setFixedSize(width, 25);
    b->setCursor(Qt::PointingHandCursor);
    b->setToolTip(QString::fromLatin1(hint));
    b->setStatusTip(QString::fromLatin1(hint));
    return b;
}

std::string Question(const char* opening, const std::string& value) {
    return std::string(opening) + "\"" + value + "\". Are you sure?";
}

}  // namespace

TColorsEditor::TColorsEditor(TScreenFrame& screen)
    : screen_(screen), page_(std::make_unique<QWidget>()), maintenance_(std::make_unique<QWidget>()) {
    AdsColors.SetTableName("Colors.adt");
    page_->setObjectName("PageColors");
    // Holds the maintenance grid over the whole Colors table; never offered as a page.
    maintenance_->setObjectName("Page10");
    BuildColorsPage();
    BuildMaintenancePage();
}

TColorsEditor::~TColorsEditor() = default;

void TColorsEditor::BuildColorsPage() {
    QWidget* page = page_.get();

    OvcLabel24 = new QLabel("Colors", page);
    OvcLabel24->setObjectName("OvcLabel24");
    QFont titleFont("Times New Roman");
    titleFont.setPixelSize(19);
    titleFont.setUnderline(true);
    OvcLabel24->setFont(titleFont);
    ui::KeepReadableText(OvcLabel24, QColor(0x00, 0x00, 0x80));  // navy

    Label1 = new QLabel("Select the screen to work on. Then, use the four grids below to locate the control that "
                        "you wish to change.",
                        page);
    Label1->setObjectName("Label1");
    Label1->setWordWrap(true);
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label1->setFixedWidth(207);

    LblColorsProblem = new QLabel(page);
    LblColorsProblem->setObjectName("LblColorsProblem");
    LblColorsProblem->setWordWrap(true);
    LblColorsProblem->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A white box of its own in every theme; plain red would not reach 4.5:1 on it.
    const QString red = ui::ReadableShade(Qt::red, {Qt::white}).name();
    LblColorsProblem->setStyleSheet(
        QStringLiteral("color: %1; background: white; border: 1px solid %1; padding: 6px;").arg(red));
    LblColorsProblem->setFixedWidth(480);
    LblColorsProblem->hide();

    BtnResetAllColors = MakeButton(page, "BtnResetAllColors", "Reset All Colors", "Will reset ALL colors.", 101);
    QFont bold = BtnResetAllColors->font();
    bold.setBold(true);
    BtnResetAllColors->setFont(bold);
    BtnColFormReset = MakeButton(page, "BtnColFormReset", "Reset Screen",
                                 "Will reset all elements for the indicated Screen item", 88);
    BtnColMainReset = MakeButton(page, "BtnColMainReset", "Reset Main",
                                 "Will reset all elements for the indicated Main item", 88);
    BtnColSubMainReset = MakeButton(page, "BtnColSubMainReset", "Reset Sub Main",
                                    "Will reset all elements for the indicated Sub Main item", 111);
    BtnColElementReset = MakeButton(page, "BtnColElementReset", "Reset Elements",
                                    "Will reset all colors for the indicated element below", 138);
    BtnColSubElementReset = MakeButton(page, "BtnColSubElementReset", "Reset Individual Element",
                                       "Will reset the current element's color only", 148);

    const auto grid = [page](const char* name, db::DataSet& ds, std::vector<ui::GridColumn> columns, const char* hint,
                             int width, QColor title, QColor titleText) {
        auto* g = new ui::DataGrid(QLatin1String(name), ds, std::move(columns), page);
        g->setFixedWidth(width);
        g->setMinimumHeight(40);
        g->setStatusTip(QString::fromLatin1(hint));
        g->setAccessibleName(QString::fromLatin1(hint));
        g->SetTitleColors(title, titleText);
        return g;
    };
    DBGColForm = grid("DBGColForm", QyAdsColForm, {{"ColForm", 19, "Screen"}}, "Screen Grid", 152,
                      QColor(0x00, 0x00, 0x80), Qt::white);
    DBGColForm->setFixedHeight(144);
    DBGColMain = grid("DBGColMain", QyAdsColMain, {{"ColMain", 10, "Main"}}, "Main Controls Grid", 99,
                      QColor(0x00, 0x00, 0xFF), Qt::white);
    DBGColSubMain = grid("DBGColSubMain", QyAdsColSubMain, {{"ColSub", 15, "Sub Main"}}, "Submain Controls Grid",
                         126, QColor(0x00, 0x80, 0x00), Qt::white);
    DBGColElement = grid("DBGColElement", QyAdsColElement, {{"ColElement", 21, "Elements"}},
                         "Elements Control Grid", 165, ui::ToQColor(0xA6CAF0), Qt::black);
    DBGColSubElement = grid("DBGColSubElement", QyAdsColSubElement,
                            {{"ColSubElement", 25, "Element Name"}, {"Color", 22, "Color", false}},
                            "Individual color controls", 325, ui::ToQColor(0xC0DCC0), Qt::black);
    DBGColSubElement->SetFixedCols(1);

    // Lives in the Color cell while it is edited; the delegate keeps it hidden otherwise.
    CBElColor = new ui::ColorCombo(page);
    CBElColor->setObjectName("CBElColor");
    CBElColor->resize(136, 21);
    CBElColor->SetOpenOnType(true);
    DBGColSubElement->setItemDelegateForColumn(1, new ui::ColorColumnDelegate(CBElColor, DBGColSubElement));

    // Four columns, one per lower grid, each under its reset; the title with the screen's reset
    // and the reset of everything above them, the screens with what to do (or why nothing can be
    // done) in between. The lower grids take the height that is left.
    auto* layout = new QGridLayout(page);
    layout->setContentsMargins(8, 2, 8, 10);
    layout->setHorizontalSpacing(6);
    layout->setVerticalSpacing(6);

    auto* title = new QVBoxLayout;
    title->setSpacing(0);
    title->addWidget(OvcLabel24);
    title->addWidget(BtnColFormReset);
    layout->addLayout(title, 0, 0, 1, 2, Qt::AlignLeft);
    auto* resetAll = new QVBoxLayout;
    resetAll->addSpacing(8);
    resetAll->addWidget(BtnResetAllColors, 0, Qt::AlignRight);
    resetAll->addStretch();
    layout->addLayout(resetAll, 0, 3);

    auto* notes = new QVBoxLayout;
    notes->setSpacing(6);
    notes->addWidget(LblColorsProblem);
    notes->addWidget(Label1);
    notes->addStretch();
    auto* screens = new QHBoxLayout;
    screens->setSpacing(6);
    screens->addWidget(DBGColForm, 0, Qt::AlignTop);
    screens->addLayout(notes);
    screens->addStretch();
    layout->addLayout(screens, 1, 0, 1, 5);

    const std::pair<QPushButton*, ui::DataGrid*> columns[] = {{BtnColMainReset, DBGColMain},
                                                              {BtnColSubMainReset, DBGColSubMain},
                                                              {BtnColElementReset, DBGColElement},
                                                              {BtnColSubElementReset, DBGColSubElement}};
    int column = 0;
    for (const auto& [reset, levelGrid] : columns) {
        layout->addWidget(reset, 2, column, Qt::AlignLeft | Qt::AlignBottom);
        layout->addWidget(levelGrid, 3, column);
        ++column;
    }
    layout->setColumnStretch(column, 1);
    layout->setRowStretch(3, 1);

    // Tab order of the drill-down first: the screen, then each grid below it from left to right;
    // then the resets in the same order, Reset All last.
    const std::vector<QWidget*> chain = {DBGColForm,         DBGColMain,         DBGColSubMain,
                                         DBGColElement,      DBGColSubElement,   BtnColFormReset,
                                         BtnColMainReset,    BtnColSubMainReset, BtnColElementReset,
                                         BtnColSubElementReset, BtnResetAllColors};
    for (std::size_t i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);

    for (int level = 0; level < 5; ++level) {
        ui::DataGrid* g = LevelGrid(level);
        connect(g, &ui::DataGrid::RowChanged, this, [this, level] { screen_.Guard([&] { LevelRowChanged(level); }); });
        connect(g->Model(), &ui::DataSetModel::Failed, this,
                [this](const std::string& text) { screen_.ShowError(text); });
    }
    connect(CBElColor, &ui::ColorCombo::CloseUp, this, [this] { screen_.Guard([this] { ElementColorClosed(); }); });

    const auto click = [this](QPushButton* b, std::function<void()> handler) {
        connect(b, &QPushButton::clicked, this, [this, handler] { screen_.Guard(handler); });
    };
    click(BtnColSubElementReset, [this] { ResetElementColor(); });
    click(BtnColElementReset, [this] {
        GroupReset(Question("This will reset all colors in the element group of ", LevelValue(3)), 4);
    });
    click(BtnColSubMainReset, [this] {
        GroupReset(Question("This will reset all colors in the sub main group of ", LevelValue(2)), 3);
    });
    click(BtnColMainReset, [this] {
        GroupReset(Question("This will reset all colors in the main group of ", LevelValue(1)), 2);
    });
    click(BtnColFormReset, [this] {
        GroupReset(Question("This will reset all colors in the screen group of ", LevelValue(0)), 1);
    });
    click(BtnResetAllColors, [this] { GroupReset("This will reset ALL colors. Are you sure?", 0); });

    QyAdsColForm.SetRequestLive(true);
    QyAdsColSubElement.SetRequestLive(true);
}

void TColorsEditor::BuildMaintenancePage() {
    QWidget* page = maintenance_.get();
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
                                 page);
    DBGColors->SetTitleColors(QColor(0x00, 0x00, 0xFF), Qt::white);
    DBGColors->setSelectionBehavior(QAbstractItemView::SelectItems);
    connect(DBGColors->Model(), &ui::DataSetModel::Failed, this,
            [this](const std::string& text) { screen_.ShowError(text); });
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(6, 12, 2, 12);
    layout->addWidget(DBGColors);

    CBColor = new ui::ColorCombo(page);
    CBColor->setObjectName("CBColor");
    CBColorDef = new ui::ColorCombo(page);
    CBColorDef->setObjectName("CBColorDef");
    DBGColors->setItemDelegateForColumn(5, new ui::ColorColumnDelegate(CBColor, DBGColors));
    DBGColors->setItemDelegateForColumn(6, new ui::ColorColumnDelegate(CBColorDef, DBGColors));
    // A picked colour is stored at once, as on the Colors page.
    for (ui::ColorCombo* combo : {CBColor, CBColorDef})
        connect(combo, &ui::ColorCombo::CloseUp, this, [this](bool select) {
            screen_.Guard([&] {
                if (select) AdsColors.Post();
                DBGColors->Model()->Refresh();
            });
        });
    AdsColors.SetIndexFieldNames(kColorsIndex);
}

void TColorsEditor::SetConnection(const db::Connection* conn) {
    for (db::DataSet* ds : std::initializer_list<db::DataSet*>{&Qy1, &QyAdsColForm, &QyAdsColMain, &QyAdsColSubMain,
                                                              &QyAdsColElement, &QyAdsColSubElement, &AdsColors})
        ds->SetConnection(conn);
}

// ---------------------------------------------------------------- first activation

void TColorsEditor::Prepare() {
    problem_.clear();
    try {
        OpenColors();
    } catch (const std::exception& e) {
        problem_ = e.what();
    }
    ShowProblem();
}

void TColorsEditor::Start() {
    eventsEnabled_ = true;
    if (problem_.empty()) LevelRowChanged(0);
}

void TColorsEditor::OpenColors() {
    AdsColors.Open();
    DBGColors->Reload();
    screen_.SetBusyCursor(true);
    eventsEnabled_ = false;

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

    if (GetBool(screen_.HostRec().ColorsChanged)) {
        emit ShowRequested();
        if (QyAdsColForm.Locate("ColForm", {db::Value(GetShortString(screen_.HostRec().ColFormSel))}))
            DBGColForm->SyncToCursor();
    }

    if (!dittoSet_) {
        DBGColors->SetDittoShortcuts(QKeySequence(Qt::CTRL | Qt::Key_D), QKeySequence(Qt::CTRL | Qt::Key_R));
        dittoSet_ = true;
    }
}

void TColorsEditor::ShowProblem() {
    const bool usable = problem_.empty();
    for (QWidget* w : page_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (w != LblColorsProblem) w->setEnabled(usable);
    LblColorsProblem->setText(usable ? QString()
                                     : ui::FromCp1252("The colors cannot be shown or changed: " + problem_));
    LblColorsProblem->setVisible(!usable);
}

// ---------------------------------------------------------------- level refresh

namespace {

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

db::Query& TColorsEditor::LevelQuery(int level) {
    db::Query* queries[5] = {&QyAdsColForm, &QyAdsColMain, &QyAdsColSubMain, &QyAdsColElement, &QyAdsColSubElement};
    return *queries[level];
}

ui::DataGrid* TColorsEditor::LevelGrid(int level) const {
    ui::DataGrid* grids[5] = {DBGColForm, DBGColMain, DBGColSubMain, DBGColElement, DBGColSubElement};
    return grids[level];
}

std::string TColorsEditor::LevelValue(int level) {
    db::Query& q = LevelQuery(level);
    if (!q.Active()) return {};
    return q.FieldByName(kLevelColumns[level]).AsString();
}

void TColorsEditor::ReloadLevel(int level) {
    db::Query& q = LevelQuery(level);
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
    LevelGrid(level)->Reload();
}

// Each level's row change refreshes the levels below it.
void TColorsEditor::LevelRowChanged(int level) {
    if (!eventsEnabled_) return;
    THostRec& rec = screen_.HostRec();
    SetSelection(rec, level, LevelValue(level));
    if (level == 4) return;
    {
        const auto off = EventsOff(eventsEnabled_);
        ReloadLevel(level + 1);
        if (GetBool(rec.ColorsChanged)) {
            db::Query& next = LevelQuery(level + 1);
            // Not found: the first row stays current.
            if (next.Locate(kLevelColumns[level + 1], {db::Value(Selection(rec, level + 1))}))
                LevelGrid(level + 1)->SyncToCursor();
        }
    }
    LevelRowChanged(level + 1);
}

// ---------------------------------------------------------------- colour changes

void TColorsEditor::ElementColorClosed() {
    db::Query& q = QyAdsColSubElement;
    // Without an element colour on the screen there is nothing to store; editing would add a row.
    if (!q.Active() || q.RecordCount() == 0) return;
    if (!q.Modified()) q.Edit();
    q.Post();
    SetBool(screen_.HostRec().ColorsChanged, true);
    DBGColSubElement->Model()->Refresh();
}

void TColorsEditor::ResetElementColor() {
    db::Query& q = QyAdsColSubElement;
    if (!q.Active() || q.RecordCount() == 0) return;
    if (!q.Modified()) q.Edit();
    // The default goes back as it is stored, so both columns keep one form.
    q.FieldByName("Color").SetValue(q.FieldByName("ColorDef").AsValue());
    q.Post();
    SetBool(screen_.HostRec().ColorsChanged, true);
    DBGColSubElement->Model()->Refresh();
}

// Resets every colour under the selections of the first `conditions` levels.
void TColorsEditor::GroupReset(const std::string& question, int conditions) {
    if (screen_.Dialogs().Message(&screen_, ui::DlgType::Confirmation, question, ui::DlgButtons::YesNoCancel) !=
        ui::DlgResult::Yes)
        return;
    {
        const auto off = EventsOff(eventsEnabled_);
        Qy1.Close();
        Qy1.ClearParams();
        std::vector<std::string> lines{"Update Colors", "Set Color = ColorDef"};
        std::vector<std::string> values;
        for (int level = 0; level < conditions; ++level) values.push_back(LevelValue(level));
        for (std::string& line : Conditions(values)) lines.push_back(std::move(line));
        for (std::string& v : values) Qy1.AddParam(db::Value(std::move(v)));
        Qy1.SetSQL(std::move(lines));
        Qy1.ExecSQL();  // releases the statement and the table when done
    }
    // Only the element colours show what changed; the grouping grids stay as they are.
    LevelRowChanged(3);
    SetBool(screen_.HostRec().ColorsChanged, true);
}

}  // namespace qwyn
