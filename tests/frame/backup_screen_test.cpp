/*
 * Drives the Backup / Restore screen through real clicks, with scripted dialog answers on a copy
 * of the demo data. Open builds a host record, queues the test's actions to run once the screen is
 * shown, then closes it. Dialog answers and file names are queued in the order the screen asks for
 * them, and dialogs.Seen() records every dialog for checks afterwards. Backup and restore run on a
 * worker thread, so cancel clicks are sent to the screen's thread and block the worker until
 * handled. CancellingPacker and the restore hook place a cancel at a chosen step. Results are
 * checked through the screen's labels and buttons, the files on disk, and the Path settings row.
 */
#include "frame_fixture.hpp"

#include "backup/form_backup.hpp"
#include "platform/sqlite.hpp"
#include "shared/settings.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>

namespace qwyn::testing {
namespace {

class BackupScreen : public ScreenTest {
protected:
    // Opens the Backup / Restore screen on the demo data and runs act on it.
    void Open(const std::function<void(TFormBackup&)>& act, const std::string& version = "3.2") {
        // Each test starts from a fresh demo data directory, kept in dir for checks after the
        // screen closes.
        dir = DemoDir();
        QwynConnection conn{db::Connection(dir)};
        QwynConnection* connVar = &conn;
        THostRec rec = PatternRecord();
        SetShortString(rec.DataFolder, dir.string());
        SetShortString(rec.ProgVersion, version);
        // The action runs with the screen shown, and closing it afterwards lets RunBackupMenu
        // return.
        WhenShown([&](TScreenFrame& s) {
            act(static_cast<TFormBackup&>(s));
            s.close();
        });
        std::string why;
        // A false return fails the test with the reason the menu gives in why.
        ASSERT_TRUE(library::RunBackupMenu(&connVar, &rec, &why)) << why;
    }
    static std::string Text(QLabel* l) { return l->text().toStdString(); }
    // Clicks Cancel as a user does, from the action's worker thread: the click runs on the screen's
    // thread while the worker waits for it.
    static void ClickCancelFromWorker(TFormBackup& s) {
        // A blocking queued call must come from a thread other than the screen's. Called on the
        // screen's own thread, Qt would deadlock.
        QMetaObject::invokeMethod(
            s.SBCancel, [&s] { QTest::mouseClick(s.SBCancel, Qt::LeftButton); }, Qt::BlockingQueuedConnection);
    }
    int CatRows() const {
        sqlite::Database db(dir / "Cat.adt", SQLITE_OPEN_READONLY);
        sqlite::Statement st(db, "SELECT count(*) FROM Cat");
        EXPECT_TRUE(st.Step());
        return st.ColumnInt(0);
    }
    void EmptyCat() const {
        sqlite::Database db(dir / "Cat.adt", SQLITE_OPEN_READWRITE);
        db.Exec("DELETE FROM Cat");
    }
    // Backs up into zip, then empties Cat.
    void BackupThenEmptyCat(TFormBackup& s, const fs::path& zip) {
        // The file dialog gets the zip path, and Ok answers the message that follows the backup.
        dialogs.QueueFile(zip.string());
        dialogs.QueueAnswer(ui::DlgResult::Ok);
        QTest::mouseClick(s.SBBackup, Qt::LeftButton);
        EmptyCat();
    }
    // Restores zip, answering every question with yes.
    void Restore(TFormBackup& s, const fs::path& zip) {
        // Order as the screen asks: Yes to the warning, the archive in the file dialog, Yes to the
        // final question, Ok to the success message.
        dialogs.QueueAnswer(ui::DlgResult::Yes);
        dialogs.QueueFile(zip.string());
        dialogs.QueueAnswer(ui::DlgResult::Yes);
        dialogs.QueueAnswer(ui::DlgResult::Ok);
        QTest::mouseClick(s.SBRestore, Qt::LeftButton);
    }
    // When the last backup recorded in the settings row ran.
    double RecordedRunDate() const {
        // Read straight from the file, so a changed run date shows whether a backup was recorded.
        sqlite::Database db(dir / "Path.adt", SQLITE_OPEN_READONLY);
        sqlite::Statement st(db, "SELECT Path_RunDate FROM Path WHERE Path_UserID = '$SYS' AND "
                                 "Path_ReportLink = 'BACKUP'");
        EXPECT_TRUE(st.Step());
        return st.ColumnDouble(0);
    }
    // Text of the most recent dialog, or empty when none was shown.
    std::string LastText() const { return dialogs.Seen().empty() ? "" : dialogs.Seen().back().text; }
    fs::path dir;
};

// The standard packer; Cancel is clicked as the first table copy is handed to it, or once the
// archive is complete.
class CancellingPacker : public zip::Packer {
public:
    enum class When { FirstTable, ArchiveDone };
    CancellingPacker(TFormBackup& s, When when) : screen_(s), when_(when) {}
    void Pack(const fs::path& archive, const std::vector<zip::PackEntry>& entries, const std::string& password,
              const zip::PackProgress& progress, zip::Encryption encryption) override {
        // Whole-archive packing passes straight through, with no cancel.
        real_->Pack(archive, entries, password, progress, encryption);
    }
    std::unique_ptr<zip::PackJob> Start(const fs::path& archive, const std::string& password,
                                        zip::Encryption encryption) override {
        class Job : public zip::PackJob {
        public:
            Job(std::unique_ptr<zip::PackJob> real, CancellingPacker& owner) : real_(std::move(real)), owner_(owner) {}
            void Add(const zip::PackEntry& e) override {
                real_->Add(e);
                if (owner_.when_ == When::FirstTable) owner_.ClickCancel();
            }
            void Finish(const zip::PackProgress& p) override {
                real_->Finish(p);
                if (owner_.when_ == When::ArchiveDone) owner_.ClickCancel();
            }

        private:
            std::unique_ptr<zip::PackJob> real_;
            CancellingPacker& owner_;
        };
        // The wrapped job holds a reference to this packer, which must outlive it.
        return std::make_unique<Job>(real_->Start(archive, password, encryption), *this);
    }

private:
    // From the worker thread, as a user clicks: on the screen's thread while the worker waits.
    void ClickCancel() {
        QMetaObject::invokeMethod(
            screen_.SBCancel, [this] { QTest::mouseClick(screen_.SBCancel, Qt::LeftButton); },
            Qt::BlockingQueuedConnection);
    }
    TFormBackup& screen_;
    When when_;
    // The standard packer every call is forwarded to.
    std::unique_ptr<zip::Packer> real_ = zip::MakePacker();
};

TEST_F(BackupScreen, FirstLoadShowsNeverAndTheDialogProposesTheDefaults) {
    Open([&](TFormBackup& s) {
        EXPECT_EQ("* Never *", Text(s.LblBackupDate));
        EXPECT_EQ("", Text(s.LblBackupDest));
        EXPECT_EQ("", Text(s.LblBackupFileName));
        EXPECT_EQ("", Text(s.LblMsg));
        EXPECT_FALSE(s.PBProgress->isVisible());
        // A cancelled file dialog leaves labels, message and cursor as they were, and no further
        // dialog follows.
        dialogs.QueueFile(std::nullopt);  // cancelled: nothing changes
        QTest::mouseClick(s.SBBackup, Qt::LeftButton);
        EXPECT_EQ("* Never *", Text(s.LblBackupDate));
        EXPECT_EQ("", Text(s.LblMsg));
        EXPECT_FALSE(s.BusyCursor());
    });
    ASSERT_EQ(1u, dialogs.Seen().size());
    // The single dialog seen is the file dialog, with the screen's defaults for name, folder,
    // extension and filter.
    const auto& o = dialogs.Seen()[0].options;
    EXPECT_EQ("Name for Backup ZIP File", o.title);
    EXPECT_EQ("QwynBackup.zip", o.fileName);
    EXPECT_EQ(dir.string(), o.initialDir);
    EXPECT_EQ("ZIP", o.defaultExt);
    EXPECT_EQ("ZIP Files (*.ZIP)|*.ZIP|All Files (*.*)|*.*", o.filter);
    // The first load created the backup row.
    db::Connection conn(dir);
    db::Table path;
    path.SetConnection(&conn);
    path.SetTableName("Path");
    // GetSettingRow without creating finds BACKUP, so opening the screen created that row.
    EXPECT_TRUE(GetSettingRow(kSysUser, "BACKUP", "", "", 0, false, path));
}

TEST_F(BackupScreen, BackupUpdatesTheLabelsAndNamesTheArchive) {
    const fs::path target = temp.Path() / "saved" / "Mine.zip";
    fs::create_directories(target.parent_path());
    Open([&](TFormBackup& s) {
        dialogs.QueueFile(target.string());
        dialogs.QueueAnswer(ui::DlgResult::Ok);
        QTest::mouseClick(s.SBBackup, Qt::LeftButton);
        EXPECT_EQ(target.parent_path().string(), Text(s.LblBackupDest));
        EXPECT_EQ("Mine.zip", Text(s.LblBackupFileName));
        EXPECT_NE("* Never *", Text(s.LblBackupDate));
        // Ten characters: a date, not the "* Never *" placeholder.
        EXPECT_EQ(10u, Text(s.LblBackupDate).size());
        EXPECT_EQ("", Text(s.LblMsg));
        EXPECT_FALSE(s.PBProgress->isVisible());
        EXPECT_TRUE(s.SBBackup->isEnabled());
        // The next backup's dialog starts from the last one.
        dialogs.QueueFile(std::nullopt);
        QTest::mouseClick(s.SBBackup, Qt::LeftButton);
    });
    // File dialog, information message, then the second file dialog, which starts from the last
    // archive's name and folder.
    ASSERT_EQ(3u, dialogs.Seen().size());
    EXPECT_EQ(ui::DlgType::Information, dialogs.Seen()[1].type);
    EXPECT_EQ("Tallyvane has been exported to file \"" + target.string() + "\"", dialogs.Seen()[1].text);
    EXPECT_EQ("Mine.zip", dialogs.Seen()[2].options.fileName);
    EXPECT_EQ(target.parent_path().string(), dialogs.Seen()[2].options.initialDir);
    EXPECT_TRUE(fs::exists(target));
}

TEST_F(BackupScreen, FailedBackupShowsTheErrorAndReturnsToIdle) {
    const fs::path target = temp.Path() / "f.zip";
    Open([&](TFormBackup& s) {
        // Company.adt is overwritten with bytes that are not a table file, so the backup fails
        // when it reaches that table.
        test::WriteFile(dir / "Company.adt", std::string(2048, 'z'));
        dialogs.QueueFile(target.string());
        dialogs.QueueAnswer(ui::DlgResult::Ok);
        QTest::mouseClick(s.SBBackup, Qt::LeftButton);
        EXPECT_EQ("* Never *", Text(s.LblBackupDate));
        EXPECT_EQ("", Text(s.LblMsg));
        EXPECT_FALSE(s.BusyCursor());
        EXPECT_TRUE(s.SBBackup->isEnabled());
        EXPECT_TRUE(s.SBExit->isEnabled());
    });
    // File dialog, then an error naming Company. No archive is made, and no file starting with
    // QwynBackup is left in the data directory.
    ASSERT_EQ(2u, dialogs.Seen().size());
    EXPECT_EQ(ui::DlgType::Error, dialogs.Seen()[1].type);
    EXPECT_NE(std::string::npos, dialogs.Seen()[1].text.find("Company")) << dialogs.Seen()[1].text;
    EXPECT_FALSE(fs::exists(target));
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_NE(0u, e.path().filename().string().rfind("QwynBackup", 0)) << e.path();
}

TEST_F(BackupScreen, RestoreAsksChecksAndReplacesTheTables) {
    const fs::path zip = temp.Path() / "r.zip";
    Open([&](TFormBackup& s) {
        // No at the warning: nothing more.
        dialogs.QueueAnswer(ui::DlgResult::No);
        QTest::mouseClick(s.SBRestore, Qt::LeftButton);
        // A backup, a change, then the restore: a missing name first (Yes: the dialog again).
        dialogs.QueueFile(zip.string());
        dialogs.QueueAnswer(ui::DlgResult::Ok);
        QTest::mouseClick(s.SBBackup, Qt::LeftButton);
        {
            sqlite::Database db(dir / "Cat.adt", SQLITE_OPEN_READWRITE);
            db.Exec("DELETE FROM Cat");
        }
        // Nine dialogs in all: 0 the refused warning, 1 and 2 the backup, 3 the warning, 4 the
        // file dialog with a missing file, 5 "does not exist" answered Yes to choose again, 6 the
        // file dialog again, 7 the final question, 8 success.
        dialogs.QueueAnswer(ui::DlgResult::Yes);
        dialogs.QueueFile((temp.Path() / "nope.zip").string());
        dialogs.QueueAnswer(ui::DlgResult::Yes);
        dialogs.QueueFile(zip.string());
        dialogs.QueueAnswer(ui::DlgResult::Yes);
        dialogs.QueueAnswer(ui::DlgResult::Ok);
        QTest::mouseClick(s.SBRestore, Qt::LeftButton);
        // The archive's recorded version and table prefix are read back from the screen after the
        // restore.
        EXPECT_EQ("3.2", TFormBackup::ArchiveVersion());
        EXPECT_EQ(0u, TFormBackup::ArchivePrefix().rfind("QwynBackup", 0));
        EXPECT_EQ("", Text(s.LblMsg));
        EXPECT_FALSE(s.BusyCursor());
    });
    std::vector<std::string> texts;
    for (const auto& seen : dialogs.Seen()) texts.push_back(seen.text);
    ASSERT_EQ(9u, texts.size());
    EXPECT_EQ("WARNING! Restoring will replace ALL data. Proceed?", texts[0]);
    EXPECT_EQ("WARNING! Restoring will replace ALL data. Proceed?", texts[3]);
    EXPECT_EQ("Locate Backup File", texts[4]);
    EXPECT_EQ("File \"" + (temp.Path() / "nope.zip").string() + "\" does not exist.", texts[5]);
    EXPECT_EQ("The backup file is good. Proceeding will completely replace your existing data with the data from "
              "the backup file. ARE YOU SURE?",
              texts[7]);
    // Under the question, what it would change; No is what Enter answers, as at the first warning.
    const ui::MessageExtras& sure = dialogs.Seen()[7].extras;
    EXPECT_EQ(0u, sure.informative.find("In all, the restore removes ")) << sure.informative;
    // The demo Cat has 11 rows, and the backup was taken before Cat was emptied.
    EXPECT_NE(std::string::npos, sure.details.find("Cat: 0 rows now, 11 in the backup; removes 0, brings back 11")) << sure.details;
    // Both the final question and the first warning make No the default answer.
    EXPECT_TRUE(sure.noByDefault);
    EXPECT_TRUE(dialogs.Seen()[3].extras.noByDefault);
    EXPECT_EQ("Data successfully restored.\nIt can be undone with Undo Last Restore.", texts[8]);
    sqlite::Database db(dir / "Cat.adt", SQLITE_OPEN_READONLY);
    sqlite::Statement st(db, "SELECT count(*) FROM Cat");
    ASSERT_TRUE(st.Step());
    EXPECT_GT(st.ColumnInt(0), 0) << "the archive brought the rows back";
}

// A backup and a restore each fill the bar in one sweep, never starting again at 0 with a step.
TEST_F(BackupScreen, TheBarSweepsOnceThroughEachAction) {
    const fs::path zip = temp.Path() / "sweep.zip";
    std::vector<int> backup, restore;
    Open([&](TFormBackup& s) {
        // into is redirected between the actions, so each action's bar values land in their own
        // vector.
        std::vector<int>* into = &backup;
        QObject::connect(s.PBProgress, &QProgressBar::valueChanged, [&](int v) { into->push_back(v); });
        BackupThenEmptyCat(s, zip);
        into = &restore;
        Restore(s, zip);
    });
    for (const auto* values : {&backup, &restore}) {
        ASSERT_FALSE(values->empty());
        // Values never go down within an action and end at 950 or above.
        EXPECT_TRUE(std::is_sorted(values->begin(), values->end()));
        EXPECT_GE(values->back(), 950);
    }
}

// The screen and qwynctl refuse the same archives in the same words: one flow serves both.
TEST_F(BackupScreen, RefusalsAreTheSameOnTheScreenAndOnTheCommandLine) {
    // QWYN_BIN_DIR must be set in the environment; a null getenv here would crash the test.
    const std::string qwynctl = std::string(std::getenv("QWYN_BIN_DIR")) + "/qwynctl";
    const fs::path good = temp.Path() / "good.zip";
    struct Case {
        std::string name;
        fs::path archive;
        std::string screen;  // what the screen said
    };
    std::vector<Case> cases;
    Open([&](TFormBackup& s) {
        dialogs.QueueFile(good.string());
        dialogs.QueueAnswer(ui::DlgResult::Ok);
        QTest::mouseClick(s.SBBackup, Qt::LeftButton);
        // Archives a restore refuses, made by the command line and zip(1).
        const fs::path other = temp.Path() / "other.conf";
        // A config with a different archive password, so the archive made with it cannot be opened
        // with this program's password.
        test::WriteFile(other, "[Backup]\nArchivePassword=another-one\n");
        ::chmod(other.c_str(), 0600);
        const std::string d = dir.string();
        // Three bad archives: one stamped as version 3.1, one under another password, and a copy
        // of the good one with its *_Chart.adt entry removed by zip -d.
        const std::vector<std::pair<std::string, std::vector<std::string>>> makers = {
            {"version 3.1", {qwynctl, "backup", d, (temp.Path() / "v31.zip").string(), "--prog-version", "3.1", "--quiet"}},
            {"another password", {"env", "QWYN_CONFIG=" + other.string(), qwynctl, "backup", d,
                                  (temp.Path() / "pw.zip").string(), "--prog-version", "3.2", "--quiet"}},
            {"a table missing", {"sh", "-c", "cp \"$0\" \"$1\" && zip -q -d \"$1\" '*_Chart.adt'", good.string(),
                                 (temp.Path() / "nochart.zip").string()}},
        };
        const std::vector<std::string> files = {"v31.zip", "pw.zip", "nochart.zip"};
        for (std::size_t i = 0; i < makers.size(); ++i) {
            ASSERT_EQ(0, test::RunProgram(makers[i].second).status) << makers[i].first;
            cases.push_back({makers[i].first, temp.Path() / files[i], ""});
        }
        // Yes to the warning, the archive, then Ok on the refusal. Its text is the last dialog
        // seen.
        for (Case& c : cases) {
            dialogs.QueueAnswer(ui::DlgResult::Yes);
            dialogs.QueueFile(c.archive.string());
            dialogs.QueueAnswer(ui::DlgResult::Ok);
            QTest::mouseClick(s.SBRestore, Qt::LeftButton);
            c.screen = LastText();
        }
    });
    for (const Case& c : cases) {
        // 2>&1 >/dev/null sends only stderr through the pipe, so tail -1 yields the command line's
        // last error line.
        const auto r = test::RunProgram({"sh", "-c", "\"$0\" restore \"$1\" \"$2\" --prog-version 3.2 --yes 2>&1 >/dev/null | tail -1",
                                         qwynctl, dir.string(), c.archive.string()});
        EXPECT_EQ("qwynctl: " + c.screen + "\n", r.out) << c.name;
    }
    EXPECT_EQ("The backup ZIP file was created with version 3.1 of the program and must be version 3.2 in order to work properly.",
              cases[0].screen);
    EXPECT_EQ("The backup ZIP file cannot be opened with the archive password.", cases[1].screen);
    EXPECT_EQ("Missing the \"Chart\" file.", cases[2].screen);
}

TEST_F(BackupScreen, RestoreDeclinedAtEachQuestionChangesNothing) {
    const fs::path zip = temp.Path() / "d.zip";
    Open([&](TFormBackup& s) {
        dialogs.QueueFile(zip.string());
        dialogs.QueueAnswer(ui::DlgResult::Ok);
        QTest::mouseClick(s.SBBackup, Qt::LeftButton);
        {
            sqlite::Database db(dir / "Cat.adt", SQLITE_OPEN_READWRITE);
            db.Exec("DELETE FROM Cat");
        }
        // Cancel at the warning, Cancel in the dialog, No at "does not exist", Cancel at the last question.
        dialogs.QueueAnswer(ui::DlgResult::Cancel);
        QTest::mouseClick(s.SBRestore, Qt::LeftButton);
        dialogs.QueueAnswer(ui::DlgResult::Yes);
        dialogs.QueueFile(std::nullopt);
        QTest::mouseClick(s.SBRestore, Qt::LeftButton);
        dialogs.QueueAnswer(ui::DlgResult::Yes);
        dialogs.QueueFile((temp.Path() / "nope.zip").string());
        dialogs.QueueAnswer(ui::DlgResult::No);
        QTest::mouseClick(s.SBRestore, Qt::LeftButton);
        dialogs.QueueAnswer(ui::DlgResult::Yes);
        dialogs.QueueFile(zip.string());
        dialogs.QueueAnswer(ui::DlgResult::Cancel);
        QTest::mouseClick(s.SBRestore, Qt::LeftButton);
        EXPECT_EQ("", Text(s.LblMsg));
        EXPECT_FALSE(s.BusyCursor());
    });
    // No queued answer is left over, so every question in the script was actually asked.
    EXPECT_EQ(0u, dialogs.PendingAnswers());
    EXPECT_EQ(ui::DlgType::Confirmation, dialogs.Seen().back().type);
    sqlite::Database db(dir / "Cat.adt", SQLITE_OPEN_READONLY);
    sqlite::Statement st(db, "SELECT count(*) FROM Cat");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(0, st.ColumnInt(0));
    // Cat is still empty, and no .qwyn-restore directory is left behind.
    EXPECT_FALSE(fs::exists(dir / ".qwyn-restore"));
}

TEST_F(BackupScreen, CancelledBackupKeepsThePreviousArchiveAndLeavesNothingNew) {
    const fs::path target = temp.Path() / "saved" / "Mine.zip";
    fs::create_directories(target.parent_path());
    struct Case {
        CancellingPacker::When when;
        bool cancelled;  // false: the click came once the archive was complete
    };
    // One cancel arrives while the first table is being packed. The other arrives after Finish,
    // too late to stop the backup.
    const Case cases[] = {{CancellingPacker::When::FirstTable, true}, {CancellingPacker::When::ArchiveDone, false}};
    Open([&](TFormBackup& s) {
        dialogs.QueueFile(target.string());
        dialogs.QueueAnswer(ui::DlgResult::Ok);
        // A first plain backup, so each case has a previous archive to compare against.
        QTest::mouseClick(s.SBBackup, Qt::LeftButton);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.cancelled ? "cancelled" : "too late");
            const std::string previous = test::ReadFile(target);
            const double recorded = RecordedRunDate();
            CancellingPacker packer(s, c.when);
            s.SetPacker(&packer);
            dialogs.QueueFile(target.string());
            dialogs.QueueAnswer(ui::DlgResult::Ok);
            // The packer is removed right after the click, so later backups use the standard one
            // again.
            QTest::mouseClick(s.SBBackup, Qt::LeftButton);
            s.SetPacker(nullptr);
            if (c.cancelled) {
                EXPECT_EQ("The backup was cancelled.", LastText());
                EXPECT_EQ(previous, test::ReadFile(target));
            } else {
                EXPECT_EQ("Tallyvane has been exported to file \"" + target.string() + "\"", LastText());
                EXPECT_NE(previous, test::ReadFile(target));
            }
            EXPECT_EQ(ui::DlgType::Information, dialogs.Seen().back().type);
            // The recorded run date changes only when the backup completes.
            EXPECT_EQ(c.cancelled, RecordedRunDate() == recorded);
            EXPECT_EQ("", Text(s.LblMsg));
            EXPECT_FALSE(s.SBCancel->isVisible());
            EXPECT_TRUE(s.SBBackup->isEnabled());
            // Nothing beside the archive, no table copy in the data directory.
            std::vector<std::string> saved;
            for (const auto& e : fs::directory_iterator(target.parent_path()))
                saved.push_back(e.path().filename().string());
            // The folder holds only Mine.zip, so nothing else is left behind.
            EXPECT_EQ(std::vector<std::string>{"Mine.zip"}, saved);
            for (const auto& e : fs::directory_iterator(dir))
                EXPECT_NE(0u, e.path().filename().string().rfind("QwynBackup", 0)) << e.path();
        }
    });
    // Two dialogs for the first backup, plus a file dialog and a message for each case.
    EXPECT_EQ(6u, dialogs.Seen().size());
}

TEST_F(BackupScreen, CancelledRestoreChangesNoTable) {
    const fs::path zip = temp.Path() / "c.zip";
    Open([&](TFormBackup& s) {
        BackupThenEmptyCat(s, zip);
        // Cancel while the sixth of the twelve new tables is being prepared.
        s.SetRestoreHook([&s](std::size_t i) {
            if (i == 5) ClickCancelFromWorker(s);
        });
        dialogs.QueueAnswer(ui::DlgResult::Yes);
        dialogs.QueueFile(zip.string());
        dialogs.QueueAnswer(ui::DlgResult::Yes);
        dialogs.QueueAnswer(ui::DlgResult::Ok);
        QTest::mouseClick(s.SBRestore, Qt::LeftButton);
        // The hook is cleared so a later restore runs uncancelled.
        s.SetRestoreHook({});
        EXPECT_EQ("The restore was cancelled. No table was changed.", LastText());
        EXPECT_EQ("", Text(s.LblMsg));
        EXPECT_FALSE(s.BusyCursor());
        // A cancelled restore leaves nothing to undo, so Undo stays disabled.
        EXPECT_FALSE(s.SBUndoRestore->isEnabled());
        EXPECT_TRUE(s.SBRestore->isEnabled());
    });
    // Cat still has no rows, and neither a .qwyn-restore nor a .qwyn-undo directory was left.
    EXPECT_EQ(0, CatRows());
    EXPECT_FALSE(fs::exists(dir / ".qwyn-restore"));
    EXPECT_FALSE(fs::exists(dir / ".qwyn-undo"));
}

TEST_F(BackupScreen, UndoLastRestoreAsksThenPutsTheDataBackAndCanItselfBeUndone) {
    const fs::path zip = temp.Path() / "u.zip";
    Open([&](TFormBackup& s) {
        EXPECT_FALSE(s.SBUndoRestore->isEnabled());  // nothing restored yet
        BackupThenEmptyCat(s, zip);
        Restore(s, zip);
        EXPECT_NE(0, CatRows());
        ASSERT_TRUE(s.SBUndoRestore->isEnabled());

        // No: nothing changes.
        dialogs.QueueAnswer(ui::DlgResult::No);
        QTest::mouseClick(s.SBUndoRestore, Qt::LeftButton);
        EXPECT_EQ("This will put back ALL data as it was before the last restore. Proceed?", LastText());
        EXPECT_NE(0, CatRows());

        // Yes: the tables from before the restore are back, and the restored ones are kept in turn.
        dialogs.QueueAnswer(ui::DlgResult::Yes);
        dialogs.QueueAnswer(ui::DlgResult::Ok);
        QTest::mouseClick(s.SBUndoRestore, Qt::LeftButton);
        EXPECT_EQ(0, CatRows());
        EXPECT_EQ(ui::DlgType::Information, dialogs.Seen().back().type);
        EXPECT_NE(std::string::npos, LastText().find("as it was before the last restore")) << LastText();
        EXPECT_TRUE(s.SBUndoRestore->isEnabled());
        EXPECT_EQ("", Text(s.LblMsg));

        // The kept tables gone behind the screen's back: the undo's own message, nothing changed.
        fs::remove_all(dir / ".qwyn-undo");
        dialogs.QueueAnswer(ui::DlgResult::Yes);
        dialogs.QueueAnswer(ui::DlgResult::Ok);
        QTest::mouseClick(s.SBUndoRestore, Qt::LeftButton);
        EXPECT_EQ(ui::DlgType::Error, dialogs.Seen().back().type);
        EXPECT_EQ("There is no restore to undo: no tables are kept from before a restore.", LastText());
        EXPECT_FALSE(s.SBUndoRestore->isEnabled());
        EXPECT_FALSE(s.BusyCursor());
    });
    EXPECT_EQ(0, CatRows());
}

}  // namespace
}  // namespace qwyn::testing
