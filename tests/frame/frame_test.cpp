/*
 * Tests the screen frame and the library runner that shows screens to the host. The runner tests
 * go through library::RunScreen or the menu entry points, with the fixture's hook acting inside
 * the modal loop. They check that each call builds and loads a new screen, that the host record is
 * copied back even when showing throws, that a second screen is refused while one is open, and how
 * help is asked for. FrameTest and ActionTest instead build a screen directly: CountingScreen
 * counts its load and can make it fail, and ActionScreen adds a button whose work runs through the
 * frame's action gate, with progress, a worker thread and Cancel.
 */
#include "frame_fixture.hpp"

#include "backup/form_backup.hpp"
#include "platform/ui/contrast.hpp"

#include <QAction>
#include <QEnterEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

namespace qwyn::testing {
namespace {

// A screen whose loading is counted and can be made to fail.
class CountingScreen : public TScreenFrame {
public:
    CountingScreen() : TScreenFrame(nullptr, QStringLiteral("Test"), 160, false) {}
    // Counts only loads that ran to the end; a load that throws leaves the count unchanged.
    int loads = 0;
    // How many of the next loads throw; each throwing load uses one up.
    int failuresLeft = 0;
    std::function<void()> duringLoad;  // runs while "Opening Files..." shows

protected:
    void LoadData() override {
        // The busy cursor and message are set before duringLoad runs, so a nested activation sees
        // the screen busy; the tests expect the frame to clear both after LoadData returns.
        SetBusyCursor(true);
        DisplayMessage(this, "Opening Files...", true);
        if (duringLoad) duringLoad();
        if (failuresLeft > 0) {
            --failuresLeft;
            throw std::runtime_error("Table Path.adt cannot be opened");
        }
        ++loads;
    }
};

// Sums loads over several runs, because each run makes a new screen whose own count is lost when
// it closes.
int totalLoads = 0;

library::ScreenKind CountingKind(THostRec* copy) {
    // The factory makes a fresh CountingScreen each time it is called, so every run starts with
    // loads and failuresLeft at zero.
    return {copy, [] { return std::make_unique<CountingScreen>(); }};
}

void Activate(QWidget& w) {
    // Sent straight to the widget, so activation handling runs at once and can be repeated without
    // waiting on a window manager.
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(&w, &activate);
}

void Hover(QWidget* w) {
    // An enter event one pixel inside the widget, as the pointer entering it would send, which is
    // what makes its hint show.
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(w, &enter);
}

TEST_F(ScreenTest, BackupMenuGivesTheRecordBackUnchanged) {
    const fs::path dir = DemoDir();
    QwynConnection conn{db::Connection(dir)};
    QwynConnection* connVar = &conn;
    THostRec rec = PatternRecord();
    const THostRec before = rec;
    std::string helpFile;
    int components = 0;
    WhenShown([&](TScreenFrame& s) {
        auto& b = static_cast<TFormBackup&>(s);
        // Counts how many of the four data components use the connection the host passed in; the
        // test expects all four.
        components = (b.PathTab.GetConnection() == &conn.conn) + (b.Qy1.GetConnection() == &conn.conn) +
                     (b.WorkTab.GetConnection() == &conn.conn) + (b.WorkTab2.GetConnection() == &conn.conn);
        helpFile = s.HelpFile();
        // Whatever the host writes meanwhile is overwritten by the copy-back.
        rec.Reserved0[0] ^= 0xFF;
        QTest::mouseClick(s.SBExit, Qt::LeftButton);
    });
    std::string why;
    ASSERT_TRUE(library::RunBackupMenu(&connVar, &rec, &why)) << why;
    EXPECT_EQ(0, std::memcmp(&rec, &before, sizeof rec));
    EXPECT_EQ(4, components);
    EXPECT_EQ("/opt/qwyn/help/QWYNHELP.HLP", helpFile);
    EXPECT_TRUE(dialogs.Seen().empty());
    EXPECT_FALSE(library::ScreenOpen());
}

TEST_F(ScreenTest, RecordIsCopiedBackAlsoWhenTheScreenEndsWithAnException) {
    QwynConnection conn{db::Connection(temp.Path())};
    QwynConnection* connVar = &conn;
    THostRec rec = PatternRecord();
    const THostRec before = rec;
    THostRec copy{};
    library::SetScreenHook([](TScreenFrame& s) {
        s.HostRec().ColorsChanged = 1;
        throw std::runtime_error("showing failed");
    });
    // RunScreen lets the exception through, yet the copy-back still happens: ColorsChanged reaches
    // rec, and the host's reserved bytes are kept.
    EXPECT_THROW(library::RunScreen(CountingKind(&copy), &connVar, &rec, nullptr), std::runtime_error);
    EXPECT_EQ(1, rec.ColorsChanged);
    EXPECT_TRUE(ReservedBytesEqual(rec, before));
    EXPECT_FALSE(library::ScreenOpen());
}

TEST_F(ScreenTest, HelpPathKeepsAWholeHelpFolder) {
    // An empty folder still gets the separator, so the file ends up at the root.
    EXPECT_EQ("/QWYNHELP.HLP", library::HelpFilePath(PatternRecord("")));
    const std::string longFolder(200, 'h');
    const std::string path = library::HelpFilePath(PatternRecord(longFolder));
    // 200 characters of folder, one slash and the 12-character file name make 213, so a long
    // folder is kept whole.
    EXPECT_EQ(213u, path.size());
    EXPECT_EQ(longFolder + "/QWYNHELP.HLP", path);
}

TEST_F(ScreenTest, LoadsOncePerCallAndAgainOnTheNextCall) {
    QwynConnection conn{db::Connection(temp.Path())};
    QwynConnection* connVar = &conn;
    THostRec rec = PatternRecord();
    THostRec copy{};
    totalLoads = 0;
    WhenShown([&](TScreenFrame& s) {
        auto& c = static_cast<CountingScreen&>(s);
        // Two activations in a row load once, because only the first activation loads.
        Activate(s);
        Activate(s);
        EXPECT_EQ(1, c.loads);
        // After the load, the panel message and busy cursor that LoadData set are cleared.
        EXPECT_EQ("", s.PnlMessage->text().toStdString());
        EXPECT_FALSE(s.BusyCursor());
        totalLoads += c.loads;
        QTest::mouseClick(s.SBExit, Qt::LeftButton);
    });
    // The second call builds a new screen, which loads again, so the total is two.
    ASSERT_TRUE(library::RunScreen(CountingKind(&copy), &connVar, &rec, nullptr));
    ASSERT_TRUE(library::RunScreen(CountingKind(&copy), &connVar, &rec, nullptr));
    EXPECT_EQ(2, totalLoads);
}

TEST_F(ScreenTest, F1AsksForHelpAndAltXCloses) {
    const fs::path dir = DemoDir();
    QwynConnection conn{db::Connection(dir)};
    QwynConnection* connVar = &conn;
    THostRec rec = PatternRecord();
    WhenShown([&](TScreenFrame& s) {
        // Window shortcuts fire only in the active window, so the test waits for activation before
        // pressing keys.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&s));
        QTest::keyClick(&s, Qt::Key_F1);
        QTest::keyClick(&s, Qt::Key_X, Qt::AltModifier);
    });
    ASSERT_TRUE(library::RunBackupMenu(&connVar, &rec, nullptr));
    ASSERT_EQ(1u, help.requests.size());
    // The Backup / Restore screen asks for help context 160, in the file built from HelpFolder.
    EXPECT_EQ(160, help.requests[0].context);
    EXPECT_EQ("/opt/qwyn/help/QWYNHELP.HLP", help.requests[0].file);
}

// A screen without its data would show blank controls: the error, then back to the host.
TEST_F(ScreenTest, MissingPathTableIsReportedAndTheScreenCloses) {
    // An empty data directory: no Path.adt.
    QwynConnection conn{db::Connection(temp.Path())};
    QwynConnection* connVar = &conn;
    THostRec rec = PatternRecord();
    const THostRec before = rec;
    // Answers the single error box that the missing table brings up.
    dialogs.QueueAnswer(ui::DlgResult::Ok);
    bool closedByItself = false;
    // The ready check returns true at once, so act starts as soon as the screen is visible and
    // then waits for it to close by itself after the error.
    WhenShown([&](TScreenFrame& s) { closedByItself = QTest::qWaitFor([&] { return !s.isVisible(); }); },
              [](TScreenFrame&) { return true; });
    ASSERT_TRUE(library::RunBackupMenu(&connVar, &rec, nullptr));
    EXPECT_TRUE(closedByItself);
    // The failed load must leave neither the busy cursor set nor a screen registered as open.
    EXPECT_EQ(nullptr, QApplication::overrideCursor());
    EXPECT_FALSE(library::ScreenOpen());
    ASSERT_EQ(1u, dialogs.Seen().size());
    EXPECT_EQ(ui::DlgType::Error, dialogs.Seen()[0].type);
    EXPECT_NE(std::string::npos, dialogs.Seen()[0].text.find("Path.adt")) << dialogs.Seen()[0].text;
    EXPECT_EQ(0, std::memcmp(&rec, &before, sizeof rec));
}

TEST_F(ScreenTest, SecondCallWhileAScreenIsOpenIsRefused) {
    QwynConnection conn{db::Connection(temp.Path())};
    QwynConnection* connVar = &conn;
    THostRec rec = PatternRecord();
    THostRec copy{};
    // The refused call gets its own record with another help folder, which must stay untouched.
    THostRec inner = PatternRecord("/elsewhere");
    const THostRec innerBefore = inner;
    bool refused = false;
    std::string why;
    WhenShown([&](TScreenFrame& s) {
        // A second entry call while the counting screen is open must return false and give a
        // reason in why.
        refused = !library::RunBackupMenu(&connVar, &inner, &why);
        int screens = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) screens += qobject_cast<TScreenFrame*>(w) != nullptr;
        EXPECT_EQ(1, screens);
        s.close();
    });
    ASSERT_TRUE(library::RunScreen(CountingKind(&copy), &connVar, &rec, nullptr));
    EXPECT_TRUE(refused);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(0, std::memcmp(&inner, &innerBefore, sizeof inner));
}

class FrameTest : public ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        screen = std::make_unique<CountingScreen>();
        screen->SetDialogs(&dialogs);
        screen->SetHostRec(&rec);
        // Set so that the first Activate in a test runs LoadData.
        screen->FirstActivation = true;
        screen->show();
    }
    void TearDown() override {
        // The screen is destroyed first so TearDown can check that it left no override cursor
        // behind.
        screen.reset();
        EXPECT_EQ(nullptr, QApplication::overrideCursor());
        ScreenTest::TearDown();
    }
    THostRec rec = PatternRecord();
    std::unique_ptr<CountingScreen> screen;
};

TEST_F(FrameTest, FrameHasTheNamedParts) {
    EXPECT_EQ(QStringLiteral("Test"), screen->windowTitle());
    EXPECT_TRUE(screen->windowState() & Qt::WindowMaximized);
    EXPECT_EQ(nullptr, screen->SBSave);
    EXPECT_EQ(QStringLiteral("X"), screen->SBExit->text());
    for (const char* name : {"MainMenu1", "File1", "ControlBar1", "ToolBar1", "SBExit", "SBHelp", "PnlMessage"})
        EXPECT_NE(nullptr, screen->findChild<QObject*>(QLatin1String(name))) << name;
    // Exit and help are menu actions with Alt+X and F1 as shortcuts, the keys the runner tests
    // press.
    EXPECT_EQ(QKeySequence(Qt::ALT | Qt::Key_X), screen->Exit1->shortcut());
    EXPECT_EQ(QKeySequence(Qt::Key_F1), screen->Help1->shortcut());
    // The real backup screen is built without a parent and shares these parts, including having no
    // Save button.
    TFormBackup backup(nullptr);
    EXPECT_EQ(QStringLiteral("Backup / Restore"), backup.windowTitle());
    EXPECT_EQ(160, backup.HelpContext());
    EXPECT_EQ(nullptr, backup.SBSave);
}

TEST_F(FrameTest, HintsReachThePanelOnlyWhileIdle) {
    // Activation loads the screen and ends its busy state, so hints reach the panel.
    Activate(*screen);
    Hover(screen->SBExit);
    EXPECT_EQ("Close and return", screen->PnlMessage->text().toStdString());

    // A busy message swallows hints, shows in a red shade that still reaches 4.5:1 on the panel,
    // and sets the wait cursor.
    screen->DisplayMessage(screen.get(), "Working...", true);
    EXPECT_TRUE(screen->HintsSwallowed());
    // Red, in the shade that reads on the panel.
    const QColor busyText = screen->PnlMessage->palette().color(QPalette::WindowText);
    EXPECT_EQ(0, busyText.hslHue());
    EXPECT_GE(ui::ContrastRatio(busyText, screen->PnlMessage->palette().color(QPalette::Window)), 4.5);
    ASSERT_NE(nullptr, QApplication::overrideCursor());
    EXPECT_EQ(Qt::WaitCursor, QApplication::overrideCursor()->shape());
    // While the screen is busy, hovering another control leaves the busy message in place.
    Hover(screen->SBHelp);
    EXPECT_EQ("Working...", screen->PnlMessage->text().toStdString());

    // Clearing the message with false ends the busy state: the cursor goes, and the next hover
    // shows its hint.
    screen->DisplayMessage(screen.get(), "", false);
    EXPECT_EQ(nullptr, QApplication::overrideCursor());
    Hover(screen->SBHelp);
    EXPECT_EQ("Help", screen->PnlMessage->text().toStdString());
}

TEST_F(FrameTest, ActivationDuringTheLoadNeitherLoadsAgainNorClearsTheBusyStatus) {
    std::string textAfterNested;
    bool busyAfterNested = false;
    bool nested = false;
    screen->duringLoad = [&] {
        // Only the first call nests an activation; std::exchange sets the flag and returns its old
        // value, so any later call returns at once instead of recursing.
        if (std::exchange(nested, true)) return;
        Activate(*screen);
        textAfterNested = screen->PnlMessage->text().toStdString();
        busyAfterNested = screen->BusyCursor() && screen->HintsSwallowed();
    };
    Activate(*screen);
    // The nested activation did not load again, and it kept the busy message and cursor until the
    // outer load ended.
    EXPECT_EQ(1, screen->loads);
    EXPECT_EQ("Opening Files...", textAfterNested);
    EXPECT_TRUE(busyAfterNested);
    EXPECT_FALSE(screen->FirstActivation);
    EXPECT_EQ("", screen->PnlMessage->text().toStdString());
    EXPECT_FALSE(screen->BusyCursor());
}

TEST_F(FrameTest, UnansweredErrorBoxDoesNotEscapeTheHandler) {
    screen->failuresLeft = 1;
    ui::QueuedDialogs none;
    screen->SetDialogs(&none);
    // Guard catches the throw and reports false; the error box goes to a queue with no answer,
    // where it is recorded as unanswered instead of escaping Guard, and the fixture's own queue
    // stays clear for TearDown.
    EXPECT_FALSE(screen->Guard([] { throw std::runtime_error("boom"); }));
    ASSERT_EQ(1u, none.Unanswered().size());
    EXPECT_EQ("boom", none.Unanswered()[0].text);
}


// A screen with a progress label, a bar and one button that starts an action.
class ActionScreen : public CountingScreen {
public:
    ActionScreen() {
        // The label and bar sit in the client area and become the progress display; the button is
        // registered as an action control, which the frame disables while an action runs.
        label = new QLabel(ClientArea());
        bar = new QProgressBar(ClientArea());
        start = new QToolButton(ClientArea());
        SetProgressDisplay(label, bar);
        AddActionControl(start);
        // A click goes through Guard, so whatever Start throws becomes an error box rather than an
        // exception out of the slot.
        QObject::connect(start, &QToolButton::clicked, this, [this] { Guard([this] { Start(); }); });
    }
    void Start() {
        // Counts clicks that reached Start, whether or not RunAction then ran the work.
        ++starts;
        RunAction(work);
    }
    QLabel* label;
    QProgressBar* bar;
    QToolButton* start;
    std::function<void(Progress&)> work;
    int starts = 0;
};

class ActionTest : public ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        screen = std::make_unique<ActionScreen>();
        screen->SetDialogs(&dialogs);
        screen->SetHostRec(&rec);
        screen->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    }
    void TearDown() override {
        screen.reset();
        EXPECT_EQ(nullptr, QApplication::overrideCursor());
        ScreenTest::TearDown();
    }
    // The gate is open and the display idle.
    void ExpectIdle() {
        EXPECT_FALSE(screen->ActionRunning());
        EXPECT_TRUE(screen->label->text().isEmpty());
        EXPECT_FALSE(screen->bar->isVisible());
        EXPECT_FALSE(screen->BusyCursor());
        EXPECT_TRUE(screen->start->isEnabled());
        EXPECT_TRUE(screen->SBExit->isEnabled());
        EXPECT_TRUE(screen->Exit1->isEnabled());
        EXPECT_FALSE(screen->SBCancel->isVisible());
    }
    THostRec rec = PatternRecord();
    std::unique_ptr<ActionScreen> screen;
};

TEST_F(ActionTest, ActionThatThrowsHalfWayLeavesTheScreenIdleAndShowsTheError) {
    dialogs.QueueAnswer(ui::DlgResult::Ok);
    bool sawRunning = false;
    screen->work = [&](Progress& p) {
        // The work runs on the screen's thread here, not in a worker, and sets the busy cursor
        // itself; the gate must clear it.
        screen->SetBusyCursor(true);
        p.Step("Exporting Cat ...");
        // 3 of 12 shows as 250, because the bar counts in thousandths.
        p.Count(3, 12);
        // While the action runs, start and both exits are disabled, and Cancel stays hidden for
        // this work.
        sawRunning = screen->label->text() == "Exporting Cat ..." && screen->bar->isVisible() &&
                     screen->bar->value() == 250 && !screen->start->isEnabled() && !screen->SBExit->isEnabled() &&
                     !screen->Exit1->isEnabled() && !screen->SBCancel->isVisible();
        throw std::runtime_error("Table Detail.adt cannot be opened");
    };
    QTest::mouseClick(screen->start, Qt::LeftButton);
    EXPECT_TRUE(sawRunning);
    ASSERT_EQ(1u, dialogs.Seen().size());
    EXPECT_EQ("Table Detail.adt cannot be opened", dialogs.Seen()[0].text);
    ExpectIdle();
    // The gate opened: the next action runs.
    screen->work = [](Progress&) {};
    QTest::mouseClick(screen->start, Qt::LeftButton);
    EXPECT_EQ(2, screen->starts);
}

TEST_F(ActionTest, NoSecondActionAndNoExitWhileAnActionRuns) {
    bool secondRan = false;
    bool directRefused = false;
    std::atomic<int> handled{0};
    screen->work = [&](Progress& p) {
        // Events queued now run while the work waits on its thread.
        QTimer::singleShot(0, screen.get(), [&] {
            // The disabled start button ignores the click, a direct RunAction is refused, and
            // Alt+X does not close the screen while the action runs.
            QTest::mouseClick(screen->start, Qt::LeftButton);
            directRefused = !screen->RunAction([&](Progress&) { secondRan = true; });
            QTest::keyClick(screen.get(), Qt::Key_X, Qt::AltModifier);
            // Tells the worker it may stop; the counter is atomic because the worker thread reads
            // it.
            ++handled;
        });
        screen->RunInWorker(
            [&](Progress& wp) {
                // Polls for the queued handler for at most about five seconds, reporting progress
                // on each pass.
                for (int i = 0; i < 500 && handled == 0; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    wp.Count(i, 500);
                }
            },
            p);
    };
    QTest::mouseClick(screen->start, Qt::LeftButton);
    EXPECT_EQ(1, handled);
    EXPECT_EQ(1, screen->starts);
    EXPECT_TRUE(directRefused);
    EXPECT_FALSE(secondRan);
    EXPECT_TRUE(screen->isVisible());
    ExpectIdle();
}

// Escape cancels as Cancel does; closing the window (Alt+F4) cancels too, and closes once the
// action has ended.
TEST_F(ActionTest, EscapeOrClosingTheWindowCancelsTheRunningAction) {
    for (const bool closing : {false, true}) {
        std::atomic<int> reports{0};
        screen->work = [&](Progress& progress) {
            // After 30 ms the screen is either closed, as Alt+F4 would, or sent Escape, while the
            // worker is partway through.
            QTimer::singleShot(30, screen.get(), [&] {
                if (closing) screen->close();
                else QTest::keyClick(screen.get(), Qt::Key_Escape);
            });
            screen->RunInWorker(
                [&](Progress& p) {
                    // Work that would take about five seconds and report 1000 times; cancelling
                    // stops it at a report, so fewer than 1000 arrive.
                    for (int i = 0; i < 1000; ++i) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        p.Count(static_cast<std::uint64_t>(i), 1000);
                        ++reports;
                    }
                },
                progress);
        };
        dialogs.QueueAnswer(ui::DlgResult::Ok);
        QTest::mouseClick(screen->start, Qt::LeftButton);
        EXPECT_LT(reports, 1000) << closing;
        ASSERT_EQ(1u, dialogs.Seen().size()) << closing;
        EXPECT_EQ("The action was cancelled.", dialogs.Seen()[0].text);
        ExpectIdle();
        // In the closing pass the window closes once the action has ended; with Escape it stays
        // open for the whole 300 ms wait.
        EXPECT_EQ(closing, QTest::qWaitFor([&] { return !screen->isVisible(); }, 300)) << closing;
        // A fresh queue for the next pass, so Seen again holds only that pass's message.
        dialogs = ui::QueuedDialogs();
    }
}

TEST_F(ActionTest, WorkRunsOffTheScreensThreadAndItsReportsAndErrorsArrive) {
    std::atomic<bool> uiRan{false};
    std::string shownWhileWorking;
    screen->work = [&](Progress& progress) {
        // The timer fires only if this thread is free while the work waits for it.
        QTimer::singleShot(10, screen.get(), [&] { uiRan = true; });
        screen->RunInWorker(
            [&](Progress& p) {
                p.Step("Exporting Cat ...");
                p.Count(5, 12);
                // Waits until the timer on the screen's thread has fired, or about five seconds at
                // most.
                for (int i = 0; i < 500 && !uiRan; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            },
            progress);
        // Everything the work reported has arrived: 5 of 12 in thousandths.
        shownWhileWorking = screen->label->text().toStdString();
        // 5 × 1000 / 12 is 416.67, which the bar shows as 416.
        EXPECT_EQ(416, screen->bar->value());
    };
    QTest::mouseClick(screen->start, Qt::LeftButton);
    EXPECT_TRUE(uiRan);
    EXPECT_EQ("Exporting Cat ...", shownWhileWorking);
    ExpectIdle();

    dialogs.QueueAnswer(ui::DlgResult::Ok);
    screen->work = [&](Progress& progress) {
        // A throw in the worker thread is carried back and shown as an error box, the same as one
        // thrown on the screen's thread.
        screen->RunInWorker([](Progress&) { throw std::runtime_error("Table Cat.adt cannot be copied"); }, progress);
    };
    QTest::mouseClick(screen->start, Qt::LeftButton);
    ASSERT_EQ(1u, dialogs.Seen().size());
    EXPECT_EQ("Table Cat.adt cannot be copied", dialogs.Seen()[0].text);
    ExpectIdle();
}

TEST_F(ActionTest, CancelStopsTheWorkAtItsNextReportAndEndsWithTheMessage) {
    std::atomic<int> reports{0};
    bool cancelShown = false;
    // Starts true, so the check below must run and clear it.
    bool cancelOfferedDuringFixedWork = true;
    screen->work = [&](Progress& progress) {
        // Work that must run to its end keeps Cancel disabled; a click on it does nothing.
        QTimer::singleShot(0, screen.get(), [&] {
            cancelOfferedDuringFixedWork = !screen->SBCancel->isVisible() || screen->SBCancel->isEnabled();
            QTest::mouseClick(screen->SBCancel, Qt::LeftButton);
        });
        std::atomic<bool> checked{false};
        // Holds the fixed work until 50 ms have passed, so that the Cancel click queued at 0 ms
        // lands while the work is running.
        QTimer::singleShot(50, screen.get(), [&] { checked = true; });
        // With false as the last argument the work runs to its end: no cancel is requested, and
        // its last report still reaches the label.
        screen->RunInWorker(
            [&](Progress& p) {
                while (!checked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                p.Step("Renaming ...");
            },
            progress, false);
        EXPECT_FALSE(screen->CancelRequested());
        EXPECT_EQ("Renaming ...", screen->label->text().toStdString());

        // Cancellable work: the user's click stops it at its next report.
        QTimer::singleShot(30, screen.get(), [&] {
            cancelShown = screen->SBCancel->isVisible() && screen->SBCancel->isEnabled();
            QTest::mouseClick(screen->SBCancel, Qt::LeftButton);
        });
        // This run is cancellable: the click at 30 ms stops it at its next Count, and RunInWorker
        // does not return normally.
        screen->RunInWorker(
            [&](Progress& p) {
                for (int i = 0; i < 1000; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    p.Count(static_cast<std::uint64_t>(i), 1000);
                    ++reports;
                }
            },
            progress);
        ADD_FAILURE() << "the cancelled work returned";
    };
    dialogs.QueueAnswer(ui::DlgResult::Ok);
    QTest::mouseClick(screen->start, Qt::LeftButton);
    EXPECT_FALSE(cancelOfferedDuringFixedWork);
    EXPECT_TRUE(cancelShown);
    EXPECT_LT(reports, 1000);
    ASSERT_EQ(1u, dialogs.Seen().size());
    EXPECT_EQ("The action was cancelled.", dialogs.Seen()[0].text);
    // A cancellation ends with an information box, not an error box.
    EXPECT_EQ(ui::DlgType::Information, dialogs.Seen()[0].type);
    ExpectIdle();

    // The next action starts uncancelled; whatever its work throws arrives, also what is no std::exception.
    dialogs.QueueAnswer(ui::DlgResult::Ok);
    screen->work = [&](Progress& progress) {
        EXPECT_FALSE(screen->CancelRequested());
        // An exception that is not a std::exception, here an int, is still caught and reported
        // with a generic message.
        screen->RunInWorker([](Progress&) { throw 42; }, progress);
    };
    QTest::mouseClick(screen->start, Qt::LeftButton);
    ASSERT_EQ(2u, dialogs.Seen().size());
    EXPECT_EQ("An unknown error occurred.", dialogs.Seen()[1].text);
    ExpectIdle();
}

}  // namespace
}  // namespace qwyn::testing
