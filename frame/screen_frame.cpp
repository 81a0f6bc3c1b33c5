#include "frame/screen_frame.hpp"

#include "frame/action_worker.hpp"
#include "platform/ui/keys.hpp"
#include "platform/ui/contrast.hpp"
#include "platform/ui/text.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QKeyEvent>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QStatusTipEvent>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdio>
#include <exception>
#include <utility>

namespace qwyn {

namespace {

QToolButton* MakeSpeedButton(QWidget* parent, const char* name, const QString& hint) {
    auto* b = new QToolButton(parent);
    b->setObjectName(QLatin1String(name));
    b->setFixedSize(23, 23);
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    // In the Tab chain, not taking focus from a field when clicked.
    b->setFocusPolicy(Qt::TabFocus);
    // Its name for a screen reader is its hint: most show only an icon, and "X" says nothing.
    b->setAccessibleName(hint);
    // The hint shows as a tool tip and, through the status tip, in the status panel.
    b->setToolTip(hint);
    b->setStatusTip(hint);
    return b;
}

}  // namespace

TScreenFrame::TScreenFrame(QWidget* owner, const QString& caption, int helpContext, bool withSave)
    : QMainWindow(owner, Qt::Window), dialogs_(&ui::StandardDialogs()), helpContext_(helpContext) {
    setWindowTitle(caption);
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    resize(792, 566);

    MainMenu1 = menuBar();
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
    File1 = MainMenu1->addMenu(QStringLiteral("&File"));
    File1->setObjectName(QStringLiteral("File1"));
    Exit1 = File1->addAction(QStringLiteral("E&xit"));
    Exit1->setObjectName(QStringLiteral("Exit1"));
    Exit1->setShortcut(QKeySequence(Qt::ALT | Qt::Key_X));
    Help1 = MainMenu1->addAction(QStringLiteral("&Help"));
    Help1->setObjectName(QStringLiteral("Help1"));
    Help1->setShortcut(QKeySequence(Qt::Key_F1));
    // Shortcuts work anywhere on the screen, also while the menu bar has no focus.
    Exit1->setShortcutContext(Qt::WindowShortcut);
    Help1->setShortcutContext(Qt::WindowShortcut);
    addAction(Exit1);
    addAction(Help1);
    connect(Exit1, &QAction::triggered, this, [this] { Guard([this] { SBExitClick(Exit1); }); });
    connect(Help1, &QAction::triggered, this, [this] { Guard([this] { SBHelpClick(Help1); }); });

    ControlBar1 = new QToolBar(this);
    ControlBar1->setObjectName(QStringLiteral("ControlBar1"));
    ControlBar1->setMovable(false);
    ControlBar1->setFloatable(false);
    ControlBar1->toggleViewAction()->setEnabled(false);
    addToolBar(Qt::TopToolBarArea, ControlBar1);
    ToolBar1 = new QWidget(ControlBar1);
    ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
    auto* tools = new QHBoxLayout(ToolBar1);
    tools->setContentsMargins(0, 0, 0, 0);
    tools->setSpacing(0);
    ControlBar1->addWidget(ToolBar1);

    SBExit = MakeSpeedButton(ToolBar1, "SBExit", QStringLiteral("Close and return"));
    SBExit->setText(QStringLiteral("X"));
    QFont bold(QStringLiteral("MS Sans Serif"), 8);
    bold.setBold(true);
    SBExit->setFont(bold);
    tools->addWidget(SBExit);
    connect(SBExit, &QToolButton::clicked, this, [this] { Guard([this] { SBExitClick(SBExit); }); });
    if (withSave) {
        SBSave = MakeSpeedButton(ToolBar1, "SBSave", QStringLiteral("Save your edits"));
        SBSave->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
        tools->addWidget(SBSave);
        // Ctrl+S saves as the button does, and only while it may.
        auto* save = new QAction(this);
        save->setObjectName(QStringLiteral("SaveShortcut"));
        save->setShortcut(QKeySequence::Save);
        save->setShortcutContext(Qt::WindowShortcut);
        addAction(save);
        connect(save, &QAction::triggered, this, [this] {
            if (SBSave->isEnabled()) SBSave->click();
        });
    }
    SBHelp = MakeSpeedButton(ToolBar1, "SBHelp", QStringLiteral("Help"));
    SBHelp->setIcon(style()->standardIcon(QStyle::SP_MessageBoxQuestion));
    tools->addWidget(SBHelp);
    connect(SBHelp, &QToolButton::clicked, this, [this] { Guard([this] { SBHelpClick(SBHelp); }); });

    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    clientArea_ = new QWidget(central);
    clientArea_->setObjectName(QStringLiteral("ClientArea"));
    column->addWidget(clientArea_, 1);
    PnlMessage = new QLabel(central);
    PnlMessage->setObjectName(QStringLiteral("PnlMessage"));
    PnlMessage->setFixedHeight(25);
    PnlMessage->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    PnlMessage->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    PnlMessage->setText(QStringLiteral("PnlMessage"));
    column->addWidget(PnlMessage);
    setCentralWidget(central);

    SBCancel = new QPushButton(QStringLiteral("Cancel"), clientArea_);
    SBCancel->setObjectName(QStringLiteral("SBCancel"));
    SBCancel->setToolTip(QStringLiteral("Stop the running action"));
    SBCancel->setStatusTip(SBCancel->toolTip());
    SBCancel->hide();
    connect(SBCancel, &QPushButton::clicked, this, [this] { Guard([this] { RequestCancel(); }); });
    // Escape cancels a running action as Cancel does.
    auto* escape = new QAction(this);
    escape->setObjectName(QStringLiteral("CancelShortcut"));
    escape->setShortcut(QKeySequence(Qt::Key_Escape));
    escape->setShortcutContext(Qt::WindowShortcut);
    addAction(escape);
    connect(escape, &QAction::triggered, this, [this] {
        if (actionRunning_ && SBCancel->isVisible() && SBCancel->isEnabled()) Guard([this] { RequestCancel(); });
    });

    // A main window has no scroll bars of its own; the screen opens maximised. Without a window
    // manager the state alone does not resize, so the screen's size is set as well.
    if (const QScreen* scr = screen()) resize(scr->availableGeometry().size());
    setWindowState(windowState() | Qt::WindowMaximized);
}

TScreenFrame::~TScreenFrame() {
    SetBusyCursor(false);
    if (modalLoop_) modalLoop_->quit();
}

void TScreenFrame::DisplayMessage(QObject*, const std::string& msg, bool busy) {
    hintsSwallowed_ = busy;
    QPalette pal = PnlMessage->palette();
    pal.setColor(QPalette::WindowText, busy ? ui::ReadableShade(Qt::red, {PnlMessage->palette().color(QPalette::Window)})
                                            : palette().color(QPalette::WindowText));
    PnlMessage->setPalette(pal);
    SetBusyCursor(busy);
    PnlMessage->setText(ui::FromCp1252(msg));
    PnlMessage->repaint();
    if (processEventsOnMessage_) QCoreApplication::processEvents();
}

void TScreenFrame::DisplayHint(QObject*) { PnlMessage->setText(currentHint_); }

void TScreenFrame::DisplayNoHint(QObject*) {}

void TScreenFrame::SBExitClick(QObject*) { close(); }

void TScreenFrame::SBHelpClick(QObject*) {
    if (!help_) {
        standardHelp_ = std::make_unique<ui::StandardHelp>(Dialogs());
        help_ = standardHelp_.get();
    }
    help_->ShowHelp(this, helpFile_, helpContext_);
}

void TScreenFrame::FormActivate(QObject*) {
    // A status text may let pending events run while loading; an activation among them must
    // neither load again nor clear the busy status of the load under way.
    if (loading_) return;
    hintsSwallowed_ = false;
    if (FirstActivation) {
        loading_ = true;
        const auto done = qScopeGuard([this] { loading_ = false; });
        LoadData();
        FirstActivation = false;
    }
    DisplayMessage(this, "", false);
    SetBusyCursor(false);
}

void TScreenFrame::Activated() {
    const bool loading = FirstActivation && !loading_;
    if (Guard([this] { FormActivate(this); }) || !loading || !FirstActivation) return;
    // A screen without its data shows blank controls that only mislead: after the error box, back
    // to the host.
    loadFailed_ = true;
    DisplayMessage(this, "", false);
    close();
}

bool TScreenFrame::Guard(const std::function<void()>& handler) {
    try {
        handler();
        return true;
    } catch (const std::exception& e) {
        ShowError(e.what());
    } catch (...) {
        ShowError("An unknown error occurred.");
    }
    return false;
}

void TScreenFrame::ShowError(const std::string& text) {
    // The error box must not sit under the hourglass; the status text stays as the failed step left it.
    SetBusyCursor(false);
    try {
        Dialogs().Message(this, ui::DlgType::Error, text, ui::DlgButtons::Ok);
    } catch (const std::exception& e) {
        // Nothing may leave a handler: the box itself failed (a test left it unanswered).
        std::fprintf(stderr, "QwynDefaults: %s (while showing: %s)\n", e.what(), text.c_str());
    } catch (...) {
        std::fprintf(stderr, "QwynDefaults: error box failed (while showing: %s)\n", text.c_str());
    }
}

// ---------------------------------------------------------------- long actions

// The screen's side of an action's progress: the label and the bar, on the screen's thread.
class TScreenFrame::ScreenProgress : public Progress {
public:
    explicit ScreenProgress(TScreenFrame& frame) : frame_(frame) {}

    void Step(const std::string& text) override {
        if (QLabel* label = frame_.progressLabel_) label->setText(ui::FromCp1252(text));
        if (QProgressBar* bar = frame_.progressBar_) bar->hide();
    }

    void StepCount(const std::string& text, std::uint64_t done, std::uint64_t total) override {
        if (QLabel* label = frame_.progressLabel_) label->setText(ui::FromCp1252(text));
        Count(done, total);
    }

    void Count(std::uint64_t done, std::uint64_t total) override {
        if (QProgressBar* bar = frame_.progressBar_; bar && total > 0) {
            if (done > total) done = total;
            // Per mille: byte counts do not fit the bar's int range.
            const int value = static_cast<int>(static_cast<long double>(done) * 1000 / total);
            bar->setRange(0, 1000);
            if (bar->value() != value) bar->setValue(value);
            if (!bar->isVisible()) bar->show();
        }
    }

private:
    TScreenFrame& frame_;
};

void TScreenFrame::SetProgressDisplay(QLabel* label, QProgressBar* bar) {
    progressLabel_ = label;
    progressBar_ = bar;
    if (bar) bar->hide();
}

void TScreenFrame::AddActionControl(QWidget* control) { actionControls_.emplace_back(control); }

std::function<bool()> TScreenFrame::CancelCheck() const {
    return [flag = &cancel_] { return flag->load(); };
}

void TScreenFrame::ThrowIfCancelled() const {
    if (CancelRequested()) throw ActionCancelled();
}

void TScreenFrame::RequestCancel() {
    if (!actionRunning_) return;
    cancel_.store(true);
    SetCancelEnabled(false);
}

void TScreenFrame::SetCancelEnabled(bool on) {
    SBCancel->setEnabled(on && !CancelRequested());
}

bool TScreenFrame::RunAction(const std::function<void(Progress&)>& action, const std::string& cancelledText) {
    if (actionRunning_) return false;
    actionRunning_ = true;
    cancel_.store(false);
    disabledByAction_.clear();
    auto disable = [this](QObject* o, bool enabled, auto setter) {
        disabledByAction_.emplace_back(o, enabled);
        setter(false);
    };
    std::vector<QWidget*> controls{SBExit, SBSave};
    for (const auto& c : actionControls_) controls.push_back(c.data());
    for (QWidget* w : controls)
        if (w) disable(w, w->isEnabled(), [w](bool on) { w->setEnabled(on); });
    disable(Exit1, Exit1->isEnabled(), [this](bool on) { Exit1->setEnabled(on); });

    bool cancelled = false;
    {
        const auto reopen = qScopeGuard([this] { EndAction(); });
        ScreenProgress progress(*this);
        try {
            action(progress);
        } catch (const ActionCancelled&) {
            cancelled = true;
        }
    }
    if (cancelled && !cancelledText.empty())
        Dialogs().Message(this, ui::DlgType::Information, cancelledText, ui::DlgButtons::Ok);
    if (std::exchange(closeAfterAction_, false)) QTimer::singleShot(0, this, [this] { close(); });
    return true;
}

void TScreenFrame::RunInWorker(const std::function<void(Progress&)>& work, Progress& progress, bool cancellable) {
    if (cancellable) ThrowIfCancelled();
    ActionWorker worker(work, cancellable ? &cancel_ : nullptr);
    // A report the display cannot take must not end the work, nor the event loop it arrives in.
    auto pass = [](const std::function<void()>& show) {
        try {
            show();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "QwynDefaults: progress not shown: %s\n", e.what());
        } catch (...) {
        }
    };
    // The worker is also the context: reports still queued when it goes are dropped with it.
    connect(&worker, &ActionWorker::StepReported, &worker,
            [&](const QByteArray& text) { pass([&] { progress.Step(text.toStdString()); }); });
    connect(&worker, &ActionWorker::CountReported, &worker,
            [&](quint64 done, quint64 total) { pass([&] { progress.Count(done, total); }); });
    connect(&worker, &ActionWorker::StepCountReported, &worker,
            [&](const QByteArray& text, quint64 done, quint64 total) {
                pass([&] { progress.StepCount(text.toStdString(), done, total); });
            });
    QEventLoop loop;
    connect(&worker, &ActionWorker::Finished, &loop, &QEventLoop::quit);

    // Cancel shows while work runs; the action's questions and its closing message have their own
    // ways out.
    if (actionRunning_) {
        SetCancelEnabled(cancellable);
        SBCancel->show();
    }
    worker.Start();
    loop.exec();
    SBCancel->hide();
    if (worker.Error()) std::rethrow_exception(worker.Error());
}

void TScreenFrame::EndAction() {
    for (auto& [object, wasEnabled] : disabledByAction_) {
        if (!object) continue;
        if (auto* w = qobject_cast<QWidget*>(object.data()))
            w->setEnabled(wasEnabled);
        else if (auto* a = qobject_cast<QAction*>(object.data()))
            a->setEnabled(wasEnabled);
    }
    disabledByAction_.clear();
    if (progressLabel_) progressLabel_->setText(QString());
    if (progressBar_) progressBar_->hide();
    SBCancel->hide();
    SetBusyCursor(false);
    actionRunning_ = false;
}

void TScreenFrame::SetBusyCursor(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void TScreenFrame::ShowModal() {
    QEventLoop loop;
    modalLoop_ = &loop;
    QPointer<TScreenFrame> self(this);
    setWindowModality(Qt::ApplicationModal);
    show();
    if (isVisible()) loop.exec(QEventLoop::DialogExec);
    if (self) {
        modalLoop_ = nullptr;
        hide();
    }
}

void TScreenFrame::closeEvent(QCloseEvent* event) {
    // Closing under a running action would free what the action works on: the close cancels it
    // (as Cancel does, where it can be cancelled) and comes once it has ended.
    if (actionRunning_) {
        event->ignore();
        closeAfterAction_ = true;
        if (SBCancel->isVisible() && SBCancel->isEnabled()) RequestCancel();
        return;
    }
    if (loadFailed_) {
        // Nothing was loaded, so nothing can be unsaved.
        event->accept();
        if (modalLoop_) modalLoop_->quit();
        return;
    }
    bool mayClose = false;
    if (!Guard([&] { mayClose = FormCloseQuery(); })) mayClose = false;
    if (!mayClose) {
        event->ignore();
        return;
    }
    event->accept();
    if (modalLoop_) modalLoop_->quit();
}

void TScreenFrame::keyPressEvent(QKeyEvent* event) {
    if (ui::PressFocusedButton(this, event)) return;
    QMainWindow::keyPressEvent(event);
}

bool TScreenFrame::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::StatusTip: {
            // The hint under the mouse changed: route it to the panel unless a busy text shows.
            currentHint_ = static_cast<QStatusTipEvent*>(event)->tip();
            if (hintsSwallowed_)
                DisplayNoHint(this);
            else
                DisplayHint(this);
            return true;
        }
        case QEvent::Show:
            if (!shownOnce_) {
                shownOnce_ = true;
                // Some window systems never activate a window (no window manager): the first show
                // then stands in for the first activation, exactly once.
                activationPending_ = true;
                QTimer::singleShot(0, this, [this] {
                    if (!activationPending_) return;
                    activationPending_ = false;
                    showStoodIn_ = true;
                    Activated();
                });
            }
            break;
        case QEvent::WindowActivate: {
            const bool result = QMainWindow::event(event);
            activationPending_ = false;
            // The activation that belongs to the first show, arriving late: already handled.
            if (showStoodIn_) {
                showStoodIn_ = false;
                return result;
            }
            // Coming back from one of the screen's own message or file dialogs is not a new
            // activation: after a failed load that would show the error box again and again.
            if (backFromOwnWindow_) {
                backFromOwnWindow_ = false;
                return result;
            }
            Activated();
            return result;
        }
        case QEvent::WindowDeactivate: {
            // The window taking over is already the active one here.
            backFromOwnWindow_ = false;
            for (QWidget* w = QApplication::activeWindow(); w; w = w->parentWidget())
                if (w == this) backFromOwnWindow_ = true;
            break;
        }
        case QEvent::Hide:
            activationPending_ = false;
            break;
        default:
            break;
    }
    return QMainWindow::event(event);
}

}  // namespace qwyn
