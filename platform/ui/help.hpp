#pragma once
// Help requests: a help file path and a numeric context.

#include <string>
#include <vector>

class QWidget;

namespace qwyn::ui {

class Dialogs;

class Help {
public:
    virtual ~Help() = default;
    virtual void ShowHelp(QWidget* parent, const std::string& helpFile, int context) = 0;
};

// Shows the page beside the help file of the same name (QWYNHELP.html for QWYNHELP.HLP) at the
// context's anchor: in the desktop's browser, else an HTML page in a window of the parent's own.
// When neither can, says so in an information message naming the file (through the given dialogs).
class StandardHelp : public Help {
public:
    explicit StandardHelp(Dialogs& dialogs) : dialogs_(&dialogs) {}
    void ShowHelp(QWidget* parent, const std::string& helpFile, int context) override;

private:
    Dialogs* dialogs_;
};

// Records requests, for tests.
class RecordingHelp : public Help {
public:
    struct Request { std::string file; int context; };
    void ShowHelp(QWidget*, const std::string& helpFile, int context) override { requests.push_back({helpFile, context}); }
    std::vector<Request> requests;
};

}  // namespace qwyn::ui
