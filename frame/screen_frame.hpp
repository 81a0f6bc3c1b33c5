#pragma once
// What both screens share: window set-up, menu, tool strip, status panel with hint routing,
// busy cursor, help, close, and loading the screen's data once per call.

#include "frame/hostrec.hpp"
#include "platform/db.hpp"
#include "shared/progress.hpp"
#include "platform/ui/dialogs.hpp"
#include "platform/ui/help.hpp"

#include <QMainWindow>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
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
class QPushButton;

namespace qwyn {

// Thrown by a long action's progress once the user has asked to cancel it: the action stops at its
// next report and cleans up as after any failure.
class ActionCancelled : public std::runtime_error {
public:
    ActionCancelled() : std::runtime_error("The action was cancelled.") {}
};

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

    // ---- long actions (backup, restore, undo, upload)
    // Where an action's progress shows: the screen's progress label and a bar beside it, which
    // stays hidden while no action runs.
    void SetProgressDisplay(QLabel* label, QProgressBar* bar);
    // A control that starts an action; it is disabled while any action runs. The frame's own
    // closing controls (SBExit, Exit1) and SBSave are always included.
    void AddActionControl(QWidget* control);
    // Runs an action behind the gate: while it runs no other action can start and the screen
    // cannot close. The action itself runs on this thread (it asks its questions) and hands its
    // long parts to RunInWorker. Afterwards, whether the action succeeded or threw, the gate
    // opens, the label is emptied, the bar hidden and the cursor restored. A
    // cancelled action ends with cancelledText as a message; any other exception goes on to the
    // caller. Returns false, running nothing, while another action runs.
    bool RunAction(const std::function<void(Progress&)>& action,
                   const std::string& cancelledText = "The action was cancelled.");
    bool ActionRunning() const { return actionRunning_; }
    // Inside an action: runs work on a thread of its own while this thread's event loop keeps
    // running (the screen repaints, SBCancel shows and answers); work's reports arrive as queued
    // signals and are passed on to progress. Returns when work has ended; what it threw is thrown here. work
    // must not touch widgets. Cancellable work stops with ActionCancelled at its first report
    // after a cancel; work that is not (one that must run to its end) keeps SBCancel disabled.
    void RunInWorker(const std::function<void(Progress&)>& work, Progress& progress, bool cancellable = true);
    // Whether the user has asked to cancel the running action (any thread may ask).
    bool CancelRequested() const { return cancel_.load(); }
    // The same question for code the screen owns that may run on a worker (the FTP client).
    std::function<bool()> CancelCheck() const;
    // Throws ActionCancelled once a cancel was asked for.
    void ThrowIfCancelled() const;
    // What SBCancel does.
    void RequestCancel();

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
    // Shown while an action's work runs; a screen places it beside its progress display.
    QPushButton* SBCancel = nullptr;

protected:
    // The area between the tool strip and the status panel; the screen fills it.
    QWidget* ClientArea() const { return clientArea_; }
    // The screen's loading on its first activation; throws on failure, and the screen then shows
    // the error and closes.
    virtual void LoadData() = 0;
    // Asked before closing; false keeps the screen open.
    virtual bool FormCloseQuery() { return true; }
    // Whether status texts let pending events run (the Defaults screen does, the Backup screen does not).
    bool processEventsOnMessage_ = false;

    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

private:
    class ScreenProgress;
    void EndAction();
    void SetCancelEnabled(bool on);
    // An activation of the window: FormActivate, and closing when the first loading failed.
    void Activated();

    ui::Dialogs* dialogs_;
    QLabel* progressLabel_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    std::vector<QPointer<QWidget>> actionControls_;
    std::vector<std::pair<QPointer<QObject>, bool>> disabledByAction_;  // control, was enabled
    bool actionRunning_ = false;
    std::atomic<bool> cancel_{false};  // asked by the worker and the FTP client while work runs
    ui::Help* help_ = nullptr;
    std::unique_ptr<ui::Help> standardHelp_;
    std::string helpFile_;
    const db::Connection* adsConn_ = nullptr;
    THostRec* hostRec_ = nullptr;
    int helpContext_;
    QWidget* clientArea_ = nullptr;
    bool busy_ = false;
    bool loading_ = false;           // the first activation's loading is under way
    bool closeAfterAction_ = false;  // asked to close while an action ran
    bool loadFailed_ = false;        // the first loading failed: the screen closes without asking
    bool hintsSwallowed_ = false;
    QString currentHint_;            // the hint under the mouse
    QEventLoop* modalLoop_ = nullptr;
    bool activationPending_ = false; // shown, but no activation handled yet
    bool shownOnce_ = false;
    bool showStoodIn_ = false;       // the first show ran FormActivate before any activation came
    bool backFromOwnWindow_ = false; // deactivated by one of this screen's own dialogs
};

}  // namespace qwyn
