// The Restore action of the Backup / Restore screen.

#include "backup/form_backup.hpp"

#include "platform/cp1252.hpp"
#include "shared/config.hpp"
#include "shared/restore.hpp"

#include <QLabel>
#include <QToolButton>

#include <filesystem>
#include <memory>

namespace qwyn {

namespace {
// What the last extraction read; kept while the library is loaded.
std::string archivePrefix;
std::string archiveVersion;
}  // namespace

const std::string& TFormBackup::ArchivePrefix() { return archivePrefix; }
const std::string& TFormBackup::ArchiveVersion() { return archiveVersion; }

void TFormBackup::AbUnZipper1ArchiveItemProgress(const std::string& storedName) {
    if (!archivePrefix.empty()) return;
    const ArchiveNames names = ReadArchiveNames({storedName});
    archivePrefix = names.prefix;
    archiveVersion = names.version;
}

void TFormBackup::SBRestoreClick(QObject*) {
    RunAction([this](Progress& progress) {
        // A cancel before the replacement's commit leaves every table as it was; the session's
        // end removes what was unpacked.
        PathTab.Close();
        bool restored = false;
        auto error = [this](const std::string& text) {
            Dialogs().Message(this, ui::DlgType::Error, text, ui::DlgButtons::Ok);
        };
        // The unpacked files go with the session, whatever way the click ends.
        std::unique_ptr<RestoreSession> session;
        auto endSteps = [&] {
            WorkTab.Close();
            if (session) {
                progress.Step("Deleting temp files ...");
                session.reset();
            }
            LblMsg->clear();
            SetBusyCursor(false);
            if (restored)
                Dialogs().Message(this, ui::DlgType::Information,
                                  HasKeptTables(*AdsConn())
                                      ? "Data successfully restored.\nIt can be undone with Undo Last Restore."
                                      : "Data successfully restored.",
                                  ui::DlgButtons::Ok);
        };

        if (Dialogs().Message(this, ui::DlgType::Warning, "WARNING! Restoring will replace ALL data. Proceed?",
                              ui::DlgButtons::YesNoCancel, {{}, {}, true}) != ui::DlgResult::Yes)
            return endSteps();

        ui::FileDialogOptions dlg = ArchiveDialog("Locate Backup File");
        if (dlg.initialDir.empty() || dlg.initialDir.back() != '/') dlg.initialDir += '/';
        std::string chosen;
        for (;;) {
            const std::optional<std::string> file = Dialogs().OpenFile(this, dlg);
            if (!file) return endSteps();
            chosen = *file;
            std::error_code ec;
            if (std::filesystem::is_regular_file(chosen, ec)) break;
            if (Dialogs().Message(this, ui::DlgType::Error, "File \"" + cp1252::FromUtf8(chosen) + "\" does not exist.",
                                  ui::DlgButtons::YesNoCancel) != ui::DlgResult::Yes)
                return endSteps();
            dlg.fileName = chosen;
        }

        SetBusyCursor(true);
        // Unpacking, checking and replacing as one sweep of the bar.
        StagedProgress swept(progress, {45, 50, 5});
        swept.Step("Unzipping the files ...");
        archivePrefix.clear();
        archiveVersion.clear();
        try {
            // Another restore running, or a journal not to be followed, is the restore's own message.
            session = std::make_unique<RestoreSession>(*AdsConn(), Config::Load().ArchivePassword());
            RunInWorker(
                [&](Progress& p) {
                    session->Extract(chosen, p, [this](const std::string& n) { AbUnZipper1ArchiveItemProgress(n); });
                },
                swept);
        } catch (const RestoreError& e) {
            SetBusyCursor(false);
            LblMsg->clear();
            error(e.what());
            return endSteps();
        }
        // The archive's name prefix and version as the session read them.
        archivePrefix = session->Names().prefix;
        archiveVersion = session->Names().version;
        if (const auto refusal = RefusalAfterUnpacking(*session, GetShortString(HostRec().ProgVersion))) {
            SetBusyCursor(false);
            LblMsg->clear();
            error(*refusal);
            return endSteps();
        }
        // Every table checked and its new file built, then what the restore would change: both
        // before the last question, so that "good" means good and Yes is an informed answer.
        RestorePreview preview;
        swept.Stage(1);
        try {
            RunInWorker(
                [&](Progress& p) {
                    session->Check(p, restoreHook_);
                    p.Step("Comparing with your data ...");
                    preview = session->Preview();
                },
                swept);
        } catch (const RestoreError& e) {
            SetBusyCursor(false);
            LblMsg->clear();
            error(e.what());
            return endSteps();
        }
        ThrowIfCancelled();
        progress.Step("ARE YOU SURE YOU WANT TO RESTORE?");
        if (Dialogs().Message(this, ui::DlgType::Confirmation,
                              "The backup file is good. Proceeding will completely replace your existing data with "
                              "the data from the backup file. ARE YOU SURE?",
                              ui::DlgButtons::YesNoCancel, {preview.Summary(), preview.Details(), true}) != ui::DlgResult::Yes)
            return endSteps();

        WorkTab.Close();
        WorkTab2.Close();
        try {
            swept.Stage(2);
            RunInWorker([&](Progress& p) { session->Replace(p); }, swept);
        } catch (const RestoreError& e) {
            SetBusyCursor(false);
            LblMsg->clear();
            error(e.what());
            return endSteps();
        }
        restored = true;
        endSteps();
    }, "The restore was cancelled. No table was changed.");
    ShowUndoOffer();
}

void TFormBackup::ShowUndoOffer() {
    bool kept = false;
    try {
        kept = AdsConn() && HasKeptTables(*AdsConn());
    } catch (const std::exception&) {
        // A folder that cannot be read offers nothing to undo.
    }
    SBUndoRestore->setEnabled(kept);
}

void TFormBackup::SBUndoRestoreClick(QObject*) {
    RunAction(
        [this](Progress& progress) {
            if (Dialogs().Message(this, ui::DlgType::Warning,
                                  "This will put back ALL data as it was before the last restore. Proceed?",
                                  ui::DlgButtons::YesNoCancel, {{}, {}, true}) != ui::DlgResult::Yes)
                return;
            // The live tables are opened exclusively for the swap: the screen's own go first.
            PathTab.Close();
            Qy1.Close();
            WorkTab.Close();
            WorkTab2.Close();
            SetBusyCursor(true);
            progress.Step("Undoing the last restore ...");
            try {
                // All or none: once begun it runs to its end, so it is not offered for cancelling.
                RunInWorker([this](Progress&) { UndoRestore(*AdsConn()); }, progress, false);
            } catch (const RestoreError& e) {
                SetBusyCursor(false);
                LblMsg->clear();
                Dialogs().Message(this, ui::DlgType::Error, e.what(), ui::DlgButtons::Ok);
                return;
            }
            SetBusyCursor(false);
            LblMsg->clear();
            Dialogs().Message(this, ui::DlgType::Information,
                              "The data is back as it was before the last restore.\nThe undo can itself be undone "
                              "with Undo Last Restore.",
                              ui::DlgButtons::Ok);
        },
        "The undo was cancelled. No table was changed.");
    ShowUndoOffer();
}

}  // namespace qwyn
