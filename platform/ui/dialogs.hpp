#pragma once
// Message and file dialogs behind one interface, so every prompt a screen shows can be answered
// by a test. Each screen holds its own Dialogs; nothing here is process-wide.

#include <QString>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class QWidget;

namespace qwyn::ui {

enum class DlgType { Error, Warning, Information, Confirmation };
enum class DlgButtons { Ok, YesNoCancel };
enum class DlgResult { Ok, Yes, No, Cancel };

// What a message may show besides its text: a line under it, details behind a button, and No as
// the button that Enter presses (for a question whose Yes destroys data).
struct MessageExtras {
    std::string informative;
    std::string details;
    bool noByDefault = false;
};

struct FileDialogOptions {
    std::string title;
    std::string filter;          // "Zip files (*.zip)|*.zip|All files (*.*)|*.*" style: pairs split by '|'
    std::string defaultExt;      // without the dot
    std::string initialDir;
    std::string fileName;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Texts are the system's 8-bit text.
    virtual DlgResult Message(QWidget* parent, DlgType type, const std::string& text, DlgButtons buttons,
                              const MessageExtras& extras = {}) = 0;
    // The chosen full path, or nothing when the user cancelled.
    virtual std::optional<std::string> OpenFile(QWidget* parent, const FileDialogOptions& options) = 0;
    virtual std::optional<std::string> SaveFile(QWidget* parent, const FileDialogOptions& options) = 0;
};

// The real dialogs (QMessageBox, QFileDialog).
Dialogs& StandardDialogs();

// A "Desc|*.zip|Desc2|*.*" filter in Qt's "Desc (*.zip);;Desc2 (*.*)" form.
QString QtFileFilter(const std::string& filter);

// What a test saw and what it answers. A prompt nobody queued an answer for throws
// UnansweredDialog at once (and is recorded), so a test fails instead of hanging.
class UnansweredDialog : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class QueuedDialogs : public Dialogs {
public:
    struct Shown {
        enum class Kind { Message, Open, Save } kind;
        DlgType type = DlgType::Information;
        DlgButtons buttons = DlgButtons::Ok;
        std::string text;             // message text, or the file dialog's title
        FileDialogOptions options;    // file dialogs
        MessageExtras extras;         // messages
    };

    void QueueAnswer(DlgResult r) { answers_.push_back(r); }
    void QueueFile(std::optional<std::string> path) { files_.push_back(std::move(path)); }
    const std::vector<Shown>& Seen() const { return seen_; }
    std::size_t PendingAnswers() const { return answers_.size() + files_.size(); }
    // Prompts that found no answer (each also threw UnansweredDialog); a test expects none.
    const std::vector<Shown>& Unanswered() const { return unanswered_; }

    DlgResult Message(QWidget* parent, DlgType type, const std::string& text, DlgButtons buttons,
                      const MessageExtras& extras = {}) override;
    std::optional<std::string> OpenFile(QWidget* parent, const FileDialogOptions& options) override;
    std::optional<std::string> SaveFile(QWidget* parent, const FileDialogOptions& options) override;

private:
    std::optional<std::string> NextFile(Shown::Kind kind, const FileDialogOptions& options);

    std::deque<DlgResult> answers_;
    std::deque<std::optional<std::string>> files_;
    std::vector<Shown> seen_;
    std::vector<Shown> unanswered_;
};

}  // namespace qwyn::ui
