#pragma once
// "Defaults & Settings": the user's defaults kept as settings rows of the Path table, and the
// colour scheme of the host's screens.

#include "frame/screen_frame.hpp"
#include "platform/db.hpp"

#include <array>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;

namespace qwyn {

namespace ui {
class ColorCombo;
class DataGrid;
}  // namespace ui

class TRadioGroup;

// Field names of the income/expense sort choices of RGDefIESort, by choice.
inline constexpr std::array<const char*, 8> IESortFieldNames = {
    "DtDay", "DtCatName", "DtCatDesc", "DtAmt", "DtHowPd", "DtHowPdCd", "DtMemo", "DtTaxYear"};

class TFormDefaults : public TScreenFrame {
    Q_OBJECT
public:
    explicit TFormDefaults(QWidget* owner);
    ~TFormDefaults() override;

    // Notebook and its pages; "Color Maintenance" is never shown as a tab.
    QTabWidget* NBook = nullptr;
    QWidget* PageDefaults = nullptr;
    QWidget* PageColors = nullptr;
    QWidget* Page10 = nullptr;

    // The Defaults page.
    QLabel* OvcLabel1 = nullptr;
    TRadioGroup* RGAutoAddLookups = nullptr;
    TRadioGroup* RGRequireLogon = nullptr;
    QLabel* Label29 = nullptr;
    QLineEdit* EFRequirePassword = nullptr;
    TRadioGroup* RGDefLookForUpdates = nullptr;
    QLabel* Label33 = nullptr;
    QSpinBox* EFDefTaxYear = nullptr;
    TRadioGroup* RGDefIESort = nullptr;
    TRadioGroup* RGShowCatLookEditScreen = nullptr;

    // The "Colors" page.
    QLabel* OvcLabel24 = nullptr;
    QLabel* Label1 = nullptr;
    QPushButton* BtnResetAllColors = nullptr;
    QPushButton* BtnColFormReset = nullptr;
    QPushButton* BtnColMainReset = nullptr;
    QPushButton* BtnColSubMainReset = nullptr;
    QPushButton* BtnColElementReset = nullptr;
    QPushButton* BtnColSubElementReset = nullptr;
    ui::DataGrid* DBGColForm = nullptr;
    ui::DataGrid* DBGColMain = nullptr;
    ui::DataGrid* DBGColSubMain = nullptr;
    ui::DataGrid* DBGColElement = nullptr;
    ui::DataGrid* DBGColSubElement = nullptr;
    ui::ColorCombo* CBElColor = nullptr;  // the Color cell's editor
    QLabel* LblColorsProblem = nullptr;    // why the colours cannot be shown; hidden while they can

    // The hidden "Color Maintenance" page: the whole Colors table.
    ui::DataGrid* DBGColors = nullptr;
    ui::ColorCombo* CBColor = nullptr;
    ui::ColorCombo* CBColorDef = nullptr;

    // Data components, attached to the host's connection when the screen first loads.
    db::Table PathTab;
    db::Query Qy1;
    db::Query QyAdsColMain;
    db::Query QyAdsColSubMain;
    db::Query QyAdsColElement;
    db::Query QyAdsColSubElement;
    db::Query QyAdsColForm;
    db::Table AdsColors;

    // False while the program fills or saves controls, so that its changes are not edits.
    bool EventsEnabled = false;

    // "Now" as a date-time; each saved row takes its own reading.
    std::function<double()> Clock;

    void FieldChange(QObject* sender);
    void SBSaveClick(QObject* sender);

    // The colour editor: each level's row change refreshes the levels below it.
    void DBGColFormRowChanged(QObject* sender);
    void DBGColMainRowChanged(QObject* sender);
    void DBGColSubMainRowChanged(QObject* sender);
    void DBGColElementRowChanged(QObject* sender);
    void DBGColSubElementRowChanged(QObject* sender);
    void CBElColorCloseUp(QObject* sender, bool select);
    void BtnColSubElementResetClick(QObject* sender);
    void BtnColElementResetClick(QObject* sender);
    void BtnColSubMainResetClick(QObject* sender);
    void BtnColMainResetClick(QObject* sender);
    void BtnColFormResetClick(QObject* sender);
    void BtnResetAllColorsClick(QObject* sender);

    // Heights and sizes the first activation gives the colour grids, from the notebook's height,
    // width and tab height.
    struct ColorGridSizes {
        int lowerGridHeight;  // DBGColMain, DBGColSubMain, DBGColElement, DBGColSubElement
        int colorsWidth;      // DBGColors
        int colorsHeight;
    };
    static ColorGridSizes SizeColorGrids(int notebookHeight, int notebookWidth, int tabHeight);

    // The password as it is saved: without leading and trailing blanks.
    std::string PasswordText() const;

protected:
    void LoadData() override;
    bool FormCloseQuery() override;

private:
    void BuildDefaultsPage();
    void BuildColorsPage();
    void BuildColorMaintenancePage();
    void ConnectChanges();
    // The colour steps of the first activation, before the settings are read.
    void PrepareColors();
    // Disables the Colors page and says why while colorsProblem_ holds a cause.
    void ShowColorsProblem();
    // Level 0 (screen) to 4 (element colours).
    void LevelRowChanged(int level, QObject* sender);
    void ReloadLevel(int level);
    std::string LevelValue(int level);
    void GroupReset(const std::string& question, std::vector<std::string> lines, int conditions, QObject* sender);
    // Writes the six settings; false when any of them could not be written.
    bool SaveSettings();

    // Shows the tax year field in the entry-error colours, or in its own.
    void ShowTaxYearError(bool error);

    // The stored values have been loaded into the controls; nothing is saved before that.
    bool loaded_ = false;
    bool dittoSet_ = false;
    std::string colorsProblem_;  // why the colour table could not be loaded; empty when it was
    // The tax year as stored, which may lie outside what the field can show; it is saved back as
    // it was until the user edits the field.
    int storedTaxYear_ = 0;
    bool taxYearEdited_ = false;
};

}  // namespace qwyn
