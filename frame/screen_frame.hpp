#pragma once
// What both screens share: window set-up, menu, tool strip, status panel with hint routing,
// busy cursor, help, close, and loading the screen's data once per call.

#include "frame/hostrec.hpp"
#include "platform/db.hpp"
#include "shared/progress.hpp"
#include "platform/ui/dialogs.hpp"
#include "platform/ui/help.hpp"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QToolButton;
class QMenuBar;
class QMenu;
class QAction;
class QToolBar;
class QEventLoop;
class QProgressBar;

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

    // ---- long actions (backup, restore, upload)
    // Where an action's progress shows: the screen's progress label and a bar beside it, which
    // stays hidden while no action runs.
    void SetProgressDisplay(QLabel* label, QProgressBar* bar);
    // A control that starts an action; it is disabled while any action runs. The frame's own
    // closing controls (SBExit, Exit1) and SBSave are always included.
    void AddActionControl(QWidget* control);
    // Runs an action behind the gate: while it runs no other action can start and the screen
    // cannot close; its progress shows in the label and the bar, and pending events are processed
    // at most every 50 ms so the screen repaints. Afterwards, whether the action succeeded or
    // threw, the gate opens, the label is emptied, the bar hidden and the cursor restored; an
    // exception then goes on to the caller. Returns false, running nothing, while another action runs.
    bool RunAction(const std::function<void(Progress&)>& action);
    bool ActionRunning() const { return actionRunning_; }
    // Inside an action: runs work on a thread of its own while this thread keeps the screen painted
    // and passes work's reports on to progress. Returns when work has ended; what it threw is
    // thrown here. work must not touch widgets.
    void RunInWorker(const std::function<void(Progress&)>& work, Progress& progress);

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
    class ScreenProgress;
    void EndAction();

    ui::Dialogs* dialogs_;
    QLabel* progressLabel_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    std::vector<QPointer<QWidget>> actionControls_;
    std::vector<std::pair<QPointer<QObject>, bool>> disabledByAction_;  // control, was enabled
    bool actionRunning_ = false;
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
