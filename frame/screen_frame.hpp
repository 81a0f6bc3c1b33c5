#pragma once
// What both screens share: window set-up, menu, tool strip, status panel with hint routing,
// busy cursor, help, close, and loading the screen's data once per call.

#include "frame/hostrec.hpp"
#include "platform/db.hpp"
#include "platform/ui/dialogs.hpp"
#include "platform/ui/help.hpp"

#include <QMainWindow>
#include <functional>
#include <memory>
#include <string>

class QLabel;
class QToolButton;
class QMenuBar;
class QMenu;
class QAction;
class QToolBar;
class QEventLoop;

namespace qwyn {

class TScreenFrame : public QMainWindow {
    Q_OBJECT
public:
    // caption and help context of the screen; withSave adds SBSave to the tool strip.
    TScreenFrame(QWidget* owner, const QString& caption, int helpContext, bool withSave);
    ~TScreenFrame() override;

    // Seams, per screen: prompts and help go through these (tests set recording ones).
    void SetDialogs(ui::Dialogs* dialogs) { dialogs_ = dialogs; }
    ui::Dialogs& Dialogs() const { return *dialogs_; }
    void SetHelp(ui::Help* help) { help_ = help; }
    void SetHelpFile(std::string path) { helpFile_ = std::move(path); }
    const std::string& HelpFile() const { return helpFile_; }

    // The host's connection (never opened, closed or freed here).
    void SetAdsConn(const db::Connection* conn) { adsConn_ = conn; }
    // Hands the connection to the screen's table and query components before it is shown;
    // screens that attach them while loading keep this empty.
    virtual void AttachConnection(const db::Connection*) {}
    const db::Connection* AdsConn() const { return adsConn_; }

    // The screen's copy of the host record (lives as long as the library).
    void SetHostRec(THostRec* rec) { hostRec_ = rec; }
    THostRec& HostRec() const { return *hostRec_; }

    // Set by the entry point; cleared once the first activation has loaded the data.
    bool FirstActivation = false;

    void DisplayMessage(QObject* sender, const std::string& msg, bool busy);
    void DisplayHint(QObject* sender);
    void DisplayNoHint(QObject* sender);
    void SBExitClick(QObject* sender);
    void SBHelpClick(QObject* sender);
    void FormActivate(QObject* sender);

    // Runs an event handler; an exception escaping it is shown in the standard error box with
    // its text and the screen stays open. Returns false when the handler threw.
    bool Guard(const std::function<void()>& handler);
    // Shows text in the standard error box.
    void ShowError(const std::string& text);

    // Hourglass on or off.
    void SetBusyCursor(bool busy);
    bool BusyCursor() const { return busy_; }
    // Whether hints are swallowed (a busy status text is showing).
    bool HintsSwallowed() const { return hintsSwallowed_; }

    // Shows the screen application-modal and returns once it has closed.
    void ShowModal();
    // Help context: 150 or 160.
    int HelpContext() const { return helpContext_; }

    QToolButton* SBExit = nullptr;
    QToolButton* SBSave = nullptr;  // null on screens without saving
    QToolButton* SBHelp = nullptr;
    QLabel* PnlMessage = nullptr;
    QMenuBar* MainMenu1 = nullptr;
    QMenu* File1 = nullptr;
    QAction* Exit1 = nullptr;
    QAction* Help1 = nullptr;
    QToolBar* ControlBar1 = nullptr;
    QWidget* ToolBar1 = nullptr;

protected:
    // The area between the tool strip and the status panel; the screen fills it.
    QWidget* ClientArea() const { return clientArea_; }
    // The screen's loading on its first activation; throws on failure (retried next time).
    virtual void LoadData() = 0;
    // Asked before closing; false keeps the screen open.
    virtual bool FormCloseQuery() { return true; }
    // Whether status texts let pending events run (the Defaults screen does, the Backup screen does not).
    bool processEventsOnMessage_ = false;

    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    ui::Dialogs* dialogs_;
    ui::Help* help_ = nullptr;
    std::unique_ptr<ui::Help> standardHelp_;
    std::string helpFile_;
    const db::Connection* adsConn_ = nullptr;
    THostRec* hostRec_ = nullptr;
    int helpContext_;
    QWidget* clientArea_ = nullptr;
    bool busy_ = false;
    bool loading_ = false;           // the first activation's loading is under way
    bool hintsSwallowed_ = false;
    QString currentHint_;            // the hint under the mouse
    QEventLoop* modalLoop_ = nullptr;
    bool activationPending_ = false; // shown, but no activation handled yet
    bool shownOnce_ = false;
    bool showStoodIn_ = false;       // the first show ran FormActivate before any activation came
    bool backFromOwnWindow_ = false; // deactivated by one of this screen's own dialogs
};

}  // namespace qwyn
