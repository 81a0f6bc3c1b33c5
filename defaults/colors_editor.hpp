#pragma once
// The colour scheme of the host's screens, as the Defaults & Settings screen edits it: the "Colors"
// page (five linked grids from a screen down to single colours, the colour drop-down and the resets)
// and the hidden maintenance page over the whole Colors table.

#include "platform/db.hpp"

#include <QObject>

#include <memory>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QWidget;

namespace qwyn {

class TScreenFrame;

namespace ui {
class ColorCombo;
class DataGrid;
}  // namespace ui

class TColorsEditor : public QObject {
    Q_OBJECT
public:
    // Builds both pages; screen runs the handlers, shows errors and holds the host record.
    explicit TColorsEditor(TScreenFrame& screen);
    ~TColorsEditor() override;

    QWidget* Page() const { return page_.get(); }                        // "PageColors"
    QWidget* MaintenancePage() const { return maintenance_.get(); }      // "Page10"

    void SetConnection(const db::Connection* conn);
    // The first activation's colour steps: opens the colour table and lists the screens; when
    // colours were changed before, asks to be shown and goes to the remembered screen. A colour
    // table that cannot be loaded disables the page, which then says why.
    void Prepare();
    // After the settings are on the screen: fills the grids below the selected screen and
    // remembers all five selections.
    void Start();

signals:
    // The remembered colours were changed before: the screen opens on this page.
    void ShowRequested();

private:
    void BuildColorsPage();
    void BuildMaintenancePage();
    void OpenColors();
    void ShowProblem();

    // Level 0 (screen) to 4 (element colours).
    db::Query& LevelQuery(int level);
    ui::DataGrid* LevelGrid(int level) const;
    std::string LevelValue(int level);
    void ReloadLevel(int level);
    void LevelRowChanged(int level);

    void ElementColorClosed();
    void ResetElementColor();
    void GroupReset(const std::string& question, int conditions);

    TScreenFrame& screen_;

    // The data sets come before the pages whose grids read them, so the pages go first.
    db::Query Qy1;
    db::Query QyAdsColForm;
    db::Query QyAdsColMain;
    db::Query QyAdsColSubMain;
    db::Query QyAdsColElement;
    db::Query QyAdsColSubElement;
    db::Table AdsColors;

    std::unique_ptr<QWidget> page_;
    std::unique_ptr<QWidget> maintenance_;

    // On the Colors page.
    QLabel* OvcLabel24 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* LblColorsProblem = nullptr;  // why the colours cannot be shown; hidden while they can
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

    // On the maintenance page.
    ui::DataGrid* DBGColors = nullptr;
    ui::ColorCombo* CBColor = nullptr;
    ui::ColorCombo* CBColorDef = nullptr;

    // False while the grids are filled or reloaded by the program, so that their row changes
    // are not the user's.
    bool eventsEnabled_ = false;
    bool dittoSet_ = false;
    std::string problem_;  // why the colour table could not be loaded; empty when it was
};

}  // namespace qwyn
