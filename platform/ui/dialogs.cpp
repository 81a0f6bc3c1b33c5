/*
 * Puts message boxes and file pickers behind the Dialogs interface. QtDialogs shows real
 * QMessageBox and QFileDialog windows, with texts converted from CP1252. File pickers get their
 * filters through ToQtFilter and their paths through the file system's encoding. QueuedDialogs
 * records every prompt in seen_ and answers it from FIFO queues filled beforehand, one queue for
 * messages and one for file pickers. A prompt with an empty queue throws UnansweredDialog.
 */
#include "platform/ui/dialogs.hpp"

#include "platform/ui/text.hpp"

#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

namespace qwyn::ui {

namespace {

// "Zip files|*.zip|All files|*.*" -> "Zip files (*.zip);;All files (*.*)". Patterns separated by ';'
// become Qt's space-separated list; a description that already shows its patterns is kept as it is.
QString ToQtFilter(const std::string& filter) {
    // Parts alternate between a description and its patterns.
    const QStringList parts = FromCp1252(filter).split(QLatin1Char('|'));
    QStringList out;
    // Takes whole pairs only; a leftover odd part is handled after the loop.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString desc = parts[i].trimmed();
        QString patterns = parts[i + 1].trimmed();
        // "*.txt;*.log" becomes "*.txt *.log".
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        if (patterns.isEmpty()) continue;
        if (desc.isEmpty())
            out << patterns;
        else if (desc.endsWith(QLatin1Char(')')) && desc.contains(QLatin1Char('(')))
            out << desc.left(desc.lastIndexOf(QLatin1Char('('))).trimmed() + QStringLiteral(" (") + patterns +
                       QLatin1Char(')');
        else
            out << desc + QStringLiteral(" (") + patterns + QLatin1Char(')');
    }
    // A lone pattern such as "*.csv" is used only when no pair produced anything. In "A|*.a|*.b"
    // the trailing "*.b" is dropped.
    if (parts.size() % 2 == 1 && !parts.back().trimmed().isEmpty() && out.isEmpty()) out << parts.back().trimmed();
    return out.join(QStringLiteral(";;"));
}

// File names travel as the file system's bytes, so a chosen path opens the file it names.
QString PathToQt(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }
// The reverse of PathToQt, so a chosen path comes back as the bytes the file system uses.
std::string PathFromQt(const QString& path) { return QFile::encodeName(path).toStdString(); }

std::optional<std::string> RunFileDialog(QWidget* parent, const FileDialogOptions& o, bool save) {
    QFileDialog dlg(parent, FromCp1252(o.title));
    dlg.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // Saving accepts names that do not exist yet; opening requires an existing file.
    dlg.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    const QString filter = ToQtFilter(o.filter);
    if (!filter.isEmpty()) dlg.setNameFilter(filter);
    if (!o.defaultExt.empty()) {
        std::string ext = o.defaultExt;
        // Accepts "zip" or ".zip" alike. The emptiness check above makes front() valid.
        if (ext.front() == '.') ext.erase(0, 1);
        dlg.setDefaultSuffix(FromCp1252(ext));
    }
    if (!o.initialDir.empty()) dlg.setDirectory(PathToQt(o.initialDir));
    if (!o.fileName.empty()) dlg.selectFile(PathToQt(o.fileName));
    if (dlg.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dlg.selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    // Only the first selected file is returned.
    return PathFromQt(files.front());
}

class QtDialogs : public Dialogs {
public:
    DlgResult Message(QWidget* parent, DlgType type, const std::string& text, DlgButtons buttons,
                      const MessageExtras& extras = {}) override {
        QMessageBox box(parent);
        switch (type) {
            case DlgType::Error:
                box.setIcon(QMessageBox::Critical);
                box.setWindowTitle(QStringLiteral("Error"));
                break;
            case DlgType::Warning:
                box.setIcon(QMessageBox::Warning);
                box.setWindowTitle(QStringLiteral("Warning"));
                break;
            case DlgType::Information:
                box.setIcon(QMessageBox::Information);
                box.setWindowTitle(QStringLiteral("Information"));
                break;
            case DlgType::Confirmation:
                box.setIcon(QMessageBox::Question);
                box.setWindowTitle(QStringLiteral("Confirm"));
                break;
        }
        box.setText(FromCp1252(text));
        if (!extras.informative.empty()) box.setInformativeText(FromCp1252(extras.informative));
        if (!extras.details.empty()) box.setDetailedText(FromCp1252(extras.details));
        // Escape maps to Cancel, and Enter presses No when noByDefault is set.
        if (buttons == DlgButtons::YesNoCancel) {
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
            box.setDefaultButton(extras.noByDefault ? QMessageBox::No : QMessageBox::Yes);
            box.setEscapeButton(QMessageBox::Cancel);
        } else {
            box.setStandardButtons(QMessageBox::Ok);
        }
        switch (box.exec()) {
            case QMessageBox::Yes: return DlgResult::Yes;
            case QMessageBox::No: return DlgResult::No;
            case QMessageBox::Ok: return DlgResult::Ok;
            // Any other result, such as closing the box without a button, counts as Ok for an
            // Ok-only box and Cancel for a question.
            default: return buttons == DlgButtons::Ok ? DlgResult::Ok : DlgResult::Cancel;
        }
    }

    std::optional<std::string> OpenFile(QWidget* parent, const FileDialogOptions& options) override {
        return RunFileDialog(parent, options, false);
    }
    std::optional<std::string> SaveFile(QWidget* parent, const FileDialogOptions& options) override {
        return RunFileDialog(parent, options, true);
    }
};

}  // namespace

// Built on first call and shared by every caller afterwards.
Dialogs& StandardDialogs() {
    static QtDialogs dialogs;
    return dialogs;
}

QString QtFileFilter(const std::string& filter) { return ToQtFilter(filter); }

DlgResult QueuedDialogs::Message(QWidget*, DlgType type, const std::string& text, DlgButtons buttons,
                                 const MessageExtras& extras) {
    Shown s{Shown::Kind::Message, type, buttons, text, {}, extras};
    // Recorded before answering, so a prompt that throws still appears in Seen.
    seen_.push_back(s);
    if (answers_.empty()) {
        unanswered_.push_back(s);
        // Throws rather than inventing an answer, so code under test never runs on with a reply
        // nobody chose.
        throw UnansweredDialog("No answer queued for the message: " + text);
    }
    // Answers are used in queue order, whatever the message says.
    const DlgResult r = answers_.front();
    answers_.pop_front();
    return r;
}

std::optional<std::string> QueuedDialogs::OpenFile(QWidget*, const FileDialogOptions& options) {
    return NextFile(Shown::Kind::Open, options);
}

std::optional<std::string> QueuedDialogs::SaveFile(QWidget*, const FileDialogOptions& options) {
    return NextFile(Shown::Kind::Save, options);
}

std::optional<std::string> QueuedDialogs::NextFile(Shown::Kind kind, const FileDialogOptions& options) {
    // A file prompt's type and buttons are fixed values; its title is kept as the text.
    Shown s{kind, DlgType::Information, DlgButtons::Ok, options.title, options};
    seen_.push_back(s);
    if (files_.empty()) {
        unanswered_.push_back(s);
        throw UnansweredDialog("No answer queued for the file dialog: " + options.title);
    }
    // Open and save prompts share one queue; a queued empty path acts as a cancelled picker.
    auto r = files_.front();
    files_.pop_front();
    return r;
}

}  // namespace qwyn::ui
